"""The live side without a server: the volume numbers' wrap, the newest-volume search over
rotating numbers, which errors are retried and how, and the live loop against an in-memory
bucket."""

import datetime
import math
import random

import pytest

from quilvane_render import live, sources

# Everything here runs in memory on a fake clock, in milliseconds: a search or a loop that never
# ends fails in seconds, not at the suite's own limit, once for each of the many cases it breaks.
pytestmark = pytest.mark.timeout(5)

T0 = datetime.datetime(2026, 8, 11, 22, 58, 58, tzinfo=datetime.UTC)
ROOT = "s3://unidata-nexrad-level2-chunks"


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
@pytest.mark.parametrize(
    "times, newest",
    [
        pytest.param(tied(999, 998, {1}), {998}, id="the oldest across the wrap"),
        pytest.param(tied(999, 998, {1, 2}), {998}, id="three of the oldest across the wrap"),
        pytest.param(tied(3, 2, {1}), {2}, id="three volumes"),
        pytest.param(tied(999, 500, {2, 3}), {500}, id="ties after the lowest number"),
        pytest.param(tied(999, 999, {2}), {999}, id="no wrap"),
        pytest.param(tied(999, 500, {501}), {500, 501}, id="the newest twice"),
        pytest.param({1: 0, 2: 0}, {1, 2}, id="two volumes"),
        pytest.param({1: 0, 2: None, 3: 2, 4: None, 5: 0}, {3}, id="empty ones among them"),
    ],
)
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
        self.__cause__ = type(
            "ClientError",
            (Exception,),
            {
                "response": {
                    "Error": {"Code": "ServiceUnavailable"},
                    "ResponseMetadata": {"HTTPStatusCode": 503},
                }
            },
        )()


@pytest.mark.parametrize(
    "error, transient",
    [
        (ConnectionTrouble("refused"), True),
        (TimeoutError(), True),
        (ServerBusy(), True),
        (FileNotFoundError("The specified bucket does not exist"), False),
        (PermissionError("Forbidden"), False),
        (ValueError("bad"), False),
    ],
)
def test_transient_errors(error, transient):
    assert live.is_transient(error) is transient


@pytest.mark.parametrize(
    "failures, retries, delays, gives_up",
    [
        (0, 5, [], False),
        (2, 5, [1, 2], False),
        (5, 5, [1, 2, 4, 8, 16], False),
        (6, 5, [1, 2, 4, 8, 16], True),
        (7, 7, [1, 2, 4, 8, 16, 30, 30], False),
        (1, 0, [], True),
    ],
)
def test_retries_back_off_then_give_up(failures, retries, delays, gives_up):
    slept, lines, calls = [], [], []

    def step():
        calls.append(1)
        if len(calls) <= failures:
            raise ConnectionTrouble("connection refused")
        return "listing"

    retry = live.Retrier(retries, report=lines.append, sleep=slept.append)
    if gives_up:
        with pytest.raises(
            live.GaveUp, match=f"listing x: connection refused; gave up after {retries} retries"
        ):
            retry("listing x", step)
    else:
        assert retry("listing x", step) == "listing"
    assert slept == delays
    assert lines == [
        f"listing x: connection refused; retry {i + 1} of {retries} in {d} s"
        for i, d in enumerate(delays)
    ]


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
        folders = sorted(
            {url + key[len(url) :].split("/")[0] + "/" for key in inside if "/" in key[len(url) :]}
        )
        objects = [(key, 1) for key in sorted(inside) if "/" not in key[len(url) :]]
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
    return (
        update.volume.number,
        [c.sequence for c in update.volume.chunks],
        [c.sequence for c in update.new],
        update.finished,
    )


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
    bucket.add("KTLX", 1, minutes(-5000), 1, "S")  # last round's, older: not the next volume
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
    bucket.add("KTLX", 7, minutes(30), 1, "S")  # the radar came back at another number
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
