"""The benchmark table: the native stages from Google Benchmark's JSON (our PNG writer and the
library's own beside it), the stages as they run inside a call against the whole call, native
calls on threads beside libbz2 alone on the same streams, then process_chunk from Python in the
default build and in the QUILVANE_STB_ENCODER build, the bzip2 decoders (bzip2_report, with the
QUILVANE_LIBBZ2 build from Python), calls per second on threads, page faults and memory per call
in flight, a new process's import and first call, read_volume of a whole volume against the
decompressor's own time and the memory it takes against the arrays it returns, render_sweep of
its lowest reflectivity cut against the decompressor, and at the end the performance targets
with what this run measured, all from this one run.

usage: python3 bench/bench.py --native NATIVE.json --stb-module FOLDER --libbz2-module FOLDER
                              --chunks=SET:FOLDER...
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

import bzip2_report

import quilvane

# Python timings: repetitions per chunk, seconds of calls per thread count and the passes over
# the counts, new processes timed.
CHUNK_REPETITIONS = 3
THREAD_SECONDS = 3.0
THREAD_COUNTS = (1, 2, 4, 8)
THREAD_PASSES = 2
PROBE_THREADS = (1, 8)
MEMORY_CALLS_PER_THREAD = 6
FAULT_CALLS_PER_THREAD = 20
STARTUP_RUNS = 15
NATIVE_STAGES = (
    "decode",
    "bzip2",
    "render",
    "render_portable",
    "encode",
    "encode_portable",
    "encode_stb",
    "call",
)
# The stage clock's stages inside a call, in the order a call runs them.
CALL_STAGES = ("grid", "decompress", "walk", "render", "encode", "file", "release")
TARGET_SET = "real"  # the targets are measured on the real chunks of volume 185
WEATHER_CHUNK = "20260811-225858-003-I"  # a chunk with weather in the lowest cut

# The targets, each with its bound.
ENCODE_SPEED_UP = 25.0  # times faster than the library's own writer, at least
CALL_MS = 3.0  # median whole native call, at most
WEATHER_BEYOND_MS = 5.0  # the weather chunk's call less its decompression, at most
WEATHER_BEYOND_AIM_MS = 3.0  # ... and what it aims at
FIRST_CALL_MS = 40.0  # import + first call beyond the interpreter's start, at most
THREAD_EFFICIENCY = 0.85  # at 2, 4 and 8 threads, at least
EFFICIENCY_THREADS = (2, 4, 8)
NATIVE_EFFICIENCY_SHARE = 0.9  # native efficiency at 8 threads against libbz2 alone's, at least
NATIVE_EFFICIENCY_THREADS = 8
FAULTS_PER_CALL = 12  # at most, on 1 thread and on 8
MEMORY_PER_CALL_MB = 20.5  # peak resident memory added per call in flight, at most
VOLUME_TIME_RATIO = 1.25  # read_volume of a whole volume / the decompressor's time on it, at most
VOLUME_MEMORY_RATIO = (
    1.3  # peak memory read_volume adds / the bytes of the arrays it returns, at most
)
VOLUME_REPETITIONS = 9
SWEEP_BEYOND_MS = (
    5.0  # render_sweep of the lowest cut at 1200 x 1200 less the decompressor, at most
)


def load_sets(options):
    sets = {}
    for option in options:
        name, _, folder = option.partition(":")
        files = (
            sorted(p for p in Path(folder).glob("*") if p.is_file())
            if Path(folder).is_dir()
            else []
        )
        if files:
            sets[name] = [(p.name, p.read_bytes()) for p in files]
        else:
            print(f"bench: no {name} chunks in {folder}", file=sys.stderr)
    return sets


def native_medians(path):
    """{(stage, set, chunk): {"ms": median, "cv": coefficient of variation, "faults": page faults an
    iteration, and the median of every other counter}}, and {(kind, set, threads): median calls a
    second on each thread}."""
    runs = json.loads(Path(path).read_text())
    medians, spreads, threaded = {}, {}, {}
    for run in runs["benchmarks"]:
        if run.get("run_type") != "aggregate":
            continue
        parts = run["run_name"].split("/")
        if parts[0] == "threads":
            if run["aggregate_name"] == "median":
                threaded[(parts[1], parts[2], run["threads"])] = run["items_per_second"]
            continue
        key = tuple(parts[:3])  # stage/set/chunk, then the run's settings
        if run["aggregate_name"] == "median":
            counters = {
                k: v
                for k, v in run.items()
                if isinstance(v, float) and k not in ("real_time", "cpu_time")
            }
            medians[key] = {**counters, "ms": run["real_time"], "faults": run.get("faults", 0.0)}
        elif run["aggregate_name"] == "cv":
            spreads[key] = run["real_time"]
    for key, fields in medians.items():
        fields["cv"] = spreads.get(key, 0.0)
    return medians, threaded, runs["context"]


def summary(values):
    """Median across chunks, with the smallest and largest."""
    return statistics.median(values), min(values), max(values)


def row(label, values, unit="ms", digits=2):
    med, low, high = summary(values)
    return f"  {label:<40} {med:>10.{digits}f} {unit:<4} [{low:.{digits}f} .. {high:.{digits}f}]"


# Per chunk, the median of a few calls, in the process that runs it: this one for the default
# build, a child with the other build's module first on its path for the library's own writer.
CHUNK_PROBE = r"""
import json, statistics, sys, time
from pathlib import Path
import quilvane

