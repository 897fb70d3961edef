"""Measures quilvane-render on a local Dask cluster against its threads, on the same files:
files per second with --scheduler local:N and with -j N (the real chunks of volume 185, or
generated ones, repeated to a few hundred inputs) and volumes per second of the sweep of each
volume, as the command reports them; what a run with local:N costs besides its tasks; the same
task functions on warm workers and on a pool of threads; and the overhead per task that Dask
adds (tasks that do nothing). Runs alternate between the forms, and each figure is the median
of the repeats.

usage: ./dev python bench/dask_bench.py [--copies 8] [--volumes 16] [--repeats 5]
                                        [--workers 2,4] [--chunks FOLDER]"""

import argparse
import concurrent.futures
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quilvane
from quilvane_render import distributed, request, tasks

REAL_DATA = Path(__file__).resolve().parents[2] / "shared" / "data" / "volume-185"
NOOP_TASKS = 2000
SUMMARY = re.compile(r"rendered (?:\d+ of )?(\d+) (?:file|volume)s? (?:into \S+ )?in ([\d.]+) s")


def noop(index):
    """A task that reads, draws and writes nothing."""
    return tasks.Result()


def chunks_in(folder):
    if folder is not None:
        return sorted(Path(folder).iterdir())
    if REAL_DATA.is_dir():
        return sorted(REAL_DATA.iterdir())
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import make_chunks  # noqa: E402

    out = Path(tempfile.mkdtemp()) / "chunks"
    make_chunks.main([str(out)])
    return sorted(out.iterdir())


def layout(chunks, copies, volumes, folder):
    """copies of every chunk as files of their own, and volumes copies of the volume laid out
    as SITE/VOLUME/NAME, a site each, so that each is a volume with a picture of its own."""
    files, keyed = [], []
    for copy in range(copies):
        for chunk in chunks:
            path = folder / "files" / f"{copy}-{chunk.name}"
            path.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(chunk.resolve(), path)
            files.append(str(path))
    for number in range(1, volumes + 1):
        for chunk in chunks:
            path = folder / "volumes" / f"S{number:03d}" / "1" / chunk.name
            path.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(chunk.resolve(), path)
            keyed.append(str(path))
    return files, keyed


def command(inputs, form, out, how):
    return [sys.executable, "-P", "-m", "quilvane_render", *inputs, *form, "-o", str(out), *how]


def timed_run(argv):
    """(units rendered, seconds that the command reports, seconds of the whole process)."""
    started = time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True)
    whole = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"failed: {' '.join(argv[:8])} ...\n{done.stderr}")
    found = SUMMARY.search(done.stdout)
    return int(found[1]), float(found[2]), whole


def cluster_start(workers):
    started = time.perf_counter()
    with distributed.connected(request.local_scheduler(workers)):
        up = time.perf_counter() - started
    return up, time.perf_counter() - started - up


def noop_rate(workers):
    """Seconds per task of tasks that do nothing, on a warm local cluster."""
    calls = [tasks.Call(str(i), noop, (i,)) for i in range(NOOP_TASKS)]
    with distributed.connected(request.local_scheduler(workers)) as client:
        scheduler = client.scheduler.address
        distributed.run(scheduler, calls[:200], lambda index, result: None)  # warm up
        started = time.perf_counter()
        distributed.run(scheduler, calls, lambda index, result: None)
        return (time.perf_counter() - started) / len(calls)


def warm_rates(workers, calls):
    """Units per second of the calls on a pool of threads and on a warm local cluster."""
    started = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda call: call.function(*call.args), calls))
    threads = len(calls) / (time.perf_counter() - started)
    with distributed.connected(request.local_scheduler(workers)) as client:
        scheduler = client.scheduler.address
        distributed.run(scheduler, calls[:workers], lambda index, result: None)  # warm up
        started = time.perf_counter()
        distributed.run(scheduler, calls, lambda index, result: None)
        dask = len(calls) / (time.perf_counter() - started)
    return threads, dask


