"""Many Python threads calling at once, the interpreter lock released in each call: every file
must equal, byte for byte, the file that the same chunk gives when called alone, and every
volume read beside them the volume read alone."""

import threading

import level2_builder as b
import quilvane
from hardening_support import real_chunks, volume_values

THREADS = 8
CALLS_PER_THREAD = 20
REAL_CHUNKS = 7


def synthetic_chunks():
    """Chunks that differ in values, gate counts, elevation, framing and header."""
    def banded(shift):
        return lambda azimuth: bytes((int(azimuth) + shift + g) % 254 + 2 for g in range(600))

    chunks = [b.sweep(banded(shift), count=360, per_record=90) for shift in (0, 40, 80)]
    chunks.append(b.sweep(lambda a: bytes([int(a) % 200 + 2]) * 300, count=720, elevation_number=2))
    chunks.append(b.sweep(lambda a: bytes([120]) * 100, count=36, scale=0.5, offset=-20.0))
    mixed = [b.framed_message(2) + b.framed_message(5) +
             b"".join(b.radial(a + 0.25, banded(7)(a)) for a in range(0, 360, 3)), b"",
             b"".join(b.with_ctm(b.message31(a, [b.moment_block(bytes([90]) * 50, name=b"VEL"),
                                                 b.moment_block(bytes([200]) * 500)]))
                      for a in range(1, 360, 5))]
    chunks.append(b.chunk(mixed))
    chunks.append(b.chunk(mixed[::-1], header=False))
    chunks.append(b"".join(b.stream(b.radial(a, bytes([a % 250 + 2]) * 600)) for a in range(0, 360, 9)))
    return chunks


def all_chunks():
    # The start chunk (metadata only, so the no-data picture) and the six of the lowest cuts;
    # the later chunks of this volume hold higher cuts and would all give that same picture.
    return synthetic_chunks() + real_chunks()[:REAL_CHUNKS]


def on_threads(call):
    """call(t, c) for each call c of each thread t, the threads let go at once; what the calls
    returned, by thread. Thread t's call c takes chunk t + c, so the threads work on distinct
    chunks at any moment."""
    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def work(t):
        start.wait()
        for c in range(CALLS_PER_THREAD):
            outcomes[t].append(call(t, c))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [len(o) for o in outcomes] == [CALLS_PER_THREAD] * THREADS
    return outcomes


def test_threads_write_what_one_thread_alone_writes(tmp_path):
    chunks = all_chunks()
    alone = []
    for i, chunk in enumerate(chunks):
        path = tmp_path / f"alone{i}.png"
        quilvane.process_chunk(chunk, len(chunk), str(path))
        alone.append(path.read_bytes())
    assert len(set(alone)) == len(chunks)

    # Each chunk handed over as bytes, bytearray or memoryview in turn.
    def draw(t, c):
        index = (t + c) % len(chunks)
        data = (bytes, bytearray, memoryview)[c % 3](chunks[index])
        path = tmp_path / f"t{t}c{c}.png"
        quilvane.process_chunk(data, len(chunks[index]), str(path))
        return index, path.read_bytes()

    outcomes = on_threads(draw)
    mismatches = [(t, c, index) for t, o in enumerate(outcomes)
                  for c, (index, written) in enumerate(o) if written != alone[index]]
    assert mismatches == []


def test_volumes_read_on_threads_are_those_read_alone(tmp_path):
    """Threads read volumes while others draw: every volume equals the one read alone."""
    chunks = all_chunks() + [b.chunk([b"".join(b.with_ctm(b.message31(
        a, [b.moment_block([a % 250 + 2] * 500), b.moment_block([a * 180] * 400, name=b"PHI", word_size=16)],
        1 + a % 3, time_ms=1000 * a, date=20677, azimuth_number=a)) for a in range(360))])]
    alone = [volume_values(quilvane.read_volume(c, len(c))) for c in chunks]

    def read_or_draw(t, c):
        index = (t + c) % len(chunks)
        if t % 2:
            quilvane.process_chunk(chunks[index], len(chunks[index]), str(tmp_path / f"t{t}.png"))
            return None
        return index, volume_values(quilvane.read_volume(chunks[index], len(chunks[index])))

    outcomes = on_threads(read_or_draw)
    read = [(t, c, o) for t, calls in enumerate(outcomes) for c, o in enumerate(calls) if o is not None]
    assert len(read) == CALLS_PER_THREAD * THREADS // 2
    assert [(t, c) for t, c, (index, volume) in read if volume != alone[index]] == []
