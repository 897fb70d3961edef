"""The package's logic without a server: key names, safe names, gzip, the newest-volume search,
the retry policy, and the live loop against an in-memory bucket."""

import datetime
import gzip
import math
import mmap
import random

import pytest

from quilvane_render import live, sources

UTC = datetime.UTC
T0 = datetime.datetime(2026, 8, 11, 22, 58, 58, tzinfo=UTC)
ROOT = "s3://unidata-nexrad-level2-chunks"


@pytest.mark.parametrize("url, expected", [
    (f"{ROOT}/KTLX/185/20260811-225858-001-S", ("KTLX", 185, T0, 1, "S")),
    (f"{ROOT}/KTLX/999/20260811-225858-049-E", ("KTLX", 999, T0, 49, "E")),
    ("http://127.0.0.1:5000/bucket/KABR/1/20260811-225858-010-I", ("KABR", 1, T0, 10, "I")),
    (f"{ROOT}/KTLX/185/20260811-225858-001-X", None),      # no such kind
    (f"{ROOT}/KTLX/185/20261340-225858-001-S", None),      # no such date
    (f"{ROOT}/KTLX/0/20260811-225858-001-S", None),        # volumes are 1..999
    (f"{ROOT}/KTLX/1000/20260811-225858-001-S", None),
    (f"{ROOT}/ktlx/185/20260811-225858-001-S", None),      # the buckets' sites are upper case
    (f"{ROOT}/KTLX/185/", None),
    (f"{ROOT}/KTLX/185/20260811-225858-001-S.png", None),
    ("20260811-225858-001-S", None),
])
def test_chunk_keys(url, expected):
    chunk = sources.parse_chunk(url)
    got = None if chunk is None else (chunk.site, chunk.volume, chunk.time, chunk.sequence,
                                      chunk.kind)
    assert got == expected


@pytest.mark.parametrize("name, expected", [
    ("KTLX20260811_225858_V06", ("KTLX", T0, False)),
    ("KTLX20260811_225858_V06.gz", ("KTLX", T0, True)),
    ("KTLX20260811_225858.gz", ("KTLX", T0, True)),         # older files have no version
    ("KTLX20260811_225858_V06_MDM", None),                  # not a volume
    ("KTLX20260811_225858_V06.tar", None),
    ("NOP320260811_225858_V06", ("NOP3", T0, False)),
])
def test_archive_keys(name, expected):
    volume = sources.parse_archive_volume(f"s3://noaa-nexrad-level2/2026/08/11/KTLX/{name}")
    got = None if volume is None else (volume.site, volume.time, volume.compressed)
    assert got == expected


@pytest.mark.parametrize("key, name", [
    ("KTLX/185/20260811-225858-001-S", "20260811-225858-001-S"),
    ("s3://b/KTLX/185/x", "x"),
    ("...", "..."),
    ("KTLX/185/", None),
    ("KTLX/185/.", None),
    ("KTLX/185/..", None),
    ("..", None),
    ("KTLX/185/a\0b", None),
])
def test_names_from_listings_stay_in_the_folder(key, name):
    if name is None:
        with pytest.raises(sources.UnsafeName, match="refused"):
            sources.safe_name(key)
    else:
        assert sources.safe_name(key) == name


@pytest.mark.parametrize("text, site", [("KTLX", "KTLX"), ("ktlx", "KTLX"), ("NOP3", "NOP3")])
def test_site_names(text, site):
    assert sources.site_name(text) == site


@pytest.mark.parametrize("text", ["KTL", "KTLXX", "../x", "KT/X", ""])
def test_site_names_refused(text):
    with pytest.raises(ValueError, match="not a radar site"):
        sources.site_name(text)


VOLUME = bytes(random.Random(5).randrange(256) for _ in range(100_000))


@pytest.mark.parametrize("data, expected", [
    pytest.param(VOLUME, VOLUME, id="not compressed"),
    pytest.param(b"", b"", id="empty"),
    pytest.param(gzip.compress(VOLUME), VOLUME, id="one member"),
    pytest.param(gzip.compress(VOLUME[:500]) + gzip.compress(VOLUME[500:]), VOLUME,
                 id="two members"),
    pytest.param(gzip.compress(b""), b"", id="empty member"),
])
def test_gunzip(data, expected):
    assert sources.gunzip(data) == expected


