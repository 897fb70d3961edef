"""A soak of --follow: the command follows a volume through a FaultProxy in front of the test's
own S3 server while the volume's chunks are uploaded one by one, and a reader reads the live
picture all the while. The proxy spoils a request now and then, never two in a row, cycling
through its faults. What the run saw comes back as a Soak for the caller to judge; the test
runs a short soak, the benchmark a long one."""

import dataclasses
import io
import os
import re
import signal
import subprocess
import sys
import threading
import time

from PIL import Image

import fault_proxy
import quilvane
from s3_support import CHUNKS_BUCKET, REAL_TIME, chunk_key, hermetic, kinds

SITE = "KSOK"
NUMBER = 185
# The command as a child whose client waits SLOW_AFTER seconds for an answer, so that a slow
# answer costs seconds rather than the default's half minute.
CLIENT_WAIT_SECONDS = 2.0
SLOW_SECONDS = 3.0
CHILD = """
import sys
from quilvane_render import live
live.FOLLOW_CLIENT = live.FOLLOW_CLIENT | {"read_timeout": float(sys.argv[1]), "connect_timeout": float(sys.argv[1])}
import quilvane_render
sys.exit(quilvane_render.main(sys.argv[2:]))
"""
RETRY_LINE = re.compile(r"; retry \d+ of \d+ in [\d.]+ s$")
SAMPLE_SECONDS = 0.5
WARM_UP = 0.3  # the share of the polls after which memory and descriptors must hold still


@dataclasses.dataclass
class Soak:
    polls: int = 0
    faults: list = dataclasses.field(default_factory=list)  # (fault, kind, path)
    retry_lines: list = dataclasses.field(default_factory=list)
    other_lines: list = dataclasses.field(default_factory=list)
    pictures_checked: int = 0
    broken_reads: int = 0
    settled: bool = False
    alive: bool = False
    samples: list = dataclasses.field(default_factory=list)  # (polls, rss kB, open descriptors)
    warm_polls: int = 0
    seconds: float = 0.0

    def growth(self):
        """The largest resident memory and descriptor count after warm-up, each over its value
        at warm-up."""
        warm = [s for s in self.samples if s[0] >= self.warm_polls]
        if not warm:
            return None
        base_rss, base_fds = warm[0][1], warm[0][2]
        return max(s[1] for s in warm) / base_rss, max(s[2] for s in warm) / base_fds


class Plan:
    """Spoils one listing in every `every` after the first `after` requests, and every second
    read of an object, never two requests in a row, each kind's faults in turn; off once the
    uploads are done."""

    LISTING_FAULTS = [f for f in fault_proxy.FAULTS if f not in fault_proxy.OBJECT_ONLY]
    OBJECT_FAULTS = list(fault_proxy.FAULTS)

    def __init__(self, every, after):
        self.every, self.after, self.on = every, after, True
        self.seen = {fault_proxy.LISTING: 0, fault_proxy.OBJECT: 0}
        self.spoilt = {fault_proxy.LISTING: 0, fault_proxy.OBJECT: 0}
        self.last_spoilt = False

    def __call__(self, kind, path):
        self.seen[kind] += 1
        every = self.every if kind == fault_proxy.LISTING else 2
        total = sum(self.seen.values())
        if not self.on or total <= self.after or self.last_spoilt or self.seen[kind] % every:
            self.last_spoilt = False
            return None
        faults = self.LISTING_FAULTS if kind == fault_proxy.LISTING else self.OBJECT_FAULTS
        self.last_spoilt = True
        self.spoilt[kind] += 1
        return faults[(self.spoilt[kind] - 1) % len(faults)]


def whole_picture(data):
    """Whether data decodes as a whole 1200 x 1200 RGBA PNG."""
    try:
        with Image.open(io.BytesIO(data)) as image:
            image.load()
            return image.size == (1200, 1200) and image.mode == "RGBA"
    except Exception:
        return False


