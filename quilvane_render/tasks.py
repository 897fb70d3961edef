"""One unit of quilvane-render's work: an input, or the inputs of one volume, read from wherever
they are, described, drawn and written atomically as a picture. The same plain functions run on
the command line's threads and on Dask workers: their arguments are paths, URLs and plain
options, so that they pickle, and they return a small Result, never the picture. They are safe
to run twice, as a cluster that loses a worker does.

Owns the wording of the one-line errors of reading and writing, and what makes a picture
deserve a warning. Planning names and reporting are cli's, the --geo sidecars geo's, spreading
tasks over a cluster distributed's; this module imports no Dask.
"""

import contextlib
import dataclasses
import errno
import os
import typing

import quilvane

from . import geo, sources, writing


@dataclasses.dataclass(frozen=True)
class Options:
    """What a task needs besides its inputs and target: plain values, so that it pickles."""
    s3: dict | None = None  # storage_options for s3:// URLs, as sources.s3_options makes them
    # The folder that relative paths are relative to, where the task runs elsewhere (a worker
    # of a cluster); None: the process's own. Messages name paths as they were given.
    cwd: str | None = None
    geo: bool = False     # write the --geo sidecars beside each picture
    strict: bool = False  # a picture that deserves a warning is not written

    def storage(self, url):
        return self.s3 if sources.protocol(url) in sources.S3_PROTOCOLS else None

    def path(self, source):
        if self.cwd is None or sources.is_url(source):
            return source
        return os.path.join(self.cwd, source)


@dataclasses.dataclass(frozen=True)
class Result:
    """What a task did: the picture it wrote (None when it wrote none), what describe_chunk said
    of the bytes it drew (None when it read none), and the one line per failure."""
    target: str | None = None
    description: dict | None = None
    errors: tuple[str, ...] = ()


class Call(typing.NamedTuple):
    """A task to run: function(*args), and what a line about its failure names."""
    label: str
    function: typing.Callable[..., Result]
    args: tuple


def join(folder, name):
    return sources.join(folder, name) if sources.is_url(folder) else os.path.join(folder, name)


def describe(error, path, cwd=None):
    """The reason of an OSError, in words a user can act on."""
    if error.errno == errno.ENOENT and path is not None and not sources.is_url(path):
        parent = os.path.dirname(path)
        if parent and not os.path.isdir(os.path.join(cwd or "", parent)):
            return f"directory {parent} does not exist"
    return error.strerror or str(error) or type(error).__name__


def remote_errors():
    """The errors that talking to a server can raise, besides OSError."""
    return (sources.MissingDependency, ValueError, LookupError,
            *sources.loaded("botocore.exceptions", "BotoCoreError", "ClientError"),
            *sources.loaded("aiohttp", "ClientError"))


def remote_reason(error):
    if isinstance(error, OSError):
        return describe(error, None)
    return str(error) or type(error).__name__


def complaints(description, georeferenced):
    """What a user should hear about a picture: no radial drawn, and what --geo cannot say."""
    found = []
    if description["radials_drawn"] == 0:
        found.append(f"no radial drawn ({description['verdict']})")
    shortfall = geo.shortfall(description) if georeferenced else None
    if shortfall is not None:
        found.append(f"not georeferenced: {shortfall}")
    return "; ".join(found)


def write_failure(error, target, label, cwd=None):
    """The line for a picture that could not be written; other errors are not ours to word."""
    if isinstance(error, OSError):
        return f"{target}: cannot write: {describe(error, target, cwd)}"
    if isinstance(error, (ValueError, sources.MissingDependency)):
        return f"{label}: {error}"
    if sources.is_url(target) and isinstance(error, remote_errors() + (NotImplementedError,)):
        return f"{target}: cannot write: {remote_reason(error)}"
    raise error


def publish(writer, data, target, label, description, options, checked=True):
    """Writes the picture of data as target, and with options.geo its sidecars. A checked
    picture that deserves a warning is not written under options.strict."""
    complaint = complaints(description, options.geo) if checked else ""
    if complaint and options.strict:
        return Result(description=description, errors=(f"{target}: not written: {complaint}",))
    try:
        writer.write(data, options.path(target))
    except writing.Stopped:
        return Result(description=description)
    except Exception as error:
        return Result(description=description,
                      errors=(write_failure(error, target, label, options.cwd),))
    if options.geo:
        try:
            geo.write_sidecars(options.path(target), description, options.storage(target))
        except Exception as error:
            if not isinstance(error, remote_errors() + (OSError, NotImplementedError)):
                raise
            return Result(target, description, (f"{target}: cannot write its --geo sidecars: "
                                                f"{remote_reason(error)}",))
    return Result(target, description)


def render_input(source, target, options=Options(), *, writer=None):
    """The picture of one input (a path or URL, gunzipped if need be) as target (a path or
    URL). writer, on threads, is the run's shared PictureWriter."""
    writer = writer or writing.PictureWriter(options.storage)
    remote = sources.is_url(source)
    unreadable = remote_errors() + (OSError,) if remote else (OSError, ValueError)
    with contextlib.ExitStack() as stack:
        try:
            chunk = stack.enter_context(sources.opened(options.path(source),
                                                       options.storage(source)))
        except unreadable as error:
            return Result(errors=(f"{source}: cannot read: {remote_reason(error)}",))
        description = quilvane.describe_chunk(chunk, len(chunk))
        return publish(writer, chunk, target, source, description, options)


def read_volume(inputs, options=Options(), bounds=None):
    """The inputs' bytes, each gunzipped, concatenated; and the error lines. URLs are fetched
    together. bounds, a list, gets the end of each input's bytes in the buffer."""
    urls = [source for source in inputs if sources.is_url(source)]
    fetched = {}
    for scheme in {sources.protocol(url) for url in urls}:
        group = list(dict.fromkeys(url for url in urls if sources.protocol(url) == scheme))
        try:
            parts = sources.read_urls(group, options.storage(group[0]))
        except remote_errors() + (OSError,) as error:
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
        except remote_errors() + (OSError,) as error:
            failures.append(f"{source}: cannot read: {remote_reason(error)}")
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
    data, failures = read_volume(inputs, options, bounds)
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


def render_volume(inputs, target, options=Options(), *, writer=None):
    """The sweep of a volume: its inputs (paths or URLs, in drawing order) concatenated and drawn
    as one picture, target (a path or URL). Nothing is written when an input cannot be read:
    that would be another picture."""
    writer = writer or writing.PictureWriter(options.storage)
    data, failures = read_volume(inputs, options)
    if failures:
        return Result(errors=tuple(failures))
    description = quilvane.describe_chunk(data, len(data))
    label = inputs[0] if len(inputs) == 1 else f"{inputs[0]} (+{len(inputs) - 1})"
    return publish(writer, data, target, label, description, options)
