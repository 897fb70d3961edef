"""Many Python threads calling process_chunk, describe_chunk, read_volume and render_sweep at once, the
interpreter lock released in each call: every picture, description and volume must equal, byte
for byte, what the same chunk gives when called alone. One table over the functions and three
sets of chunks."""

import threading

import pytest

import level2_builder as b
import quilvane
from hardening_support import real_chunks, volume_values

THREADS = 8
CALLS_PER_THREAD = 20
REAL_CHUNKS = 7


def varied():
    """Chunks that differ in values, gate counts, elevation, framing and header; and real ones:
    the start chunk (metadata only, so the no-data picture) and the six of the lowest cuts,
    whose later chunks hold higher cuts and would all give that same picture."""

    def banded(shift):
        return lambda azimuth: bytes((int(azimuth) + shift + g) % 254 + 2 for g in range(600))

    chunks = [b.sweep(banded(shift), count=360, per_record=90) for shift in (0, 40, 80)]
    chunks.append(b.sweep(lambda a: bytes([int(a) % 200 + 2]) * 300, count=720, elevation_number=2))
    chunks.append(b.sweep(lambda a: bytes([120]) * 100, count=36, scale=0.5, offset=-20.0))
    mixed = [
        b.framed_message(2)
        + b.framed_message(5)
        + b"".join(b.radial(a + 0.25, banded(7)(a)) for a in range(0, 360, 3)),
        b"",
        b"".join(
            b.with_ctm(
                b.message31(
                    a,
                    [
                        b.moment_block(bytes([90]) * 50, name=b"VEL"),
                        b.moment_block(bytes([200]) * 500),
                    ],
                )
            )
            for a in range(1, 360, 5)
        ),
    ]
    chunks.append(b.chunk(mixed))
    chunks.append(b.chunk(mixed[::-1], header=False))
    chunks.append(
        b"".join(b.stream(b.radial(a, bytes([a % 250 + 2]) * 600)) for a in range(0, 360, 9))
    )
    return chunks + real_chunks()[:REAL_CHUNKS]


def sweeps():
    """Sixteen sweeps of the whole circle, each of its own values."""

    def gates(seed):
        return lambda az: [2 + (seed * 37 + int(az) * 5 + g) % 250 for g in range(600)]

    return [b.sweep(gates(seed), count=360, per_record=60) for seed in range(16)]


DAY, MS = 20677, 82_738_000  # 2026-08-11 22:58:58 UTC
SITE_BLOCK = b.volume_block(35.25, -97.5, 370, 20, 212)


def timed():
    """Sixteen chunks of radials of sites of their own, times a second apart and every
    elevation number from 0 to 3: fields that only a description shows."""

    def radial(azimuth, seed):
        blocks = [SITE_BLOCK, b.moment_block([100] * 600, first_gate_range=2125, gate_interval=250)]
        return b.with_ctm(
            b.message31(
                azimuth,
                blocks,
                seed % 4,
                station=b"K%03d" % seed,
                time_ms=MS + 1000 * azimuth,
                date=DAY,
                elevation_angle=0.5,
            )
        )

    return [b.chunk([b"".join(radial(a, seed) for a in range(seed, 360, 7))]) for seed in range(16)]


def picture(folder):
    def draw(data, size, name):
        path = folder / f"{name}.png"
        quilvane.process_chunk(data, size, str(path))
        return path.read_bytes()

    return draw


def sweep(folder):
    def draw(data, size, name):
        path = folder / f"{name}.png"
        result = quilvane.render_sweep(data, size, str(path), pixels=300)
        return result, path.read_bytes()

    return draw


def description(folder):
    return lambda data, size, name: quilvane.describe_chunk(data, size)


def volume(folder):
    return lambda data, size, name: volume_values(quilvane.read_volume(data, size))


# (the function, the chunks, and whether each chunk's result is its own, so that results handed
# to the wrong call would show)
CASES = [
    pytest.param(picture, varied, True, id="pictures-of-varied-chunks"),
    pytest.param(picture, sweeps, True, id="pictures-of-sweeps"),
    pytest.param(picture, timed, False, id="pictures-of-timed-radials"),
    pytest.param(description, varied, False, id="descriptions-of-varied-chunks"),
    pytest.param(description, sweeps, False, id="descriptions-of-sweeps"),
    pytest.param(description, timed, True, id="descriptions-of-timed-radials"),
    pytest.param(volume, varied, False, id="volumes-of-varied-chunks"),
    pytest.param(volume, timed, True, id="volumes-of-timed-radials"),
    pytest.param(sweep, varied, False, id="sweeps-of-varied-chunks"),
    pytest.param(sweep, timed, True, id="sweeps-of-timed-radials"),
]


@pytest.mark.parametrize("function, make, distinct", CASES)
def test_threads_give_what_one_thread_alone_gives(tmp_path, function, make, distinct):
    call, chunks = function(tmp_path), make()
    alone = [call(chunk, len(chunk), f"alone{i}") for i, chunk in enumerate(chunks)]
    if distinct:
        assert all(alone.count(result) == 1 for result in alone)

    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    # Thread t's call c takes chunk t + c, so the threads work on distinct chunks at any moment,
    # and hands it over as bytes, bytearray or memoryview in turn.
    def work(t):
        start.wait()
        for c in range(CALLS_PER_THREAD):
            index = (t + c) % len(chunks)
            data = (bytes, bytearray, memoryview)[c % 3](chunks[index])
            outcomes[t].append((index, call(data, len(chunks[index]), f"t{t}c{c}")))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert [len(o) for o in outcomes] == [CALLS_PER_THREAD] * THREADS
    mismatches = [
        (t, c, index)
        for t, o in enumerate(outcomes)
        for c, (index, result) in enumerate(o)
        if result != alone[index]
    ]
    assert mismatches == []