def process_stats(pid):
    with open(f"/proc/{pid}/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def picture_of(data, folder):
    path = folder / "expected.png"
    quilvane.process_chunk(data, len(data), str(path))
    return path.read_bytes()


def soak(server, chunks, folder, polls, every=7, interval="0.1", time_limit=600.0):
    """Follows SITE through a FaultProxy until at least polls polls have been made and every
    chunk has been uploaded (spread over the polls), then lets it settle with the faults off."""
    client = server.client()
    start_time = REAL_TIME
    names = kinds(len(chunks))
    keys = [chunk_key(SITE, NUMBER, start_time, i + 1, kind) for i, kind in enumerate(names)]
    client.put_object(Bucket=CHUNKS_BUCKET, Key=keys[0], Body=chunks[0])
    result = Soak()
    plan = Plan(every, after=20)
    proxy = fault_proxy.FaultProxy(server.url, plan, SLOW_SECONDS)
    out = folder / "live"
    latest = out / f"{SITE}-latest.png"
    volume_prefix = f"{SITE}/{NUMBER}/"

    def polls_made():
        return proxy.count(
            lambda kind, path, query: (
                kind == fault_proxy.LISTING and query.get("prefix") == [volume_prefix]
            )
        )

    process = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-c",
            CHILD,
            str(CLIENT_WAIT_SECONDS),
            "--follow",
            SITE,
            "-o",
            str(out),
            "--endpoint-url",
            proxy.url,
            "--interval",
            interval,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=hermetic(os.environ, folder),
    )
    stderr_lines = []
    listener = threading.Thread(target=lambda: stderr_lines.extend(process.stderr), daemon=True)
    listener.start()
    running = True

    def read_forever():
        while running:
            try:
                data = latest.read_bytes()
            except FileNotFoundError:
                time.sleep(0.01)
                continue
            result.pictures_checked += 1
            if not whole_picture(data):
                result.broken_reads += 1
            time.sleep(0.01)

    reader = threading.Thread(target=read_forever, daemon=True)
    reader.start()
    began = time.monotonic()
    result.warm_polls = int(polls * WARM_UP)
    uploaded, next_sample = 1, 0.0
    try:
        # The E chunk goes last, once the polls are made: until then every poll lists the volume.
        per_chunk = max(1, polls // max(1, len(chunks) - 1))
        while time.monotonic() - began < time_limit and process.poll() is None:
            made = polls_made()
            if uploaded < len(chunks) - 1 and made >= uploaded * per_chunk:
                client.put_object(Bucket=CHUNKS_BUCKET, Key=keys[uploaded], Body=chunks[uploaded])
                uploaded += 1
            if time.monotonic() >= next_sample and process.poll() is None:
                result.samples.append((made, *process_stats(process.pid)))
                next_sample = time.monotonic() + SAMPLE_SECONDS
            if made >= polls and uploaded >= len(chunks) - 1:
                break
            time.sleep(0.02)
        plan.on = False
        if uploaded < len(chunks):
            client.put_object(Bucket=CHUNKS_BUCKET, Key=keys[-1], Body=chunks[-1])
            uploaded = len(chunks)
        expected = picture_of(b"".join(chunks), folder)
        kept = out / f"{SITE}-{start_time:%Y%m%d-%H%M%S}.png"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            try:
                if latest.read_bytes() == expected and kept.read_bytes() == expected:
                    result.settled = True
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        result.alive = process.poll() is None
        if result.alive:
            result.samples.append((polls_made(), *process_stats(process.pid)))
    finally:
        running = False
        result.polls = polls_made()
        result.seconds = time.monotonic() - began
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        listener.join(timeout=10)
        reader.join(timeout=10)
        process.stdout.close()
        process.stderr.close()
        proxy.stop()
    result.faults = list(proxy.faults)
    for line in stderr_lines:
        (result.retry_lines if RETRY_LINE.search(line.rstrip("\n")) else result.other_lines).append(
            line.rstrip("\n")
        )
    return result
