"""One unit of quilvane-render's work: an input, or the inputs of one volume, read from wherever
they are, described, drawn and written atomically as a picture. The same plain functions run on
the command line's threads and on Dask workers: their arguments are paths, URLs and plain
options, so that they pickle, and they return a small Result, never the picture. They are safe
to run twice, as a cluster that loses a worker does.

Owns the Options of a run and what a task does with them, the Drawing of render_sweep's
pictures among them (their moments, cut, geometry and palette, and their names by the cut that
was drawn, known once it is). The wording of its lines is report's,
planning names and jobs plan's, the --geo sidecars geo's, spreading tasks over a cluster
distributed's; this module imports no Dask.
"""

import contextlib
import dataclasses
import os
import typing

import quilvane

from . import geo, report, sources, writing

DEFAULT_MOMENT = "REF"
PICTURE_SUFFIX = ".png"
# Any position and range will do: the call only asks whether the build has map data.
MAP_PROBE = (0.0, 0.0, 100.0, 64)


@dataclasses.dataclass(frozen=True)
class Drawing:
    """How quilvane.render_sweep draws a run's pictures: the moments (a picture of each), the
    cut by elevation number or angle, the range, the size, the palette and the map; None leaves
    render_sweep's default. A task draws one moment."""

    moments: tuple[str, ...] = (DEFAULT_MOMENT,)
    elevation: int | None = None
    angle: float | None = None
    range_km: float | None = None
    pixels: int | None = None
    palette: str | None = None  # a built-in name, or a path to a colour-table file
    map: bool = False
    latest: bool = False  # the picture kept up to date: its name has the cut only if fixed

    @property
    def moment(self):
        return self.moments[0]

    def each_moment(self):
        """A Drawing of each moment, in the order asked."""
        return [dataclasses.replace(self, moments=(moment,)) for moment in self.moments]

    def palette_argument(self, options=None):
        """The palette as render_sweep takes it: a built-in name as given, a file as a path
        (relative to options.cwd on a cluster) that cannot be taken for a name."""
        palette = self.palette
        if palette is None:
            return None
        named = quilvane.is_palette_name(palette)
        local = options.path(palette) if options is not None else palette
        if named and (palette in quilvane.palettes() or not os.path.isfile(local)):
            return palette  # a name, or a misspelt one that render_sweep names the choices of
        if named:
            # A file here: a bare file name would be taken for a built-in one.
            local = os.path.join(os.path.dirname(local), os.curdir, palette)
        return local

    def keywords(self, options=None):
        """render_sweep's keyword arguments for the moment."""
        given = {
            "elevation": self.elevation,
            "angle": self.angle,
            "range_km": self.range_km,
            "pixels": self.pixels,
            "palette": self.palette_argument(options),
        }
        return {"moment": self.moment, "map": self.map} | {
            key: value for key, value in given.items() if value is not None
        }

    def refusal(self):
        """None, or why the run cannot draw as asked: a palette that does not parse, or a map
        that this build does not have."""
        if self.palette is not None:
            try:
                quilvane.read_palette(self.palette_argument())
            except (OSError, ValueError) as error:
                return f"--palette {self.palette}: {report.remote_reason(error)}"
        if self.map:
            try:
                quilvane.map_lines(*MAP_PROBE)
            except ValueError as error:
                return str(error)
        return None

    def picture(self, target, number=None):
        """The picture of the moment as target names it: NAME-VEL-e2.png for NAME.png, the cut
        left out when number (the elevation number drawn) is None."""
        cut = f"-e{number}" if number is not None else ""
        stem, suffix = target, PICTURE_SUFFIX
        if target.lower().endswith(PICTURE_SUFFIX):
            stem, suffix = target[: -len(PICTURE_SUFFIX)], target[-len(PICTURE_SUFFIX) :]
        return f"{stem}-{self.moment}{cut}{suffix}"

    def planned(self, target):
        """The name planned before drawing: the cut is in it only where --elevation fixes it."""
        return self.picture(target, self.elevation)

    def drawn_picture(self, target, drawn):
        """The name of the picture drawn, by the cut that render_sweep says it drew (the one
        asked for when it drew none)."""
        if self.latest or drawn["elevation_number"] is None:
            return self.planned(target)
        return self.picture(target, drawn["elevation_number"])


