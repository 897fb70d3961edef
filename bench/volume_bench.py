"""read_volume of a whole volume as a user's calls run it, on a generated volume of a busy site's
size (five cuts of 720 radials at 0.5 degrees and 1832 gates, four of them with all seven
moments, one with REF, VEL and SW): the memory that read_volume adds until values are asked
for, read_volume with the first read of every moment's data against the decompressor alone,
a call after a pause against a call straight after another, and calls on 8 threads against 1,
beside libbz2 alone decompressing the same records on as many threads; and Volume.render of the
lowest cut against render_sweep from the bytes. Each figure comes from a
process of its own, so that no call finds pages that an earlier one left.

usage: python3 bench/volume_bench.py [FOLDER [BEFORE]]
FOLDER keeps the generated volume between runs; BEFORE, a folder holding another build of the
module, has its read_volume measured for memory beside this one.
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import level2_builder as lb  # noqa: E402

RADIALS = 720
GATES = 1832
PER_RECORD = 120
SEED = 30
# Block name, scale, offset and word size of each moment; the cuts that carry which.
MOMENTS = {
    "REF": (b"REF", 2.0, 66.0, 8),
    "VEL": (b"VEL", 2.0, 129.0, 8),
    "SW": (b"SW ", 2.0, 129.0, 8),
    "ZDR": (b"ZDR", 16.0, 128.0, 8),
    "PHI": (b"PHI", 2.8361, 2.0, 16),
    "RHO": (b"RHO", 300.0, -60.5, 8),
    "CFP": (b"CFP", 1.0, 8.0, 8),
}
CUTS = [list(MOMENTS)] * 4 + [["REF", "VEL", "SW"]]
PAUSE_S = 4.0
REPETITIONS = 7
THREADS = 8
THREAD_CALLS = 3  # per thread

# The targets, each with its bound.
MEMORY_SHARE = 1 / 3  # memory added until values are read / what the reader of every value added
VALUES_RATIO = 1.25  # read_volume with every moment's data read / the decompressor alone
PAUSE_RATIO = 1.3  # a call after the pause / a call straight after another
SCALING_SHARE = 0.8  # read_volume's scaling at 8 threads / libbz2 alone's
RENDER_MS = 5.0  # Volume.render of one cut at 1200 x 1200, no map, the PNG written, at most


def weather(rng, word_bits):
    """Codes of a field with smooth structure, noise and gaps of no data."""
    azimuth = np.linspace(0.0, 2 * np.pi, RADIALS, endpoint=False)[:, None]
    gate = np.arange(GATES)[None, :] / GATES
    field = 0.5 + 0.3 * np.sin(3 * azimuth + 7 * gate) * np.exp(-2 * gate)
    field = field + rng.normal(0.0, 0.03, (RADIALS, GATES))
    top = 255 if word_bits == 8 else 65535
    codes = np.clip(field * top, 2, top).astype(np.uint16 if word_bits == 16 else np.uint8)
    codes[(field < 0.35) | (gate > 0.9 - 0.1 * np.cos(azimuth))] = 0
    return codes


def volume_bytes():
    rng = np.random.default_rng(SEED)
    records = []
    for number, names in enumerate(CUTS, start=1):
        fields = {n: weather(rng, MOMENTS[n][3]) for n in names}
        radials = []
        for r in range(RADIALS):
            blocks = []
            for n in names:
                block, scale, offset, bits = MOMENTS[n]
                row = fields[n][r]
                gates = row.astype(">u2").tobytes() if bits == 16 else row.tobytes()
                head = lb.moment_block(
                    [],
                    scale,
                    offset,
                    block,
                    gate_count=GATES,
                    first_gate_range=2125,
                    gate_interval=250,
                    word_size=bits,
                )
                blocks.append(head + gates)
            blocks.append(lb.radial_block(4660, 2650))
            if number == 1 and r == 0:
                blocks.insert(0, lb.volume_block(35.333, -97.278, 370, 20, 212))
            status = (
                3 if number == 1 and r == 0 else (0 if r == 0 else (2 if r == RADIALS - 1 else 1))
            )
            message = lb.message31(
                r * 0.5,
                blocks,
                number,
                time_ms=1000 * (number * RADIALS + r),
                date=20677,
                azimuth_number=r + 1,
                elevation_angle=0.5 * number,
                radial_status=status,
                azimuth_spacing=1,
            )
            radials.append(lb.with_ctm(message))
        records += [b"".join(radials[i : i + PER_RECORD]) for i in range(0, RADIALS, PER_RECORD)]
    return lb.chunk(records)


PROBE = r"""
import bz2, json, statistics, sys, threading, time
from pathlib import Path
import numpy
import quilvane

