"""quilvane_render: the Python around the quilvane extension module, and the quilvane-render
command line.

The small API for writing your own loops over radar data where it lives:
  list_volumes, list_chunks, latest_volume, fetch_volume, list_archive  (listing, reading)
  watch, new_chunks                                                     (following live)
  write_picture, PictureWriter                                          (atomic pictures)
  Frame, write_page, write_animation                                    (the viewer)
  open_datatree                                  (a volume as an FM 301 xarray DataTree)
  run(Request(...))                              (the command as a call, without argparse)
VolumeListing is a bucket's listing of a volume's chunks; Volume, its old name, warns.
One module per concern: sources, live, writing, geo, viewer, datatree (xarray, and its
"quilvane" engine), tasks (one picture's work, on a thread or a Dask worker), distributed (a
Dask cluster); and the command's: request (what a run does), cli (its arguments), flow (the
stages every mode runs through), inputs, plan, execute, report and follow. fsspec and s3fs are imported only when a URL
is used, Pillow only to write an animation, Dask only by distributed, for --scheduler, xarray
only by open_datatree.
"""

import warnings

try:
    from ._version import VERSION as __version__
except ImportError:  # a source tree that no build has written the version into
    __version__ = "unknown"

from . import sources
from .cli import main
from .live import Latest, Retrier, Update, latest_volume, new_chunks, watch
from .request import Request
from .sources import (
    ARCHIVE_URL,
    CHUNKS_URL,
    ArchiveVolume,
    Chunk,
    VolumeListing,
    fetch_volume,
    list_archive,
    list_chunks,
    list_volumes,
    s3_options,
)
from .viewer import Frame, write_animation, write_page
from .writing import PictureWriter, write_picture

__all__ = [
    "ARCHIVE_URL",
    "CHUNKS_URL",
    "ArchiveVolume",
    "Chunk",
    "Latest",
    "PictureWriter",
    "Request",
    "Retrier",
    "Update",
    "VolumeListing",
    "fetch_volume",
    "latest_volume",
    "list_archive",
    "list_chunks",
    "list_volumes",
    "main",
    "new_chunks",
    "s3_options",
    "watch",
    "write_picture",
    "Frame",
    "write_animation",
    "write_page",
    "open_datatree",
    "run",
]


def __getattr__(name):
    # xarray is loaded when a DataTree is first asked for, not with the package.
    if name == "open_datatree":
        from .datatree import open_datatree

        return open_datatree
    if name == "run":  # the flow and its stages, with the first run
        from .flow import run

        return run
    if name == "Volume":
        warnings.warn(sources.VOLUME_RENAMED, DeprecationWarning, stacklevel=2)
        return VolumeListing
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
