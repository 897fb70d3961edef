"""Radar data where it lives, against moto's S3 server on 127.0.0.1: volume folders as sweeps,
the newest-volume search and its listings, archive days with gzip volumes, hostile listings,
errors that name what is missing, uploads, the Python API, and following a site live."""

import datetime
import os
import re
import signal
import threading
import time

import pytest

import level2_builder
import quilvane
import quilvane_render
from cli_support import WAIT_SECONDS, P, direct, follow, run_s3, wait_for
from quilvane_render import report, sources, tasks
from s3_support import (  # noqa: F401
    ARCHIVE_BUCKET,
    CHUNKS_BUCKET,
    REAL_TIME,
    VOLUME_MINUTES,
    chunk_key,
    kinds,
    other_site,
    own_s3_server,
    public_bucket,
    s3_environment,
    s3_server,
    synthetic_volume,
)


def listing_requests(requests):
    return [r for r in requests if r[0] == "GET" and "list-type=2" in r[1]]


def volume_bytes(server, site, number):
    return b"".join(data for _, data in server.layout.volumes[(site, number)])


def chunk_urls(server, site, number, scheme="s3"):
    base = f"s3://{CHUNKS_BUCKET}" if scheme == "s3" else f"{server.url}/{CHUNKS_BUCKET}"
    return [f"{base}/{key}" for key, _ in server.layout.volumes[(site, number)]]


@pytest.mark.parametrize("form", ["s3 folder", "s3 objects", "http objects"])
def test_sweep_from_the_bucket_equals_the_local_sweep(s3_server, tmp_path, capsys, form):
    inputs = {
        "s3 folder": [f"s3://{CHUNKS_BUCKET}/KTLX/185/"],
        "s3 objects": chunk_urls(s3_server, "KTLX", 185),
        "http objects": chunk_urls(s3_server, "KTLX", 185, "http"),
    }[form]
    mark = len(s3_server.requests())
    code, out, err = run_s3(capsys, s3_server, *inputs, "--sweep", tmp_path / "sweep.png")
    assert (code, err) == (0, other_site(tmp_path / "sweep.png") + "\n")  # TORD's data
    chunks = s3_server.layout.volumes[("KTLX", 185)]
    assert out.startswith(f"rendered {len(chunks)} files into")
    assert (tmp_path / "sweep.png").read_bytes() == direct(
        tmp_path, volume_bytes(s3_server, "KTLX", 185)
    )
    # each object read once, whole: one GET, no HEAD, no ranges
    requests = s3_server.requests_since(mark)
    reads = sorted(path for method, path, _ in requests if method == "GET" and "?" not in path)
    assert reads == sorted(f"/{CHUNKS_BUCKET}/{key}" for key, _ in chunks)
    assert [r for r in requests if r[0] == "HEAD"] == []
    assert len(listing_requests(requests)) == (form == "s3 folder")


def test_real_sweep_from_the_bucket_equals_the_local_files(s3_server, real_data, tmp_path, capsys):
    code, _, _ = run_s3(
        capsys, s3_server, f"s3://{CHUNKS_BUCKET}/KTLX/185/", "--sweep", tmp_path / "bucket.png"
    )
    assert code == 0
    code, _, _ = run_s3(
        capsys, s3_server, *sorted(real_data.iterdir()), "--sweep", tmp_path / "local.png"
    )
    assert code == 0
    assert (tmp_path / "bucket.png").read_bytes() == (tmp_path / "local.png").read_bytes()


def test_a_gap_in_the_sequence_is_noted(s3_server, tmp_path, capsys):
    code, _, err = run_s3(
        capsys, s3_server, f"s3://{CHUNKS_BUCKET}/KGAP/3/", "--sweep", tmp_path / "gap.png"
    )
    assert code == 0
    assert err == (f"{P}s3://{CHUNKS_BUCKET}/KGAP/3/: chunks 2, 4-5 of the sequence are missing\n")
    assert (tmp_path / "gap.png").read_bytes() == direct(
        tmp_path, b"".join(s3_server.layout.gap_parts)
    )


