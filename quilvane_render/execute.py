"""The one executor of quilvane-render's tasks: a pool of threads that share one PictureWriter,
or the Dask cluster of --scheduler, a progress bar showing the tasks as they finish, and after
Ctrl-C the count of the pictures that exist.

Owns the threads, the bar, the cluster's connection for the run and the stop-and-count. What a
task does is tasks', reaching a cluster distributed's (imported only for --scheduler), the
wording of what is said report's.
"""

import concurrent.futures
import contextlib
import sys

from . import report, sources, writing

PROGRESS_MIN_TASKS = 4  # fewer tasks finish before a bar would be worth drawing
PLAIN_BAR_WIDTH = 30


class Abort(Exception):
    """The run cannot go on; the one line that says why."""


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
    if quiet or total < PROGRESS_MIN_TASKS or not stream.isatty():
        return NoBar()
    try:
        from tqdm import tqdm
    except ImportError:
        return PlainBar(total, stream, noun)
    return tqdm(total=total, unit=noun, file=stream, dynamic_ncols=True)


def on_threads(calls, threads, writer, done):
    """Runs the calls on a pool of threads that share writer; done(index, result) as each ends.
    One thread's work is done on this one: Ctrl-C then stops it at once, where a pool's thread
    would finish its task before the command could end."""
    threads = max(1, min(threads, len(calls)))
    if threads == 1:
        for index, call in enumerate(calls):
            done(index, call.function(*call.args, writer=writer))
        return
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads)
    try:
        pending = {
            pool.submit(call.function, *call.args, writer=writer): index
            for index, call in enumerate(calls)
        }
        for future in concurrent.futures.as_completed(pending):
            done(pending[future], future.result())
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()


class Executor:
    """Runs a run's tasks (tasks.Call) on threads, or on the Dask cluster at scheduler, and
    counts the pictures written."""

    def __init__(self, options, threads=1, scheduler=None, quiet=False, scheduler_timeout=None):
        self.threads, self.scheduler, self.quiet = threads, scheduler, quiet
        # seconds the cluster may have no live worker; None: distributed's default
        self.scheduler_timeout = scheduler_timeout
        self.writer = writing.PictureWriter(options.storage)
        self.expected = None  # pictures to write, once known
        self.delivered = 0  # pictures that a cluster's workers reported written
        self.client = None  # of the cluster, once connected
        self.closing = contextlib.ExitStack()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        return self.closing.__exit__(*exception)

    def cluster(self):
        """The Dask client of the scheduler, connected at its first use and kept for the run."""
        if self.client is None:
            try:
                from . import distributed
            except sources.MissingDependency as error:
                raise Abort(str(error)) from None
            try:
                self.client = self.closing.enter_context(distributed.connected(self.scheduler))
            except distributed.Unreachable as error:
                raise Abort(str(error)) from None
        return self.client

    def run(self, calls, noun="file"):
        """Runs the calls, a bar showing them as they finish; returns their Results in order."""
        results = [None] * len(calls)
        if not calls:
            return results
        bar = progress_bar(len(calls), self.quiet, noun)

        def done(index, result):
            results[index] = result
            if self.scheduler is not None and result.target is not None:
                self.delivered += 1
            bar.update(1)

        try:
            if self.scheduler is None:
                on_threads(calls, self.threads, self.writer, done)
            else:
                client = self.cluster()
                from . import distributed

                try:
                    distributed.run_on(
                        client, calls, done, self.scheduler_timeout or distributed.NO_WORKER_SECONDS
                    )
                except distributed.NoWorkers as error:
                    raise Abort(
                        report.no_workers(self.scheduler, error.seconds, self.stop(), self.expected)
                    ) from None
        finally:
            bar.close()
        return results

    def stop(self):
        """Lets no further picture be written here; returns how many were, here and on the
        cluster."""
        return self.writer.stop() + self.delivered

    def interrupted(self):
        """The line of a run stopped by Ctrl-C."""
        return report.interrupted(self.stop(), self.expected, self.scheduler is not None)
