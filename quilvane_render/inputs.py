"""The inputs of a run, gathered once: the paths and URLs given, in order, folders (URLs ending
in /, bare buckets) replaced by the chunks or volumes they list, and the command's own pictures
and sidecars passed over, so that a second run over a folder does not take its outputs for
inputs.

Owns what counts as a folder, as a chunk or a volume, and as one of the command's own outputs.
Listing and reading are sources', the wording of the notes report's; grouping the inputs and
naming their pictures is plan's.
"""

import dataclasses
import os

from . import geo, report, sources, viewer

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GIF_SIGNATURES = (b"GIF87a", b"GIF89a")  # of --animate's GIFs
# Of --geotiff's GeoTIFFs, in either byte order, classic or big.
TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
PICTURE_NAMES = (geo.PICTURE_SUFFIX, ".gif", geo.GEOTIFF_SUFFIX, ".tiff")


@dataclasses.dataclass(frozen=True)
class Entry:
    """One input in the order given: a source to read, or a folder that failed, with its line."""

    source: str
    failure: str | None = None


def is_folder(source):
    """Folders stand for what they hold: URLs that end in /, bare buckets, and folders on this
    machine, as paths or file:// URLs."""
    local = sources.local_path(source)
    if local is not None and os.path.isdir(local):
        return True
    if not sources.is_url(source):
        return False
    return source.endswith("/") or "/" not in source.split("://", 1)[1]


def name_of(source):
    return sources.last_part(source) if sources.is_url(source) else os.path.basename(source)


def is_picture_file(path):
    """A local file that begins as a PNG, a GIF or a TIFF does; one that cannot be read is left
    to rendering, which says why."""
    try:
        with open(path, "rb") as file:
            head = file.read(len(PNG_SIGNATURE))
    except OSError, ValueError:
        return False
    return (
        head == PNG_SIGNATURE
        or head[: len(GIF_SIGNATURES[0])] in GIF_SIGNATURES
        or head[: len(TIFF_SIGNATURES[0])] in TIFF_SIGNATURES
    )


def is_own_output(source, given):
    """Pictures and the sidecars of pictures, which a run over a folder would otherwise take
    for its inputs: a PNG or GeoTIFF by its first bytes (by its name for a URL, whose bytes are
    not yet read), a world file, .prj or .aux.xml by its name, a .json when the picture it
    describes is beside it or among the inputs; and the viewer's page, its map lines and GIFs."""
    name = name_of(source).lower()
    if (
        name.endswith((geo.WORLD_SUFFIX, geo.PROJECTION_SUFFIX, geo.AUXILIARY_SUFFIX))
        or name == viewer.PAGE_NAME
    ):
        return True
    if viewer.is_map_file(name):
        return True
    if name.endswith(geo.DESCRIPTION_SUFFIX):
        picture = source[: -len(geo.DESCRIPTION_SUFFIX)] + geo.PICTURE_SUFFIX
        return picture in given or (not sources.is_url(source) and os.path.isfile(picture))
    if sources.is_url(source):
        return name.endswith(PICTURE_NAMES)
    return is_picture_file(source)


def holds_data(path):
    """Whether path is a local file with bytes that are not a picture: what a sweep must not
    replace. "--sweep chunks/*" takes the first chunk for OUT.png."""
    if sources.is_url(path) or not os.path.isfile(path):
        return False
    return os.path.getsize(path) > 0 and not is_picture_file(path)


def pass_over_own(given, note):
    """The inputs that are not pictures or their sidecars, in order; the others are named in
    one note. Folders are left to their listing."""
    files = set(source for source in given if not is_folder(source))
    own = [source for source in given if source in files and is_own_output(source, files)]
    if own:
        note(report.passed_over_own([name_of(source) for source in own]))
    passed = set(own)
    return [source for source in given if source not in passed]


def time_order(source):
    return sources.volume_id(source).time, sources.sequence_of(source)


def is_volume_or_chunk(source):
    """A chunk or a whole volume by its name: a key of either bucket's layout, or a bare chunk
    name, whatever folders it lies in."""
    return sources.volume_id(source) is not None