class Painter:
    """Draws one moment with render_sweep into the writer's temporary file, and names the
    picture by the cut drawn; under strict, a picture that deserves a warning is refused, and
    with refuse_blank one that shows no radial."""

    def __init__(self, target, options, strict, refuse_blank=False):
        self.target, self.options, self.strict = target, options, strict
        self.refuse_blank = refuse_blank
        self.drawn = None

    def __call__(self, chunk, path):
        drawing = self.options.drawing
        self.drawn = quilvane.render_sweep(
            chunk, len(chunk), os.fsencode(path), **drawing.keywords(self.options)
        )
        if drawing.palette is not None:
            self.drawn["palette"] = drawing.palette  # as given, wherever the task runs
        self.target = drawing.drawn_picture(self.target, self.drawn)
        complaint = report.complaints(self.drawn, self.options)
        if complaint and self.strict:
            raise writing.Refused(self.drawn, complaint)
        blank = report.blank(self.drawn)
        if blank is not None and self.refuse_blank:
            raise writing.Refused(self.drawn, blank)
        return self.options.path(self.target), self.drawn


@dataclasses.dataclass(frozen=True)
class Options:
    """What a task needs besides its inputs and target: plain values, so that it pickles."""

    s3: dict | None = None  # storage_options for s3:// URLs, as sources.s3_options makes them
    # The folder that relative paths are relative to, where the task runs elsewhere (a worker
    # of a cluster); None: the process's own. Messages name paths as they were given.
    cwd: str | None = None
    geo: bool = False  # write the --geo sidecars beside each picture
    strict: bool = False  # a picture that deserves a warning is not written
    force: bool = False  # a sweep of chunks of several sites is drawn, not refused
    geotiff: bool = False  # with geo, the GeoTIFF of each picture too
    drawing: Drawing | None = None  # render_sweep's pictures, of one moment; None: process_chunk's

    def storage(self, url):
        """The storage_options for url: the S3 ones for s3:// URLs, none for the others."""
        return self.s3 if sources.protocol(url) in sources.S3_PROTOCOLS else None

    def path(self, source):
        if self.cwd is None or sources.is_url(source):
            return source
        return os.path.join(self.cwd, source)

    def each_moment(self):
        """The Options of each picture that one target stands for: one per moment drawn."""
        if self.drawing is None:
            return [self]
        return [
            dataclasses.replace(self, drawing=drawing) for drawing in self.drawing.each_moment()
        ]

    def planned(self, target):
        """The name that target's picture is claimed by before it is drawn."""
        return target if self.drawing is None else self.drawing.planned(target)

    def kept_up_to_date(self):
        """The Options of a picture that is drawn again as data arrives, under one name."""
        if self.drawing is None:
            return self
        return dataclasses.replace(self, drawing=dataclasses.replace(self.drawing, latest=True))


@dataclasses.dataclass(frozen=True)
class Result:
    """What a task did: the picture it wrote (None when it wrote none), what describe_chunk said
    of the bytes it drew (None when it read none), the one line per failure, and the notes on the
    way."""

    target: str | None = None
    description: dict | None = None
    errors: tuple[str, ...] = ()
    notes: tuple[str, ...] = ()
    # (input, bytes its last record lacks) of each input that ends inside a record; the input
    # None for a picture of one input
    truncated: tuple[tuple[str | None, int], ...] = ()
    legacy: bool = False  # blank, but holding radials that only render_sweep draws


class Call(typing.NamedTuple):
    """A task to run: function(*args), and what a line about its failure names."""

    label: str
    function: typing.Callable[..., Result]
    args: tuple


def join(folder, name):
    return sources.join(folder, name) if sources.is_url(folder) else os.path.join(folder, name)


