"""One unit of quilvane-render's work: an input, or the inputs of one volume, read from wherever
they are, described, drawn and written atomically as a picture. The same plain functions run on
the command line's threads and on Dask workers: their arguments are paths, URLs and plain
options, so that they pickle, and they return a small Result, never the picture. They are safe
to run twice, as a cluster that loses a worker does.

Owns the Options of a run and what a task does with them. The wording of its lines is report's,
planning names and jobs plan's, the --geo sidecars geo's, spreading tasks over a cluster
distributed's; this module imports no Dask.
"""

import contextlib
import dataclasses
import os
import typing

import quilvane

from . import geo, report, sources, writing


@dataclasses.dataclass(frozen=True)
class Options:
    """What a task needs besides its inputs and target: plain values, so that it pickles."""
    s3: dict | None = None  # storage_options for s3:// URLs, as sources.s3_options makes them
    # The folder that relative paths are relative to, where the task runs elsewhere (a worker
    # of a cluster); None: the process's own. Messages name paths as they were given.
    cwd: str | None = None
    geo: bool = False     # write the --geo sidecars beside each picture
    strict: bool = False  # a picture that deserves a warning is not written
    force: bool = False   # a sweep of chunks of several sites is drawn, not refused
    geotiff: bool = False  # with geo, the GeoTIFF of each picture too

    def storage(self, url):
        """The storage_options for url: the S3 ones for s3:// URLs, none for the others."""
        return self.s3 if sources.protocol(url) in sources.S3_PROTOCOLS else None

    def path(self, source):
        if self.cwd is None or sources.is_url(source):
            return source
        return os.path.join(self.cwd, source)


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


class Call(typing.NamedTuple):
    """A task to run: function(*args), and what a line about its failure names."""
    label: str
    function: typing.Callable[..., Result]
    args: tuple


def join(folder, name):
    return sources.join(folder, name) if sources.is_url(folder) else os.path.join(folder, name)


def publish(writer, data, target, label, description, options, checked=True, copy_of=None,
            truncated=()):
    """Writes the picture of data (a buffer, or a quilvane.Canvas) as target, and with
    options.geo its sidecars. A checked picture that deserves a warning is not written under
    options.strict. copy_of, a picture already written of the same data, is copied rather than
    drawn again. description is what describe_chunk says of data; None: taken from the decode
    that draws it. truncated goes into the Result."""
    def complaint_of(described):
        return report.complaints(described, options, truncated) if checked else ""

    if description is not None and options.strict and complaint_of(description):
        return Result(description=description,
                      errors=(report.not_written(target, complaint_of(description)),),
                      truncated=truncated)
    try:
        if copy_of is not None:
            writer.copy(options.path(copy_of), options.path(target))
        else:
            drawn = writer.write(data, options.path(target),
                                 refuse=complaint_of if options.strict else None)
            description = drawn if description is None else description
    except writing.Refused as refusal:
        return Result(description=refusal.description,
                      errors=(report.not_written(target, refusal.complaint),), truncated=truncated)
    except writing.Stopped:
        return Result(description=description)
    except Exception as error:
        return Result(description=description,
                      errors=(report.write_failure(error, target, label, options.cwd),))
    if options.geo:
        try:
            geo.write_sidecars(options.path(target), description, options.storage(target),
                               options.geotiff)
        except Exception as error:
            if not isinstance(error, sources.remote_errors() + (OSError, NotImplementedError)):
                raise
            return Result(target, description, (report.sidecar_failure(target, error),),
                          truncated=truncated)
    return Result(target, description, truncated=truncated)


def render_input(source, target, options=Options(), *, writer=None):
    """The picture of one input (a path or URL, gunzipped if need be) as target (a path or
    URL). writer, on threads, is the run's shared PictureWriter."""
    writer = writer or writing.PictureWriter(options.storage)
    remote = sources.is_url(source)
    unreadable = sources.remote_errors() + (OSError,) if remote else (OSError, ValueError)
    with contextlib.ExitStack() as stack:
        try:
            chunk = stack.enter_context(sources.opened(options.path(source),
                                                       options.storage(source)))
        except unreadable as error:
            return Result(errors=(report.cannot_read(source, error),))
        missing = sources.record_shortfall(chunk)
        return publish(writer, chunk, target, source, None, options,
                       truncated=((None, missing),) if missing else ())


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
    return bool(description["elevations"]) and (description["volume_header_time"] is not None
                                                or description["radials_drawn"] > 0)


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
        missing = sources.record_shortfall(part)
        if missing:
            found.append((inputs[index] if len(inputs) > 1 else None, missing))
    return tuple(found)


def render_volume(inputs, target, options=Options(), label=None, one_site=False, *,
                  writer=None):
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
    result = publish(writer, data, target, label or report.inputs_label(inputs), None,
                     options, truncated=truncated_parts(inputs, data, bounds))
    return dataclasses.replace(result, notes=notes)
