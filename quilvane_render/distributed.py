"""Running quilvane-render's tasks on a Dask distributed cluster: a running one at a scheduler's
address, or a LocalCluster of worker processes started for the run.

Owns connecting (within a bound), submitting one Dask task per unit of work, collecting the
results as they finish, giving up on a cluster that has had no live worker for too long, and
turning what Dask raises into one line per task. Workers run the tasks of tasks, which read their
inputs and write their pictures themselves: only paths, URLs, options and small results cross the
network. Lost workers are Dask's to retry. Only --scheduler imports this module, and with it Dask.
"""

import asyncio
import contextlib
import logging
import signal
import threading
import time

from . import request, sources, tasks

try:
    import dask
    import distributed
    from distributed.scheduler import KilledWorker
except ImportError:
    raise sources.MissingDependency(
        "--scheduler needs Dask's distributed: pip install 'quilvane[dask]'"
    ) from None

LOOPBACK = "127.0.0.1"
# To reach a scheduler and hear its answer: with Python and Dask starting, the command then
# ends within 10 s.
CONNECT_SECONDS = 8
NO_WORKER_SECONDS = 60  # with no live worker, tasks wait this long before the run gives up
WAIT_SECONDS = 0.05  # between looks for finished tasks
WORKERS_EVERY = 1.0  # seconds between looks at the cluster's workers, while none finish
# Workers' and the scheduler's own logs would drown the one line per failure.
LOG_LEVEL = logging.CRITICAL
# Dask has local workers give freed memory back at once; a task's tens of megabytes would then
# be mapped afresh for every picture, 5 to 7 % of a task's time.
LOCAL_CONFIG = {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}


class Unreachable(Exception):
    """The scheduler could not be reached, or the local cluster did not start."""


class NoWorkers(Exception):
    """The cluster had no live worker for too long, while tasks waited."""

    def __init__(self, seconds):
        super().__init__(f"no live worker for {seconds:g} s")
        self.seconds = seconds


async def handshake(scheduler, seconds):
    comm = await asyncio.wait_for(distributed.comm.connect(scheduler, timeout=seconds), seconds)
    await comm.close()


def answers(scheduler, seconds):
    """Raises Unreachable unless a Dask scheduler answers at scheduler within seconds. A Client
    waits for the answer without end, and what answers may be no scheduler at all."""
    try:
        asyncio.run(handshake(scheduler, seconds))
    except (OSError, TimeoutError) as error:  # Dask's closed connections are OSErrors
        reason = str(error) or f"no answer within {seconds:g} s"
    except Exception as error:
        reason = f"what answers is no Dask scheduler ({type(error).__name__})"
    else:
        return
    raise Unreachable(f"{scheduler}: cannot reach the scheduler: {reason}")


@contextlib.contextmanager
def connected(scheduler):
    """A distributed.Client of scheduler: an address such as tcp://host:8786, or local:N for a
    LocalCluster of N worker processes of one thread each, started here and stopped after."""
    workers = request.local_workers(scheduler)
    with contextlib.ExitStack() as stack:
        try:
            if workers is None:
                answers(scheduler, CONNECT_SECONDS)
                client = stack.enter_context(
                    distributed.Client(scheduler, timeout=CONNECT_SECONDS, set_as_default=False)
                )
            else:
                with interrupts_held(), dask.config.set(LOCAL_CONFIG):
                    # No dashboard: the scheduler's HTTP server only, on a free loopback port.
                    cluster = stack.enter_context(
                        distributed.LocalCluster(
                            n_workers=workers,
                            threads_per_worker=1,
                            processes=True,
                            host=LOOPBACK,
                            dashboard_address=None,
                            silence_logs=LOG_LEVEL,
                            scheduler_kwargs={
                                "dashboard": False,
                                "dashboard_address": f"{LOOPBACK}:0",
                            },
                        )
                    )
                client = stack.enter_context(distributed.Client(cluster, set_as_default=False))
        except (OSError, TimeoutError) as error:
            raise Unreachable(
                f"{scheduler}: cannot reach the scheduler: {error or type(error).__name__}"
            ) from None
        yield client


@contextlib.contextmanager
def interrupts_held():
    """Ctrl-C held back while local workers start, and taken once they have: the threads and
    worker processes started meanwhile keep it blocked, so that it is the command's alone to
    handle, which then stops them, not each worker's to report."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def outcome(future, label):
    """The task's Result, or one line for a task that Dask could not bring to an end."""
    try:
        return future.result()
    except KilledWorker:
        return tasks.Result(errors=(f"{label}: failed: every worker that ran it died",))
    except Exception as error:
        return tasks.Result(
            errors=(f"{label}: failed on the cluster: {type(error).__name__}: {error}",)
        )


def submit(client, calls):
    """One Dask task per call, never merged with another (pure=False): a picture is a side
    effect, not a value. Calls of one function go in one batch."""
    futures = [None] * len(calls)
    functions = {}
    for index, call in enumerate(calls):
        functions.setdefault(call.function, []).append(index)
    for function, indexes in functions.items():
        batch = client.map(function, *zip(*(calls[i].args for i in indexes)), pure=False)
        for index, future in zip(indexes, batch):
            futures[index] = future
    return futures


def live_workers(client):
    """How many workers the scheduler knows; none when it cannot be asked."""
    try:
        return len(client.nthreads())
    except Exception:  # a scheduler that has gone is a cluster without workers
        return 0


def run_on(client, calls, done, no_worker_seconds=NO_WORKER_SECONDS, clock=time.monotonic):
    """Runs the calls (tasks.Call) on the cluster of client; done(index, result) is called as
    each one finishes, in the order they finish. Raises NoWorkers, the unfinished tasks
    cancelled, when the cluster has had no live worker for no_worker_seconds: tasks would wait
    for one without end."""
    futures = submit(client, calls)
    pending = {future.key: index for index, future in enumerate(futures)}
    finished = distributed.as_completed(futures, loop=client.loop)
    looked, alone_since = clock(), None
    try:
        while pending:
            if not finished.has_ready():
                if clock() - looked >= WORKERS_EVERY:
                    looked = clock()
                    alone_since = None if live_workers(client) else alone_since or looked
                    if alone_since is not None and looked - alone_since >= no_worker_seconds:
                        raise NoWorkers(no_worker_seconds)
                time.sleep(WAIT_SECONDS)
                continue
            for future in finished.next_batch(block=False):
                index = pending.pop(future.key)
                done(index, outcome(future, calls[index].label))
                # Forgotten once reported: a lost worker's finished tasks need not run again.
                future.release()
            looked, alone_since = clock(), None
    except BaseException:
        with contextlib.suppress(Exception):  # a scheduler that has gone takes no cancel
            client.cancel([futures[index] for index in pending.values()])
        raise


def run(scheduler, calls, done, no_worker_seconds=NO_WORKER_SECONDS):
    """run_on a cluster of its own: scheduler is an address or local:N. Raises Unreachable or
    NoWorkers."""
    if not calls:
        return
    with connected(scheduler) as client:
        run_on(client, calls, done, no_worker_seconds)
