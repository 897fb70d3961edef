"""The record loop seen through the picture: which records of a chunk get decoded. Every record
here holds one radial at its own azimuth, so the picture shows which records were found; every
picture must also equal the reference's pixel for pixel."""

import bz2
import mmap

import numpy as np
import pytest

import level2_builder as lb
import reference

GREEN = 100  # gate byte of 17 dBZ with the usual scale and offset


def record(azimuth):
    return lb.radial(azimuth, [GREEN] * 600)


def stream(azimuth):
    return lb.stream(record(azimuth))


def junk(n):
    """n bytes that hold no stream magic."""
    return bytes([0xA5]) * n


def framed(*azimuths, header=True):
    return lb.chunk([record(a) for a in azimuths], header=header)


def corrupt(data, at):
    data = bytearray(data)
    data[at] ^= 0x55
    return bytes(data)


def large_record(azimuths):
    """One record of many radials whose gates do not compress away."""
    rng = np.random.default_rng(185)
    return b"".join(lb.radial(a, rng.integers(2, 256, 600, dtype=np.uint8)) for a in azimuths)


def truncated_multi_block():
    # Level 1 cuts this record into two blocks; a cut inside the second loses that block only.
    azimuths = [10 + 0.5 * i for i in range(300)]
    compressed = bz2.compress(large_record(azimuths), 1)
    return lb.volume_header() + lb.control_word(len(compressed)) + compressed[:-200]


def size_cut(data, stop):
    return data, stop


S10 = len(stream(10))

# (chunk, or (buffer, size)), azimuths whose radial must show, azimuths whose radial must not.
CASES = [
    pytest.param(
        lambda: framed(10, 100, 200), [10, 100, 200], [], id="volume-header-and-control-words"
    ),
    pytest.param(
        lambda: framed(10, 100, 200, header=False), [10, 100, 200], [], id="control-words-no-header"
    ),
    pytest.param(
        lambda: stream(10) + stream(100) + stream(200),
        [10, 100, 200],
        [],
        id="bare-streams-back-to-back",
    ),
    pytest.param(
        lambda: lb.volume_header() + stream(10) + stream(100),
        [10, 100],
        [],
        id="header-then-bare-streams",
    ),
    *[
        pytest.param(
            lambda n=n: stream(10) + junk(n) + stream(100), [10, 100], [], id=f"junk-{n}-found"
        )
        for n in (1, 50, 99)
    ],
    *[
        pytest.param(
            lambda n=n: stream(10) + junk(n) + stream(100), [10], [100], id=f"junk-{n}-not-found"
        )
        for n in (100, 101, 400)
    ],
    pytest.param(lambda: junk(99) + stream(10), [10], [], id="magic-at-99-of-chunk"),
    pytest.param(lambda: junk(100) + stream(10), [], [10], id="magic-at-100-of-chunk"),
    # The search counts from the end of the header: 96 + 4 puts the magic at offset 100 from
    # the chunk's start but at 76 from the cursor.
    pytest.param(
        lambda: lb.volume_header() + junk(96) + stream(10),
        [10],
        [],
        id="search-starts-after-header",
    ),
    pytest.param(
        lambda: b"ar2" + lb.volume_header()[3:] + junk(96) + stream(10),
        [],
        [10],
        id="lower-case-ar2-is-no-header",
    ),
    pytest.param(
        lambda: stream(10) + lb.stream(b"") + stream(100), [10, 100], [], id="empty-stream-between"
    ),
    pytest.param(
        lambda: stream(10) + lb.stream(bytes(27)) + stream(100),
        [10, 100],
        [],
        id="27-byte-record-between",
    ),
    *[
        pytest.param(
            lambda m=m: stream(10) + m + bytes(30) + stream(100),
            [10, 100],
            [],
            id=f"false-magic-{m!r}",
        )
        for m in (b"BZh", b"BZh0", b"BZh9", b"BZh91AY&SY")
    ],
    # "BZ" without its "h" is no magic: were it taken for one, the decompressor would eat the
    # real stream's first byte and the stream would be lost.
    pytest.param(lambda: b"BZ" + stream(10), [10], [], id="bz-then-stream"),
    pytest.param(
        lambda: stream(10) + b"BZ" + stream(100), [10, 100], [], id="stream-bz-then-stream"
    ),
    pytest.param(
        lambda: framed(10, 100) + lb.control_word(0) + stream(200)[:-30],
        [10, 100],
        [200],
        id="truncated-last-stream",
    ),
    # The first 100 kB block is whole and yields its radials; the cut one yields nothing.
    pytest.param(
        truncated_multi_block, [10, 40, 80], [90, 120, 159], id="truncated-multi-block-stream"
    ),
    # A bad block checksum is found after the block was written out: the record is handed on and
    # the search resumes 10 bytes before that stream's end, within reach of the next record.
    pytest.param(
        lambda: stream(10) + corrupt(stream(100), 12) + lb.control_word(0) + stream(200),
        [10, 100, 200],
        [],
        id="corrupt-checksum-then-good-record",
    ),
    # A fault found early in a long stream leaves the search inside it, too far from the next one.
    pytest.param(
        lambda: (
            stream(10)
            + corrupt(lb.stream(large_record([100])), 20)
            + lb.control_word(0)
            + stream(200)
        ),
        [10],
        [100, 200],
        id="corrupt-early-next-out-of-reach",
    ),
    pytest.param(
        lambda: size_cut(framed(10, 100, 200), len(framed(10, 100))),
        [10, 100],
        [200],
        id="size-ends-after-second-record",
    ),
    pytest.param(
        lambda: size_cut(framed(10, 100, 200), len(framed(10, 100)) - 40),
        [10],
        [100, 200],
        id="size-cuts-second-stream",
    ),
    # The junk skipped before the cut stream counts against the size too: the decompressor
    # must not be handed the 20 bytes past it.
    pytest.param(
        lambda: size_cut(stream(10) + junk(50) + stream(100), S10 + 50 + len(stream(100)) - 20),
        [10],
        [100],
        id="size-cuts-stream-after-junk",
    ),
    # 11 bytes left: a magic at offset 7 hands the decompressor 4 bytes, one at offset 8 is not
    # sought. Neither may decode the stream that goes on past size.
    *[
        pytest.param(
            lambda n=n: size_cut(stream(10) + junk(n) + stream(100), S10 + 11),
            [10],
            [100],
            id=f"11-left-magic-at-{n}",
        )
        for n in (7, 8)
    ],
    *[
        pytest.param(lambda n=n: size_cut(framed(10), n), [], [10], id=f"ar2-chunk-of-{n}-bytes")
        for n in (3, 4, 23, 24, 34)
    ],
    pytest.param(lambda: junk(5000), [], [], id="foreign-data"),
    pytest.param(lambda: b"", [], [], id="empty"),
    pytest.param(lambda: b"AR", [], [], id="two-bytes"),
]