def is_chunk(source):
    return is_volume_or_chunk(source) and sources.parse_archive_volume(source) is None


def listed(folder, options, keep, kind, notes):
    """The objects of folder that keep() accepts, in time and sequence order, one file of each
    archive volume, and the lines of names refused; pictures and their sidecars, and the rest,
    are passed over with a note each."""
    listing = sources.list_folder(folder, options.storage(folder))
    on_disk = sources.local_path(folder) is not None
    objects = {url for url, _size in listing.objects}
    found, own, passed, refused = [], [], [], []
    for url, _size in listing.objects:
        if url == folder:
            continue  # the folder's own marker object, as consoles make them
        if on_disk and sources.last_part(url).startswith("."):
            continue  # hidden, as a shell's * leaves them: a run's temporary files among them
        try:
            sources.safe_name(url)
        except sources.UnsafeName as error:
            refused.append(str(error))
            continue
        if keep(url):
            found.append(url)
        else:
            (own if is_own_output(url, objects) else passed).append(url)
    found, twins = sources.one_per_volume(found)
    for names, line in ((own, report.passed_over_listed_own), (twins, report.passed_over_twins)):
        if names:
            notes.append(line(folder, [sources.last_part(url) for url in names]))
    if passed:
        notes.append(
            report.passed_over_listed(folder, [sources.last_part(url) for url in passed], kind)
        )
    return sorted(found, key=time_order), refused


def newest_chunks(source, found, notes):
    """The chunks of a folder's newest volume, by the start time in their names: a reused
    volume number may still hold chunks of its round before, a folder of bare chunk names may
    hold several volumes, and the folder stands for its newest volume, as a listing of that
    volume gives it. Gaps in its sequence are noted."""
    volumes = {url: sources.volume_id(url) for url in found}
    newest = max((volume.time for volume in volumes.values()), default=None)
    chunks = [url for url in found if volumes[url].time == newest]
    numbers = {(volumes[url].site, volumes[url].number) for url in chunks}
    older = [url for url in found if volumes[url].time != newest]
    if older:
        reused = all(
            volumes[url].number is not None and (volumes[url].site, volumes[url].number) in numbers
            for url in older
        )
        notes.append(report.passed_over_older(source, len(older), reused))
    by_number = {}
    for url in chunks:
        by_number.setdefault((volumes[url].site, volumes[url].number), []).append(url)
    for urls in by_number.values():
        gaps = sources.missing(sources.sequence_of(url) for url in urls)
        if gaps:
            notes.append(report.gaps(source, gaps))
    return chunks


def expand(source, options, chunks_only, notes):
    """What the folder source stands for, and the error lines: names refused, a listing that
    failed, or one that holds nothing to draw (a mistyped prefix lists nothing)."""
    kind, kinds = (
        ("a chunk", "chunks") if chunks_only else ("a chunk or a volume", "chunks or volumes")
    )
    folder = source if source.endswith("/") else source + "/"
    try:
        found, refused = listed(
            folder, options, is_chunk if chunks_only else is_volume_or_chunk, kind, notes
        )
    except sources.remote_errors() + (OSError,) as error:
        return [], [report.cannot_list(source, error)]
    if not found and not refused:
        refused = [report.nothing_listed(source, kinds)]
    return (newest_chunks(source, found, notes) if chunks_only else found), refused


def gather(given, options, note, chunks_only=False):
    """The Entries of the inputs given: pictures and sidecars passed over, each folder replaced
    by its chunks or volumes (its chunks alone, of its newest volume, with chunks_only, for a
    sweep) and by an Entry of each error line of its listing. Notes are made through note."""
    entries, notes = [], []
    for source in pass_over_own(given, note):
        if not is_folder(source):
            entries.append(Entry(source))
            continue
        found, refused = expand(source, options, chunks_only, notes)
        entries += [Entry(source, line) for line in refused]
        entries += [Entry(url) for url in found]
    for line in notes:
        note(line)
    return entries
