"""quilvane-render, the command line: parses the arguments, picks a runner (a picture per input,
one sweep, a site's newest volume, or following a site live) and reports what happened.

Owns the options, output naming, threads, progress, messages, warnings and exit statuses.
Reading and listing are sources', the newest volume and the live loop live's, atomic writing
writing's, the sidecars of --geo geo's, the page and the animation viewer's, the tasks that
render a picture each tasks', a Dask cluster's distributed's (imported only for --scheduler);
decoding, describing and drawing are the extension's, called as any user would.
"""

import argparse
import concurrent.futures
import contextlib
import dataclasses
import os
import sys
import tempfile
import time

import quilvane

from . import __version__, geo, live, sources, tasks, viewer, writing
from .tasks import complaints, describe, remote_errors, remote_reason, write_failure

PROG = "quilvane-render"
PROGRESS_MIN_FILES = 4  # fewer files finish before a bar would be worth drawing
PLAIN_BAR_WIDTH = 30
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GIF_SIGNATURES = (b"GIF87a", b"GIF89a")  # of --animate's GIFs
SHOWN_NAMES = 3  # names a note shows of what it passed over
EACH_VOLUME = object()  # --sweep without OUT.png: with -o DIR, a picture of each volume
LOCAL_SCHEDULER = "local:"
# The longest --interval: time.sleep refuses a few billion seconds and more, and a poll a day
# already misses every volume but one.
LONGEST_INTERVAL = 86400.0

EXAMPLES = f"""\
examples:
  quilvane-render chunks/*                   one NAME.png beside each chunk
  quilvane-render chunks/* -o out -j 8       into out/, eight threads
  quilvane-render chunks/* --sweep sweep.png the chunks of a volume, in order, as one picture
  quilvane-render s3://{sources.CHUNKS_BUCKET}/KTLX/585/ --sweep ktlx.png
                                             a volume's chunks from the bucket, by sequence
  quilvane-render s3://{sources.CHUNKS_BUCKET}/KTLX/58{{5,6,7}}/ --sweep -o sweeps
                                             each volume's sweep, as
                                             sweeps/KTLX-YYYYMMDD-HHMMSS.png
  quilvane-render chunks/* -o out --scheduler local:4
                                             on a Dask cluster of four local processes
  quilvane-render --latest KTLX              the newest volume's sweep as KTLX-latest.png
  quilvane-render --follow KTLX -o live      live/KTLX-latest.png kept up to date, and each
                                             finished volume as live/KTLX-YYYYMMDD-HHMMSS.png
  quilvane-render chunks/* --geo             NAME.pgw, NAME.prj and NAME.json beside each
                                             NAME.png, for map tools
  quilvane-render s3://{sources.ARCHIVE_BUCKET}/2026/08/11/KTLX/ --html day
                                             a picture per volume in day/, and day/index.html
                                             that plays them
  quilvane-render chunks/* --animate loop.gif
                                             a picture per volume, as an animated GIF (or .png)

Each output is the input's file name with .png appended. Inputs may be paths or URLs (s3://,
https://); a URL ending in / is a folder: its chunks or archive volumes. S3 is read anonymously
unless --credentials is given. Inputs that are pictures (PNG or GIF files), their --geo
sidecars or an index.html are passed over. A picture with no radial drawn is written with a
warning (an error with --strict). Exit status: 0 when every picture was written, 1 when any
input failed, 2 for bad arguments, 130 when interrupted.

A picture per volume (--sweep -o DIR, --html, --animate) is DIR/SITE-YYYYMMDD-HHMMSS.png, from
the names or, where they fall short, from the data; NAME.png of the volume's first input when
neither gives them. With --scheduler ADDRESS (tcp://host:8786) the workers of that Dask cluster
read the inputs and write the pictures, one task per input or volume: paths must be on storage
that they share.
"""