@pytest.mark.parametrize("make, shown, hidden", CASES)
def test_record_loop(run, make, shown, hidden):
    made = make()
    data, size = made if isinstance(made, tuple) else (made, len(made))
    picture = run(data, size)
    assert np.array_equal(picture, reference.render_chunk(data, size)), reference.difference(
        picture, reference.render_chunk(data, size)
    )
    rows = reference.rows_with_data(picture)
    assert [a for a in shown if int(a * 10) not in rows] == []
    assert [a for a in hidden if int(a * 10) in rows] == []


@pytest.fixture(scope="module")
def first_five_mib():
    # 7576 radials of 692 bytes end 288 bytes before the record buffer is full, so the next
    # radial straddles its end. Random gates keep bzip2's blocks near 900 kB of record each.
    azimuths = [10 + 160 * i / 7576 for i in range(7576)]
    radials = large_record(azimuths)
    assert len(radials) == reference.RECORD_BUFFER_SIZE - 288
    return radials


@pytest.mark.parametrize(
    "compressible_tail, next_record_shown",
    [
        # The buffer fills inside the stream's last block: the decompressor stops just before the
        # stream's end marker, and the next record's magic lies within reach.
        pytest.param(True, True, id="buffer-full-in-last-block"),
        # The buffer fills with a whole block still to come: the search starts inside it and ends.
        pytest.param(False, False, id="buffer-full-before-last-block"),
    ],
)
def test_record_larger_than_the_buffer(run, first_five_mib, compressible_tail, next_record_shown):
    west = [190 + 160 * i / 1500 for i in range(1500)]
    tail = b"".join(record(a) for a in west) if compressible_tail else large_record(west)
    data = lb.chunk([first_five_mib + tail, record(270)])
    picture = run(data)
    want = reference.render_chunk(data)
    assert np.array_equal(picture, want), reference.difference(picture, want)
    rows = reference.rows_with_data(picture)
    assert all(int(a * 10) in rows for a in (10, 90, 169.9))
    assert not any(int(a * 10) in rows for a in (190, 250, 349))
    assert (2700 in rows) == next_record_shown


def test_chunk_beyond_four_gib(run, tmp_path):
    # 2^32 + 100 bytes: a stream at the start, then zeros (a sparse file, never read past the
    # search after the stream). Cutting the length to its low 32 bits would leave the
    # decompressor 100 bytes of a longer stream, and nothing would show.
    first = lb.stream(large_record([45]))
    assert len(first) > 100
    path = tmp_path / "huge-chunk"
    with open(path, "wb") as f:
        f.write(first)
        f.truncate(2**32 + 100)
    if path.stat().st_blocks * 512 > 1 << 20:
        pytest.skip("the file system does not keep sparse files")
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as chunk:
        picture = run(chunk)
    assert np.array_equal(picture, reference.render_chunk(first))
    assert 450 in reference.rows_with_data(picture)
