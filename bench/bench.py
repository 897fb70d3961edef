"""The benchmark table: the native stages from Google Benchmark's JSON, then process_chunk from
Python (per chunk, calls per second on threads, memory per call in flight, a new process's import
and first call), and the ratios that relate them, all from this one run.

usage: python3 bench/bench.py --native NATIVE.json --chunks=SET:FOLDER...
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import quilvane

# Python timings: repetitions per chunk, seconds of calls per thread count and the passes over
# the counts, new processes timed.
CHUNK_REPETITIONS = 3
THREAD_SECONDS = 3.0
THREAD_COUNTS = (1, 2, 4, 8)
THREAD_PASSES = 2
MEMORY_THREADS = (1, 8)
MEMORY_CALLS_PER_THREAD = 6
STARTUP_RUNS = 15
NATIVE_STAGES = ("decode", "bzip2", "render", "render_portable", "encode", "encode_x86_64", "encode_o2",
                 "call")


def load_sets(options):
    sets = {}
    for option in options:
        name, _, folder = option.partition(":")
        files = sorted(p for p in Path(folder).glob("*") if p.is_file()) if Path(folder).is_dir() else []
        if files:
            sets[name] = [(p.name, p.read_bytes()) for p in files]
        else:
            print(f"bench: no {name} chunks in {folder}", file=sys.stderr)
    return sets


def native_medians(path):
    """{(stage, set, chunk): (median ms, coefficient of variation)} from the repetitions."""
    runs = json.loads(Path(path).read_text())
    medians, spreads = {}, {}
    for run in runs["benchmarks"]:
        if run.get("run_type") != "aggregate":
            continue
        key = tuple(run["run_name"].split("/")[:3])  # stage/set/chunk, then the run's settings
        if run["aggregate_name"] == "median":
            medians[key] = run["real_time"]
        elif run["aggregate_name"] == "cv":
            spreads[key] = run["real_time"]
    return {key: (value, spreads.get(key, 0.0)) for key, value in medians.items()}, runs["context"]


def summary(values):
    """Median across chunks, with the smallest and largest."""
    return statistics.median(values), min(values), max(values)


def row(label, values, unit="ms", digits=2):
    med, low, high = summary(values)
    return f"  {label:<34} {med:>10.{digits}f} {unit:<4} [{low:.{digits}f} .. {high:.{digits}f}]"


def per_chunk_calls(chunks, folder):
    times = []
    for index, (_, data) in enumerate(chunks):
        path = str(folder / f"chunk-{index}.png")
        best = []
        for _ in range(CHUNK_REPETITIONS):
            start = time.perf_counter()
            quilvane.process_chunk(data, len(data), path)
            best.append((time.perf_counter() - start) * 1000.0)
        times.append(statistics.median(best))
    return times


def calls_per_second(chunks, folder, threads):
    """Each thread renders the chunks in turn, from its own offset, to its own file."""
    stop = time.perf_counter() + THREAD_SECONDS
    counts = [0] * threads

    def work(n):
        path = str(folder / f"thread-{n}.png")
        i = n * len(chunks) // threads
        while time.perf_counter() < stop:
            data = chunks[i % len(chunks)][1]
            quilvane.process_chunk(data, len(data), path)
            counts[n] += 1
            i += 1

    start = time.perf_counter()
    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


MEMORY_PROBE = r"""
import sys, threading
from pathlib import Path
import quilvane

def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])

