"""A local S3-compatible server for the tests: moto's standalone server on 127.0.0.1 at a free
port, with its request log, and public buckets laid out as the two real radar buckets are.

Nothing here reaches outside this machine: the environment that botocore reads (credentials,
endpoints, profiles, ~/.aws, proxies, the instance metadata service) is replaced for the tests
and for the server."""

import concurrent.futures
import datetime
import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

import level2_builder

HOST = "127.0.0.1"
START_SECONDS = 30
LOG_SETTLE_SECONDS = 0.3  # the server logs a request just after answering it
CHUNKS_BUCKET = "unidata-nexrad-level2-chunks"
ARCHIVE_BUCKET = "unidata-nexrad-level2"
TEST_KEY = {"aws_access_key_id": "testing", "aws_secret_access_key": "testing"}
REGION = "us-east-1"
REAL_DATA = Path(__file__).resolve().parents[2] / "shared" / "data" / "volume-185"
REAL_TIME = datetime.datetime(2026, 8, 11, 22, 58, 58, tzinfo=datetime.UTC)
REAL_SITE = "TORD"  # the site of the real volume 185, which the layout keeps under KTLX
VOLUME_MINUTES = 6
# Variables of the test process and the server that could send a request elsewhere or change
# how it is signed, besides every AWS_ one.
FOREIGN = (
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
    "ld_preload",
    "asan_options",
    "ubsan_options",
    "pythonmalloc",
    "pythonpath",
)
LOG_LINE = re.compile(r'"(?P<method>[A-Z]+) (?P<path>\S+) HTTP/[\d.]+" (?P<status>\d{3})')


def hermetic(environment, folder):
    """environment without what botocore would read from outside the test."""
    clean = {
        k: v
        for k, v in environment.items()
        if not k.startswith("AWS_") and k.lower() not in FOREIGN[:4]
    }
    clean.update(
        AWS_CONFIG_FILE=str(folder / "no-aws-config"),
        AWS_SHARED_CREDENTIALS_FILE=str(folder / "no-aws-credentials"),
        AWS_EC2_METADATA_DISABLED="true",
        AWS_DEFAULT_REGION=REGION,
    )
    return clean


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def skip_without_server():
    if shutil.which("moto_server") is None:
        pytest.skip("moto_server (python3-moto) is not installed")
    for module in ("fsspec", "s3fs", "boto3", "flask_cors"):
        pytest.importorskip(module, reason=f"{module} is needed for the S3 tests")


class Server:
    """moto_server on a free loopback port, logging its requests to a file."""

    def __init__(self, folder):
        self.folder = folder
        self.log_path = folder / "moto.log"
        self.process = None
        self.start()

    def start(self):
        environment = {
            k: v for k, v in hermetic(os.environ, self.folder).items() if k.lower() not in FOREIGN
        }
        for _ in range(3):  # another process may take the port between probe and bind
            self.port = free_port()
            self.url = f"http://{HOST}:{self.port}"
            log = open(self.log_path, "a")
            self.process = subprocess.Popen(
                ["moto_server", "-H", HOST, "-p", str(self.port)],
                stdout=log,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                env=environment,
            )
            log.close()
            deadline = time.monotonic() + START_SECONDS
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection((HOST, self.port), 0.2).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError(f"moto_server did not start; its log: {self.log_path.read_text()}")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def client(self):
        import boto3

        return boto3.client("s3", endpoint_url=self.url, region_name=REGION, **TEST_KEY)

    def requests(self):
        """Every request the server has answered so far: (method, path, status)."""
        text = self.log_path.read_text(errors="replace")
        return [(m["method"], m["path"], int(m["status"])) for m in LOG_LINE.finditer(text)]

    def requests_since(self, mark):
        """The requests after the first mark ones, once the log has settled."""
        seen = -1
        while True:
            found = self.requests()
            if len(found) == seen:
                return found[mark:]
            seen = len(found)
            time.sleep(LOG_SETTLE_SECONDS)


def public_bucket(client, name):
    """A bucket that anyone may read and list, as the real radar buckets are."""
    client.create_bucket(Bucket=name)
    policy = {
        "Version": "2012-10-17",
        "Statement": [
            {
                "Sid": "PublicReadAndList",
                "Effect": "Allow",
                "Principal": "*",
                "Action": ["s3:GetObject", "s3:ListBucket"],
                "Resource": [f"arn:aws:s3:::{name}", f"arn:aws:s3:::{name}/*"],
            }
        ],
    }
    client.put_bucket_policy(Bucket=name, Policy=json.dumps(policy))