def publish(
    writer,
    data,
    target,
    label,
    description,
    options,
    checked=True,
    copy_of=None,
    truncated=(),
    keep_blank=True,
):
    """Writes the picture of data (a buffer, or a quilvane.Canvas) as target, and with
    options.geo its sidecars. A checked picture that deserves a warning is not written under
    options.strict. copy_of, a picture already written of the same data, is copied rather than
    drawn again. description is what describe_chunk says of data; None: taken from the decode
    that draws it. truncated goes into the Result. With options.drawing the picture is
    render_sweep's, named by the cut drawn: description is then what it returned of copy_of,
    or None; without keep_blank a picture with no radial drawn is not written (the Result has
    neither target nor errors)."""
    if options.drawing is not None:
        result = publish_drawing(
            writer,
            data,
            target,
            label,
            description,
            options,
            checked and options.strict,
            copy_of,
            keep_blank,
        )
        return dataclasses.replace(result, truncated=truncated)

    def legacy_of(described):
        return checked and described["radials_drawn"] == 0 and legacy_radials(data)

    def complaint_of(described):
        return (
            report.complaints(described, options, truncated, legacy_of(described))
            if checked
            else ""
        )

    if description is not None and options.strict and complaint_of(description):
        return Result(
            description=description,
            errors=(report.not_written(target, complaint_of(description)),),
            truncated=truncated,
        )
    try:
        if copy_of is not None:
            writer.copy(options.path(copy_of), options.path(target))
        else:
            _, drawn = writer.write(
                data, options.path(target), refuse=complaint_of if options.strict else None
            )
            description = drawn if description is None else description
    except writing.Refused as refusal:
        return Result(
            description=refusal.description,
            errors=(report.not_written(target, refusal.complaint),),
            truncated=truncated,
        )
    except writing.Stopped:
        return Result(description=description)
    except Exception as error:
        return Result(
            description=description,
            errors=(report.write_failure(error, target, label, options.cwd),),
        )
    return dataclasses.replace(
        placed(target, description, options, truncated), legacy=legacy_of(description)
    )


def legacy_radials(data):
    """Whether data is a volume whose header no bzip2 record follows, as before 2008, holding
    reflectivity radials: process_chunk draws none of them, render_sweep does."""
    if isinstance(data, quilvane.Canvas):
        return False  # a live volume's chunks, each of bzip2 records
    if quilvane.read_framing(data, len(data)).form != "uncompressed":
        return False
    volume = quilvane.read_volume(data, len(data), moments=(DEFAULT_MOMENT,))
    return any(DEFAULT_MOMENT in sweep.moments for sweep in volume.sweeps)


def publish_drawing(writer, data, target, label, drawn, options, strict, copy_of, keep_blank):
    """publish's picture of one moment: drawn by render_sweep, or copied from copy_of, of which
    drawn is what render_sweep said."""
    painter = Painter(target, options, strict, refuse_blank=not keep_blank)
    try:
        if copy_of is not None:
            painter.target, painter.drawn = options.drawing.drawn_picture(target, drawn), drawn
            writer.copy(options.path(copy_of), options.path(painter.target))
        else:
            writer.write(data, options.path(target), painter)
    except writing.Refused as refused:
        if not strict:
            return Result(description=painter.drawn)
        return Result(
            description=painter.drawn,
            errors=(report.not_written(painter.target, refused.complaint),),
        )
    except writing.Stopped:
        return Result(description=painter.drawn)
    except Exception as error:
        return Result(
            description=painter.drawn,
            errors=(report.write_failure(error, painter.target, label, options.cwd),),
        )
    return placed(painter.target, painter.drawn, options)


def placed(target, description, options, truncated=()):
    """The Result of a picture written, with options.geo once its sidecars are."""
    if options.geo:
        try:
            geo.write_sidecars(
                options.path(target), description, options.storage(target), options.geotiff
            )
        except Exception as error:
            if not isinstance(error, sources.remote_errors() + (OSError, NotImplementedError)):
                raise
            return Result(
                target, description, (report.sidecar_failure(target, error),), truncated=truncated
            )
    return Result(target, description, truncated=truncated)


def render_input(source, target, options=Options(), *, writer=None):
    """The picture of one input (a path or URL, gunzipped if need be) as target (a path or
    URL). writer, on threads, is the run's shared PictureWriter."""
    writer = writer or writing.PictureWriter(options.storage)
    remote = sources.is_url(source)
    unreadable = sources.remote_errors() + (OSError,) if remote else (OSError, ValueError)
    with contextlib.ExitStack() as stack:
        try:
            chunk = stack.enter_context(
                sources.opened(options.path(source), options.storage(source))
            )
        except unreadable as error:
            return Result(errors=(report.cannot_read(source, error),))
        missing = quilvane.read_framing(chunk, len(chunk)).shortfall
        return publish(
            writer,
            chunk,
            target,
            source,
            None,
            options,
            truncated=((None, missing),) if missing else (),
        )