threads, calls, folder = int(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
chunks = [p.read_bytes() for p in sorted(Path(sys.argv[4]).iterdir())]
quilvane.process_chunk(chunks[0], len(chunks[0]), str(folder / "warm.png"))
Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from here
before = status("VmRSS")
start = threading.Barrier(threads)

def work(n):
    start.wait()
    for i in range(calls):
        data = chunks[(n + i * threads) % len(chunks)]
        quilvane.process_chunk(data, len(data), str(folder / f"memory-{n}.png"))

workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
for w in workers: w.start()
for w in workers: w.join()
print((status("VmHWM") - before) / 1024 / threads)
"""


def memory_per_call(folder, chunk_folder, threads):
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, str(threads), str(MEMORY_CALLS_PER_THREAD), str(folder), chunk_folder],
        check=True, capture_output=True, text=True)
    return float(out.stdout)


def new_process_ms(code):
    times = []
    for _ in range(STARTUP_RUNS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        times.append((time.perf_counter() - start) * 1000.0)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True)
    parser.add_argument("--chunks", action="append", default=[])
    args = parser.parse_args()
    sets = load_sets(args.chunks)
    folders = {option.partition(":")[0]: option.partition(":")[2] for option in args.chunks}
    native, context = native_medians(args.native)

    cores = os.cpu_count() or 1
    print(f"quilvane benchmark, {time.strftime('%Y-%m-%d')}: {platform.machine()}, {cores} cores, "
          f"Python {platform.python_version()}, encoder copy {context.get('encoder_copy', '?')}")
    print("Medians across the chunks of a set, [smallest .. largest]; each chunk's figure is the "
          "median of its repetitions.")

    for chunk_set, chunks in sets.items():
        names = [name for name, _ in chunks]
        print(f"\n{chunk_set}: {len(chunks)} chunks")
        for stage in NATIVE_STAGES:
            values = [native[(stage, chunk_set, n)][0] for n in names if (stage, chunk_set, n) in native]
            if values:
                cv = statistics.median(native[(stage, chunk_set, n)][1] for n in names
                                       if (stage, chunk_set, n) in native)
                print(row(f"native {stage}", values) + f"  cv {cv:.1%}")
        with tempfile.TemporaryDirectory() as tmp:
            print(row("process_chunk from Python", per_chunk_calls(chunks, Path(tmp))))
        measured = [n for n in names if all((s, chunk_set, n) in native for s in NATIVE_STAGES)]
        if not measured:
            continue

        def ms(stage, n):
            return native[(stage, chunk_set, n)][0]

        ratios = {
            "overhead: call / (bzip2 + encode)": [ms("call", n) / (ms("bzip2", n) + ms("encode", n)) for n in measured],
            "encode speed-up: shipped / -O2": [ms("encode_o2", n) / ms("encode", n) for n in measured],
        }
        for label, values in ratios.items():
            print(row(label, values, unit="x", digits=3))

    threaded = "real" if "real" in sets else next(iter(sets))
    chunks = [c for c in sets[threaded] if c[1]]
    counts = sorted(set(THREAD_COUNTS + (cores,)))
    print(f"\nthreads on the {threaded} chunks, best of {THREAD_PASSES} passes of {THREAD_SECONDS:.0f} s")
    with tempfile.TemporaryDirectory() as tmp:
        # Every count in turn, THREAD_PASSES times over; the best pass of each, so that a moment
        # of other load on the machine spoils neither a count nor the one-thread yardstick.
        rates = dict.fromkeys(counts, 0.0)
        for _ in range(THREAD_PASSES):
            for n in counts:
                rates[n] = max(rates[n], calls_per_second(chunks, Path(tmp), n))
        for n in counts:
            print(f"  {n:>3} threads {rates[n]:>10.1f} calls/s   efficiency {rates[n] / (n * rates[1]):.3f}")

    print("\npeak resident memory added per call in flight")
    with tempfile.TemporaryDirectory() as tmp:
        for n in MEMORY_THREADS:
            print(f"  {n:>3} threads {memory_per_call(Path(tmp), folders[threaded], n):>10.1f} MB")

    with tempfile.TemporaryDirectory() as tmp:
        png = str(Path(tmp) / "empty.png")
        bare = new_process_ms("pass")
        first = new_process_ms(f"import quilvane; quilvane.process_chunk(b'', 0, {png!r})")
    print("\nnew process, median of {} (interpreter start-up included)".format(STARTUP_RUNS))
    print(row("python3 -c pass", bare))
    print(row("import + first call on an empty chunk", first))


if __name__ == "__main__":
    main()