def median(values):
    return statistics.median(values)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--volumes", type=int, default=16)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--workers", default="2,4")
    parser.add_argument("--chunks", default=None)
    args = parser.parse_args(argv)
    counts = [int(n) for n in args.workers.split(",")]
    chunks = chunks_in(args.chunks)
    folder = Path(tempfile.mkdtemp(prefix="dask-bench-"))
    files, keyed = layout(chunks, args.copies, args.volumes, folder)
    data = [chunk.read_bytes() for chunk in chunks]

    calls = []
    for chunk in data[:10]:
        started = time.perf_counter()
        quilvane.process_chunk(chunk, len(chunk), str(folder / "one.png"))
        calls.append(time.perf_counter() - started)
    described = []
    for chunk in data:
        started = time.perf_counter()
        quilvane.describe_chunk(chunk, len(chunk))
        described.append(time.perf_counter() - started)
    whole = b"".join(data)
    started = time.perf_counter()
    quilvane.describe_chunk(whole, len(whole))
    describe_whole = time.perf_counter() - started
    started = time.perf_counter()
    quilvane.process_chunk(whole, len(whole), str(folder / "whole.png"))
    draw_whole = time.perf_counter() - started

    forms = {"files": (files, []), "volumes": (keyed, ["--sweep"])}
    out = folder / "warm"
    out.mkdir()
    options = tasks.Options()
    volumes = [keyed[i : i + len(chunks)] for i in range(0, len(keyed), len(chunks))]
    warm_calls = {
        "files": [
            tasks.Call(f, tasks.render_input, (f, str(out / f"{i}.png"), options))
            for i, f in enumerate(files)
        ],
        "volumes": [
            tasks.Call(v[0], tasks.render_volume, (tuple(v), str(out / f"v{i}.png"), options))
            for i, v in enumerate(volumes)
        ],
    }
    warm = {(kind, n): [] for kind in forms for n in counts}
    one = {(how, n): [] for how in ("-j", "--scheduler") for n in counts}
    configs = [
        (kind, how, n)
        for kind in forms
        for n in counts
        for how in (["-j", str(n)], ["--scheduler", request.local_scheduler(n)])
    ]
    runs = {(kind, how[0], n): [] for kind, how, n in configs}
    starts = {n: [] for n in counts}
    order = random.Random(13)
    for repeat in range(args.repeats):
        order.shuffle(configs)
        for kind, how, n in configs:
            inputs, form = forms[kind]
            out = folder / f"out-{kind}-{how[0].strip('-')}-{n}-{repeat}"
            runs[(kind, how[0], n)].append(timed_run(command(inputs, form, out, how)))
        for n in counts:
            starts[n].append(cluster_start(n))
            for kind in forms:
                warm[(kind, n)].append(warm_rates(n, warm_calls[kind]))
            for how in (["-j", str(n)], ["--scheduler", request.local_scheduler(n)]):
                one[(how[0], n)].append(timed_run(command(files[:1], [], folder / "one", how)))
    noops = {n: [noop_rate(n) for _ in range(3)] for n in counts}

    print(
        f"{len(chunks)} chunks ({'real' if args.chunks is None and REAL_DATA.is_dir() else 'given'}), "
        f"{len(files)} files, {args.volumes} volumes; medians of {args.repeats} alternating runs"
    )
    print(f"  process_chunk per chunk        {median(calls) * 1e3:7.1f} ms")
    print(f"  describe_chunk per chunk       {median(described) * 1e3:7.2f} ms")
    print(f"  whole volume: describe {describe_whole * 1e3:.1f} ms, draw {draw_whole * 1e3:.1f} ms")
    for n in counts:
        up = [s[0] for s in starts[n]]
        down = [s[1] for s in starts[n]]
        print(f"  LocalCluster of {n}: start {median(up):.2f} s, stop {median(down):.2f} s")
    for kind in forms:
        print(f"{kind}: units/s as the command reports (whole process in brackets)")
        for n in counts:
            for how in ("-j", "--scheduler"):
                got = runs[(kind, how, n)]
                units = got[0][0]
                rate = median([u / s for u, s, _ in got])
                rate_whole = median([u / w for u, _, w in got])
                label = f"-j {n}" if how == "-j" else f"local:{n}"
                print(
                    f"  {label:10s} {rate:7.2f} {kind}/s  ({rate_whole:6.2f})  "
                    f"[{min(u / s for u, s, _ in got):.2f} .. {max(u / s for u, s, _ in got):.2f}]"
                    f"  {units} {kind}"
                )
    print(
        "what a run costs besides its tasks: one input, seconds the command reports "
        "(whole process in brackets)"
    )
    for n in counts:
        for how in ("-j", "--scheduler"):
            got = one[(how, n)]
            label = f"-j {n}" if how == "-j" else f"local:{n}"
            print(
                f"  {label:10s} {median([s for _, s, _ in got]):6.2f} s  "
                f"({median([w for _, _, w in got]):.2f})"
            )
    print("the same task functions, units/s: threads against warm workers")
    for kind in forms:
        for n in counts:
            threads = median([t for t, _ in warm[(kind, n)]])
            dask = median([d for _, d in warm[(kind, n)]])
            print(
                f"  {kind:8s} {n} threads {threads:7.2f}, {n} workers {dask:7.2f}: "
                f"{(1 / dask - 1 / threads) * n * 1e3:+.1f} ms of a worker's time per task"
            )
    print("overhead per task that Dask adds")
    for n in counts:
        per_task = median(noops[n])
        print(
            f"  local:{n}, tasks doing nothing: {per_task * 1e3:.2f} ms a task "
            f"({1 / per_task:.0f} tasks/s)"
        )


if __name__ == "__main__":
    main()