repetitions, folder = int(sys.argv[1]), Path(sys.argv[2])
times = []
for index, chunk in enumerate(sys.argv[3:]):
    data = Path(chunk).read_bytes()
    path = str(folder / f"chunk-{index}.png")
    quilvane.process_chunk(data, len(data), path)
    calls = []
    for _ in range(repetitions):
        start = time.perf_counter()
        quilvane.process_chunk(data, len(data), path)
        calls.append((time.perf_counter() - start) * 1000.0)
    times.append(statistics.median(calls))
print(json.dumps(times))
"""


def per_chunk_calls(paths, folder, module_path=None):
    env = dict(os.environ)
    if module_path is not None:
        env["PYTHONPATH"] = str(module_path)
    out = subprocess.run(
        [sys.executable, "-c", CHUNK_PROBE, str(CHUNK_REPETITIONS), str(folder), *map(str, paths)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout)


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


# Calls on worker threads in a process of their own, as a service makes them: the peak
# resident memory they add, per call in flight, or each call's page faults.
PROBE = r"""
import resource, statistics, sys, threading
from pathlib import Path
import quilvane

def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])

what, threads, calls, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), Path(sys.argv[4])
chunks = [p.read_bytes() for p in sorted(Path(sys.argv[5]).iterdir())]
quilvane.process_chunk(chunks[0], len(chunks[0]), str(folder / "warm.png"))
start = threading.Barrier(threads)
faults = []

def work(n):
    path = str(folder / f"probe-{n}.png")
    for data in chunks[n:n + 2]:  # each thread's first calls set up what stays
        quilvane.process_chunk(data, len(data), path)
    start.wait()
    if n == 0 and what == "memory":
        Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from here
        global before
        before = status("VmRSS")
    start.wait()
    for i in range(calls):
        data = chunks[(n + i * threads) % len(chunks)]
        ahead = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        quilvane.process_chunk(data, len(data), path)
        faults.append(resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - ahead)

workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
for w in workers: w.start()
for w in workers: w.join()
print((status("VmHWM") - before) / 1024 / threads if what == "memory" else statistics.median(faults))
"""


# read_volume of a set's chunks concatenated, in a process of its own: first the peak resident
# memory that the first call adds (numpy loaded before) against the bytes of every array it
# returns, then the median of calls as a user makes them (the previous volume let go first).
VOLUME_PROBE = r"""
import json, statistics, sys, time
from pathlib import Path
import numpy
import quilvane

def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

SWEEP = ("azimuth", "elevation", "time", "azimuth_number", "radial_status", "nyquist_velocity_m_s",
         "unambiguous_range_km")
MOMENT = ("data", "flags", "raw", "scale", "offset", "first_gate_range_m", "gate_interval_m")
data = b"".join(p.read_bytes() for p in sorted(Path(sys.argv[2]).iterdir()) if p.is_file())
quilvane.read_volume(b"", 0)
Path("/proc/self/clear_refs").write_text("5")
before = status("VmRSS")
volume = quilvane.read_volume(data, len(data))
added = status("VmHWM") - before
arrays = sum(getattr(s, f).nbytes for s in volume.sweeps for f in SWEEP) + sum(
    getattr(m, f).nbytes for s in volume.sweeps for m in s.moments.values() for f in MOMENT)