@pytest.mark.parametrize("data, message", [
    pytest.param(gzip.compress(VOLUME)[:-20], "cut short", id="cut short"),
    pytest.param(gzip.compress(VOLUME)[:10] + b"\xff" * 50, "damaged", id="damaged"),
])
def test_gunzip_refuses(data, message):
    with pytest.raises(ValueError, match=message):
        sources.gunzip(data)


def test_gunzip_refuses_a_bomb(monkeypatch):
    monkeypatch.setattr(sources, "MAX_GUNZIPPED", 1 << 20)
    monkeypatch.setattr(sources, "GUNZIP_STEP", 1 << 16)
    with pytest.raises(ValueError, match="expands beyond"):
        sources.gunzip(gzip.compress(bytes(10 << 20)))


def test_gunzip_of_a_mapped_file_lets_it_close(tmp_path):
    path = tmp_path / "volume.gz"
    path.write_bytes(gzip.compress(VOLUME)[:-20])
    with sources.mapped(path) as data:
        assert isinstance(data, mmap.mmap)
        with pytest.raises(ValueError):
            sources.gunzip(data)
    # leaving the block closed the map: no view of it was left behind


@pytest.mark.parametrize("numbers, text", [
    ([], ""), ([3], "3"), ([1, 2, 3, 5, 7, 8], "1-3, 5, 7-8"),
])
def test_ranges(numbers, text):
    assert sources.ranges(numbers) == text


def test_missing_chunks():
    chunks = tuple(sources.Chunk(f"x/K/1/{n}", "KTLX", 1, T0, n, "I") for n in (2, 3, 6))
    assert sources.Volume("KTLX", 1, chunks).missing() == [1, 4, 5]


@pytest.mark.parametrize("number, following", [(1, 2), (500, 501), (998, 999), (999, 1)])
def test_volume_numbers_wrap(number, following):
    assert live.next_number(number) == following


def ring(count, newest, empty=frozenset()):
    """Volume numbers 1..count and their first times, reused round-robin with newest last."""
    times = {n: (n - newest - 1) % count for n in range(1, count + 1)}
    return {n: None if n in empty else t for n, t in times.items()}


def searched(times):
    probed = []

    def first_time(number):
        probed.append(number)
        return times[number]

    return live.search_newest(sorted(times), first_time), probed


def ring_cases():
    rng = random.Random(11)
    for count in (1, 2, 3, 4, 7, 16, 100):
        for newest in range(1, count + 1):
            yield count, newest, frozenset()
    for newest in (1, 2, 417, 500, 998, 999):
        yield 999, newest, frozenset()
        yield 999, newest, frozenset(rng.sample(range(1, 1000), 30)) - {newest}
        yield 999, newest, frozenset({1, 2, newest - 1, newest + 1, newest + 2}) - {newest}
    yield 5, 3, frozenset({1, 2, 4, 5})


@pytest.mark.parametrize("count, newest, empty", list(ring_cases()))
def test_search_finds_the_newest_within_the_bound(count, newest, empty):
    found, probed = searched(ring(count, newest, empty))
    assert found == newest
    assert len(probed) == len(set(probed))  # nothing is listed twice
    empty_probed = sum(1 for n in probed if n in empty)
    assert len(probed) - empty_probed <= math.ceil(math.log2(count)) + 1


def tied(count, newest, ties):
    """ring(count, newest) where each number of ties holds a volume of the same start time as
    the number before it, round-robin."""
    times = ring(count, newest)
    for number in ties:
        times[number] = times[number - 1 if number > 1 else count]
    return times


# A volume sent again under the next number has the same start time there.
@pytest.mark.parametrize("times, newest", [
    pytest.param(tied(999, 998, {1}), {998}, id="the oldest across the wrap"),
    pytest.param(tied(999, 998, {1, 2}), {998}, id="three of the oldest across the wrap"),
    pytest.param(tied(3, 2, {1}), {2}, id="three volumes"),
    pytest.param(tied(999, 500, {2, 3}), {500}, id="ties after the lowest number"),
    pytest.param(tied(999, 999, {2}), {999}, id="no wrap"),
    pytest.param(tied(999, 500, {501}), {500, 501}, id="the newest twice"),
    pytest.param({1: 0, 2: 0}, {1, 2}, id="two volumes"),
    pytest.param({1: 0, 2: None, 3: 2, 4: None, 5: 0}, {3}, id="empty ones among them"),
])
def test_search_with_volumes_of_one_start_time(times, newest):
    found, probed = searched(times)
    assert found in newest
    assert len(probed) == len(set(probed))


def test_search_over_empty_volumes_only():
    found, probed = searched({1: None, 2: None, 3: None})
    assert found is None and probed == [1, 2, 3]