def whole_number(lowest, refusal):
    """An argument type: a whole number of lowest or more; refusal says what a smaller one is."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if value < lowest:
            raise argparse.ArgumentTypeError(f"{refusal}: {value}")
        return value
    return parse


positive_int = whole_number(1, "must be at least 1")
count = whole_number(0, "must not be negative")


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0: {text}")
    if not value <= LONGEST_INTERVAL:
        raise argparse.ArgumentTypeError(f"must be at most {LONGEST_INTERVAL:g} (a day): {text}")
    return value


def scheduler_argument(text):
    """local:N, or an address for Dask to reach."""
    if text.startswith(LOCAL_SCHEDULER):
        return f"{LOCAL_SCHEDULER}{positive_int(text.removeprefix(LOCAL_SCHEDULER))}"
    if not text.strip():
        raise argparse.ArgumentTypeError("no scheduler address given")
    return text


def site_argument(text):
    try:
        return sources.site_name(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Render chunks of Archive II Level II radar data to 1200x1200 reflectivity "
                    "PNG pictures, from files, URLs or the public radar buckets.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("chunks", nargs="*", metavar="CHUNK",
                        help="radar chunk files, URLs, or URL folders ending in /")
    parser.add_argument("-o", "--output", "--output-dir", dest="output", metavar="PATH",
                        help="the folder for the pictures, created if it does not exist (its "
                             "parent must); default: beside each input file, or here for URLs. "
                             "With --latest the picture (default SITE-latest.png); with "
                             "--follow the folder (default: here)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--sweep", metavar="OUT.png", nargs="?", const=EACH_VOLUME,
                      help="concatenate the chunks in the order given (a folder's by sequence "
                           "number) and render them once; with -o DIR in place of OUT.png, the "
                           "sweep of each volume, as DIR/SITE-YYYYMMDD-HHMMSS.png")
    mode.add_argument("--latest", metavar="SITE", type=site_argument,
                      help=f"render the sweep of SITE's newest volume in s3://"
                           f"{sources.CHUNKS_BUCKET}")
    mode.add_argument("--follow", metavar="SITE", type=site_argument,
                      help="keep SITE-latest.png up to date as chunks arrive, and keep each "
                           "finished volume as SITE-YYYYMMDD-HHMMSS.png; Ctrl-C stops")
    parser.add_argument("--interval", type=seconds, default=live.DEFAULT_INTERVAL, metavar="S",
                        help="with --follow: poll every S seconds (default: %(default)g)")
    parser.add_argument("--retries", type=count, default=live.DEFAULT_RETRIES, metavar="N",
                        help="with --follow: retry a network error N times, waiting 1 s, then "
                             "twice as long each time up to 30 s (default: %(default)s)")
    parser.add_argument("--endpoint-url", metavar="URL",
                        help="the S3-compatible server for s3:// URLs (default: AWS)")
    parser.add_argument("--credentials", action="store_true",
                        help="sign S3 requests with the AWS credentials of the environment "
                             "(default: anonymous, as the public buckets allow)")
    parser.add_argument("-j", "--jobs", type=positive_int, default=os.process_cpu_count() or 1,
                        metavar="N", help="render with N threads (default: %(default)s, the cores)")
    parser.add_argument("--scheduler", type=scheduler_argument, metavar="ADDRESS",
                        help="render on the Dask cluster whose scheduler is at ADDRESS, or on "
                             "local:N, N worker processes started for the run; one task per "
                             "input, or per volume with --sweep -o DIR, --html or --animate")
    parser.add_argument("--geo", action="store_true",
                        help="beside each NAME.png write NAME.pgw (world file), NAME.prj "
                             "(azimuthal equidistant projection centred on the site, WGS 84) and "
                             "NAME.json (site, times, elevations, corners); gate g lies g pixels "
                             "from the radar, the first-gate range is ignored")
    parser.add_argument("--strict", action="store_true",
                        help="a picture with no radial drawn (or, with --geo, one that cannot be "
                             "placed on a map) is an error: not written, exit status 1")
    parser.add_argument("--force", action="store_true",
                        help="with --sweep: draw chunks of different sites or volumes over each "
                             "other instead of refusing")
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print errors only")
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="print a line per picture: its verdict, site and time")
    parser.add_argument("--html", metavar="DIR",
                        help="render one picture per volume (its chunks' sweep, or a whole "
                             "volume) into DIR as SITE-YYYYMMDD-HHMMSS.png, created if it does "
                             "not exist, and write DIR/index.html, a page that plays them")
    parser.add_argument("--animate", metavar="OUT.png|OUT.gif",
                        help="render one picture per volume and write them as an animated PNG "
                             f"or GIF of one site, {viewer.FRAME_MS} ms a frame (needs Pillow); "
                             "the pictures are kept in the --html DIR or -o DIR when given")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    args = parser.parse_args(argv)
    viewing = [name for name, value in (("--html", args.html), ("--animate", args.animate))
               if value is not None]
    if viewing and (args.sweep is not None or args.latest or args.follow):
        other = "--sweep" if args.sweep is not None else "--latest" if args.latest else "--follow"
        parser.error(f"{viewing[0]} cannot be used with {other}")
    if args.html is not None and args.output is not None:
        parser.error("-o cannot be used with --html, whose folder is DIR")
    for name in viewing:
        if sources.is_url(args.html if name == "--html" else args.animate):
            parser.error(f"{name} writes local files, not URLs")
    if args.animate is not None and (os.path.splitext(args.animate)[1].lower()
                                     not in viewer.ANIMATION_FORMATS):
        parser.error(f"--animate writes OUT.png or OUT.gif, not {args.animate}")
    if args.output is not None and args.animate is not None and sources.is_url(args.output):
        parser.error("-o with --animate is a local folder for the pictures, not a URL")
    live_mode = "--latest" if args.latest else "--follow" if args.follow else None
    if live_mode and args.chunks:
        parser.error(f"{live_mode} takes a site, not CHUNK arguments")
    if not live_mode and not args.chunks:
        parser.error("no CHUNK given")
    if args.sweep is EACH_VOLUME and args.output is None:
        parser.error("--sweep needs OUT.png, or -o DIR for the sweep of each volume")
    one_sweep = args.sweep not in (None, EACH_VOLUME)
    if one_sweep and args.output is not None:
        parser.error("-o cannot be used with --sweep OUT.png; for the sweep of each volume in "
                     "DIR, give --sweep -o DIR after the inputs")
    if args.force and not one_sweep:
        parser.error("--force goes with --sweep OUT.png, whose chunks it lets mix")
    if args.scheduler and (live_mode or one_sweep):
        parser.error(f"--scheduler cannot be used with {live_mode or '--sweep OUT.png'}")
    if (args.scheduler and not args.scheduler.startswith(LOCAL_SCHEDULER)
            and args.animate is not None and args.html is None and args.output is None):
        parser.error("--animate on a cluster needs -o DIR or --html DIR, on storage that its "
                     "workers share, for the pictures")
    return args


class Settings:
    """What the options say about reaching URLs."""

    def __init__(self, args):
        self.s3 = sources.s3_options(args.endpoint_url, anonymous=not args.credentials)

    def options(self, url):
        return self.s3 if sources.protocol(url) in sources.S3_PROTOCOLS else None


def say(line):
    print(f"{PROG}: {line}", file=sys.stderr, flush=True)


def is_folder(source):
    """URLs that end in / and bare buckets are folders: they stand for what they hold."""
    if not sources.is_url(source):
        return False
    return source.endswith("/") or "/" not in source.split("://", 1)[1]


def time_order(url):
    parsed = sources.parse_chunk(url) or sources.parse_archive_volume(url)
    return (parsed.time, getattr(parsed, "sequence", 0)) if parsed else (None, 0)


def expand(source, settings, keep, notes, kind, kinds):
    """The objects of the folder source that keep() accepts, in time and sequence order, and the
    error lines: names refused, a listing that failed, or one that holds none of kinds (a
    mistyped prefix lists nothing). The rest are passed over with one note."""
    folder = source if source.endswith("/") else source + "/"
    try:
        found, refused = listed(folder, settings, keep, notes, kind)
    except remote_errors() + (OSError,) as error:
        return [], [f"{source}: cannot list: {remote_reason(error)}"]
    if not found and not refused:
        refused = [f"{source}: no {kinds}"]
    return found, refused


def listed(source, settings, keep, notes, kind):
    listing = sources.list_folder(source, settings.options(source))
    found, passed, refused = [], [], []
    for url, _size in listing.objects:
        if url == source:
            continue  # the folder's own marker object, as consoles make them
        try:
            sources.safe_name(url)
        except sources.UnsafeName as error:
            refused.append(str(error))
            continue
        (found if keep(url) else passed).append(url)
    if passed:
        shown = ", ".join(sources.last_part(url) for url in passed[:3])
        notes.append(f"{source}: passed over {plural(len(passed), 'object')} that "
                     f"{'is' if len(passed) == 1 else 'are'} not {kind}: {shown}"
                     f"{', ...' if len(passed) > 3 else ''}")
    return sorted(found, key=time_order), refused


def is_volume_or_chunk(url):
    return sources.parse_chunk(url) is not None or sources.parse_archive_volume(url) is not None


def is_chunk(url):
    return sources.parse_chunk(url) is not None


def name_of(source):
    return sources.last_part(source) if sources.is_url(source) else os.path.basename(source)


def is_picture_file(path):
    """A local file that begins as a PNG or a GIF does; one that cannot be read is left to
    rendering, which says why."""
    try:
        with open(path, "rb") as file:
            head = file.read(len(PNG_SIGNATURE))
            return head == PNG_SIGNATURE or head[:len(GIF_SIGNATURES[0])] in GIF_SIGNATURES
    except (OSError, ValueError):
        return False


def is_own_output(source, given):
    """Pictures and the sidecars of pictures, which a run over a folder would otherwise take
    for its inputs: a PNG by its first bytes (by its name for a URL, whose bytes are not yet
    read), a world file or .prj by its name, a .json when the picture it describes is beside
    it or among the inputs; and the viewer's page and GIFs."""
    name = name_of(source).lower()
    if name.endswith((geo.WORLD_SUFFIX, geo.PROJECTION_SUFFIX)) or name == viewer.PAGE_NAME:
        return True
    if name.endswith(geo.DESCRIPTION_SUFFIX):
        picture = source[:-len(geo.DESCRIPTION_SUFFIX)] + geo.PICTURE_SUFFIX
        return picture in given or (not sources.is_url(source) and os.path.isfile(picture))
    if sources.is_url(source):
        return name.endswith((geo.PICTURE_SUFFIX, ".gif"))
    return is_picture_file(source)


