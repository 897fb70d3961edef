"""Hostile chunks: cut short, forged, random, or made to cost as much as possible. Each call
returns None and leaves a valid picture of whatever could be decoded, or raises the one
documented exception and leaves no file. describe_chunk meets the same chunks: it returns a
well-formed description that agrees with the picture, or raises the same exception; and so
does read_volume, with a well-formed volume that agrees with what was drawn."""

import datetime
import functools
import random

import numpy as np
import pytest

import level2_builder as b
import quilvane
from hardening_support import SWEEP_ARRAYS, png_pixels, volume_values

RECORD_BUFFER = 5_242_880
GATES = bytes(range(2, 202)) * 3  # 600 gates through every colour band
VISIBLE = b.radial(90.0, GATES)  # the one radial that most expected pictures show
VISIBLE_CHUNK = b.chunk([VISIBLE])

BLANK = "the no-data disc only"
ANY = "any valid picture"


def rnd(size, seed=None):
    return random.Random(size if seed is None else seed).randbytes(size)


def plain_message(size):
    """A message of another type without a CTM header, stepped over by its declared size."""
    return bytes(b.message_header(size // 2, 2)) + bytes(size - b.MESSAGE_HEADER_SIZE)


@functools.cache
def fifty_megabyte_stream():
    """One stream that decompresses to 50 MB: the visible radial, other messages up to 80
    bytes before the end of the record buffer, a radial across that end, then zeros. Only the
    first 5 MiB are ever produced, so the second radial does not fit and is never drawn."""
    largest = 2 * 0xFFFF
    record = bytearray(VISIBLE)
    straddle_at = RECORD_BUFFER - 80
    while straddle_at - len(record) > largest:
        record += plain_message(largest)
    record += plain_message(straddle_at - len(record))
    record += b.radial(270.0, GATES)
    assert len(record) > RECORD_BUFFER
    record += bytes(50_000_000 - len(record))
    return b.stream(record)


CASES = [
    pytest.param(lambda: b"", 0, BLANK, id="empty"),
    pytest.param(lambda: b"B", 1, BLANK, id="one byte"),
    pytest.param(lambda: b"AR2", 3, BLANK, id="AR2 alone"),
    pytest.param(lambda: b"AR2" + bytes(6) + b.stream(b""), 23, BLANK, id="23 bytes from AR2"),
    pytest.param(lambda: b.volume_header(), 24, BLANK, id="volume header alone"),
    pytest.param(lambda: b"BZh91AY&SY", 10, BLANK, id="10 bytes, stream start"),
    pytest.param(lambda: b"1234567BZh9", 11, BLANK, id="11 bytes, magic at offset 7"),
    pytest.param(lambda: b"BZh91AY&SY\0", 11, BLANK, id="11 bytes, magic at offset 0"),
    *[
        pytest.param(lambda n=n: rnd(n), n, BLANK, id=f"random {n}")
        for n in (1, 2, 3, 10, 11, 23, 24, 27, 28, 99, 100, 101, 4_096, 65_536, 1 << 20)
    ],
    pytest.param(lambda: b"BZh9" + rnd(4_096, 1), None, ANY, id="random behind a magic"),
    pytest.param(
        lambda: b"BZh91AY&SY" + rnd(65_536, 2), None, ANY, id="random behind a block magic"
    ),
    pytest.param(
        lambda: b.volume_header() + b.control_word(9) + b"BZh91AY&SY" + rnd(4_096, 3),
        None,
        ANY,
        id="random behind header, control word and block magic",
    ),
    pytest.param(fifty_megabyte_stream, None, VISIBLE_CHUNK, id="stream of 50 MB"),
    pytest.param(
        lambda: b.stream(b"") * 9_999 + b.stream(VISIBLE),
        None,
        VISIBLE_CHUNK,
        id="10000 tiny streams",
    ),
    pytest.param(lambda: b"BZh" * 1_000, None, BLANK, id="false magics only"),
    pytest.param(
        lambda: b"BZh0junk" * 50 + b.stream(VISIBLE),
        None,
        VISIBLE_CHUNK,
        id="false magics with a bad level, then a stream",
    ),
    pytest.param(
        lambda: (b"BZh9" + bytes(6)) * 20 + b.stream(VISIBLE),
        None,
        VISIBLE_CHUNK,
        id="false magics without a block, then a stream",
    ),
    pytest.param(
        lambda: (b"BZh91AY&SY" + bytes(4)) * 5 + b.stream(VISIBLE),
        None,
        ANY,
        id="false block starts, then a stream",
    ),
    pytest.param(lambda: bytes(10_000_000), None, BLANK, id="10 MB of zeros"),
    pytest.param(
        lambda: b.volume_header() + bytes(1_000_000), None, BLANK, id="header, then zeros"
    ),
    pytest.param(lambda: b.chunk([bytes(RECORD_BUFFER)]), None, BLANK, id="a record of zeros"),
    pytest.param(
        lambda: b.chunk([bytes(RECORD_BUFFER + 1)]), None, BLANK, id="a record of zeros, too long"
    ),
    pytest.param(lambda: bytearray(VISIBLE_CHUNK), 0, BLANK, id="size 0, full buffer"),
    *[
        pytest.param(lambda cut=cut: VISIBLE_CHUNK[:cut], None, ANY, id=f"chunk cut to {cut}")
        for cut in (25, 28, 29, 40, len(VISIBLE_CHUNK) // 2, len(VISIBLE_CHUNK) - 1)
    ],
    pytest.param(lambda: b"BZh9", 5, ValueError, id="size past the buffer"),
    pytest.param(lambda: b"", (1 << 64) - 1, ValueError, id="largest size, empty buffer"),
]


@pytest.fixture(scope="module")
def picture_of(tmp_path_factory):
    """The pixels of an ordinary chunk's picture, made once each."""
    folder = tmp_path_factory.mktemp("reference")
    made = {}

    def picture_of(chunk):
        if chunk not in made:
            path = folder / f"{len(made)}.png"
            quilvane.process_chunk(chunk, len(chunk), str(path))
            made[chunk] = png_pixels(path)
        return made[chunk]

    return picture_of


@pytest.mark.parametrize("make, size, expected", CASES)
def test_hostile_chunk(make, size, expected, picture_of, tmp_path):
    data = make()
    size = len(data) if size is None else size
    path = tmp_path / "out.png"
    if isinstance(expected, type):
        with pytest.raises(expected):
            quilvane.process_chunk(data, size, str(path))
        assert not path.exists()
        return
    assert quilvane.process_chunk(data, size, str(path)) is None
    pixels = png_pixels(path)
    if expected == BLANK:
        assert pixels == picture_of(b"")
    elif expected != ANY:
        assert picture_of(expected) != picture_of(b"")
        assert pixels == picture_of(expected)


VERDICTS = {"drawn", "no lowest-cut reflectivity", "no Level II data"}
OPTIONAL_INTS = (
    "vcp",
    "site_height_m",
    "feedhorn_height_m",
    "first_gate_range_m",
    "gate_interval_m",
)


def assert_well_formed(described):
    assert described["verdict"] in VERDICTS
    assert (described["verdict"] == "drawn") == (described["radials_drawn"] > 0)
    assert described["icao"] is None or (
        len(described["icao"]) == 4 and described["icao"].isprintable()
    )
    for key in ("volume_header_time", "first_radial_time", "last_radial_time"):
        value = described[key]
        assert value is None or (type(value) is datetime.datetime and value.tzinfo is datetime.UTC)
    numbers = [n for n, _ in described["elevations"]]
    assert numbers == sorted(set(numbers)) and all(0 <= n <= 255 for n in numbers)
    assert all(a is None or type(a) is float for _, a in described["elevations"])
    assert all(described[k] is None or type(described[k]) is int for k in OPTIONAL_INTS)
    assert all(
        described[k] is None or type(described[k]) is float for k in ("latitude", "longitude")
    )


def without_header(described):
    return {k: v for k, v in described.items() if k != "volume_header_time"}


def called(function, make, size, expected):
    """(data, function(data, size)) for a case, or (data, None) once the call raised the case's
    exception."""
    data = make()
    size = len(data) if size is None else size
    if isinstance(expected, type):
        with pytest.raises(expected):
            function(data, size)
        return data, None
    return data, function(data, size)


@pytest.mark.parametrize("make, size, expected", CASES)
def test_hostile_chunk_described(make, size, expected, picture_of):
    data, described = called(quilvane.describe_chunk, make, size, expected)
    if described is None:
        return
    assert_well_formed(described)
    if expected == BLANK:
        assert described["radials_drawn"] == 0
    elif expected == ANY:
        # Nothing drawn, nothing shown; something drawn may still leave no mark (gate values 0, 1).
        if described["radials_drawn"] == 0:
            assert picture_of(bytes(data)) == picture_of(b"")
    else:
        assert without_header(described) == without_header(
            quilvane.describe_chunk(expected, len(expected))
        )
        assert described["radials_drawn"] == 1


MOMENT_NAMES = ["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"]


def assert_volume_well_formed(volume):
    numbers = [sweep.number for sweep in volume.sweeps]
    assert numbers == sorted(set(numbers))
    for sweep in volume.sweeps:
        radials = len(sweep.azimuth)
        assert radials > 0
        assert all(getattr(sweep, name).shape == (radials,) for name in SWEEP_ARRAYS)
        assert list(sweep.moments) == [n for n in MOMENT_NAMES if n in sweep.moments]
        for moment in sweep.moments.values():
            shape = moment.data.shape
            assert shape[0] == radials and moment.flags.shape == moment.raw.shape == shape
            assert moment.data.dtype == np.float32 and moment.raw.dtype in (np.uint8, np.uint16)
            assert set(np.unique(moment.flags)) <= {0, 1, 2, 3}
            assert (np.isfinite(moment.data) == (moment.flags == 0)).all()
            assert ((moment.flags == 1) <= (moment.raw == 0)).all() and (
                (moment.flags == 2) <= (moment.raw == 1)
            ).all()


@pytest.mark.parametrize("make, size, expected", CASES)
def test_hostile_chunk_read(make, size, expected):
    _, volume = called(quilvane.read_volume, make, size, expected)
    if volume is None:
        return
    assert_volume_well_formed(volume)
    if expected == BLANK:
        assert volume.sweeps == []
    elif expected != ANY:
        sweeps = volume_values(volume)[1]  # the expected chunk has a volume header, the data none
        assert sweeps == volume_values(quilvane.read_volume(expected, len(expected)))[1]
        assert len(sweeps) == 1