class ConnectionTrouble(ConnectionError):
    pass


class ServerBusy(OSError):
    """What s3fs makes of a 503: an OSError caused by botocore's ClientError."""

    def __init__(self):
        super().__init__("Service Unavailable")
        self.__cause__ = type("ClientError", (Exception,), {"response": {
            "Error": {"Code": "ServiceUnavailable"},
            "ResponseMetadata": {"HTTPStatusCode": 503}}})()


@pytest.mark.parametrize("error, transient", [
    (ConnectionTrouble("refused"), True),
    (TimeoutError(), True),
    (ServerBusy(), True),
    (FileNotFoundError("The specified bucket does not exist"), False),
    (PermissionError("Forbidden"), False),
    (ValueError("bad"), False),
])
def test_transient_errors(error, transient):
    assert live.is_transient(error) is transient


@pytest.mark.parametrize("failures, retries, delays, gives_up", [
    (0, 5, [], False),
    (2, 5, [1, 2], False),
    (5, 5, [1, 2, 4, 8, 16], False),
    (6, 5, [1, 2, 4, 8, 16], True),
    (7, 7, [1, 2, 4, 8, 16, 30, 30], False),
    (1, 0, [], True),
])
def test_retries_back_off_then_give_up(failures, retries, delays, gives_up):
    slept, lines, calls = [], [], []

    def step():
        calls.append(1)
        if len(calls) <= failures:
            raise ConnectionTrouble("connection refused")
        return "listing"

    retry = live.Retrier(retries, report=lines.append, sleep=slept.append)
    if gives_up:
        with pytest.raises(live.GaveUp, match=f"listing x: connection refused; gave up after "
                                              f"{retries} retries"):
            retry("listing x", step)
    else:
        assert retry("listing x", step) == "listing"
    assert slept == delays
    assert lines == [f"listing x: connection refused; retry {i + 1} of {retries} in {d} s"
                     for i, d in enumerate(delays)]


def test_other_errors_are_not_retried():
    lines = []

    def step():
        raise FileNotFoundError("The specified bucket does not exist")

    with pytest.raises(FileNotFoundError):
        live.Retrier(5, report=lines.append, sleep=lines.append)("listing x", step)
    assert lines == []


class FakeBucket:
    """The real-time layout in memory, standing in for list_folder and read_urls."""

    def __init__(self, monkeypatch):
        self.objects = {}
        self.listings = 0
        monkeypatch.setattr(sources, "list_folder", self.list_folder)
        monkeypatch.setattr(sources, "read_urls", self.read_urls)

    def add(self, site, number, start, sequence, kind):
        url = f"{ROOT}/{site}/{number}/{start:%Y%m%d-%H%M%S}-{sequence:03d}-{kind}"
        self.objects[url] = url.encode()

    def list_folder(self, url, storage_options=None):
        self.listings += 1
        inside = [key for key in self.objects if key.startswith(url)]
        folders = sorted({url + key[len(url):].split("/")[0] + "/" for key in inside
                          if "/" in key[len(url):]})
        objects = [(key, 1) for key in sorted(inside) if "/" not in key[len(url):]]
        return sources.Listing(folders, objects, 1)

    def read_urls(self, urls, storage_options=None):
        return [self.objects[url] for url in urls]


def minutes(n):
    return T0 + datetime.timedelta(minutes=n)


class Clock:
    def __init__(self):
        self.now = 0.0

    def sleep(self, seconds):
        self.now += seconds

    def __call__(self):
        return self.now


def summary(update):
    return (update.volume.number, [c.sequence for c in update.volume.chunks],
            [c.sequence for c in update.new], update.finished)


def test_watch_follows_volume_after_volume(monkeypatch):
    bucket, clock = FakeBucket(monkeypatch), Clock()
    bucket.add("KTLX", 998, minutes(-6), 1, "S")
    bucket.add("KTLX", 999, minutes(0), 1, "S")
    bucket.add("KTLX", 999, minutes(0), 2, "I")
    updates = live.watch("KTLX", interval=5, sleep=clock.sleep, clock=clock)
    assert summary(next(updates)) == (999, [1, 2], [1, 2], False)
    bucket.add("KTLX", 999, minutes(0), 4, "I")
    bucket.add("KTLX", 999, minutes(0), 3, "I")
    first = next(updates)
    assert summary(first) == (999, [1, 2, 3, 4], [3, 4], False)
    assert first.data == b"".join(bucket.objects[c.url] for c in first.volume.chunks)
    bucket.add("KTLX", 999, minutes(0), 5, "E")
    assert summary(next(updates)) == (999, [1, 2, 3, 4, 5], [5], True)
    # after the E chunk: the next number, round-robin, once it holds a newer volume
    bucket.add("KTLX", 1, minutes(-5000), 1, "S")   # last round's, older: not the next volume
    listed = bucket.listings
    bucket.add("KTLX", 1, minutes(6), 1, "S")
    assert summary(next(updates)) == (1, [1], [1], False)
    assert bucket.listings == listed + 1
    # a newer volume with no E before it finishes the old one
    bucket.add("KTLX", 2, minutes(12), 1, "S")
    assert summary(next(updates)) == (1, [1], [], True)
    assert summary(next(updates)) == (2, [1], [1], False)