def pass_over_own(given, note):
    """The inputs that are not pictures or their sidecars, in order; the others are named in
    one note. Folders are left to their listing."""
    files = set(source for source in given if not is_folder(source))
    own = [source for source in given if source in files and is_own_output(source, files)]
    if own:
        what = ("is a picture or a picture's sidecar" if len(own) == 1 else
                "are pictures or their sidecars")
        shown = ", ".join(name_of(source) for source in own[:SHOWN_NAMES])
        note(f"passed over {plural(len(own), 'input')} that {what}: {shown}"
             f"{', ...' if len(own) > SHOWN_NAMES else ''}")
    passed = set(own)
    return [source for source in given if source not in passed]


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What became of one picture: the error line, or the warning line, and the --verbose line."""
    failure: str | None = None
    warning: str | None = None
    detail: str | None = None


def period(description):
    first, last = description["first_radial_time"], description["last_radial_time"]
    if first is not None and last is not None:
        end = f"{last:%H:%M:%S}" if last.date() == first.date() else f"{last:%Y-%m-%d %H:%M:%S}"
        return f"{first:%Y-%m-%d %H:%M:%S} to {end} UTC"
    if first is not None or last is not None:
        return f"{first or last:%Y-%m-%d %H:%M:%S} UTC"
    if description["volume_header_time"] is not None:
        return f"volume of {description['volume_header_time']:%Y-%m-%d %H:%M:%S} UTC"
    return "time unknown"


def verdict_line(target, description):
    """The --verbose line of a picture: verdict, site and time."""
    verdict = description["verdict"]
    if description["radials_drawn"]:
        verdict += f" ({plural(description['radials_drawn'], 'radial')})"
    return f"{target}: {verdict}, {description['icao'] or 'site unknown'}, {period(description)}"


def identity(path):
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino


def output_for(source, output_dir):
    """Where the picture of source goes: NAME.png in output_dir, beside a local input, or here
    for a URL, whose folder is not ours to write."""
    remote = sources.is_url(source)
    name = (sources.safe_name(source) if remote else os.path.basename(source)) + ".png"
    if output_dir is None:
        return name if remote else os.path.join(os.path.dirname(source), name)
    if sources.is_url(output_dir):
        return sources.join(output_dir, name)
    return os.path.join(output_dir, name)


def plan(given, output_dir, sidecars=False):
    """Pairs each input with its output; inputs whose output is taken are refused, so that no
    two threads write one file and no picture (nor, with sidecars, a sidecar of it) overwrites
    an input that is being read."""
    inputs = {identity(source): source for source in given if not sources.is_url(source)}
    inputs.pop(None, None)
    claimed = {}
    jobs, refused = [], {}
    for index, source in enumerate(given):
        try:
            target = output_for(source, output_dir)
        except sources.UnsafeName as error:
            refused[index] = str(error)
            continue
        key = target if sources.is_url(target) else os.path.realpath(target)
        outputs = (target, *geo.sidecar_paths(target)) if sidecars else (target,)
        overwritten = None if sources.is_url(target) else next(
            (path for path in outputs if identity(path) in inputs), None)
        if overwritten is not None:
            refused[index] = f"{source}: skipped: its output {overwritten} is also an input"
        elif key in claimed:
            refused[index] = f"{source}: skipped: {target} is also the output of {claimed[key]}"
        else:
            claimed[key] = source
            jobs.append((index, source, target))
    return jobs, refused


class PlainBar:
    """A progress bar for when tqdm is not installed."""

    def __init__(self, total, stream, noun="file"):
        self.total, self.done, self.stream, self.noun = total, 0, stream, noun
        self.draw()

    def draw(self):
        filled = PLAIN_BAR_WIDTH * self.done // self.total
        bar = "#" * filled + "-" * (PLAIN_BAR_WIDTH - filled)
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} {self.noun}s")
        self.stream.flush()

    def update(self, count=1):
        self.done += count
        self.draw()

    def close(self):
        self.stream.write("\n")
        self.stream.flush()


class NoBar:
    def update(self, count=1):
        pass

    def close(self):
        pass


def progress_bar(total, quiet=False, noun="file"):
    stream = sys.stderr
    if quiet or total < PROGRESS_MIN_FILES or not stream.isatty():
        return NoBar()
    try:
        from tqdm import tqdm
    except ImportError:
        return PlainBar(total, stream, noun)
    return tqdm(total=total, unit=noun, file=stream, dynamic_ncols=True)


class Abort(Exception):
    """The run cannot go on; the one line that says why."""


def on_threads(calls, threads, writer, done):
    """Runs the calls on a pool of threads that share writer; done(index, result) as each ends."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(threads, len(calls))))
    try:
        pending = {pool.submit(call.function, *call.args, writer=writer): index
                   for index, call in enumerate(calls)}
        for future in concurrent.futures.as_completed(pending):
            done(pending[future], future.result())
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()