def chunk_key(site, volume, start, sequence, kind):
    return f"{site}/{volume}/{start:%Y%m%d-%H%M%S}-{sequence:03d}-{kind}"


def synthetic_volume(tag, chunks=3, site="KTST"):
    """The bytes of a small volume of site's radials that tells its tag apart: S, then I...,
    then E chunks, each a sector of its own."""
    width = 360 // chunks
    raw = 80 + tag * 37 % 120  # 7 to 67 dBZ: colours that tell tags apart
    return [
        level2_builder.sector(
            i * width, (i + 1) * width, min(255, raw + 10 * i), header=i == 0, station=site.encode()
        )
        for i in range(chunks)
    ]


def other_site(label, named="KTLX", data=REAL_SITE):
    """The command's note of a picture whose inputs' names give another site than its data."""
    return f"quilvane-render: {label}: named for site {named}, but its data is of {data}"


def kinds(count):
    return ["S"] + ["I"] * (count - 2) + ["E"] if count > 1 else ["S"]


class Layout:
    """What the test buckets hold: expected answers and the bytes of the volumes."""

    def __init__(self):
        self.objects = {}  # (bucket, key) -> bytes
        self.volumes = {}  # (site, number) -> list of (key, bytes) in sequence order
        self.times = {}  # (site, number) -> start time
        self.empty = set()  # (site, number) of volumes without chunks

    def volume(self, site, number, start, parts, complete=True):
        names = kinds(len(parts)) if complete else ["S"] + ["I"] * (len(parts) - 1)
        entries = [
            (chunk_key(site, number, start, i + 1, kind), data)
            for i, (kind, data) in enumerate(zip(names, parts))
        ]
        self.volumes[(site, number)] = entries
        self.times[(site, number)] = start
        for key, data in entries:
            self.objects[(CHUNKS_BUCKET, key)] = data

    def empty_volume(self, site, number, junk=False):
        """An empty volume: only a folder marker, or an object that is not a chunk."""
        self.empty.add((site, number))
        key = f"{site}/{number}/README" if junk else f"{site}/{number}/"
        self.objects[(CHUNKS_BUCKET, key)] = b"not a chunk" if junk else b""

    def ring(self, site, newest, numbers, empty=(), tiny=None):
        """Volumes at numbers, rotating: the one after newest is the oldest."""
        base = REAL_TIME - datetime.timedelta(days=30)
        tiny = tiny or synthetic_volume(0, 1, site)
        for number in numbers:
            if number in empty:
                self.empty_volume(site, number, junk=number % 2 == 0)
                continue
            position = (number - newest - 1) % 999
            start = base + datetime.timedelta(minutes=VOLUME_MINUTES * position)
            parts = synthetic_volume(number, 2, site) if number == newest else tiny
            self.volume(site, number, start, parts)


def real_chunks():
    """The real chunks of volume 185 as (name, bytes), or None when absent."""
    if not REAL_DATA.is_dir():
        return None
    return [(path.name, path.read_bytes()) for path in sorted(REAL_DATA.iterdir())]