calls = []
for _ in range(int(sys.argv[1])):
    del volume
    start = time.perf_counter()
    volume = quilvane.read_volume(data, len(data))
    calls.append((time.perf_counter() - start) * 1000.0)
print(json.dumps({"ms": statistics.median(calls), "added": added, "arrays": arrays}))
"""


def volume_probe(chunk_folder):
    out = subprocess.run(
        [sys.executable, "-c", VOLUME_PROBE, str(VOLUME_REPETITIONS), chunk_folder],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout)


def probe(what, folder, chunk_folder, threads):
    calls = MEMORY_CALLS_PER_THREAD if what == "memory" else FAULT_CALLS_PER_THREAD
    out = subprocess.run(
        [sys.executable, "-c", PROBE, what, str(threads), str(calls), str(folder), chunk_folder],
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout)


def new_process_ms(code):
    times = []
    for _ in range(STARTUP_RUNS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        times.append((time.perf_counter() - start) * 1000.0)
    return times


def thp_mode():
    try:
        text = Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text()
    except OSError:
        return "absent"
    return text.split("[")[1].split("]")[0] if "[" in text else text.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True)
    parser.add_argument("--stb-module", help="folder of the QUILVANE_STB_ENCODER build's module")
    parser.add_argument("--libbz2-module", help="folder of the QUILVANE_LIBBZ2 build's module")
    parser.add_argument("--chunks", action="append", default=[])
    args = parser.parse_args()
    sets = load_sets(args.chunks)
    folders = {option.partition(":")[0]: option.partition(":")[2] for option in args.chunks}
    native, native_threads, context = native_medians(args.native)
    measured = {}  # what the targets are read from

    cores = os.cpu_count() or 1
    print(
        f"quilvane benchmark, {time.strftime('%Y-%m-%d')}: {platform.machine()}, {cores} cores, "
        f"Python {platform.python_version()}, PNG kernels {context.get('kernels', '?')}, "
        f"transparent huge pages {thp_mode()}"
    )
    print(
        "Medians across the chunks of a set, [smallest .. largest]; each chunk's figure is the "
        "median of its repetitions. encode_stb is the library's own writer, as the "
        "QUILVANE_STB_ENCODER build has it."
    )

    for chunk_set, chunks in sets.items():
        names = [name for name, _ in chunks]
        print(f"\n{chunk_set}: {len(chunks)} chunks")
        for stage in NATIVE_STAGES:
            keys = [(stage, chunk_set, n) for n in names if (stage, chunk_set, n) in native]
            if keys:
                cv = statistics.median(native[k]["cv"] for k in keys)
                print(row(f"native {stage}", [native[k]["ms"] for k in keys]) + f"  cv {cv:.1%}")
        print_call_stages(native, chunk_set, names, measured)
        paths = [Path(folders[chunk_set]) / name for name in names]
        with tempfile.TemporaryDirectory() as tmp:
            ours = per_chunk_calls(paths, Path(tmp))
            print(row("process_chunk from Python", ours))
            stb = per_chunk_calls(paths, Path(tmp), args.stb_module) if args.stb_module else None
            if stb:
                print(row("process_chunk from Python, stb build", stb))
            libbz2 = (
                per_chunk_calls(paths, Path(tmp), args.libbz2_module)
                if args.libbz2_module
                else None
            )
        bzip2_report.print_set(
            native, chunk_set, names, row, ours, libbz2, measured.setdefault("bzip2", {})
        )
        complete = [n for n in names if all((s, chunk_set, n) in native for s in NATIVE_STAGES)]
        if not complete:
            continue

        def ms(stage, n, chunk_set=chunk_set):
            return native[(stage, chunk_set, n)]["ms"]

        ratios = {
            "encode speed-up: stb / ours": [
                ms("encode_stb", n) / ms("encode", n) for n in complete
            ],
            "encode speed-up: stb / ours, portable": [
                ms("encode_stb", n) / ms("encode_portable", n) for n in complete
            ],
        }
        if stb:
            ratios["call speed-up from Python: stb build / ours"] = [
                s / o for s, o in zip(stb, ours)
            ]
        for label, values in ratios.items():
            print(row(label, values, unit="x", digits=2))
        print(
            row(
                "native call, page faults",
                [native[("call", chunk_set, n)]["faults"] for n in complete],
                unit="",
                digits=0,
            )
        )
        if chunk_set == TARGET_SET:
            measured["speed-up"] = statistics.median(ratios["encode speed-up: stb / ours"])
            measured["call"] = statistics.median(ms("call", n) for n in complete)

    print_native_threads(native_threads, measured)

    threaded = TARGET_SET if TARGET_SET in sets else next(iter(sets))
    chunks = [c for c in sets[threaded] if c[1]]
    counts = sorted(set(THREAD_COUNTS + (cores,)))
    print(
        f"\nthreads on the {threaded} chunks, best of {THREAD_PASSES} passes of {THREAD_SECONDS:.0f} s"
    )
    with tempfile.TemporaryDirectory() as tmp:
        # Every count in turn, THREAD_PASSES times over; the best pass of each, so that a moment
        # of other load on the machine spoils neither a count nor the one-thread yardstick.
        rates = dict.fromkeys(counts, 0.0)
        for _ in range(THREAD_PASSES):
            for n in counts:
                rates[n] = max(rates[n], calls_per_second(chunks, Path(tmp), n))
        efficiency = {n: rates[n] / (n * rates[1]) for n in counts}
        for n in counts:
            print(f"  {n:>3} threads {rates[n]:>10.1f} calls/s   efficiency {efficiency[n]:.3f}")
    if threaded == TARGET_SET:
        measured["efficiency"] = {n: efficiency[n] for n in EFFICIENCY_THREADS if n <= cores}

    print(f"\nper call on worker threads, the {threaded} chunks in a process of their own")
    with tempfile.TemporaryDirectory() as tmp:
        faults = {n: probe("faults", Path(tmp), folders[threaded], n) for n in PROBE_THREADS}
        memory = {n: probe("memory", Path(tmp), folders[threaded], n) for n in PROBE_THREADS}
    for n in PROBE_THREADS:
        print(
            f"  {n:>3} threads {faults[n]:>10.0f} page faults (median)   {memory[n]:>6.1f} MB peak resident memory added"
        )
    if threaded == TARGET_SET:
        measured["faults"], measured["memory"] = faults, memory

    # Only the real chunks make a volume: the synthetic ones repeat one radial's time and number.
    for chunk_set, folder in folders.items():
        records, read = (
            native.get((stage, chunk_set, "volume")) for stage in ("records", "read_volume")
        )
        if chunk_set != TARGET_SET or records is None or read is None or chunk_set not in sets:
            continue
        probed = volume_probe(folder)
        print(
            f"\nread_volume of the {chunk_set} chunks concatenated, every moment ({len(sets[chunk_set])} chunks,"
            f" {sum(len(d) for _, d in sets[chunk_set]) / 1e6:.2f} MB)"
        )
        print(
            f"  {'native record loop alone (the decompressor)':<44} {records['ms']:>9.1f} ms  cv {records['cv']:.1%}"
        )
        print(
            f"  {'native read_volume':<44} {read['ms']:>9.1f} ms  cv {read['cv']:.1%}  {read['ms'] / records['ms']:.3f} x"
        )
        print(
            f"  {'read_volume from Python (median of ' + str(VOLUME_REPETITIONS) + ')':<44} {probed['ms']:>9.1f} ms"
            f"          {probed['ms'] / records['ms']:.3f} x"
        )
        print(
            f"  {'peak memory added / bytes of the arrays':<44} {probed['added'] / 1e6:>9.1f} MB / "
            f"{probed['arrays'] / 1e6:.1f} MB = {probed['added'] / probed['arrays']:.3f} x"
        )
        sweep, drawn = (
            native.get((stage, chunk_set, "volume")) for stage in ("sweep", "sweep_draw")
        )
        if sweep is not None and drawn is not None:
            print(
                f"  {'native render_sweep, lowest REF cut, 1200 px':<44} {sweep['ms']:>9.1f} ms  cv {sweep['cv']:.1%}"
                f"  {sweep['ms'] - records['ms']:+.1f} ms beyond the decompressor"
            )
            print(
                f"  {'  its picture alone, from the volume read':<44} {drawn['ms']:>9.1f} ms  cv {drawn['cv']:.1%}"
            )
            if chunk_set == TARGET_SET:
                measured["sweep beyond"] = sweep["ms"] - records["ms"]
        sampled = native.get(("sample_ground", chunk_set, "volume"))
        if sampled is not None:
            print(
                f"  {'lowest cut at 1200 x 1200 ground points':<44} {sampled['ms']:>9.1f} ms  cv {sampled['cv']:.1%}"
            )
        if chunk_set == TARGET_SET:
            measured["volume time"] = probed['ms'] / records['ms']
            measured["volume memory"] = probed["added"] / probed["arrays"]

    with tempfile.TemporaryDirectory() as tmp:
        png = str(Path(tmp) / "empty.png")
        bare = new_process_ms("pass")
        first = new_process_ms(f"import quilvane; quilvane.process_chunk(b'', 0, {png!r})")
    print(f"\nnew process, median of {STARTUP_RUNS} (interpreter start-up included)")
    print(row("python3 -c pass", bare))
    print(row("import + first call on an empty chunk", first))
    measured["first call"] = statistics.median(first) - statistics.median(bare)

    print_targets(measured)


def print_call_stages(native, chunk_set, names, measured):
    """The stage clock's stages inside the call, each chunk's median, against the call they were
    measured in."""
    keys = [("stages", chunk_set, n) for n in names if ("stages", chunk_set, n) in native]
    if not keys:
        return
    print("  inside the call, stage by stage (the stage clock's call):")
    for stage in CALL_STAGES:
        print(row(f"  {stage}", [native[k][stage] for k in keys]))
    print(row("  sum of the stages", [native[k]["stage_sum"] for k in keys]))
    print(row("  whole call", [native[k]["ms"] for k in keys]))
    print(
        row(
            "  whole call less decompress",
            [native[k]["ms"] - native[k]["decompress"] for k in keys],
        )
    )
    weather = ("stages", chunk_set, WEATHER_CHUNK)
    if weather in native:
        fields = native[weather]
        parts = "  ".join(f"{stage} {fields[stage]:.2f}" for stage in CALL_STAGES)
        print(
            f"  {WEATHER_CHUNK}: {parts}  = {fields['stage_sum']:.2f} ms of a {fields['ms']:.2f} ms call"
        )
        if chunk_set == TARGET_SET:
            measured["weather beyond"] = fields["ms"] - fields["decompress"]


def print_native_threads(threaded, measured):
    """Native calls a second on each thread, and libbz2 alone on the same streams, from this run."""
    sets = sorted({chunk_set for _, chunk_set, _ in threaded})
    for chunk_set in sets:
        counts = sorted({n for kind, s, n in threaded if s == chunk_set})
        print(
            f"\nnative threads on the {chunk_set} chunks (calls a second on each thread, efficiency "
            f"against one thread)"
        )
        efficiency = {}
        for kind, label in (("module", "native call"), ("bzip2", "libbz2 alone, same streams")):
            if (kind, chunk_set, 1) not in threaded:
                continue
            one = threaded[(kind, chunk_set, 1)]
            efficiency[kind] = {
                n: threaded[(kind, chunk_set, n)] / one
                for n in counts
                if (kind, chunk_set, n) in threaded
            }
            shown = "   ".join(
                f"{n}: {threaded[(kind, chunk_set, n)]:7.1f} ({e:.3f})"
                for n, e in efficiency[kind].items()
            )
            print(f"  {label:<28} {shown}")
        if "module" in efficiency and "bzip2" in efficiency:
            shares = {
                n: efficiency["module"][n] / efficiency["bzip2"][n]
                for n in efficiency["module"]
                if n in efficiency["bzip2"] and n > 1
            }
            print(
                "  native / libbz2 efficiency   "
                + "   ".join(f"{n}: {v:.3f}" for n, v in shares.items())
            )
            if chunk_set == TARGET_SET and NATIVE_EFFICIENCY_THREADS in shares:
                measured["native efficiency"] = (
                    efficiency["module"][NATIVE_EFFICIENCY_THREADS],
                    efficiency["bzip2"][NATIVE_EFFICIENCY_THREADS],
                )


def print_targets(measured):
    """Each target, its bound and this run's figure."""

    def line(label, bound, shown, met):
        print(f"  {label:<44} {bound:<10} {shown:<22} {'met' if met else 'NOT MET'}")

    print(f"\ntargets, on the {TARGET_SET} chunks (volume 185)")
    print(f"  {'':<44} {'target':<10} {'measured':<22}")
    if "speed-up" in measured:
        line(
            "encode speed-up over the stb build (median)",
            f">= {ENCODE_SPEED_UP:.0f} x",
            f"{measured['speed-up']:.1f} x",
            measured["speed-up"] >= ENCODE_SPEED_UP,
        )
        line(
            "whole native call, one thread (median)",
            f"<= {CALL_MS:.0f} ms",
            f"{measured['call']:.2f} ms",
            measured["call"] <= CALL_MS,
        )
    else:
        print(f"  no {TARGET_SET} chunks: the encode and call targets are not measured")
    if "weather beyond" in measured:
        beyond = measured["weather beyond"]
        line(
            f"{WEATHER_CHUNK[-5:]} call less decompress (aim {WEATHER_BEYOND_AIM_MS:.0f} ms)",
            f"<= {WEATHER_BEYOND_MS:.0f} ms",
            f"{beyond:.2f} ms",
            beyond <= WEATHER_BEYOND_MS,
        )
    if "native efficiency" in measured:
        module, bzip2 = measured["native efficiency"]
        line(
            f"native efficiency at {NATIVE_EFFICIENCY_THREADS} threads / libbz2's",
            f">= {NATIVE_EFFICIENCY_SHARE}",
            f"{module:.3f} / {bzip2:.3f} = {module / bzip2:.3f}",
            module / bzip2 >= NATIVE_EFFICIENCY_SHARE,
        )
    bzip2_report.print_targets(measured.get("bzip2", {}), line)
    line(
        "import + first call beyond interpreter start",
        f"<= {FIRST_CALL_MS:.0f} ms",
        f"{measured['first call']:.1f} ms",
        measured["first call"] <= FIRST_CALL_MS,
    )
    if "efficiency" in measured and measured["efficiency"]:
        shown = " / ".join(f"{e:.3f}" for e in measured["efficiency"].values())
        threads = "/".join(str(n) for n in measured["efficiency"])
        line(
            f"thread efficiency at {threads} threads",
            f">= {THREAD_EFFICIENCY}",
            shown,
            all(e >= THREAD_EFFICIENCY for e in measured["efficiency"].values()),
        )
    if "faults" in measured:
        shown = " / ".join(f"{measured['faults'][n]:.0f}" for n in PROBE_THREADS)
        line(
            "page faults per call, 1 / 8 threads",
            f"<= {FAULTS_PER_CALL}",
            shown,
            all(v <= FAULTS_PER_CALL for v in measured["faults"].values()),
        )
        shown = " / ".join(f"{measured['memory'][n]:.1f} MB" for n in PROBE_THREADS)
        line(
            "peak memory added per call, 1 / 8 threads",
            f"<= {MEMORY_PER_CALL_MB:.0f} MB",
            shown,
            all(v <= MEMORY_PER_CALL_MB for v in measured["memory"].values()),
        )
    if "volume time" in measured:
        line(
            "read_volume, whole volume / decompressor",
            f"<= {VOLUME_TIME_RATIO} x",
            f"{measured['volume time']:.3f} x",
            measured["volume time"] <= VOLUME_TIME_RATIO,
        )
        line(
            "read_volume peak memory / arrays returned",
            f"<= {VOLUME_MEMORY_RATIO} x",
            f"{measured['volume memory']:.3f} x",
            measured["volume memory"] <= VOLUME_MEMORY_RATIO,
        )
    if "sweep beyond" in measured:
        line(
            "render_sweep of one cut less the decompressor",
            f"<= {SWEEP_BEYOND_MS:.0f} ms",
            f"{measured['sweep beyond']:.1f} ms",
            measured["sweep beyond"] <= SWEEP_BEYOND_MS,
        )


if __name__ == "__main__":
    main()
