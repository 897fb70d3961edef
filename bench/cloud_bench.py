"""Measures the bucket commands against moto's S3 server on 127.0.0.1, with the test suite's
bucket layouts: the listings that --latest uses (counted by the server), and the seconds from
a chunk's upload to the new SITE-latest.png of --follow.

usage: ./dev python bench/cloud_bench.py [--chunks N] [--intervals 5,1] [--out FOLDER]"""

import argparse
import datetime
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import s3_support  # noqa: E402

POLL_SECONDS = 0.005  # how often the picture's file is looked at
SETTLE_SECONDS = 1.0  # after a new picture, before the next upload
SITES = ("KTLX", "KFUL", "KWRP", "KEMP")


def environment(folder):
    return s3_support.hermetic(os.environ, folder)


def latest_listings(server, folder):
    rows = []
    for site in SITES:
        mark = len(server.requests())
        done = subprocess.run(
            [
                sys.executable,
                "-P",
                "-m",
                "quilvane_render",
                "--latest",
                site,
                "-o",
                str(folder / f"{site}-latest.png"),
                "--endpoint-url",
                server.url,
            ],
            capture_output=True,
            text=True,
            env=environment(folder),
            check=True,
        )
        note = done.stdout.splitlines()[0]
        said = int(re.search(r"found in (\d+) listing", note)[1])
        empty = re.search(r"(\d+) empty volume", note)
        counted = sum(
            1
            for method, path, _ in server.requests_since(mark)
            if method == "GET" and "list-type=2" in path
        )
        volumes = len(
            {n for s, n in server.layout.volumes if s == site}
            | {n for s, n in server.layout.empty if s == site}
        )
        rows.append((site, volumes, said, counted, int(empty[1]) if empty else 0))
    return rows


def picture_stamp(path):
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    return info.st_ino, info.st_mtime_ns


def follow_latency(server, folder, interval, count, rng):
    """Uploads the real chunks (or synthetic ones) one by one at random moments while --follow
    runs; returns the seconds from each upload's answer to the new picture."""
    client, site = server.client(), f"KL{int(interval * 10) % 100:02d}"
    start = s3_support.REAL_TIME + datetime.timedelta(days=10 + interval)
    real = s3_support.real_chunks()
    parts = [data for _, data in real] if real else s3_support.synthetic_volume(1, count + 1)
    kinds = s3_support.kinds(len(parts))

    def put(sequence):
        client.put_object(
            Bucket=s3_support.CHUNKS_BUCKET,
            Body=parts[sequence - 1],
            Key=s3_support.chunk_key(site, 1, start, sequence, kinds[sequence - 1]),
        )

    put(1)
    out = folder / f"follow-{interval:g}"
    latest = out / f"{site}-latest.png"
    process = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-m",
            "quilvane_render",
            "--follow",
            site,
            "-o",
            str(out),
            "--interval",
            str(interval),
            "--endpoint-url",
            server.url,
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        env=environment(folder),
    )
    seconds = []
    try:
        while picture_stamp(latest) is None:
            time.sleep(POLL_SECONDS)
        for sequence in range(2, min(count + 2, len(parts) + 1)):
            time.sleep(SETTLE_SECONDS + rng.uniform(0, interval))  # any phase of the poll
            before = picture_stamp(latest)
            put(sequence)
            uploaded = time.perf_counter()
            while picture_stamp(latest) == before:
                time.sleep(POLL_SECONDS)
            seconds.append(time.perf_counter() - uploaded)
    finally:
        process.terminate()
        process.wait()
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=12, help="uploads timed per interval")
    parser.add_argument("--intervals", default="5,1", help="--interval values to time")
    parser.add_argument("--out", type=Path, help="keep the pictures here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.out or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        os.environ.update(environment(folder))
        server = s3_support.Server(folder)
        try:
            client = server.client()
            s3_support.public_bucket(client, s3_support.CHUNKS_BUCKET)
            s3_support.public_bucket(client, s3_support.ARCHIVE_BUCKET)
            server.layout = s3_support.radar_layout()
            s3_support.upload(server, server.layout.objects)
            print("--latest: listing requests (as the note says / as the server counted)")
            for site, volumes, said, counted, empty in latest_listings(server, folder):
                print(
                    f"  {site}  {volumes:4d} volumes  {said:3d} / {counted:3d} listings  "
                    f"({empty} empty probed)"
                )
            rng = random.Random(185)
            print("--follow: seconds from a chunk's upload to the new latest.png")
            for interval in (float(x) for x in args.intervals.split(",")):
                times = follow_latency(server, folder, interval, args.chunks, rng)
                print(
                    f"  --interval {interval:g}: median {statistics.median(times):.2f} s, "
                    f"min {min(times):.2f}, max {max(times):.2f} ({len(times)} chunks)"
                )
        finally:
            server.stop()


if __name__ == "__main__":
    main()