def execute(run, calls, noun="file"):
    """Runs the calls (tasks.Call) on threads, or on the Dask cluster of --scheduler, a bar
    showing them as they finish; returns their Results in order."""
    results = [None] * len(calls)
    if not calls:
        return results
    bar = progress_bar(len(calls), run.args.quiet, noun)

    def done(index, result):
        results[index] = result
        if run.args.scheduler is not None and result.target is not None:
            run.delivered += 1
        bar.update(1)

    try:
        if run.args.scheduler is None:
            on_threads(calls, run.args.jobs, run.writer, done)
        else:
            client = run.cluster()
            from . import distributed
            distributed.run_on(client, calls, done)
    finally:
        bar.close()
    return results


def plural(count, noun="file"):
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def summary(rendered, total, seconds, target=None, noun="file"):
    rate = rendered / seconds if seconds > 0 else float("inf")
    done = plural(rendered, noun) if rendered == total else f"{rendered} of {plural(total, noun)}"
    into = f" into {target}" if target is not None else ""
    line = f"rendered {done}{into} in {seconds:.2f} s, {rate:.1f} {noun}s/s"
    if rendered < total:
        line += f"; {total - rendered} failed"
    return line


class Run:
    """One command: its options, how URLs are reached, the picture writer and the clock."""

    def __init__(self, args):
        self.args = args
        self.settings = Settings(args)
        self.writer = writing.PictureWriter(self.settings.options)
        # What each task needs; on a cluster, relative paths are the command's.
        self.options = tasks.Options(self.settings.s3, os.getcwd() if args.scheduler else None,
                                     args.geo, args.strict)
        self.started = time.perf_counter()
        self.expected = None  # pictures to write, once known
        self.delivered = 0    # pictures that a cluster's workers reported written
        self.client = None    # of --scheduler's cluster, once connected
        self.closing = contextlib.ExitStack()

    def cluster(self):
        """The Dask client of --scheduler, connected at its first use and kept for the run."""
        if self.client is None:
            try:
                from . import distributed
            except sources.MissingDependency as error:
                raise Abort(str(error)) from None
            try:
                self.client = self.closing.enter_context(distributed.connected(
                    self.args.scheduler))
            except distributed.Unreachable as error:
                raise Abort(str(error)) from None
        return self.client

    def elapsed(self):
        return time.perf_counter() - self.started

    def note(self, line):
        """A note or a warning, on stderr: not with --quiet."""
        if not self.args.quiet:
            say(line)

    def tell(self, line):
        """What was done, on stdout: not with --quiet."""
        if not self.args.quiet:
            print(line, flush=True)

    def detail(self, line):
        """A line that only --verbose prints."""
        if self.args.verbose and line is not None:
            print(line, flush=True)

    def report(self, outcome):
        """Prints what an Outcome holds, as the options ask; returns True if it failed."""
        if outcome.failure is not None:
            say(outcome.failure)
            return True
        if outcome.warning is not None:
            self.note(outcome.warning)
        self.detail(outcome.detail)
        return False

    def picture(self, data, target, label, description=None, checked=True):
        """Writes the picture of data as target, and under --geo its sidecars; returns the
        Outcome. A checked picture that deserves a warning gets one, and under --strict is not
        written. description is describe_chunk's of data, if it has been made."""
        if description is None:
            description = quilvane.describe_chunk(data, len(data))
        result = tasks.publish(self.writer, data, target, label, description, self.options,
                               checked)
        return self.outcomes(result, checked)[0]

    def outcomes(self, result, checked=True):
        """What a task's Result has to say: its error lines, or the picture's warning and its
        --verbose line."""
        if result.errors:
            return [Outcome(line) for line in result.errors]
        if result.target is None:
            return [Outcome()]   # stopped before it was written
        target, description = result.target, result.description
        complaint = complaints(description, self.args.geo) if checked else ""
        return [Outcome(None, f"{target}: {complaint}" if complaint else None,
                        verdict_line(target, description))]

    def mixed(self, target, mixture):
        """The error lines of a sweep whose chunks are of mixture (None: of one volume); with
        --force a note instead."""
        if mixture is None:
            return []
        if self.args.force:
            self.note(f"{target}: drawing chunks of {mixture} over each other, as --force asks")
            return []
        return [f"{target}: not written: its chunks come from {mixture}, which would be drawn "
                f"over each other; --force draws them anyway"]

    def sidecars(self, target, description):
        """Writes the sidecars of the picture target; returns None or the error line."""
        try:
            geo.write_sidecars(target, description, self.settings.options(target))
        except Exception as error:
            if not isinstance(error, remote_errors() + (OSError, NotImplementedError)):
                raise
            return f"{target}: cannot write its --geo sidecars: {remote_reason(error)}"
        return None

    def interrupted(self):
        written = self.writer.stop() + self.delivered
        of = f" of {self.expected}" if self.expected is not None else ""
        noun = "picture" if (self.expected or written) == 1 else "pictures"
        # A cluster's workers may finish the tasks they had begun.
        more = "; tasks already running on the cluster may still write theirs" if (
            self.args.scheduler) else ""
        say(f"interrupted: {written}{of} {noun} written{more}")
        return EXIT_INTERRUPTED