def test_a_folder_sweep_draws_the_newest_volume_under_its_number(s3_server, tmp_path, capsys):
    client, site = s3_server.client(), "KRUS"
    older, newer = synthetic_volume(21, 3, site), synthetic_volume(22, 2, site)
    start = REAL_TIME + datetime.timedelta(days=4)
    for when, parts in (
        (start, older),
        (start + datetime.timedelta(minutes=VOLUME_MINUTES), newer),
    ):
        for sequence, (kind, part) in enumerate(zip(kinds(len(parts)), parts), 1):
            client.put_object(
                Bucket=CHUNKS_BUCKET, Body=part, Key=chunk_key(site, 5, when, sequence, kind)
            )
    folder = f"s3://{CHUNKS_BUCKET}/{site}/5/"
    code, out, err = run_s3(capsys, s3_server, folder, "--sweep", tmp_path / "sweep.png")
    assert (code, err) == (
        0,
        f"{P}{folder}: passed over 3 chunks of an older volume under the same number\n",
    )
    assert out.startswith("rendered 2 files into")
    assert (tmp_path / "sweep.png").read_bytes() == direct(tmp_path, b"".join(newer))


# The newest volume of each layout, and the listings the search may use: 20, plus one for each
# empty volume probed.
@pytest.mark.parametrize(
    "site, newest",
    [
        pytest.param("KTLX", 185, id="real volume, some empty, a higher round older"),
        pytest.param("KFUL", 417, id="every number in use"),
        pytest.param("KWRP", 2, id="just past the wrap"),
        pytest.param("KNEW", 999, id="no wrap"),
        pytest.param("KONE", 7, id="one volume"),
        pytest.param("KEMP", 41, id="empty volumes beside the newest"),
    ],
)
def test_latest_finds_the_newest_volume_in_few_listings(s3_server, tmp_path, capsys, site, newest):
    mark = len(s3_server.requests())
    code, out, err = run_s3(capsys, s3_server, "--latest", site, "-o", tmp_path / "latest.png")
    assert (code, err) == (0, other_site(tmp_path / "latest.png") + "\n" if site == "KTLX" else "")
    note, done = out.splitlines()
    found = re.fullmatch(
        rf"{site}: newest volume {newest}, .* UTC, \d+ chunks? "
        rf"\((in)?complete\); found in (?P<listings>\d+) listings?"
        rf"(, (?P<empty>\d+) empty volumes? among them)?",
        note,
    )
    assert found, note
    listings, empty = int(found["listings"]), int(found["empty"] or 0)
    assert len(listing_requests(s3_server.requests_since(mark))) == listings
    assert listings <= 20 + empty
    assert done.startswith("rendered ") and f" of {site}/{newest} into " in done
    assert (tmp_path / "latest.png").read_bytes() == direct(
        tmp_path, volume_bytes(s3_server, site, newest)
    )