def test_watch_searches_again_when_the_numbers_jump(monkeypatch):
    bucket, clock = FakeBucket(monkeypatch), Clock()
    bucket.add("KTLX", 500, minutes(0), 1, "S")
    updates = live.watch("KTLX", interval=5, sleep=clock.sleep, clock=clock, stale_after=60)
    assert summary(next(updates)) == (500, [1], [1], False)
    bucket.add("KTLX", 7, minutes(30), 1, "S")   # the radar came back at another number
    assert summary(next(updates)) == (500, [1], [], True)
    assert clock.now >= 60
    assert summary(next(updates)) == (7, [1], [1], False)


def test_new_chunks_yields_each_chunk_once(monkeypatch):
    bucket, clock = FakeBucket(monkeypatch), Clock()
    bucket.add("KTLX", 3, minutes(0), 1, "S")
    chunks = live.new_chunks("KTLX", interval=1, sleep=clock.sleep, clock=clock)
    got = [next(chunks)]
    bucket.add("KTLX", 3, minutes(0), 2, "I")
    bucket.add("KTLX", 3, minutes(0), 3, "E")
    got += [next(chunks), next(chunks)]
    bucket.add("KTLX", 4, minutes(6), 1, "S")
    got.append(next(chunks))
    assert [(c.volume, c.sequence) for c, _ in got] == [(3, 1), (3, 2), (3, 3), (4, 1)]
    assert all(data == c.url.encode() for c, data in got)


CHUNK_KEY = f"{ROOT}/KTLX/185/20260811-225858-{{:03d}}-{{}}"


@pytest.mark.parametrize("source, expected", [
    (CHUNK_KEY.format(1, "S"), ("KTLX", 185, T0)),
    ("data/KTLX/185/20260811-225858-002-I", ("KTLX", 185, T0)),      # a local copy of the layout
    ("volume-185/20260811-225858-002-I", (None, None, T0)),           # a bare chunk name
    ("s3://noaa-nexrad-level2/2026/08/11/KTLX/KTLX20260811_225858_V06.gz", ("KTLX", None, T0)),
    ("volume-185/20261340-225858-002-I", None),                       # no such date
    ("sweep.png", None),
])
def test_volume_ids(source, expected):
    volume = sources.volume_id(source)
    assert (None if volume is None else (volume.site, volume.number, volume.time)) == expected


def test_volume_picture_names():
    assert sources.picture_name("KTLX", T0) == "KTLX-20260811-225858.png"
    day = sources.parse_archive_volume("s3://b/2026/08/11/KABR/KABR20260811_225858_V06.gz")
    assert day.picture_name == "KABR-20260811-225858.png"


def test_group_volumes():
    later = f"{ROOT}/KTLX/186/20260811-230415-{{:03d}}-{{}}"
    archive = "s3://noaa-nexrad-level2/2026/08/11/KTLX/KTLX20260811_225858_V06"
    inputs = [CHUNK_KEY.format(3, "I"), later.format(1, "S"), "odd-file", CHUNK_KEY.format(1, "S"),
              archive, "local/20260811-225858-002-I", CHUNK_KEY.format(2, "I"), archive, "odd-file"]
    groups = sources.group_volumes(inputs)
    assert [group.sources for group in groups] == [
        (CHUNK_KEY.format(1, "S"), CHUNK_KEY.format(2, "I"), CHUNK_KEY.format(3, "I")),
        (later.format(1, "S"),),
        ("odd-file",),
        (archive,),
        # the same start time, but the name gives no site or number: not known to be KTLX/185
        ("local/20260811-225858-002-I",),
        (archive,),
        ("odd-file",),
    ]
    assert [group.volume and group.volume.number for group in groups] == \
        [185, 186, None, None, None, None, None]
