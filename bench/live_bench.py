"""The sweep and follow targets, and the soak of --follow under injected faults.

--sweep of a volume against one process_chunk of its concatenation, each a new process with the
interpreter's start included; --follow's work per new chunk (the Follower's update: canvas,
description, picture written) against one process_chunk of that chunk alone, at every point of
the volume. Both on the real volume 185 and on a generated volume of the real one's full size
(94 chunks, 12.0 MB against its 11.6). Then the long soak: at least 2,000 polls at --interval 0.1 through
the fault-injecting proxy, with its figures.

usage: ./dev python bench/live_bench.py [--runs N] [--polls N] [--no-soak]"""

import argparse
import datetime
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import level2_builder as lb  # noqa: E402
import quilvane  # noqa: E402
from quilvane_render import follow, live, report, sources, tasks, writing  # noqa: E402

REAL_DATA = HERE.parent.parent / "shared" / "data" / "volume-185"
GENERATED_CHUNKS = 94
RADIALS_PER_CHUNK = 120
DRAWN_CHUNKS = 12  # the lowest cuts' chunks; the others are higher cuts, decoded, not drawn
OTHER_MOMENTS = (b"VEL", b"ZDR")
SWEEP_TARGET = 1.3
FOLLOW_TARGET = 2.0
SITE = "KBEN"
START = datetime.datetime(2026, 8, 11, 22, 58, 58, tzinfo=datetime.UTC)


def generated_volume(seed=185):
    """94 chunks of about 123 kB each, as a real volume's: a start chunk with the header, then
    records of 120 radials, the first cuts at elevation numbers 1 and 2, the rest above."""
    rng = random.Random(seed)
    chunks = [lb.chunk([lb.radial(0.0, [2] * 10, elevation_number=1)])]
    for index in range(1, GENERATED_CHUNKS):
        elevation = 1 + (index - 1) * 2 // DRAWN_CHUNKS if index <= DRAWN_CHUNKS else 3 + index % 12
        radials = []
        for k in range(RADIALS_PER_CHUNK):
            azimuth = ((index * RADIALS_PER_CHUNK + k) * 0.5) % 360.0
            ref = bytes(
                max(2, min(255, int(90 + 60 * math.sin(azimuth / 20 + g / 50) + rng.gauss(0, 6))))
                for g in range(600)
            )
            blocks = [lb.moment_block(ref)]
            blocks += [
                lb.moment_block(bytes(rng.randrange(126, 130) for _ in range(1200)), name=name)
                for name in OTHER_MOMENTS
            ]
            radials.append(lb.with_ctm(lb.message31(azimuth, blocks, elevation_number=elevation)))
        chunks.append(lb.chunk([b"".join(radials)], header=False))
    return chunks


def new_process_seconds(argv, cwd):
    started = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, capture_output=True)
    return time.perf_counter() - started


def sweep_ratio(chunks, folder, runs):
    """Medians of --sweep and of one process_chunk of the concatenation, new processes, the two
    interleaved; and their ratio."""
    names = []
    for index, data in enumerate(chunks):
        path = folder / f"chunk-{index:03d}"
        path.write_bytes(data)
        names.append(str(path))
    whole = folder / "whole"
    whole.write_bytes(b"".join(chunks))
    sweep = [
        sys.executable,
        "-P",
        "-m",
        "quilvane_render",
        *names,
        "--sweep",
        str(folder / "sweep.png"),
    ]
    call = [
        sys.executable,
        "-P",
        "-c",
        "import sys, quilvane; d = open(sys.argv[1], 'rb').read(); "
        "quilvane.process_chunk(d, len(d), sys.argv[2])",
        str(whole),
        str(folder / "call.png"),
    ]
    swept, called = [], []
    for _ in range(runs):
        swept.append(new_process_seconds(sweep, folder))
        called.append(new_process_seconds(call, folder))
    assert (folder / "sweep.png").read_bytes() == (folder / "call.png").read_bytes()
    return statistics.median(swept), statistics.median(called)


class Quiet(report.Reporter):
    def say(self, line):
        pass