def test_latest_writes_site_latest_by_default(s3_server, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert run_s3(capsys, s3_server, "--latest", "kone")[0] == 0
    assert sorted(os.listdir(tmp_path)) == ["KONE-latest.png"]


@pytest.mark.parametrize(
    "argv, line",
    [
        pytest.param(
            ["s3://no-such-bucket/KTLX/185/x"],
            "s3://no-such-bucket/KTLX/185/x: cannot read: The specified bucket does not exist",
            id="missing bucket",
        ),
        pytest.param(
            [f"s3://{CHUNKS_BUCKET}/KTLX/185/missing-key"],
            f"s3://{CHUNKS_BUCKET}/KTLX/185/missing-key: cannot read: The specified key "
            f"does not exist.",
            id="missing key",
        ),
        pytest.param(
            ["s3://no-such-bucket/KTLX/185/", "--sweep", "s.png"],
            "s3://no-such-bucket/KTLX/185/: cannot list: The specified bucket does not exist",
            id="folder in a missing bucket",
        ),
        pytest.param(
            [f"s3://{CHUNKS_BUCKET}/KTLX/185/missing-key", "--sweep", "s.png"],
            f"s3://{CHUNKS_BUCKET}/KTLX/185/missing-key: cannot read: The specified key "
            f"does not exist.",
            id="sweep of a missing key",
        ),
        pytest.param(
            [f"s3://{CHUNKS_BUCKET}/KZZZ/1/", "--sweep", "s.png"],
            f"s3://{CHUNKS_BUCKET}/KZZZ/1/: no chunks",
            id="empty folder",
        ),
        pytest.param(
            ["--latest", "KZZZ"],
            f"s3://{CHUNKS_BUCKET}/KZZZ/: no volumes of KZZZ",
            id="missing site",
        ),
    ],
)
def test_what_is_missing_is_named_on_one_line(s3_server, tmp_path, monkeypatch, capsys, argv, line):
    monkeypatch.chdir(tmp_path)
    code, _, err = run_s3(capsys, s3_server, *argv)
    assert code == 1
    assert err == f"{P}{line}\n"
    assert os.listdir(tmp_path) == []


def test_missing_http_object_is_named(s3_server, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    url = f"{s3_server.url}/{CHUNKS_BUCKET}/KTLX/185/missing-key"
    code, _, err = run_s3(capsys, s3_server, url)
    assert code == 1
    assert err.startswith(f"{P}{url}: cannot read: ") and err.count("\n") == 1


def test_latest_in_a_missing_bucket(s3_server):
    with pytest.raises(FileNotFoundError, match="bucket does not exist"):
        quilvane_render.latest_volume(
            "KTLX",
            bucket_url="s3://no-such-bucket",
            storage_options=sources.s3_options(s3_server.url),
        )


def test_archive_day_with_a_gzip_volume(s3_server, tmp_path, capsys):
    folder = f"s3://{ARCHIVE_BUCKET}/2026/08/11/KTLX/"
    code, out, err = run_s3(capsys, s3_server, folder, "-o", tmp_path / "out")
    assert code == 0
    assert err.splitlines() == [
        f"{P}{folder}: passed over 1 gzip-compressed copy of a volume also listed uncompressed: "
        f"KTLX20260811_225858_V06.gz",
        f"{P}{folder}: passed over 1 object that is not a chunk or a volume: "
        f"KTLX20260811_230456_V06_MDM",
        other_site(f"{folder}KTLX20260811_225858_V06"),
    ]
    assert out.startswith("rendered 2 files")
    layout = s3_server.layout
    # a picture is no gzip file: .gz is left out of its name
    assert sorted(os.listdir(tmp_path / "out")) == [
        "KTLX20260811_225858_V06.png",
        "KTLX20260811_230456_V06.png",
    ]
    assert (tmp_path / "out/KTLX20260811_225858_V06.png").read_bytes() == direct(
        tmp_path, layout.archive_plain
    )
    assert (tmp_path / "out/KTLX20260811_230456_V06.png").read_bytes() == direct(
        tmp_path, layout.archive_packed
    )


def test_an_archive_mirror_under_another_name_reads_as_the_archive(s3_server, tmp_path, capsys):
    # The archive has moved buckets before; a copy under any name is read by its URL alone.
    mirror, day = "radar-archive-mirror", "2026/08/11/KTLX/"
    client = s3_server.client()
    public_bucket(client, mirror)
    for (bucket, key), data in s3_server.layout.objects.items():
        if bucket == ARCHIVE_BUCKET:
            client.put_object(Bucket=mirror, Key=key, Body=data)
    outputs = {}
    for bucket in (ARCHIVE_BUCKET, mirror):
        out = tmp_path / bucket
        code, _, _ = run_s3(capsys, s3_server, f"s3://{bucket}/{day}", "-o", out)
        assert code == 0
        outputs[bucket] = {p.name: p.read_bytes() for p in out.iterdir()}
    assert len(outputs[mirror]) == 2
    assert outputs[mirror] == outputs[ARCHIVE_BUCKET]


@pytest.mark.parametrize("where", ["s3", "http", "local file"])
def test_a_gzip_volume_reads_transparently(s3_server, tmp_path, capsys, where):
    key = "2026/08/11/KTLX/KTLX20260811_230456_V06.gz"
    source = {
        "s3": f"s3://{ARCHIVE_BUCKET}/{key}",
        "http": f"{s3_server.url}/{ARCHIVE_BUCKET}/{key}",
        "local file": tmp_path / "KTLX20260811_230456_V06.gz",
    }[where]
    if where == "local file":
        source.write_bytes(
            s3_server.client().get_object(Bucket=ARCHIVE_BUCKET, Key=key)["Body"].read()
        )
    code, _, err = run_s3(capsys, s3_server, source, "-o", tmp_path / "out")
    assert (code, err) == (0, "")
    assert (tmp_path / "out/KTLX20260811_230456_V06.png").read_bytes() == direct(
        tmp_path, s3_server.layout.archive_packed
    )


def test_hostile_names_in_a_listing_are_refused(s3_server, tmp_path, capsys):
    out_dir = tmp_path / "deep" / "out"
    out_dir.parent.mkdir()
    code, out, err = run_s3(capsys, s3_server, f"s3://{CHUNKS_BUCKET}/KBAD/1/", "-o", out_dir)
    assert code == 1
    assert sorted(err.splitlines()) == sorted(
        f"{P}{f's3://{CHUNKS_BUCKET}/KBAD/1/{name}'!r}: refused: its name {name!r} cannot "
        f"name a file"
        for name in ("..", ".", "a\0b")
    )
    assert "; 3 failed" in out
    start = REAL_TIME + datetime.timedelta(hours=1)
    assert [p.name for p in out_dir.iterdir()] == [f"{start:%Y%m%d-%H%M%S}-001-S.png"]
    assert sorted(p.name for p in (tmp_path / "deep").iterdir()) == ["out"]


def test_pictures_of_a_volume_folder_one_per_chunk(s3_server, tmp_path, capsys):
    code, out, err = run_s3(
        capsys, s3_server, f"s3://{CHUNKS_BUCKET}/KTLX/185/", "-o", tmp_path / "out", "-j", "4"
    )
    chunks = s3_server.layout.volumes[("KTLX", 185)]
    described = [quilvane.describe_chunk(data, len(data)) for _, data in chunks]
    empty = [d for d in described if d["radials_drawn"] == 0]
    # the start chunk's header and each drawn chunk's radials are TORD's
    other = [
        f"s3://{CHUNKS_BUCKET}/{key}"
        for (key, _), d in zip(chunks, described)
        if d["icao"] is not None
    ]
    assert code == 0
    lines = err.splitlines()
    # the pictures with no radial drawn (a volume's metadata chunks) in one line
    assert lines[:-1] == (
        [
            f"{P}{len(empty)} of {len(chunks)} pictures drew no radial (start "
            f"chunks carry only metadata; -v lists them)"
        ]
        if empty
        else []
    )
    assert lines[-1].startswith(
        f"{P}{len(other)} inputs are named for another site than their "
        f"data's: {other[0]} (KTLX, data TORD), "
    )
    assert sorted(os.listdir(tmp_path / "out")) == sorted(
        sources.last_part(key) + ".png" for key, _ in chunks
    )
    key, data = chunks[-1]
    assert (tmp_path / "out" / (sources.last_part(key) + ".png")).read_bytes() == direct(
        tmp_path, data
    )


def test_pictures_uploaded_to_a_bucket(s3_server, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    scratch = tmp_path / "scratch"  # where each picture is rendered before its upload
    scratch.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(scratch))
    client = s3_server.client()
    client.create_bucket(Bucket="pictures")
    mark = len(s3_server.requests())
    urls = chunk_urls(s3_server, "KONE", 7)
    code, _, err = run_s3(capsys, s3_server, *urls, "-o", "s3://pictures/kone/", "--credentials")
    assert (code, err) == (0, "")
    for url, (_, data) in zip(urls, s3_server.layout.volumes[("KONE", 7)]):
        key = f"kone/{sources.last_part(url)}.png"
        assert client.get_object(Bucket="pictures", Key=key)["Body"].read() == direct(
            tmp_path, data
        )
    writes = [r for r in s3_server.requests_since(mark) if r[0] in ("PUT", "POST")]
    assert sorted(path for _, path, _ in writes) == sorted(
        f"/pictures/kone/{sources.last_part(url)}.png" for url in urls
    )  # once each, whole
    assert os.listdir(scratch) == []  # nothing left of the local pictures


def test_the_python_api(s3_server):
    options = quilvane_render.s3_options(endpoint_url=s3_server.url)
    layout = s3_server.layout
    assert quilvane_render.list_volumes("KWRP", storage_options=options) == [
        *range(1, 31),
        *range(995, 1000),
    ]
    volume = quilvane_render.list_chunks("KTLX", 185, storage_options=options)
    assert [c.url for c in volume.chunks] == chunk_urls(s3_server, "KTLX", 185)
    assert (volume.time, volume.complete, volume.missing()) == (REAL_TIME, True, [])
    assert volume.picture_name == "KTLX-20260811-225858.png"
    assert quilvane_render.fetch_volume(volume, options) == volume_bytes(s3_server, "KTLX", 185)
    latest = quilvane_render.latest_volume("KWRP", storage_options=options)
    assert latest.volume.number == 2
    day = quilvane_render.list_archive("KTLX", datetime.date(2026, 8, 11), storage_options=options)
    # one file a volume: the first is there compressed too
    assert [(v.name, v.compressed) for v in day] == [
        ("KTLX20260811_225858_V06", False),
        ("KTLX20260811_230456_V06.gz", True),
    ]
    assert day[1].picture_name == "KTLX-20260811-230456.png"
    assert quilvane_render.fetch_volume(day[1], options) == layout.archive_packed


def test_new_chunks_as_they_are_uploaded(s3_server):
    client, start = s3_server.client(), REAL_TIME + datetime.timedelta(days=1)
    parts = synthetic_volume(50, 3)
    client.put_object(Bucket=CHUNKS_BUCKET, Key=chunk_key("KAPI", 9, start, 1, "S"), Body=parts[0])
    chunks = quilvane_render.new_chunks(
        "KAPI", storage_options=quilvane_render.s3_options(s3_server.url), interval=0.05
    )
    got = [next(chunks)]
    for sequence, kind in ((2, "I"), (3, "E")):
        client.put_object(
            Bucket=CHUNKS_BUCKET,
            Key=chunk_key("KAPI", 9, start, sequence, kind),
            Body=parts[sequence - 1],
        )
        got.append(next(chunks))
    assert [(c.sequence, c.kind, data) for c, data in got] == [
        (1, "S", parts[0]),
        (2, "I", parts[1]),
        (3, "E", parts[2]),
    ]


class Listener(threading.Thread):
    """Keeps the lines a running command prints, and stops it as Ctrl-C would."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process, self.lines = process, []
        self.start()

    def run(self):
        self.lines.extend(self.process.stdout)

    def stop(self):
        """Sends SIGINT, waits for the command and its last line; returns its stderr."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=WAIT_SECONDS)
        self.join(timeout=WAIT_SECONDS)
        self.process.stdout.close()
        stderr = self.process.stderr.read()
        self.process.stderr.close()
        return stderr


def contents(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None


class Reader(threading.Thread):
    """Reads a picture over and over, as a viewer polling it would, and keeps what it saw."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.seen, self.reads, self.running = path, set(), 0, True

    def run(self):
        while self.running:
            data = contents(self.path)
            if data is not None:
                self.seen.add(data)
                self.reads += 1


def test_follow_keeps_a_live_picture(s3_server, tmp_path):
    client, site, out = s3_server.client(), "KFOL", tmp_path / "live"
    first = REAL_TIME + datetime.timedelta(days=2)
    second, third = (first + datetime.timedelta(minutes=m) for m in (6, 12))
    v7, v8, v9 = synthetic_volume(7, 4), synthetic_volume(8, 3), synthetic_volume(9, 2)
    pictures = {}

    def picture(parts):
        data = b"".join(parts)
        if data not in pictures:
            pictures[data] = direct(tmp_path, data, f"expected-{len(pictures)}.png")
        return pictures[data]

    def put(number, start, sequence, kind, parts):
        client.put_object(
            Bucket=CHUNKS_BUCKET,
            Key=chunk_key(site, number, start, sequence, kind),
            Body=parts[sequence - 1],
        )

    expected = (
        [picture(v7[:n]) for n in (2, 3, 4)] + [picture(v8[:n]) for n in (1, 2)] + [picture(v9[:1])]
    )
    put(6, first - datetime.timedelta(minutes=6), 1, "S", v9)  # an older volume before it
    put(7, first, 1, "S", v7)
    put(7, first, 2, "I", v7)
    latest = out / f"{site}-latest.png"
    process = follow(s3_server, site, out)
    reader = Reader(latest)
    try:
        wait_for("the first picture", lambda: contents(latest) == picture(v7[:2]), process)
        reader.start()
        put(7, first, 3, "I", v7)
        wait_for("a new chunk", lambda: contents(latest) == picture(v7[:3]), process)
        put(7, first, 4, "E", v7)
        kept7 = out / f"{site}-{first:%Y%m%d-%H%M%S}.png"
        wait_for("the E chunk", lambda: contents(kept7) == picture(v7), process)
        assert contents(latest) == picture(v7)
        put(8, second, 1, "S", v8)
        wait_for("the next volume", lambda: contents(latest) == picture(v8[:1]), process)
        put(8, second, 2, "I", v8)
        wait_for("its second chunk", lambda: contents(latest) == picture(v8[:2]), process)
        put(9, third, 1, "S", v9)  # a newer volume before 8 had its E chunk
        kept8 = out / f"{site}-{second:%Y%m%d-%H%M%S}.png"
        wait_for("a newer volume", lambda: contents(kept8) == picture(v8[:2]), process)
        wait_for("its picture", lambda: contents(latest) == picture(v9[:1]), process)
    finally:
        reader.running = False
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=WAIT_SECONDS)
    reader.join()
    assert process.returncode == 130, stderr
    # the reader saw whole pictures only, never a part of one
    assert reader.reads > 0 and reader.seen <= set(expected)
    assert stderr.splitlines()[-1] == (
        f"{P}stopped: 8 pictures written: {latest} 6 times, 2 finished volumes, the last {kept8}"
    )
    lines = stdout.splitlines()
    assert lines[0].startswith(f"{site}: newest volume 7, ")
    assert f"{site}/7: finished (its E chunk has come) -> {kept7}" in lines
    assert f"{site}/8: finished (a newer volume has begun) -> {kept8}" in lines
    assert sorted(p.name for p in out.iterdir()) == sorted([latest.name, kept7.name, kept8.name])


def test_follow_keeps_a_picture_on_show_until_the_next_volume_draws(s3_server, tmp_path):
    client, site, out = s3_server.client(), "KBLK", tmp_path / "live"
    first = REAL_TIME + datetime.timedelta(days=3)
    second = first + datetime.timedelta(minutes=VOLUME_MINUTES)
    shown = synthetic_volume(11, 2)
    # as in real volumes, the start chunk holds metadata but no radial
    coming = [
        level2_builder.chunk([level2_builder.framed_message(2)]),
        *synthetic_volume(12, 3)[1:],
    ]

    def put(number, start, parts, sequence):
        kind = kinds(len(parts))[sequence - 1]
        client.put_object(
            Bucket=CHUNKS_BUCKET,
            Body=parts[sequence - 1],
            Key=chunk_key(site, number, start, sequence, kind),
        )

    put(1, first, shown, 1)
    put(1, first, shown, 2)
    latest, kept = out / f"{site}-latest.png", out / f"{site}-{second:%Y%m%d-%H%M%S}.png"
    process = follow(s3_server, site, out)
    listener = Listener(process)
    lines = listener.lines
    try:
        wait_for(
            "the first volume",
            lambda: contents(latest) == direct(tmp_path, b"".join(shown)),
            process,
        )
        put(2, second, coming, 1)
        wait_for(
            "the next volume's start",
            lambda: any(line.startswith(f"{site}/2 ") for line in lines),
            process,
        )
        assert contents(latest) == direct(tmp_path, b"".join(shown))
        put(2, second, coming, 2)
        wait_for(
            "its first radials",
            lambda: contents(latest) == direct(tmp_path, b"".join(coming[:2])),
            process,
        )
        put(2, second, coming, 3)
        wait_for("its end", lambda: contents(kept) == direct(tmp_path, b"".join(coming)), process)
    finally:
        stderr = listener.stop()
    assert process.returncode == 130, stderr
    assert [line for line in lines if "nothing drawn yet" in line] == [
        f"{site}/2 {second:%Y%m%d-%H%M%S}: 1 chunk, nothing drawn yet; {latest} still shows the "
        f"volume before\n"
    ]


def test_follow_retries_then_gives_up(own_s3_server, tmp_path):
    server, site, out = own_s3_server, "KRTY", tmp_path / "live"
    server.client().put_object(
        Bucket=CHUNKS_BUCKET,
        Key=chunk_key(site, 5, REAL_TIME, 1, "S"),
        Body=synthetic_volume(5, 1)[0],
    )
    process = follow(server, site, out, "--retries", "2")
    try:
        wait_for("the first picture", lambda: (out / f"{site}-latest.png").exists(), process)
        server.stop()
        stopped = time.monotonic()
        _, stderr = process.communicate(timeout=WAIT_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 1
    assert time.monotonic() - stopped >= 3  # waited 1 s, then 2 s
    what = rf"listing s3://{CHUNKS_BUCKET}/{site}/\d+/: Could not connect to the endpoint URL: \S+"
    lines = stderr.splitlines()
    assert len(lines) == 3, stderr
    assert re.fullmatch(rf"{P}{what}; retry 1 of 2 in 1 s", lines[0]), lines[0]
    assert re.fullmatch(rf"{P}{what}; retry 2 of 2 in 2 s", lines[1]), lines[1]
    assert re.fullmatch(rf"{P}{what}; gave up after 2 retries", lines[2]), lines[2]
    assert sorted(p.name for p in out.iterdir()) == [f"{site}-latest.png"]


def swept(tmp_path, data, name="expected-sweep.png", **keywords):
    target = tmp_path / name
    quilvane.render_sweep(data, len(data), str(target), **keywords)
    return target.read_bytes()


def warned(target, data, georeferenced=False, **keywords):
    """The warning line, if any, of render_sweep's picture of data as target."""
    drawn = quilvane.render_sweep(data, len(data), os.devnull, **keywords)
    complaint = report.complaints(drawn, tasks.Options(geo=georeferenced))
    return f"{P}{target}: {complaint}\n" if complaint else ""


def spaced_volume(raw, chunks=2):
    """A volume of radials a degree apart that say so, each seen at its own time, with gates
    250 m apart: what render_sweep draws whole."""
    width = 360 // chunks

    def radial(azimuth, code):
        block = level2_builder.moment_block([code] * 200, first_gate_range=2125, gate_interval=250)
        return level2_builder.with_ctm(
            level2_builder.message31(
                float(azimuth), [block], time_ms=50 * azimuth, azimuth_spacing=2
            )
        )

    return [
        level2_builder.chunk(
            [b"".join(radial(a, raw + 10 * i) for a in range(i * width, (i + 1) * width))],
            header=i == 0,
        )
        for i in range(chunks)
    ]


def test_latest_draws_a_moment_as_site_latest_moment(s3_server, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    code, out, err = run_s3(capsys, s3_server, "--latest", "KONE", "--pixels", "128")
    data = volume_bytes(s3_server, "KONE", 7)
    assert (code, err) == (0, warned("KONE-latest-REF.png", data, pixels=128))
    assert sorted(os.listdir(tmp_path)) == ["KONE-latest-REF.png"]
    assert out.splitlines()[-1].startswith("rendered ") and "into KONE-latest-REF.png" in out
    assert (tmp_path / "KONE-latest-REF.png").read_bytes() == swept(
        tmp_path / "..", volume_bytes(s3_server, "KONE", 7), pixels=128
    )


def test_follow_draws_a_moment_and_keeps_the_last_picture_until_one_draws(s3_server, tmp_path):
    client, site, out = s3_server.client(), "KMOM", tmp_path / "live"
    first = REAL_TIME + datetime.timedelta(days=5)
    second = first + datetime.timedelta(minutes=VOLUME_MINUTES)
    shown = spaced_volume(100)
    coming = [level2_builder.chunk([level2_builder.framed_message(2)]), *spaced_volume(160)[1:]]

    def put(number, start, parts, sequence):
        kind = kinds(len(parts))[sequence - 1]
        client.put_object(
            Bucket=CHUNKS_BUCKET,
            Body=parts[sequence - 1],
            Key=chunk_key(site, number, start, sequence, kind),
        )

    def picture(parts):
        return swept(tmp_path, b"".join(parts), pixels=96)

    assert picture(shown) != picture(coming)  # pictures that tell the volumes apart
    put(1, first, shown, 1)
    put(1, first, shown, 2)
    latest = out / f"{site}-latest-REF.png"
    kept = out / f"{site}-{first:%Y%m%d-%H%M%S}-REF-e1.png"
    process = follow(s3_server, site, out, "--moment", "REF", "--pixels", "96")
    listener = Listener(process)
    lines = listener.lines
    try:
        wait_for("the first volume", lambda: contents(latest) == picture(shown), process)
        wait_for("its kept picture", lambda: contents(kept) == picture(shown), process)
        put(2, second, coming, 1)
        wait_for(
            "the next volume's start",
            lambda: any(line.startswith(f"{site}/2 ") for line in lines),
            process,
        )
        assert contents(latest) == picture(shown)
        put(2, second, coming, 2)
        wait_for("its radials", lambda: contents(latest) == picture(coming), process)
        kept2 = out / f"{site}-{second:%Y%m%d-%H%M%S}-REF-e1.png"
        wait_for("its end", lambda: contents(kept2) == picture(coming), process)
    finally:
        stderr = listener.stop()
    assert process.returncode == 130, stderr
    assert f"{site}-latest-REF.png still shows the volume before\n" in "".join(lines)
    assert sorted(p.name for p in out.iterdir()) == sorted([latest.name, kept.name, kept2.name])
    assert stderr.splitlines()[-1].startswith(f"{P}stopped: 4 pictures written: {latest} 2 times")


def test_moments_uploaded_to_a_bucket_by_the_cut_drawn(s3_server, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    client = s3_server.client()
    client.create_bucket(Bucket="moments")
    urls = chunk_urls(s3_server, "KONE", 7)
    code, _, err = run_s3(
        capsys,
        s3_server,
        *urls,
        "--sweep",
        "-o",
        "s3://moments/kone/",
        "--credentials",
        "--pixels",
        "64",
        "--geo",
    )
    stem = f"kone/KONE-{s3_server.layout.times[('KONE', 7)]:%Y%m%d-%H%M%S}-REF-e1"
    # the synthetic radials have no site position: the .json alone
    data = volume_bytes(s3_server, "KONE", 7)
    assert (code, err) == (0, warned(f"s3://moments/{stem}.png", data, True, pixels=64))
    assert "not georeferenced: no site position in the data" in err
    listed = client.list_objects_v2(Bucket="moments", Prefix="kone/")["Contents"]
    keys = sorted(item["Key"] for item in listed)
    assert keys == [f"{stem}.json", f"{stem}.png"]
    assert client.get_object(Bucket="moments", Key=f"{stem}.png")["Body"].read() == swept(
        tmp_path, volume_bytes(s3_server, "KONE", 7), pixels=64
    )