def make_folder(path):
    """Creates the output folder if needed; returns None or the error line."""
    if sources.is_url(path):
        return None  # object stores have no folders to make
    try:
        os.mkdir(path)
    except FileExistsError:
        if not os.path.isdir(path):
            return f"{path}: not a directory"
    except OSError as error:
        return f"{path}: cannot create output directory: {describe(error, path)}"
    return None


def run_files(run):
    args, settings = run.args, run.settings
    inputs, failures, notes = [], {}, []
    for source in pass_over_own(args.chunks, run.note):
        if not is_folder(source):
            inputs.append(source)
            continue
        found, refused = expand(source, settings, is_volume_or_chunk, notes,
                                "a chunk or a volume", "chunks or volumes")
        for line in refused:
            failures[len(inputs)] = line
            inputs.append(source)
        inputs += found
    for line in notes:
        run.note(line)
    if args.output is not None:
        failure = make_folder(args.output)
        if failure is not None:
            say(failure)
            return EXIT_FAILED
    positions = [index for index in range(len(inputs)) if index not in failures]
    jobs, refused = plan([inputs[index] for index in positions], args.output, args.geo)
    for index, line in refused.items():
        failures[positions[index]] = line
    jobs = [(positions[index], source, target) for index, source, target in jobs]
    run.expected = len(jobs)
    outcomes = {index: Outcome(line) for index, line in failures.items()}
    results = execute(run, [tasks.Call(source, tasks.render_input, (source, target, run.options))
                            for _, source, target in jobs])
    outcomes |= {index: run.outcomes(result)[0] for (index, _, _), result in zip(jobs, results)}
    failed = sum(run.report(outcomes[index]) for index in sorted(outcomes))
    run.tell(summary(len(inputs) - failed, len(inputs), run.elapsed()))
    return EXIT_FAILED if failed else 0


def sweep_inputs(args, settings, note=say):
    """The inputs of a sweep in order, folders replaced by their chunks, pictures passed over;
    and the error lines."""
    inputs, failures, notes = [], [], []
    for source in pass_over_own(args.chunks, note):
        if not is_folder(source):
            inputs.append(source)
            continue
        found, refused = expand(source, settings, is_chunk, notes, "a chunk", "chunks")
        failures += refused
        chunks = [sources.parse_chunk(url) for url in found]
        # A reused volume number may still hold chunks of its round before: the folder stands
        # for its newest volume, as a listing of that volume gives it.
        newest = max((c.time for c in chunks), default=None)
        older = [c for c in chunks if c.time != newest]
        if older:
            notes.append(f"{source}: passed over {plural(len(older), 'chunk')} of an older volume "
                         f"under the same number")
        chunks = [c for c in chunks if c.time == newest]
        for volume in sorted({(c.site, c.volume) for c in chunks}):
            gaps = sources.Volume(*volume, tuple(
                c for c in chunks if (c.site, c.volume) == volume)).missing()
            if gaps:
                notes.append(f"{source}: chunks {sources.ranges(gaps)} of the sequence are "
                             f"missing")
        inputs += [c.url for c in chunks]
    for line in notes:
        note(line)
    return inputs, failures


