"""The live side of the real-time layout: finding a site's newest volume in a few listings,
and following it as chunks arrive, volume after volume, with retries on network errors.

Owns the search, the polling loop and the retry policy. Listings and reads are sources';
drawing and writing the pictures are the caller's (the command line's follow runner).
"""

import dataclasses
import itertools
import sys
import time

from . import sources

DEFAULT_INTERVAL = 5.0  # seconds between polls; a new chunk comes every 4 to 12 seconds
DEFAULT_RETRIES = 5
BACKOFF_FIRST = 1.0
BACKOFF_MAX = 30.0
# A volume takes well under ten minutes; this long with no chunk and no next volume means the
# volume numbers jumped (a restarted radar, say), and the newest volume is searched for again.
STALE_SECONDS = 600.0
# For following: one attempt per request inside botocore, so that the retries are ours to count
# and report, and no request can hang for long.
FOLLOW_CLIENT = {"retries": {"total_max_attempts": 1}, "connect_timeout": 10, "read_timeout": 30}


@dataclasses.dataclass(frozen=True)
class Latest:
    """The newest non-empty volume of a site, and what finding it took."""

    volume: sources.VolumeListing
    listings: int  # listing requests, the site's own included
    empty: int  # empty volumes probed on the way


def search_newest(numbers, first_time):
    """The newest of the rotating volume numbers, by binary search, or None if all are empty.

    numbers ascend; first_time(number) gives the time of that volume's first chunk, or None for
    an empty volume. Volume numbers are reused round-robin, so by number the times rise up to
    the newest and then fall back to the oldest: the newest is the last volume that is not
    older than the lowest-numbered one. Each probe is asked once; an empty one is dropped and
    costs one more. Two numbers may hold volumes of one start time: a volume that ties with the
    lowest-numbered one may lie before the newest or after it (a tie across the wrap), and the
    last candidate, probed then, tells which."""
    candidates = list(numbers)
    times = {}

    def probe(index):
        number = candidates[index]
        if number not in times:
            times[number] = first_time(number)
        if times[number] is None:
            del candidates[index]
        return times[number]

    while candidates and probe(0) is None:
        pass
    if not candidates:
        return None
    first = times[candidates[0]]
    low, high = 0, len(candidates) - 1
    while low < high:
        middle = (low + high + 1) // 2
        found = probe(middle)
        if found is None:
            high -= 1  # the ones above it moved down by one
        elif found > first:
            low = middle
        elif found < first:
            high = middle - 1
        else:
            # A tie: before the newest unless the last candidate ties too, which is then one of
            # the oldest (or all tie) and is dropped; first stands for it.
            last = probe(high)
            if last is None or last == first:
                high -= 1
            else:
                low = middle
    return candidates[low]


def latest_volume(site, *, bucket_url=sources.CHUNKS_URL, storage_options=None):
    """The newest non-empty volume of site in the real-time layout, complete or not. Raises
    LookupError when the site has no volume or no chunk."""
    site = sources.site_name(site)
    site_url = sources.join(bucket_url, site) + "/"
    listing = sources.list_folder(site_url, storage_options)
    listings = listing.requests
    numbers = sources.volume_numbers(listing)
    if not numbers:
        raise LookupError(f"{site_url}: no volumes of {site}")
    volumes, empty = {}, 0

    def first_time(number):
        nonlocal listings, empty
        found = sources.list_folder(sources.volume_url(site, number, bucket_url), storage_options)
        listings += found.requests
        volume = sources.volume_from(site, number, found)
        if not volume.chunks:
            empty += 1
            return None
        volumes[number] = volume
        return volume.time

    newest = search_newest(numbers, first_time)
    if newest is None:
        raise LookupError(f"{site_url}: no chunks in any of the {len(numbers)} volumes of {site}")
    return Latest(volumes[newest], listings, empty)


def next_number(number):
    """The volume number that follows number, round-robin."""
    return number + 1 if number + 1 in sources.VOLUME_NUMBERS else sources.VOLUME_NUMBERS.start


class GaveUp(Exception):
    """A network error outlasted every retry."""


class Vanished(Exception):
    """A chunk that a listing has just named could not be found: a store that lists an object
    before it can be read, or one deleted since. A later attempt may find it."""


def network_errors():
    return (
        ConnectionError,
        TimeoutError,
        *sources.loaded("botocore.exceptions", "ConnectionError", "HTTPClientError"),
        *sources.loaded("aiohttp", "ClientConnectionError", "ClientPayloadError"),
    )


SERVER_BUSY = {"InternalError", "ServiceUnavailable", "SlowDown", "RequestTimeout"}


def is_transient(error):
    """True for errors of the network or of a busy server, which a later attempt may not meet;
    False for a missing bucket or key, a refusal, and everything else."""
    if isinstance(error, Vanished):
        return True
    if isinstance(
        error, (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError)
    ):
        return False
    if isinstance(error, network_errors()):
        return True
    response = getattr(error.__cause__, "response", None) or getattr(error, "response", None)
    if isinstance(response, dict):
        status = response.get("ResponseMetadata", {}).get("HTTPStatusCode") or 0
        return status >= 500 or response.get("Error", {}).get("Code") in SERVER_BUSY
    return False


def reason(error):
    return str(error) or type(error).__name__


