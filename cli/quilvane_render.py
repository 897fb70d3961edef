"""quilvane-render: renders radar chunk files to PNG pictures with quilvane.process_chunk.

Owns the command line, file mapping, output naming, threads, progress and error reporting.
Decoding and drawing are the extension's; this module only calls it, as any user would.
"""

import argparse
import concurrent.futures
import contextlib
import errno
import mmap
import os
import stat
import sys
import time

import quilvane

PROG = "quilvane-render"
PROGRESS_MIN_FILES = 4  # fewer files finish before a bar would be worth drawing
PLAIN_BAR_WIDTH = 30
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130

EXAMPLES = """\
examples:
  quilvane-render chunks/*                   one NAME.png beside each chunk
  quilvane-render chunks/* -o out -j 8       into out/, eight threads
  quilvane-render chunks/* --sweep sweep.png the chunks of a volume, in order, as one picture

Each output is the input's file name with .png appended. Exit status: 0 when every
picture was written, 1 when any input failed, 2 for bad arguments.
"""


def thread_count(text):
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {count}")
    return count


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Render chunks of Archive II Level II radar data to 1200x1200 reflectivity "
                    "PNG pictures.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("chunks", nargs="+", metavar="CHUNK", help="radar chunk files")
    target = parser.add_mutually_exclusive_group()
    target.add_argument("-o", "--output-dir", metavar="OUTDIR",
                        help="write the pictures into OUTDIR, created if it does not exist "
                             "(its parent must); default: beside each input")
    target.add_argument("--sweep", metavar="OUT.png",
                        help="concatenate the chunks in the order given and render them once")
    parser.add_argument("-j", "--jobs", type=thread_count, default=os.process_cpu_count() or 1,
                        metavar="N", help="render with N threads (default: %(default)s, the cores)")
    return parser.parse_args(argv)


def describe(error, path):
    """The reason of an OSError, in words a user can act on."""
    if error.errno == errno.ENOENT and path is not None:
        parent = os.path.dirname(path)
        if parent and not os.path.isdir(parent):
            return f"directory {parent} does not exist"
    return error.strerror or str(error)


@contextlib.contextmanager
def mapped(path):
    """The file's bytes, mapped rather than copied. Empty files cannot be mapped, and pipes and
    other special files have no size to map: those are read."""
    with open(path, "rb") as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_size == 0:
            yield file.read()
            return
        with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as view:
            yield view


def render(chunk, target):
    # bytes, so that a file name that is not valid UTF-8 reaches the file system unchanged
    quilvane.process_chunk(chunk, len(chunk), os.fsencode(target))


def write_failure(error, target):
    return f"{target}: cannot write: {describe(error, target)}"


def render_file(source, target):
    """Renders one input; returns None or the error line."""
    with contextlib.ExitStack() as stack:
        try:
            chunk = stack.enter_context(mapped(source))
        except OSError as error:
            return f"{source}: cannot read: {describe(error, None)}"
        try:
            render(chunk, target)
        except OSError as error:
            return write_failure(error, target)
        except ValueError as error:
            return f"{source}: {error}"
    return None


def render_sweep(sources, target):
    """Renders the inputs as one chunk; returns the error lines."""
    buffer = bytearray()
    failures = []
    for source in sources:
        try:
            with mapped(source) as chunk:
                buffer += chunk
        except OSError as error:
            failures.append(f"{source}: cannot read: {describe(error, None)}")
    if failures:
        return failures  # a sweep with a chunk missing would be a different picture
    try:
        render(buffer, target)
    except OSError as error:
        return [write_failure(error, target)]
    except ValueError as error:
        return [f"{target}: {error}"]
    return []


def identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def plan(sources, output_dir):
    """Pairs each input with its output; inputs whose output is taken are refused, so that no
    two threads write one file and no picture overwrites an input that is being read."""
    inputs = {identity(source): source for source in sources}
    inputs.pop(None, None)
    claimed = {}
    jobs, refused = [], {}
    for index, source in enumerate(sources):
        name = os.path.basename(source) + ".png"
        target = os.path.join(output_dir if output_dir is not None else os.path.dirname(source), name)
        key = os.path.realpath(target)
        overwritten = inputs.get(identity(target))
        if overwritten is not None:
            refused[index] = f"{source}: skipped: its output {target} is also an input"
        elif key in claimed:
            refused[index] = f"{source}: skipped: {target} is also the output of {claimed[key]}"
        else:
            claimed[key] = source
            jobs.append((index, source, target))
    return jobs, refused


class PlainBar:
    """A progress bar for when tqdm is not installed."""

    def __init__(self, total, stream):
        self.total, self.done, self.stream = total, 0, stream
        self.draw()

    def draw(self):
        filled = PLAIN_BAR_WIDTH * self.done // self.total
        bar = "#" * filled + "-" * (PLAIN_BAR_WIDTH - filled)
        self.stream.write(f"\r[{bar}] {self.done}/{self.total} files")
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


def progress_bar(total):
    stream = sys.stderr
    if total < PROGRESS_MIN_FILES or not stream.isatty():
        return NoBar()
    try:
        from tqdm import tqdm
    except ImportError:
        return PlainBar(total, stream)
    return tqdm(total=total, unit="file", file=stream, dynamic_ncols=True)


def render_files(jobs, threads):
    """Renders the jobs on a pool of threads; returns the error lines by job index."""
    failures = {}
    bar = progress_bar(len(jobs))
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(threads, len(jobs))))
    try:
        pending = {pool.submit(render_file, source, target): index for index, source, target in jobs}
        for future in concurrent.futures.as_completed(pending):
            failure = future.result()
            if failure is not None:
                failures[pending[future]] = failure
            bar.update(1)
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    finally:
        bar.close()
    pool.shutdown()
    return failures


def plural(count):
    return f"{count} file" if count == 1 else f"{count} files"


def summary(rendered, total, seconds, target=None):
    rate = rendered / seconds if seconds > 0 else float("inf")
    done = plural(rendered) if rendered == total else f"{rendered} of {plural(total)}"
    into = f" into {target}" if target is not None else ""
    line = f"rendered {done}{into} in {seconds:.2f} s, {rate:.1f} files/s"
    if rendered < total:
        line += f"; {total - rendered} failed"
    return line


def main(argv=None):
    args = parse_args(argv)
    sources = args.chunks
    started = time.perf_counter()
    try:
        if args.sweep is not None:
            failures = render_sweep(sources, args.sweep)
            for failure in failures:
                print(f"{PROG}: {failure}", file=sys.stderr)
            if failures:
                return EXIT_FAILED
            print(summary(len(sources), len(sources), time.perf_counter() - started, args.sweep))
            return 0

        if args.output_dir is not None:
            try:
                os.mkdir(args.output_dir)
            except FileExistsError:
                if not os.path.isdir(args.output_dir):
                    print(f"{PROG}: {args.output_dir}: not a directory", file=sys.stderr)
                    return EXIT_FAILED
            except OSError as error:
                print(f"{PROG}: {args.output_dir}: cannot create output directory: "
                      f"{describe(error, args.output_dir)}", file=sys.stderr)
                return EXIT_FAILED

        jobs, failures = plan(sources, args.output_dir)
        failures |= render_files(jobs, args.jobs)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    for index in sorted(failures):
        print(f"{PROG}: {failures[index]}", file=sys.stderr)
    rendered = len(sources) - len(failures)
    print(summary(rendered, len(sources), time.perf_counter() - started))
    return EXIT_FAILED if failures else 0


if __name__ == "__main__":
    sys.exit(main())
