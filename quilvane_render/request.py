"""What one run of quilvane-render does, as plain values: the Request that the command's
arguments become, and that a program makes itself to run the command as a library call
(flow.run(Request(...))), and the rule of the local:N scheduler.

Owns the fields of a run, their defaults, the modes and what each needs, and local:N. Parsing
arguments is cli's, running a request flow's, drawing tasks'.
"""

import dataclasses
import os

from . import live, tasks

# The modes, each a flow.Mode (follow's aside).
PER_INPUT = "per-input"  # a picture of each input, NAME.png beside it or in the folder output
ONE_SWEEP = "sweep"  # all the inputs as one picture, at output (OUT.png)
PER_VOLUME = "per-volume"  # the sweep of each volume, in the folder output
SHOWN = "shown"  # a picture per volume, shown as the page html, the animation animate, or both
LATEST = "latest"  # the sweep of site's newest volume, at output (a picture or a folder)
FOLLOW = "follow"  # site's pictures kept up to date as chunks arrive, in the folder output
MODES = (PER_INPUT, ONE_SWEEP, PER_VOLUME, SHOWN, LATEST, FOLLOW)
WITH_INPUTS = (PER_INPUT, ONE_SWEEP, PER_VOLUME, SHOWN)
OF_A_SITE = (LATEST, FOLLOW)

QUIET, NORMAL, VERBOSE = "quiet", "normal", "verbose"
VERBOSITIES = (QUIET, NORMAL, VERBOSE)

LOCAL_SCHEDULER = "local:"  # local:N, a cluster of N worker processes started for the run
SCHEDULER_TIMEOUT = 60.0  # seconds without a live worker before a cluster's run fails


def is_local(scheduler):
    """Whether scheduler (an address, local:N or None) names a cluster started for the run."""
    return scheduler is not None and scheduler.startswith(LOCAL_SCHEDULER)


def local_workers(scheduler):
    """N of local:N, or None for a scheduler's address."""
    if not is_local(scheduler):
        return None
    return int(scheduler.removeprefix(LOCAL_SCHEDULER))


def local_scheduler(workers):
    """The scheduler of a cluster of workers worker processes started for the run."""
    return f"{LOCAL_SCHEDULER}{workers}"


def all_cores():
    return os.process_cpu_count() or 1


@dataclasses.dataclass(frozen=True)
class Request:
    """One run: its inputs and mode, where its pictures go, how they are drawn, where the work
    runs and what is said. The defaults are the command's without options."""

    inputs: tuple[str, ...] = ()  # paths, folders, URLs and URL folders (ending in /)
    mode: str = PER_INPUT
    # The folder of the pictures; ONE_SWEEP's picture; LATEST's picture or folder. None: the
    # mode's default (beside each input, or here).
    output: str | None = None
    site: str | None = None  # LATEST's and FOLLOW's
    html: str | None = None  # SHOWN: the folder of the pictures and their page
    animate: str | None = None  # SHOWN: the animated PNG or GIF
    # render_sweep's pictures: any of these draws with it in place of process_chunk.
    moments: tuple[str, ...] = ()  # a picture of each; none given: REF
    elevation: int | None = None
    angle: float | None = None
    range_km: float | None = None
    pixels: int | None = None
    palette: str | None = None  # a built-in name or a colour-table file
    map: bool = False
    geo: bool = False  # the --geo sidecars beside each picture
    geotiff: bool = False  # the sidecars and a GeoTIFF
    strict: bool = False  # a picture with no radial drawn is an error
    force: bool = False  # ONE_SWEEP: chunks of other sites or volumes drawn over each other
    jobs: int = dataclasses.field(default_factory=all_cores)  # threads
    scheduler: str | None = None  # a Dask scheduler's address, or local:N; None: threads
    scheduler_timeout: float = SCHEDULER_TIMEOUT
    endpoint_url: str | None = None  # the S3-compatible server of s3:// URLs
    credentials: bool = False  # sign S3 requests; False: anonymous
    interval: float = live.DEFAULT_INTERVAL  # FOLLOW: seconds between polls
    retries: int = live.DEFAULT_RETRIES  # FOLLOW: network errors retried
    verbosity: str = NORMAL

    def __post_init__(self):
        # Lists are taken as given by a caller; the request itself stays hashable and unchanged.
        object.__setattr__(self, "inputs", tuple(self.inputs))
        object.__setattr__(self, "moments", tuple(self.moments))
        for value, known, what in (
            (self.mode, MODES, "mode"),
            (self.verbosity, VERBOSITIES, "verbosity"),
        ):
            if value not in known:
                raise ValueError(f"{what}: {value!r} is none of {', '.join(known)}")
        if self.mode in OF_A_SITE and self.site is None:
            raise ValueError(f"mode {self.mode!r} needs site")
        if self.mode in OF_A_SITE and self.inputs:
            raise ValueError(f"mode {self.mode!r} takes a site, not inputs")
        if self.mode in WITH_INPUTS and not self.inputs:
            raise ValueError(f"mode {self.mode!r} needs inputs")
        if self.mode in (ONE_SWEEP, PER_VOLUME) and self.output is None:
            raise ValueError(f"mode {self.mode!r} needs output")
        if (self.mode == SHOWN) != (self.html is not None or self.animate is not None):
            raise ValueError("html and animate go with mode 'shown', and it needs one of them")

    @property
    def quiet(self):
        return self.verbosity == QUIET

    @property
    def verbose(self):
        return self.verbosity == VERBOSE

    def drawn_here(self):
        """Whether the pictures are drawn by this machine's Python: on threads, or local:N."""
        return self.scheduler is None or is_local(self.scheduler)

    def drawing(self):
        """The tasks.Drawing of render_sweep's pictures, or None when none is asked for."""
        if not (
            self.moments
            or self.elevation is not None
            or self.angle is not None
            or self.range_km is not None
            or self.pixels is not None
            or self.palette is not None
            or self.map
        ):
            return None
        return tasks.Drawing(
            tuple(dict.fromkeys(self.moments or [tasks.DEFAULT_MOMENT])),
            self.elevation,
            self.angle,
            self.range_km,
            self.pixels,
            self.palette,
            self.map,
        )