class Retrier:
    """Runs a step, and again after a network error, up to retries more times, waiting 1 s,
    then twice as long each time up to 30 s. Each retry is reported as one line; after the last
    one GaveUp is raised. Other errors pass at once."""

    def __init__(
        self,
        retries=DEFAULT_RETRIES,
        report=None,
        sleep=time.sleep,
        first=BACKOFF_FIRST,
        longest=BACKOFF_MAX,
    ):
        self.retries, self.sleep = retries, sleep
        self.report = report or (lambda line: print(line, file=sys.stderr, flush=True))
        self.first, self.longest = first, longest

    def __call__(self, what, step):
        delay = self.first
        for attempt in itertools.count(1):
            try:
                return step()
            except Exception as error:
                if not is_transient(error):
                    raise
                if attempt > self.retries:
                    raise GaveUp(
                        f"{what}: {reason(error)}; gave up after {self.retries} retries"
                    ) from error
                self.report(
                    f"{what}: {reason(error)}; retry {attempt} of {self.retries} in {delay:g} s"
                )
                self.sleep(delay)
                delay = min(2 * delay, self.longest)


def retried_latest(site, retry, *, bucket_url=sources.CHUNKS_URL, storage_options=None):
    """latest_volume run through retry, a Retrier."""
    return retry(
        f"finding the newest volume of {site}",
        lambda: latest_volume(site, bucket_url=bucket_url, storage_options=storage_options),
    )


@dataclasses.dataclass(frozen=True)
class Update:
    """What one poll found: the followed volume's chunks so far and their bytes."""

    volume: sources.VolumeListing
    new: tuple[sources.Chunk, ...]  # arrived since the previous update of this volume
    parts: tuple[bytes, ...]  # the bytes of volume.chunks, in the same order
    finished: bool  # its E chunk has come or a newer volume has chunks

    @property
    def data(self):
        """The volume so far as one chunk: its chunks concatenated in sequence order."""
        return b"".join(self.parts)


def follow_options(storage_options=None):
    """storage_options for s3fs with the botocore settings that following needs, and one
    attempt per request inside s3fs too: its own silent retries would hide a fault from ours
    and wait out a slow answer several times over."""
    options = dict(storage_options or {})
    options["config_kwargs"] = FOLLOW_CLIENT | options.get("config_kwargs", {})
    options.setdefault(sources.ATTEMPTS, 1)
    return options


def watch(
    site,
    *,
    bucket_url=sources.CHUNKS_URL,
    storage_options=None,
    interval=DEFAULT_INTERVAL,
    retry=None,
    start=None,
    sleep=time.sleep,
    clock=time.monotonic,
    stale_after=STALE_SECONDS,
):
    """Follows site's newest volume: yields an Update at once, then one whenever new chunks
    have come (fetching only those), and moves on to the next volume when the followed one is
    finished. Polls every interval seconds; runs each request through retry (a Retrier).
    start, a VolumeListing, skips the first search. Never ends by itself."""
    site = sources.site_name(site)
    retry = retry or Retrier(sleep=sleep)

    def listing(number):
        url = sources.volume_url(site, number, bucket_url)
        return retry(
            f"listing {url}",
            lambda: sources.volume_from(site, number, sources.list_folder(url, storage_options)),
        )

    def fetch(chunks):
        def step():
            parts = sources.read_urls([chunk.url for chunk in chunks], storage_options)
            for chunk, part in zip(chunks, parts):
                if isinstance(part, FileNotFoundError):
                    raise Vanished(f"{chunk.url}: listed, but not found") from part
                if isinstance(part, BaseException):
                    raise part
            return parts

        return dict(
            zip(
                (chunk.url for chunk in chunks),
                retry(
                    f"reading {len(chunks)} chunks of "
                    f"{sources.volume_url(site, chunks[0].volume, bucket_url)}",
                    step,
                ),
            )
        )

    def search():
        return retried_latest(
            site, retry, bucket_url=bucket_url, storage_options=storage_options
        ).volume

    def update(volume, new, finished):
        return Update(volume, tuple(new), tuple(payloads[c.url] for c in volume.chunks), finished)

    current = start if start is not None else search()
    payloads = fetch(current.chunks)
    finished = current.complete
    yield update(current, current.chunks, finished)
    quiet_since = clock()
    while True:
        sleep(interval)
        newer = None
        if not finished:
            seen = listing(current.number)
            if seen.chunks and seen.time == current.time:
                new = [chunk for chunk in seen.chunks if chunk.url not in payloads]
                if new:
                    payloads |= fetch(new)
                    current, finished = seen, seen.complete
                    yield update(current, new, finished)
                    quiet_since = clock()
                    continue
            elif seen.chunks and seen.time > current.time:
                newer = seen  # its number came round again while we waited
        if newer is None:
            following = listing(next_number(current.number))
            if following.chunks and following.time > current.time:
                newer = following
        if newer is None and clock() - quiet_since >= stale_after:
            quiet_since = clock()
            found = search()
            if found.time > current.time:
                newer = found
        if newer is not None:
            if not finished:
                yield update(current, (), True)
            payloads = fetch(newer.chunks)
            current, finished = newer, newer.complete
            yield update(current, current.chunks, finished)
            quiet_since = clock()


def new_chunks(site, **options):
    """Yields (Chunk, bytes) for each chunk of site as it arrives, from the newest volume on,
    in sequence order within each poll. Takes watch's options."""
    for found in watch(site, **options):
        by_url = dict(zip((chunk.url for chunk in found.volume.chunks), found.parts))
        for chunk in found.new:
            yield chunk, by_url[chunk.url]