def volume_label(volume):
    named = "/".join(str(part) for part in (volume.site, volume.number) if part is not None)
    return f"{named} {volume.time:%Y%m%d-%H%M%S}".strip()


def same_volume(one, other):
    """Whether two names' volumes may be one: each part that both names give agrees."""
    return one.time == other.time and all(
        a is None or b is None or a == b
        for a, b in ((one.site, other.site), (one.number, other.number)))


def mixed_volumes(inputs):
    """The volumes that a sweep's input names give, in words, if they are more than one."""
    volumes = list(dict.fromkeys(v for v in map(sources.volume_id, inputs) if v is not None))
    if all(same_volume(a, b) for i, a in enumerate(volumes) for b in volumes[i + 1:]):
        return None
    labels = sorted({volume_label(v) for v in volumes})
    return f"{len(labels)} volumes ({', '.join(labels)})"


def mixed_sites(sites):
    """The sites that a sweep's chunks name, in words, if they are more than one."""
    named = sorted({site for site in sites if site is not None})
    return f"{len(named)} sites ({', '.join(named)})" if len(named) > 1 else None


def part_sites(buffer, bounds):
    """The site that each part of the buffer names, by describe_chunk."""
    sites, start = [], 0
    with memoryview(buffer) as view:
        for end in bounds:
            with view[start:end] as part:
                sites.append(quilvane.describe_chunk(part, len(part))["icao"])
            start = end
    return sites


def write_one(writer, data, target, label):
    """Writes one picture; returns None or the error line."""
    try:
        writer.write(data, target)
    except Exception as error:
        return write_failure(error, target, label)
    return None


def holds_data(path):
    """Whether path is a local file with bytes that are not a picture: what a sweep must not
    replace. "--sweep chunks/*" takes the first chunk for OUT.png."""
    if sources.is_url(path) or not os.path.isfile(path):
        return False
    return os.path.getsize(path) > 0 and not is_picture_file(path)


def run_sweep(run):
    run.expected = 1
    target = run.args.sweep
    if holds_data(target):
        say(f"{target}: not written: it exists and is not a picture (an input given right "
            f"after --sweep?)")
        return EXIT_FAILED
    inputs, failures = sweep_inputs(run.args, run.settings, run.note)
    if not failures and not inputs:
        failures = [f"{target}: not written: no chunk among the inputs"]
    if not failures:  # by the names first, before anything is read
        failures = run.mixed(target, mixed_volumes(inputs))
    bounds = []
    if not failures:
        buffer, failures = tasks.read_volume(inputs, run.options, bounds)
    if not failures:  # a sweep with a chunk missing would be a different picture
        failures = run.mixed(target, mixed_sites(part_sites(buffer, bounds)))
    if not failures:
        outcome = run.picture(buffer, target, target)
        if run.report(outcome):
            return EXIT_FAILED
    for failure in failures:
        say(failure)
    if failures:
        return EXIT_FAILED
    run.tell(summary(len(inputs), len(inputs), run.elapsed(), target))
    return 0


def volume_inputs(run):
    """The inputs of a picture per volume (--sweep -o DIR, --html, --animate), folders replaced
    by their chunks and volumes, pictures passed over; and the error lines."""
    inputs, failures, notes = [], [], []
    for source in pass_over_own(run.args.chunks, run.note):
        if not is_folder(source):
            inputs.append(source)
            continue
        found, refused = expand(source, run.settings, is_volume_or_chunk, notes,
                                "a chunk or a volume", "chunks or volumes")
        failures += refused
        inputs += found
    for line in notes:
        run.note(line)
    return inputs, failures


def volume_groups(run, inputs):
    """The inputs grouped by volume (a chunk given twice is drawn once); gaps in a volume's
    sequence are noted."""
    groups = [sources.VolumeGroup(group.volume, tuple(dict.fromkeys(group.sources)))
              for group in sources.group_volumes(inputs)]
    for group in groups:
        numbers = {sources.sequence_of(source) for source in group.sources}
        if 0 in numbers:  # whole volumes, or names without a sequence
            continue
        missing = [n for n in range(1, max(numbers) + 1) if n not in numbers]
        if missing:
            label = (f"{group.volume.site}/{group.volume.number}"
                     if group.volume.number is not None else group.sources[0])
            run.note(f"{label}: chunks {sources.ranges(missing)} of the sequence are missing")
    return groups


def group_label(group):
    first = group.sources[0]
    return first if len(group.sources) == 1 else f"{first} (+{len(group.sources) - 1})"


def named_by_data(group):
    """Whether the names leave the picture's site or time to the data."""
    return group.volume is None or group.volume.site is None


def volume_picture_name(group, description):
    """SITE-YYYYMMDD-HHMMSS.png from the names, or from the data where they say nothing; the
    first input's name with .png when neither gives site and time."""
    site = (group.volume.site if group.volume else None) or description["icao"]
    time = group.volume.time if group.volume else (
        description["volume_header_time"] or description["first_radial_time"])
    if site is not None and time is not None and sources.SITE_PATTERN.fullmatch(site):
        return f"{site}-{time:%Y%m%d-%H%M%S}.png"
    first = group.sources[0]
    return (sources.safe_name(first) if sources.is_url(first) else os.path.basename(first)) + ".png"