def read_inputs(inputs, options=Options(), bounds=None):
    """The inputs' bytes, each gunzipped, concatenated; and the error lines. URLs are fetched
    together. bounds, a list, gets the end of each input's bytes in the buffer."""
    urls = [source for source in inputs if sources.is_url(source)]
    fetched = {}
    for scheme in {sources.protocol(url) for url in urls}:
        group = list(dict.fromkeys(url for url in urls if sources.protocol(url) == scheme))
        try:
            parts = sources.read_urls(group, options.storage(group[0]))
        except sources.remote_errors() + (OSError,) as error:
            parts = [error] * len(group)
        fetched |= dict(zip(group, parts))
    buffer, failures = bytearray(), []
    for source in inputs:
        try:
            if sources.is_url(source):
                part = fetched[source]
                if isinstance(part, BaseException):
                    raise part
                buffer += sources.gunzip(part)
            else:
                with sources.mapped(options.path(source)) as chunk:
                    buffer += sources.gunzip(chunk)
        except sources.remote_errors() + (OSError,) as error:
            failures.append(report.cannot_read(source, error))
        if bounds is not None:
            bounds.append(len(buffer))
    return buffer, failures


def settled(description):
    """Whether a start of a volume's data names its picture as the whole would: a Message 31
    radial has given the site (the first one's, whatever follows) and the volume header or a
    drawn radial the time."""
    return bool(description["elevations"]) and (
        description["volume_header_time"] is not None or description["radials_drawn"] > 0
    )


def describe_start(inputs, options=Options(), *, writer=None):
    """What describe_chunk says of the shortest start of a volume's data (its first 1, 2, 4 ...
    inputs) that settles the site and time it names, read as render_volume reads them, drawing
    nothing: for naming a picture from the data where the names fall short. Its site, header
    time and first drawn radial's time are those of the whole, which is read in one order."""
    bounds = []
    data, failures = read_inputs(inputs, options, bounds)
    if failures:
        return Result(errors=tuple(failures))
    count = 1
    with memoryview(data) as view:
        while True:
            end = bounds[min(count, len(bounds)) - 1] if bounds else 0
            with view[:end] as start:
                description = quilvane.describe_chunk(start, end)
            if count >= len(bounds) or settled(description):
                return Result(description=description)
            count *= 2


def parts(buffer, bounds):
    """The views of the parts of buffer that end at bounds, one at a time."""
    start = 0
    with memoryview(buffer) as view:
        for end in bounds:
            with view[start:end] as part:
                yield part
            start = end


SITE_PROBE = 1 << 16  # the first start of a part read for its site; each next one four times longer


def part_site(part):
    """The site that describe_chunk names for part (a memoryview), read from the shortest of
    its starts of SITE_PROBE, 4 x SITE_PROBE ... bytes that holds a Message 31 radial: the first
    radial names the site, whatever follows it."""
    end = min(SITE_PROBE, len(part))
    while True:
        with part[:end] as start:
            description = quilvane.describe_chunk(start, end)
        if description["elevations"] or end == len(part):
            return description["icao"]
        end = min(end * 4, len(part))


def part_sites(buffer, bounds):
    """The sites that the parts of the buffer name by describe_chunk, sorted, None left out."""
    sites = {part_site(part) for part in parts(buffer, bounds)}
    return sorted(sites - {None})


def truncated_parts(inputs, buffer, bounds):
    """Result.truncated of the inputs whose parts of buffer end inside a record."""
    found = []
    for index, part in enumerate(parts(buffer, bounds)):
        missing = quilvane.read_framing(part, len(part)).shortfall
        if missing:
            found.append((inputs[index] if len(inputs) > 1 else None, missing))
    return tuple(found)


def render_volume(inputs, target, options=Options(), label=None, one_site=False, *, writer=None):
    """The sweep of a volume: its inputs (paths or URLs, in drawing order) concatenated and drawn
    as one picture, target (a path or URL). Nothing is written when an input cannot be read:
    that would be another picture. label is what a line about the picture names (by default
    its inputs). With one_site, the parts' data must name one site, else nothing is written
    unless options.force, which draws them over each other with a note."""
    writer = writer or writing.PictureWriter(options.storage)
    bounds = []
    data, failures = read_inputs(inputs, options, bounds)
    if failures:
        return Result(errors=tuple(failures))
    notes = ()
    sites = part_sites(data, bounds) if one_site else []
    if len(sites) > 1:
        mixture = report.sites_mixture(sites)
        if not options.force:
            return Result(errors=(report.mixed(target, mixture),))
        notes = (report.forced(target, mixture),)
    result = publish(
        writer,
        data,
        target,
        label or report.inputs_label(inputs),
        None,
        options,
        truncated=truncated_parts(inputs, data, bounds),
    )
    return dataclasses.replace(result, notes=notes)