def status(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

what, path, repetitions, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = Path(path).read_bytes()

def read():
    return quilvane.read_volume(data, len(data))

def read_values():
    volume = read()
    for sweep in volume.sweeps:
        for moment in sweep.moments.values():
            moment.data
    return volume

def streams():
    # The bzip2 streams behind the volume header and each record's control word.
    out, at = [], 24
    while at + 4 <= len(data):
        size = abs(int.from_bytes(data[at : at + 4], "big", signed=True))
        out.append(data[at + 4 : at + 4 + size])
        at += 4 + size
    return out

def median_ms(call, pause_s=0.0):
    times = []
    for _ in range(repetitions):
        if pause_s:
            time.sleep(pause_s)
        start = time.perf_counter()
        result = call()
        times.append((time.perf_counter() - start) * 1000.0)
        del result
    return statistics.median(times)

read()
if what == "memory":
    # Peak resident memory a call adds, and what it still holds once returned.
    Path("/proc/self/clear_refs").write_text("5")
    before = status("VmRSS")
    volume = read()
    added, held = status("VmHWM") - before, status("VmRSS") - before
    for sweep in volume.sweeps:
        for moment in sweep.moments.values():
            moment.data
    print(json.dumps({"added": added, "held": held, "with_values": status("VmHWM") - before}))
elif what == "time":
    records = streams()
    volume, out = read(), str(Path(path).with_name("busy-volume.png"))
    print(json.dumps({
        # None from a build before Volume.render
        "render": median_ms(lambda: volume.render(out)) if hasattr(volume, "render") else None,
        "render_sweep": median_ms(lambda: quilvane.render_sweep(data, len(data), out)),
        "read": median_ms(read),
        "read_values": median_ms(read_values),
        "describe": median_ms(lambda: quilvane.describe_chunk(data, len(data))),
        "libbz2": median_ms(lambda: [bz2.decompress(s) for s in records]),
    }))
elif what == "pause":
    print(json.dumps({"paused": median_ms(read, pause), "back_to_back": median_ms(read)}))
else:
    threads, calls = int(what), 3
    records = streams()
    def rate(work):
        barrier = threading.Barrier(threads)
        def run():
            barrier.wait()
            for _ in range(calls):
                work()
        workers = [threading.Thread(target=run) for _ in range(threads)]
        start = time.perf_counter()
        for w in workers: w.start()
        for w in workers: w.join()
        return threads * calls / (time.perf_counter() - start)
    rate(read)
    print(json.dumps({"read": rate(read), "libbz2": rate(lambda: [bz2.decompress(s) for s in records])}))
"""


def probe(what, path, repetitions=REPETITIONS, pause=PAUSE_S, module_path=None):
    env = None
    if module_path:
        import os

        env = {**os.environ, "PYTHONPATH": module_path}
    out = subprocess.run(
        [sys.executable, "-c", PROBE, what, str(path), str(repetitions), str(pause)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout)


def line(label, value, bound, met):
    print(f"  {label:<62} {value:>8.3f}   bound {bound:.3f}   {'met' if met else 'NOT MET'}")


def measure(path, module_path=None):
    return {
        "memory": probe("memory", path, module_path=module_path),
        "times": probe("time", path, module_path=module_path),
        "pause": probe("pause", path, repetitions=3, module_path=module_path),
        "one": probe("1", path, module_path=module_path),
        "many": probe(str(THREADS), path, module_path=module_path),
    }


def report(title, m, before=None):
    memory, times, pause, one, many = (m[k] for k in ("memory", "times", "pause", "one", "many"))
    mb = 1 << 20
    print(title)
    print(f"  memory added by read_volume             {memory['added'] / mb:8.1f} MB")
    print(f"  memory held once it returned            {memory['held'] / mb:8.1f} MB")
    print(f"  ... and once every moment's data is read {memory['with_values'] / mb:7.1f} MB")
    for key, label in (
        ("read", "read_volume"),
        ("read_values", "read_volume and the first read of every data"),
        ("describe", "describe_chunk (the decompressor and a light walk)"),
        ("libbz2", "libbz2 alone on the same streams"),
        ("render", "Volume.render of the lowest cut, 1200 pixels, the PNG written"),
        ("render_sweep", "render_sweep of the same from the bytes"),
    ):
        if times[key] is not None:
            print(f"  {label:<52} {times[key]:8.1f} ms")
    print(
        f"  read_volume after a {PAUSE_S:.0f} s pause {pause['paused']:8.1f} ms, "
        f"back to back {pause['back_to_back']:8.1f} ms"
    )
    print(
        f"  calls a second, 1 thread: read_volume {one['read']:.2f}, libbz2 {one['libbz2']:.2f}; "
        f"{THREADS} threads: read_volume {many['read']:.2f}, libbz2 {many['libbz2']:.2f}"
    )
    print(" targets:")
    share = memory["added"] / memory["with_values"]
    line(
        "memory until values are read / with every value",
        share,
        MEMORY_SHARE,
        share <= MEMORY_SHARE,
    )
    if before:
        share = memory["added"] / before["memory"]["added"]
        line(
            "memory until values are read / the other build's",
            share,
            MEMORY_SHARE,
            share <= MEMORY_SHARE,
        )
    ratio = times["read_values"] / times["describe"]
    line("read_volume + every data / describe_chunk", ratio, VALUES_RATIO, ratio <= VALUES_RATIO)
    if times["render"] is not None:
        line(
            "Volume.render of one cut (ms)",
            times["render"],
            RENDER_MS,
            times["render"] <= RENDER_MS,
        )
    ratio = pause["paused"] / pause["back_to_back"]
    line(f"after a {PAUSE_S:.0f} s pause / back to back", ratio, PAUSE_RATIO, ratio <= PAUSE_RATIO)
    scaling = (many["read"] / one["read"]) / (many["libbz2"] / one["libbz2"])
    line(
        f"read_volume's {THREADS}-thread scaling / libbz2's",
        scaling,
        SCALING_SHARE,
        scaling >= SCALING_SHARE,
    )


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp())
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "busy-volume"
    if not path.exists():
        path.write_bytes(volume_bytes())
    size = path.stat().st_size / (1 << 20)
    before = measure(path, sys.argv[2]) if len(sys.argv) > 2 else None
    if before:
        report(f"\nread_volume of a generated busy volume ({size:.1f} MB), the other build", before)
    report(f"\nread_volume of a generated busy volume ({size:.1f} MB)", measure(path), before)


if __name__ == "__main__":
    main()