def render_volumes(run, groups, folder):
    """The per-volume runner, on threads or the cluster of --scheduler: the sweep of each
    volume's inputs as one picture in folder (with its --geo sidecars). Where the names fall
    short, a first task per volume reads it and describes as much of its start as names the
    picture. Names are claimed in the volumes' order: a volume whose picture is another's, or an
    input, is refused. Returns, for each group, its tasks.Result (None when it was refused or
    could not be read) and the Outcomes to report."""
    local = {identity(s) for group in groups for s in group.sources
             if not sources.is_url(s)} - {None}
    asked = [index for index, group in enumerate(groups) if named_by_data(group)]
    described = dict(zip(asked, execute(run, [
        tasks.Call(group_label(groups[index]), tasks.describe_start,
                   (groups[index].sources, run.options)) for index in asked], "volume")))
    outcomes, jobs, claimed = {}, [], {}
    for index, group in enumerate(groups):
        label, found = group_label(group), described.get(index)
        if found is not None and found.errors:
            outcomes[index] = [Outcome(line) for line in found.errors]
            continue
        try:
            target = tasks.join(folder, volume_picture_name(
                group, found.description if found is not None else None))
        except sources.UnsafeName as error:
            outcomes[index] = [Outcome(str(error))]
            continue
        key = target if sources.is_url(target) else os.path.realpath(target)
        outputs = (target, *geo.sidecar_paths(target)) if run.args.geo else (target,)
        overwritten = None if sources.is_url(target) else next(
            (path for path in outputs if identity(path) in local), None)
        if key in claimed:
            outcomes[index] = [Outcome(f"{label}: skipped: {target} is also the picture of "
                                       f"{claimed[key]}")]
        elif overwritten is not None:
            outcomes[index] = [Outcome(f"{label}: skipped: its output {overwritten} is also an "
                                       f"input")]
        else:
            claimed[key] = label
            jobs.append((index, target))
    results = dict(zip((index for index, _ in jobs), execute(run, [
        tasks.Call(group_label(groups[index]), tasks.render_volume,
                   (groups[index].sources, target, run.options)) for index, target in jobs],
        "volume")))
    for index, result in results.items():
        outcomes[index] = run.outcomes(result)
    return [(results.get(index), outcomes[index]) for index in range(len(groups))]


def run_volumes(run):
    """--sweep -o DIR: the sweep of each volume, as a picture of its own."""
    args = run.args
    inputs, failures = volume_inputs(run)
    failure = make_folder(args.output)
    if failure is not None:
        say(failure)
        return EXIT_FAILED
    groups = volume_groups(run, inputs)
    run.expected = len(groups)
    failed = sum(sum(run.report(outcome) for outcome in outcomes) > 0
                 for _, outcomes in render_volumes(run, groups, args.output))
    for line in failures:
        say(line)
    run.tell(summary(len(groups) - failed, len(groups), run.elapsed(), args.output, "volume"))
    return EXIT_FAILED if failures or failed else 0


def run_viewer(run):
    args = run.args
    if args.animate is not None:
        try:
            viewer.require_pillow()  # before anything is rendered
        except sources.MissingDependency as error:
            say(str(error))
            return EXIT_FAILED
    inputs, failures = volume_inputs(run)
    groups = volume_groups(run, inputs)
    run.expected = len(groups)
    kept = args.html if args.html is not None else args.output
    failed = 0
    with contextlib.ExitStack() as stack:
        if kept is None:  # only the animation is wanted: its pictures are thrown away
            folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="quilvane-"))
        else:
            folder = kept
            failure = make_folder(folder)
            if failure is not None:
                say(failure)
                return EXIT_FAILED
        frames = []
        for result, outcomes in render_volumes(run, groups, folder):
            failed += sum(run.report(outcome) for outcome in outcomes) > 0
            if result is not None and result.target is not None and not result.errors:
                frames.append(viewer.Frame.of(result.target, result.description))
        written = []
        if frames and args.html is not None:
            page = os.path.join(args.html, viewer.PAGE_NAME)
            try:
                written.append(viewer.write_page(args.html, frames))
            except OSError as error:
                failures.append(f"{page}: cannot write: {describe(error, page)}")
        if frames and args.animate is not None:
            try:
                count = viewer.write_animation(args.animate, frames)
                written.append(f"{args.animate} ({plural(count, 'frame')})")
            except OSError as error:
                failures.append(f"{args.animate}: cannot write: {describe(error, args.animate)}")
            except ValueError as error:
                failures.append(str(error))
        if not frames:
            failures.append("no picture to show")
    for failure in failures:
        say(failure)
    done = plural(len(frames), "volume") if len(frames) == len(groups) else (
        f"{len(frames)} of {plural(len(groups), 'volume')}")
    into = f" into {kept}" if kept is not None else ""
    run.tell(f"rendered {done}{into} in {run.elapsed():.2f} s"
             + "".join(f"; wrote {item}" for item in written))
    return EXIT_FAILED if failures or failed else 0


def found_note(site, latest):
    volume = latest.volume
    state = "complete" if volume.complete else "incomplete"
    empty = f", {plural(latest.empty, 'empty volume')} among them" if latest.empty else ""
    return (f"{site}: newest volume {volume.number}, {volume.time:%Y-%m-%d %H:%M:%S} UTC, "
            f"{plural(len(volume.chunks), 'chunk')} ({state}); found in "
            f"{plural(latest.listings, 'listing')}{empty}")