def radar_layout():
    layout = Layout()
    real = real_chunks()
    # KTLX: the real volume 185 (or a synthetic one at its time) among older ones, some empty,
    # and a previous round of higher numbers with older times. Volume 185 is of another site,
    # TORD, as the real one is: a key's site that is not the data's.
    if real is not None:
        layout.volumes[("KTLX", 185)] = [(f"KTLX/185/{name}", data) for name, data in real]
        layout.times[("KTLX", 185)] = REAL_TIME
        for key, data in layout.volumes[("KTLX", 185)]:
            layout.objects[(CHUNKS_BUCKET, key)] = data
    else:
        layout.volume("KTLX", 185, REAL_TIME, synthetic_volume(185, 4, REAL_SITE))
    tiny = synthetic_volume(1, 1, "KTLX")
    for number in [*range(150, 185), *range(186, 240)]:
        if number in (183, 186, 200, 201):
            layout.empty_volume("KTLX", number, junk=number % 2 == 0)
            continue
        back = (185 - number) if number < 185 else (185 - number + 999)
        layout.volume(
            "KTLX", number, REAL_TIME - datetime.timedelta(minutes=VOLUME_MINUTES * back), tiny
        )
    # KFUL: every number in use, the newest at 417, empties around it and at the lowest number.
    layout.ring("KFUL", 417, range(1, 1000), empty={1, 2, 416, 418, 419, 700})
    # KWRP: the newest just past the wrap; 995..999 are newer than 3..30.
    layout.ring("KWRP", 2, [*range(1, 31), *range(995, 1000)])
    # KNEW: no wrap at all, the newest is the highest number.
    layout.ring("KNEW", 999, range(960, 1000))
    # KONE: one volume; KEMP: the newest number holds only junk and the next lower is newest.
    layout.ring("KONE", 7, [7])
    layout.ring("KEMP", 41, range(30, 60), empty={30, 31, 42, 43})
    layout.empty_volume("KEMP", 60, junk=True)
    # KGAP: a volume with chunks 2, 4 and 5 missing.
    gap_start = REAL_TIME + datetime.timedelta(hours=1)
    parts = synthetic_volume(3, 6, "KGAP")
    for sequence in (1, 3, 6):
        layout.objects[
            (CHUNKS_BUCKET, chunk_key("KGAP", 3, gap_start, sequence, kinds(6)[sequence - 1]))
        ] = parts[sequence - 1]
    layout.gap_parts = [parts[0], parts[2], parts[5]]
    # KBAD: a hostile listing, names that must not become file names.
    for name in ("..", ".", "a\0b"):
        layout.objects[(CHUNKS_BUCKET, f"KBAD/1/{name}")] = tiny[0]
    layout.objects[(CHUNKS_BUCKET, chunk_key("KBAD", 1, gap_start, 1, "S"))] = synthetic_volume(
        1, 1, "KBAD"
    )[0]

    # The archive: whole volumes of one day, one of them gzip-compressed, the other there twice
    # (as the archive holds some, uncompressed and compressed), and an _MDM file.
    day = "2026/08/11/KTLX"
    whole = b"".join(data for _, data in layout.volumes[("KTLX", 185)])
    layout.archive_plain = whole
    layout.archive_packed = b"".join(synthetic_volume(99, 3, "KTLX"))
    layout.objects[(ARCHIVE_BUCKET, f"{day}/KTLX20260811_225858_V06")] = whole
    layout.objects[(ARCHIVE_BUCKET, f"{day}/KTLX20260811_225858_V06.gz")] = gzip.compress(
        whole, mtime=0
    )
    layout.objects[(ARCHIVE_BUCKET, f"{day}/KTLX20260811_230456_V06.gz")] = gzip.compress(
        layout.archive_packed, mtime=0
    )
    layout.objects[(ARCHIVE_BUCKET, f"{day}/KTLX20260811_230456_V06_MDM")] = b"metadata"
    return layout


def upload(server, objects):
    client = server.client()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(
            pool.map(
                lambda item: client.put_object(Bucket=item[0][0], Key=item[0][1], Body=item[1]),
                objects.items(),
            )
        )


@pytest.fixture(scope="session")
def s3_environment(tmp_path_factory):
    """The test process's environment made hermetic for botocore, for the whole session."""
    skip_without_server()
    folder = tmp_path_factory.mktemp("aws")
    with pytest.MonkeyPatch.context() as patch:
        for key in list(os.environ):
            if key.startswith("AWS_") or key.lower() in FOREIGN[:4]:
                patch.delenv(key)
        for key, value in hermetic({}, folder).items():
            patch.setenv(key, value)
        yield folder


@pytest.fixture(scope="session")
def s3_server(s3_environment, tmp_path_factory):
    """The session's server, with both radar buckets public and laid out (see radar_layout)."""
    server = Server(tmp_path_factory.mktemp("moto"))
    try:
        client = server.client()
        public_bucket(client, CHUNKS_BUCKET)
        public_bucket(client, ARCHIVE_BUCKET)
        server.layout = radar_layout()
        upload(server, server.layout.objects)
        yield server
    finally:
        server.stop()


@pytest.fixture
def own_s3_server(s3_environment, tmp_path):
    """A server of the test's own, for tests that stop it; its chunk bucket is public."""
    server = Server(tmp_path)
    try:
        public_bucket(server.client(), CHUNKS_BUCKET)
        yield server
    finally:
        server.stop()