def follow_ratios(chunks, folder, runs):
    """For each new chunk k, the median seconds of the Follower's update that adds it, over the
    median of process_chunk of chunk k alone."""
    keys = [
        f"s3://bucket/{SITE}/1/{START:%Y%m%d-%H%M%S}-{i + 1:03d}-{'S' if i == 0 else 'I'}"
        for i in range(len(chunks))
    ]
    all_chunks = [
        sources.Chunk(url, SITE, 1, START, i + 1, "START" if i == 0 else "INTERMEDIATE", len(d))
        for i, (url, d) in enumerate(zip(keys, chunks))
    ]
    alone = folder / "alone.png"
    updates = [[] for _ in chunks]
    for _ in range(runs):
        follower = follow.Follower(
            SITE, str(folder / "live"), tasks.Options(), writing.PictureWriter(), Quiet(quiet=True)
        )
        (folder / "live").mkdir(exist_ok=True)
        for k in range(len(chunks)):
            volume = sources.VolumeListing(SITE, 1, tuple(all_chunks[: k + 1]))
            update = live.Update(volume, (all_chunks[k],), tuple(chunks[: k + 1]), False)
            started = time.perf_counter()
            follower.show(update)
            updates[k].append(time.perf_counter() - started)
    ratios = []
    for k, data in enumerate(chunks):
        alone_times = []
        for _ in range(runs):
            started = time.perf_counter()
            quilvane.process_chunk(data, len(data), str(alone))
            alone_times.append(time.perf_counter() - started)
        ratios.append(statistics.median(updates[k]) / statistics.median(alone_times))
    return ratios


def soak_figures(polls):
    import s3_support
    import soak_support
    import test_soak

    folder = Path(tempfile.mkdtemp(prefix="soak-"))
    for key in list(os.environ):
        if key.startswith("AWS_"):
            del os.environ[key]
    os.environ.update(s3_support.hermetic({}, folder))
    server = s3_support.Server(folder)
    try:
        s3_support.public_bucket(server.client(), s3_support.CHUNKS_BUCKET)
        run = soak_support.soak(
            server, test_soak.volume(), folder, polls, every=12, time_limit=3600
        )
    finally:
        server.stop()
    drops = sum(1 for fault, _, _ in run.faults if fault == "drop")
    growth = run.growth() or (float("nan"), float("nan"))
    print(
        f"soak: {run.polls} polls in {run.seconds:.0f} s; faults injected {len(run.faults)} "
        f"({', '.join(f'{k} {sum(1 for f, _, _ in run.faults if f == k)}' for k in ('500', '503', 'drop', 'slow', 'gone', 'cut'))}); "
        f"retry lines {len(run.retry_lines)} ({drops} drops resent by the HTTP client itself); "
        f"faults recovered {len(run.faults) if run.alive and run.settled else 'not all'}; "
        f"pictures checked {run.pictures_checked}, broken {run.broken_reads}; settled {run.settled}; "
        f"growth after warm-up: memory x{growth[0]:.3f}, descriptors x{growth[1]:.3f}"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--polls", type=int, default=2000)
    parser.add_argument("--no-soak", action="store_true")
    options = parser.parse_args()
    volumes = []
    if REAL_DATA.is_dir():
        volumes.append(("real volume 185", [p.read_bytes() for p in sorted(REAL_DATA.iterdir())]))
    volumes.append(("generated volume", generated_volume()))
    print(
        f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} (shared with other builds)"
    )
    for label, chunks in volumes:
        size = sum(map(len, chunks)) / 1e6
        with tempfile.TemporaryDirectory() as folder:
            swept, called = sweep_ratio(chunks, Path(folder), options.runs)
            ratios = follow_ratios(chunks, Path(folder), options.runs)
        sweep_ok = "met" if swept <= SWEEP_TARGET * called else "NOT met"
        follow_ok = "met" if max(ratios) <= FOLLOW_TARGET else "NOT met"
        print(
            f"{label} ({len(chunks)} chunks, {size:.1f} MB): --sweep {swept:.2f} s, one process_chunk "
            f"{called:.2f} s: x{swept / called:.2f} (target x{SWEEP_TARGET}: {sweep_ok})"
        )
        print(
            f"{label}: --follow per new chunk over process_chunk of that chunk: median "
            f"x{statistics.median(ratios):.2f}, worst x{max(ratios):.2f} at chunk {ratios.index(max(ratios)) + 1} "
            f"(target x{FOLLOW_TARGET}: {follow_ok})"
        )
    if not options.no_soak:
        soak_figures(options.polls)


if __name__ == "__main__":
    main()