def gap_note(volume):
    gaps = volume.missing()
    if not gaps:
        return None
    return (f"{volume.site}/{volume.number}: chunks {sources.ranges(gaps)} of the sequence are "
            f"missing")


def run_latest(run):
    args, site = run.args, run.args.latest
    target = args.output if args.output is not None else f"{site}-latest.png"
    run.expected = 1
    try:
        latest = live.latest_volume(site, storage_options=run.settings.s3)
        run.tell(found_note(site, latest))
        if gap_note(latest.volume):
            run.note(gap_note(latest.volume))
        data = sources.fetch_volume(latest.volume, run.settings.s3)
    except remote_errors() + (OSError,) as error:
        say(remote_reason(error))
        return EXIT_FAILED
    if run.report(run.picture(data, target, target)):
        return EXIT_FAILED
    run.tell(f"rendered {plural(len(latest.volume.chunks), 'chunk')} of {site}/"
             f"{latest.volume.number} into {target} in {run.elapsed():.2f} s")
    return 0


class Follower:
    """The pictures of --follow: SITE-latest.png after every update, and a kept copy of each
    finished volume."""

    def __init__(self, run):
        self.run, self.site = run, run.args.follow
        self.folder = run.args.output if run.args.output is not None else "."
        self.join = sources.join if sources.is_url(self.folder) else os.path.join
        self.latest = self.join(self.folder, f"{self.site}-latest.png")
        self.latest_writes, self.kept = 0, []
        self.showing = None  # (number, start) of the volume that the latest picture shows

    def show(self, update):
        """Writes the pictures of one update; returns None or the error line. The latest
        picture is a volume in the making: only the kept picture of a finished volume is warned
        about. A volume that has drawn nothing yet (its start chunk holds no radial) leaves the
        one before it on show, so that a live picture does not go blank at every volume."""
        volume, run, writer = update.volume, self.run, self.run.writer
        data = update.data
        description = quilvane.describe_chunk(data, len(data))
        key = (volume.number, volume.time)
        waiting = (self.showing is not None and self.showing != key
                   and description["verdict"] != "drawn")
        if update.new and waiting:
            run.tell(f"{self.site}/{volume.number} {volume.time:%Y%m%d-%H%M%S}: "
                     f"{plural(len(volume.chunks), 'chunk')}, nothing drawn yet; {self.latest} "
                     f"still shows the volume before")
        elif update.new:
            outcome = run.picture(data, self.latest, self.latest, description, checked=False)
            if outcome.failure is not None:
                return outcome.failure
            self.latest_writes += 1
            self.showing = key
            run.tell(f"{self.site}/{volume.number} {volume.time:%Y%m%d-%H%M%S}: "
                     f"{plural(len(volume.chunks), 'chunk')} (+{len(update.new)}) -> "
                     f"{self.latest}")
            run.report(outcome)
        if update.finished:
            kept = self.join(self.folder, volume.picture_name)
            complaint = complaints(description, run.args.geo)
            if complaint and run.args.strict:
                return f"{kept}: not written: {complaint}"
            try:
                if sources.is_url(kept) or self.showing != key:
                    writer.write(data, kept)
                else:
                    writer.copy(self.latest, kept)
            except OSError as error:
                return f"{kept}: cannot write: {describe(error, kept)}"
            if run.args.geo:
                failure = run.sidecars(kept, description)
                if failure is not None:
                    return failure
            self.kept.append(kept)
            why = "its E chunk has come" if volume.complete else "a newer volume has begun"
            run.tell(f"{self.site}/{volume.number}: finished ({why}) -> {kept}")
            if gap_note(volume):
                run.note(gap_note(volume))
            run.report(Outcome(None, f"{kept}: {complaint}" if complaint else None,
                               verdict_line(kept, description)))
        return None

    def stopped(self):
        written = self.run.writer.stop()
        last = f", the last {self.kept[-1]}" if self.kept else ""
        say(f"stopped: {plural(written, 'picture')} written: {self.latest} "
            f"{plural(self.latest_writes, 'time')}, {plural(len(self.kept), 'finished volume')}"
            f"{last}")
        return EXIT_INTERRUPTED


def run_follow(run):
    follower = Follower(run)
    failure = make_folder(follower.folder)
    if failure is not None:
        say(failure)
        return EXIT_FAILED
    site, options = follower.site, live.follow_options(run.settings.s3)
    retry = live.Retrier(run.args.retries, report=run.note)
    try:
        found = retry(f"finding the newest volume of {site}",
                      lambda: live.latest_volume(site, storage_options=options))
        run.tell(found_note(site, found))
        for update in live.watch(site, storage_options=options, interval=run.args.interval,
                                 retry=retry, start=found.volume):
            failure = follower.show(update)
            if failure:
                say(failure)
                return EXIT_FAILED
    except KeyboardInterrupt:
        return follower.stopped()
    except live.GaveUp as error:
        say(str(error))
    except remote_errors() + (OSError,) as error:
        say(remote_reason(error))
    return EXIT_FAILED


def main(argv=None):
    args = parse_args(argv)
    run = Run(args)
    runner = (run_latest if args.latest else run_follow if args.follow else
              run_volumes if args.sweep is EACH_VOLUME else
              run_sweep if args.sweep is not None else
              run_viewer if args.html is not None or args.animate is not None else run_files)
    try:
        with run.closing:
            return runner(run)
    except Abort as error:
        say(str(error))
        return EXIT_FAILED
    except KeyboardInterrupt:
        return run.interrupted()
