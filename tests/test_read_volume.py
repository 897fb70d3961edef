"""read_volume: every moment of every cut as numpy arrays. Synthetic chunks from the fixture
builder in tables (moments, word sizes, codes, padding, repeated radials, split cuts and SAILS
repeats, the radials' own fields, Message 1 and uncompressed volumes); the real chunks against
a decode that this test makes itself with bz2 and struct; and the function's face: its
arguments, numpy loaded by it alone, arrays that are views. What it promises of its buffer, and
of the interpreter lock, test_buffer_contract holds for it with the other functions."""

import ast
import bz2
import datetime
import gc
import itertools
import math
import random
import struct
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import level2_builder as lb
import quilvane

REPO = Path(__file__).resolve().parents[1]
NAMES = ["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"]
BLOCK_NAMES = {
    "REF": b"REF",
    "VEL": b"VEL",
    "SW": b"SW ",
    "ZDR": b"ZDR",
    "PHI": b"PHI",
    "RHO": b"RHO",
    "CFP": b"CFP",
}
VALID, BELOW_THRESHOLD, RANGE_FOLDED, NO_GATE = 0, 1, 2, 3
DAY, MS = 20677, 82_738_000  # 2026-08-11 22:58:58
SIGNATURE = (
    "read_volume(data: collections.abc.Buffer, size: typing.SupportsInt | typing.SupportsIndex, /, *, "
    "moments: collections.abc.Iterable[str] | None = None) -> quilvane.Volume"
)


def read(data, **kw):
    return quilvane.read_volume(data, len(data), **kw)


def f32(values):
    return np.asarray(values, dtype=np.float32)


def values_of(codes, scale, offset):
    """What a block's codes stand for, in single precision; NaN for codes 0 and 1."""
    codes = np.asarray(codes)
    out = (codes.astype(np.float32) - np.float32(offset)) / np.float32(scale)
    return np.where(codes < 2, np.float32(np.nan), out).astype(np.float32)


def flags_of(codes):
    codes = np.asarray(codes)
    return np.select([codes == 0, codes == 1], [BELOW_THRESHOLD, RANGE_FOLDED], VALID).astype(
        np.uint8
    )


def radial31(azimuth, blocks, second=0, number=1, **kw):
    """A Message 31 radial behind its CTM header, at MS + second seconds; its azimuth number is
    its second unless given."""
    kw.setdefault("azimuth_number", second + 1)
    kw.setdefault("time_ms", MS + 1000 * second)
    return lb.with_ctm(lb.message31(azimuth, blocks, number, date=DAY, **kw))


def block(name, codes, **kw):
    return lb.moment_block(codes, name=BLOCK_NAMES[name], **kw)


def only_sweep(data, **kw):
    (sweep,) = read(data, **kw).sweeps
    return sweep


# --- Moments, word sizes and codes -------------------------------------------------------------

CODES_8 = [0, 1, 2, 3, 66, 129, 254, 255]
CODES_16 = [0, 1, 2, 3, 1000, 32768, 65534, 65535]
# Scale and offset of each moment, roughly as the radar writes them.
SCALING = {
    "REF": (2.0, 66.0),
    "VEL": (2.0, 129.0),
    "SW": (2.0, 129.0),
    "ZDR": (16.0, 128.0),
    "PHI": (2.8361, 2.0),
    "RHO": (300.0, -60.5),
    "CFP": (1.0, 8.0),
}


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(
    "word_size, codes", [(8, CODES_8), (16, CODES_16)], ids=["8-bit", "16-bit"]
)
def test_every_moment_in_both_word_sizes(name, word_size, codes):
    scale, offset = SCALING[name]
    sweep = only_sweep(
        lb.chunk(
            [
                radial31(
                    10.0,
                    [
                        block(
                            name,
                            codes,
                            scale=scale,
                            offset=offset,
                            word_size=word_size,
                            first_gate_range=2125,
                            gate_interval=250,
                        )
                    ],
                )
            ]
        )
    )
    assert list(sweep.moments) == [name]
    moment = sweep.moments[name]
    assert moment.name == name
    assert moment.raw.dtype == (np.uint8 if word_size == 8 else np.uint16)
    np.testing.assert_array_equal(moment.raw, [codes])
    np.testing.assert_array_equal(moment.flags, [flags_of(codes)])
    assert moment.data.dtype == np.float32
    np.testing.assert_array_equal(moment.data, [values_of(codes, scale, offset)])
    for field, value in [
        ("scale", scale),
        ("offset", offset),
        ("first_gate_range_m", 2125),
        ("gate_interval_m", 250),
    ]:
        np.testing.assert_array_equal(getattr(moment, field), f32([value]))


@pytest.mark.parametrize(
    "scale, offset",
    [
        pytest.param(0.0, 66.0, id="scale-0"),
        pytest.param(-0.0, 66.0, id="scale-minus-0"),
        pytest.param(math.nan, 66.0, id="scale-nan"),
        pytest.param(math.inf, 66.0, id="scale-infinite"),
        pytest.param(2.0, math.nan, id="offset-nan"),
        pytest.param(2.0, -math.inf, id="offset-infinite"),
        pytest.param(1e-40, 0.0, id="values-would-be-infinite"),
    ],
)
@pytest.mark.parametrize("word_size", [8, 16])
def test_blocks_without_values(scale, offset, word_size):
    moment = only_sweep(
        lb.chunk(
            [
                radial31(
                    10.0,
                    [
                        block(
                            "REF",
                            [0, 1, 2, 200, 255],
                            scale=scale,
                            offset=offset,
                            word_size=word_size,
                        )
                    ],
                )
            ]
        )
    ).moments["REF"]
    np.testing.assert_array_equal(
        moment.flags, [[BELOW_THRESHOLD, RANGE_FOLDED, NO_GATE, NO_GATE, NO_GATE]]
    )
    assert np.isnan(moment.data).all()
    np.testing.assert_array_equal(moment.raw, [[0, 1, 2, 200, 255]])


def test_all_seven_moments_and_the_tenth_pointer():
    """Volume, elevation and radial blocks, then seven moments: CFP is the tenth block; an
    eleventh pointer is never followed."""
    moments = [
        block(name, [10 + i, 20 + i], scale=2.0, offset=float(i)) for i, name in enumerate(NAMES)
    ]
    extra = block("REF", [99, 99, 99])  # behind an eleventh pointer, as a second REF would be
    constant = [
        lb.volume_block(35.25, -97.5, 370, 20, 212),
        b"RELV" + bytes(8),
        lb.radial_block(1175, 2650),
    ]
    sweep = only_sweep(lb.chunk([radial31(10.0, constant + moments + [extra])]))
    assert list(sweep.moments) == NAMES
    for i, name in enumerate(NAMES):
        np.testing.assert_array_equal(
            sweep.moments[name].data, [values_of([10 + i, 20 + i], 2.0, float(i))]
        )
    np.testing.assert_array_equal(sweep.nyquist_velocity_m_s, f32([26.5]))
    np.testing.assert_array_equal(sweep.unambiguous_range_km, f32([117.5]))


@pytest.mark.parametrize(
    "make, names",
    [
        pytest.param(lambda: block("REF", [5], block_type=b"R"), [], id="not-a-data-block"),
        pytest.param(lambda: lb.moment_block([5], name=b"S W"), [], id="a-space-inside"),
        pytest.param(lambda: lb.moment_block([5], name=b"   "), [], id="only-spaces"),
        pytest.param(lambda: lb.moment_block([5], name=b"K-P"), [], id="not-a-letter"),
        pytest.param(lambda: lb.moment_block([5], name=b"SW\0"), [], id="SW-without-its-space"),
        pytest.param(lambda: block("REF", [5], word_size=12), [], id="word-size-12"),
        pytest.param(
            lambda: block("REF", [5]) + block("REF", [7]), ["REF"], id="second-block-of-a-moment"
        ),
    ],
)
def test_blocks_passed_over(make, names):
    sweep = only_sweep(lb.chunk([radial31(10.0, [make(), block("VEL", [9])])]))
    assert list(sweep.moments) == names + ["VEL"]
    if names:
        np.testing.assert_array_equal(sweep.moments["REF"].raw, [[5]])


def test_block_count_and_pointers():
    """The count limits the pointers read; a pointer of 0, or one beyond the message, is no block."""
    blocks = [block("REF", [5]), block("VEL", [6]), block("SW", [7])]
    assert list(only_sweep(lb.chunk([radial31(1.0, blocks, block_count=2)])).moments) == [
        "REF",
        "VEL",
    ]
    zeros = lb.message31(1.0, blocks, pointers=[0, 0, 0])
    assert only_sweep(lb.chunk([lb.with_ctm(zeros)])).moments == {}
    beyond = lb.message31(1.0, blocks[:1], pointers=[40, 10_000])
    assert list(only_sweep(lb.chunk([lb.with_ctm(beyond)])).moments) == ["REF"]


# --- Rows: padding, gates a block holds, radials without the moment -----------------------------


def test_shorter_radials_are_padded():
    records = [
        radial31(0.0, [block("REF", [10, 11, 12, 13, 14])], 0)
        + radial31(1.0, [block("REF", [20, 21, 22])], 1)
        + radial31(2.0, [block("VEL", [30])], 2)
        + radial31(3.0, [block("REF", [])], 3)
    ]
    moment = only_sweep(lb.chunk(records)).moments["REF"]
    assert moment.data.shape == moment.flags.shape == moment.raw.shape == (4, 5)
    np.testing.assert_array_equal(
        moment.raw, [[10, 11, 12, 13, 14], [20, 21, 22, 0, 0], [0] * 5, [0] * 5]
    )
    np.testing.assert_array_equal(moment.flags, [[0] * 5, [0, 0, 0, 3, 3], [3] * 5, [3] * 5])
    assert np.isnan(moment.data[1, 3:]).all() and np.isnan(moment.data[2:]).all()
    np.testing.assert_array_equal(moment.scale, f32([2, 2, np.nan, 2]))
    np.testing.assert_array_equal(moment.gate_interval_m, f32([0, 0, np.nan, 0]))


def test_gates_beyond_the_message_are_no_gates():
    """A block declaring more gates than its message holds gives those it holds."""
    moment = only_sweep(
        lb.chunk([radial31(1.0, [block("REF", [7, 8, 9, 10], gate_count=1000)])])
    ).moments["REF"]
    np.testing.assert_array_equal(moment.raw, [[7, 8, 9, 10]])


def test_word_sizes_mixed_in_a_sweep():
    records = [
        radial31(0.0, [block("ZDR", [300, 2], word_size=16)], 0)
        + radial31(1.0, [block("ZDR", [200, 3])], 1)
    ]
    moment = only_sweep(lb.chunk(records)).moments["ZDR"]
    assert moment.raw.dtype == np.uint16
    np.testing.assert_array_equal(moment.raw, [[300, 2], [200, 3]])
    np.testing.assert_array_equal(
        moment.data, [values_of([300, 2], 2, 66), values_of([200, 3], 2, 66)]
    )


def test_forged_padding_is_bounded():
    """Many radials of a few gates and one of 18000 in every moment: the grids together are cut
    to four times the gates the blocks hold, rows shorter than the cut kept whole."""
    short = b"".join(
        radial31(i * 0.1, [block("REF", [50] * 40)] + [block(n, [51]) for n in NAMES[1:]], i)
        for i in range(1000)
    )
    long = radial31(200.0, [block(n, [60] * 18_000) for n in NAMES], 1000)
    sweep = only_sweep(lb.chunk([short, long]))
    held = 1000 * (40 + 6) + 7 * 18_000
    cut = 4 * held // 1001 // 7
    assert [m.data.shape for m in sweep.moments.values()] == [(1001, cut)] * 7
    assert sum(m.data.size for m in sweep.moments.values()) <= 4 * held
    np.testing.assert_array_equal(sweep.moments["VEL"].raw[1000], [60] * cut)
    # One long moment among short ones: they keep their rows, it has what is left.
    short = b"".join(
        radial31(i * 0.1, [block("REF", [50] * 40)] + [block(n, [51]) for n in NAMES[1:]], i)
        for i in range(100)
    )
    few = only_sweep(lb.chunk([short, radial31(200.0, [block("VEL", [60] * 60_000)], 100)]))
    budget = 4 * (100 * 46 + 60_000) // 101
    assert [m.data.shape[1] for m in few.moments.values()] == [40, budget - 45, 1, 1, 1, 1, 1]
    # Rows of a real sweep's lengths are never cut.
    real_like = only_sweep(
        lb.chunk(
            [
                b"".join(
                    radial31(i, [block("REF", [50] * (400 + i)), block("VEL", [9] * 300)], i)
                    for i in range(100)
                )
            ]
        )
    )
    assert [m.data.shape for m in real_like.moments.values()] == [(100, 499), (100, 300)]


# --- Sweeps: which radials, in which order, and their fields ------------------------------------


def test_a_radial_seen_twice_is_kept_once_the_first_copy():
    first = lb.chunk([b"".join(radial31(i, [block("REF", [10 + i])], i) for i in range(10))])
    again = lb.chunk([b"".join(radial31(i, [block("REF", [100 + i])], i) for i in range(5, 15))])
    sweep = only_sweep(first + again)
    np.testing.assert_array_equal(sweep.azimuth_number, np.arange(1, 16))
    np.testing.assert_array_equal(
        sweep.moments["REF"].raw[:, 0],
        [10 + i for i in range(10)] + [105 + i for i in range(5, 10)],
    )
    # Another azimuth number, or another time, is another radial.
    twins = lb.chunk(
        [
            radial31(1.0, [block("REF", [5])], 0)
            + radial31(1.0, [block("REF", [6])], 0, azimuth_number=9)
            + radial31(1.0, [block("REF", [7])], 0, time_ms=MS + 1)
        ]
    )
    assert len(only_sweep(twins).azimuth) == 3


def test_split_cuts_and_sails_repeats_are_sweeps_of_their_own():
    """A VCP with split cuts and a SAILS repeat: 1 surveillance and 2 Doppler at 0.5 degrees,
    3 at 1.5, 4 the lowest angle again; the data holds 3 before 2, and 4 between them."""

    def cut(number, angle, names, start, count=4):
        return b"".join(
            radial31(
                a * 90.0,
                [block(n, [20 + number]) for n in names],
                start + a,
                number,
                elevation_angle=angle,
                radial_status=2 if a == count - 1 else 1,
            )
            for a in range(count)
        )

    records = [
        cut(1, 0.5, ["REF"], 0),
        cut(3, 1.5, ["REF", "VEL", "SW"], 10) + cut(4, 0.5, ["REF"], 20, count=2),
        cut(2, 0.5, ["VEL", "SW"], 30),
    ]
    sweeps = read(lb.chunk(records)).sweeps
    assert [s.number for s in sweeps] == [1, 2, 3, 4]
    assert [s.fixed_angle for s in sweeps] == [0.5, 0.5, 1.5, 0.5]
    assert [list(s.moments) for s in sweeps] == [
        ["REF"],
        ["VEL", "SW"],
        ["REF", "VEL", "SW"],
        ["REF"],
    ]
    assert [len(s.azimuth) for s in sweeps] == [4, 4, 4, 2]
    assert all(s.complete for s in sweeps)
    np.testing.assert_array_equal(sweeps[3].moments["REF"].raw, [[24], [24]])


def test_radials_keep_the_order_of_the_data():
    records = [radial31(a, [block("REF", [a])], s) for a, s in [(30, 3), (10, 1), (20, 2)]]
    sweep = only_sweep(lb.chunk([b"".join(records)]))
    np.testing.assert_array_equal(sweep.azimuth, f32([30, 10, 20]))
    np.testing.assert_array_equal(sweep.moments["REF"].raw[:, 0], [30, 10, 20])


def test_radial_fields():
    rrad = lb.radial_block(4604, 2867)
    records = [
        radial31(
            359.75,
            [rrad, block("REF", [5])],
            0,
            elevation_angle=0.4833984375,
            radial_status=3,
            azimuth_number=720,
            azimuth_spacing=1,
        )
        + radial31(
            0.25,
            [block("REF", [5])],
            1,
            elevation_angle=0.5,
            radial_status=1,
            azimuth_number=1,
            azimuth_spacing=1,
        )
    ]
    sweep = only_sweep(lb.chunk(records))
    np.testing.assert_array_equal(sweep.azimuth, f32([359.75, 0.25]))
    np.testing.assert_array_equal(sweep.elevation, f32([0.4833984375, 0.5]))
    assert sweep.time.dtype == np.dtype("datetime64[ms]")
    start = np.datetime64("2026-08-11T22:58:58.000")
    np.testing.assert_array_equal(sweep.time, [start, start + np.timedelta64(1000, "ms")])
    np.testing.assert_array_equal(sweep.azimuth_number, np.array([720, 1], np.uint16))
    np.testing.assert_array_equal(sweep.radial_status, np.array([3, 1], np.uint8))
    np.testing.assert_array_equal(sweep.nyquist_velocity_m_s, f32([28.67, np.nan]))
    np.testing.assert_array_equal(sweep.unambiguous_range_km, f32([460.4, np.nan]))
    assert sweep.nyquist_velocity_m_s[0] == np.float32(2867) / np.float32(100)
    assert (sweep.number, sweep.azimuth_spacing, sweep.complete) == (1, 0.5, False)
    assert sweep.fixed_angle == (0.4833984375 + 0.5) / 2


@pytest.mark.parametrize(
    "angles, median",
    [
        ([0.5], 0.5),
        ([0.5, 0.25, 0.75], 0.5),
        ([0.25, 0.5, 0.75, 1.0], 0.625),
        ([math.nan, 1.5, math.inf, 2.5], 2.0),
        ([math.nan], math.nan),
    ],
)
def test_fixed_angle_is_the_median(angles, median):
    records = b"".join(
        radial31(i, [block("REF", [5])], i, elevation_angle=a) for i, a in enumerate(angles)
    )
    assert only_sweep(lb.chunk([records])).fixed_angle == pytest.approx(median, nan_ok=True)


@pytest.mark.parametrize(
    "statuses, complete",
    [
        ([0, 1, 1], False),
        ([0, 1, 2], True),
        ([3, 1, 4], True),
        ([5, 1, 1], False),
        ([1, 2, 0], True),
    ],
)
def test_complete_when_an_elevation_or_the_volume_ended(statuses, complete):
    records = b"".join(radial31(i, [], i, radial_status=s) for i, s in enumerate(statuses))
    assert only_sweep(lb.chunk([records])).complete is complete


@pytest.mark.parametrize(
    "codes, spacing", [([1, 1], 0.5), ([2, 2], 1.0), ([1, 2], None), ([0, 0], None), ([3, 3], None)]
)
def test_azimuth_spacing(codes, spacing):
    records = b"".join(radial31(i, [], i, azimuth_spacing=c) for i, c in enumerate(codes))
    assert only_sweep(lb.chunk([records])).azimuth_spacing == spacing


@pytest.mark.parametrize(
    "date, ms, expected",
    [
        (1, 0, "1970-01-01T00:00:00.000"),
        (DAY, 86_399_999, "2026-08-11T23:59:59.999"),
        (65535, 5, "2149-06-05T00:00:00.005"),
        (0, 5, "NaT"),
        (DAY, 86_400_000, "NaT"),
    ],
)
def test_radial_times(date, ms, expected):
    data = lb.chunk([lb.with_ctm(lb.message31(1.0, [], date=date, time_ms=ms))])
    np.testing.assert_array_equal(only_sweep(data).time, np.array([expected], "datetime64[ms]"))


def test_radial_block_fields_count_inside_its_size():
    for size, nyquist, unambiguous in [
        (28, 26.5, 117.5),
        (18, 26.5, 117.5),
        (17, np.nan, 117.5),
        (7, np.nan, np.nan),
    ]:
        sweep = only_sweep(lb.chunk([radial31(1.0, [lb.radial_block(1175, 2650, size=size)])]))
        np.testing.assert_array_equal(sweep.nyquist_velocity_m_s, f32([nyquist]))
        np.testing.assert_array_equal(sweep.unambiguous_range_km, f32([unambiguous]))


def test_volume_metadata():
    radial = radial31(
        1.0, [lb.volume_block(35.25, -97.5, 370, 20, 212), block("REF", [5])], station=b"KABC"
    )
    volume = read(
        lb.volume_header(b"KHDR", DAY, MS, number=b"042") + lb.chunk([radial], header=False)
    )
    assert (volume.icao, volume.vcp, volume.latitude, volume.longitude) == (
        "KABC",
        212,
        35.25,
        -97.5,
    )
    assert (volume.site_height_m, volume.feedhorn_height_m, volume.volume_number) == (370, 20, 42)
    assert volume.volume_header_time == datetime.datetime(
        2026, 8, 11, 22, 58, 58, tzinfo=datetime.UTC
    )
    bare = read(lb.chunk([radial31(1.0, [])], header=False))
    assert (bare.icao, bare.volume_header_time, bare.volume_number, bare.vcp, bare.latitude) == (
        "KTST",
        None,
        None,
        None,
        None,
    )
    assert read(lb.volume_header(number=b"1X5")).volume_number is None
    assert read(b"").sweeps == []


# --- Files from before 2008: Message 1, and uncompressed volumes --------------------------------

REF_CODES = [0, 1, 2, 66, 67, 255] * 10
VEL_CODES = [0, 1, 2, 128, 129, 130, 255] * 20
SW_CODES = [0, 1, 129, 131, 200, 77, 3] * 20  # as many gates as VEL: the Doppler gate count is one


def message1(azimuth, second=0, number=1, **kw):
    kw.setdefault("ref", REF_CODES)
    kw.setdefault("vel", VEL_CODES)
    kw.setdefault("sw", SW_CODES)
    return lb.message1(
        azimuth,
        time_ms=MS + 1000 * second,
        date=DAY,
        elevation_number=number,
        azimuth_number=second + 1,
        **kw,
    )


LEGACY_RADIALS = [
    message1(
        a,
        s,
        elevation=0.5,
        radial_status=2 if s == 2 else 1,
        surveillance_first_gate=-250,
        doppler_first_gate=-375,
        vcp=11,
        nyquist=2389,
        unambiguous_range=4660,
    )
    for s, a in enumerate((0.0, 1.0, 180.0))
]
LEGACY = {
    "bzip2 records": lb.volume_header(b"KFTG", DAY, MS, version=b"AR2V0001.")
    + lb.chunk([b"".join(LEGACY_RADIALS[:2]), LEGACY_RADIALS[2]], header=False),
    "uncompressed": lb.uncompressed(
        [lb.framed_message(2)] + LEGACY_RADIALS, station=b"KFTG", date=DAY, time_ms=MS
    ),
    "uncompressed, old header": lb.uncompressed(
        LEGACY_RADIALS, version=b"ARCHIVE2.", station=b"KFTG", date=DAY, time_ms=MS
    ),
}


@pytest.mark.parametrize("form", LEGACY)
def test_message1_volumes(form):
    volume = read(LEGACY[form])
    assert (volume.icao, volume.vcp, volume.latitude, volume.longitude, volume.site_height_m) == (
        "KFTG",
        11,
        None,
        None,
        None,
    )
    assert volume.volume_header_time == datetime.datetime(
        2026, 8, 11, 22, 58, 58, tzinfo=datetime.UTC
    )
    (sweep,) = volume.sweeps
    assert (sweep.number, sweep.complete, sweep.azimuth_spacing) == (1, True, 1.0)
    codes = [lb.binary_angle(a) for a in (0.0, 1.0, 180.0)]
    np.testing.assert_array_equal(sweep.azimuth, f32(codes) * np.float32(360 / 65536))
    np.testing.assert_array_equal(sweep.elevation, f32([lb.binary_angle(0.5) * 360 / 65536] * 3))
    assert sweep.fixed_angle == lb.binary_angle(0.5) * 360 / 65536
    np.testing.assert_array_equal(sweep.nyquist_velocity_m_s, f32([23.89] * 3))
    np.testing.assert_array_equal(sweep.unambiguous_range_km, f32([466.0] * 3))
    np.testing.assert_array_equal(sweep.azimuth_number, [1, 2, 3])
    assert list(sweep.moments) == ["REF", "VEL", "SW"]
    for name, codes, scale, offset, first, interval in [
        ("REF", REF_CODES, 2, 66, -250, 1000),
        ("VEL", VEL_CODES, 2, 129, -375, 250),
        ("SW", SW_CODES, 2, 129, -375, 250),
    ]:
        moment = sweep.moments[name]
        assert moment.raw.dtype == np.uint8
        np.testing.assert_array_equal(moment.raw, [codes] * 3)
        np.testing.assert_array_equal(moment.data, [values_of(codes, scale, offset)] * 3)
        np.testing.assert_array_equal(moment.flags, [flags_of(codes)] * 3)
        np.testing.assert_array_equal(moment.first_gate_range_m, f32([first] * 3))
        np.testing.assert_array_equal(moment.gate_interval_m, f32([interval] * 3))
    # Reflectivity is (raw - 66) / 2 dBZ; velocity at 0.5 m/s a code around 129; width as velocity.
    assert sweep.moments["REF"].data[0, 3] == 0.0 and sweep.moments["VEL"].data[0, 5] == 0.5
    assert sweep.moments["SW"].data[0, 3] == 1.0


@pytest.mark.parametrize("resolution, scale", [(2, 2.0), (4, 1.0), (3, 0.0), (0, 0.0)])
def test_message1_velocity_resolution(resolution, scale):
    moment = only_sweep(lb.chunk([message1(1.0, resolution=resolution)])).moments["VEL"]
    np.testing.assert_array_equal(moment.scale, f32([scale]))
    if scale:
        np.testing.assert_array_equal(moment.data[0], values_of(VEL_CODES, scale, 129))
        assert moment.data[0, 2] == np.float32(-127 / scale)
    else:
        assert np.isnan(moment.data).all()
        assert set(moment.flags[0]) == {BELOW_THRESHOLD, RANGE_FOLDED, NO_GATE}


def test_message1_moments_absent_and_cut_short():
    sweep = only_sweep(lb.chunk([message1(1.0, vel=None, sw=None), message1(2.0, 1, ref=None)]))
    assert list(sweep.moments) == ["REF", "VEL", "SW"]
    np.testing.assert_array_equal(sweep.moments["REF"].flags[1], [NO_GATE] * len(REF_CODES))
    np.testing.assert_array_equal(sweep.moments["VEL"].flags[0], [NO_GATE] * len(VEL_CODES))
    # Gates past the frame are not there: a pointer near its end holds the few bytes before it.
    cut = only_sweep(lb.chunk([message1(1.0, pointers=(2400, 0, 0), gate_counts=(460, 0))]))
    assert cut.moments["REF"].raw.shape == (1, 4)
    assert only_sweep(lb.chunk([message1(1.0, pointers=(2405, 0, 0))])).moments == {}


def test_uncompressed_message31_frames():
    radials = [
        radial31(a, [block("REF", [10 + a, 20]), block("VEL", [30, 40, 50], word_size=16)], a)
        for a in range(3)
    ]
    messages = [
        lb.framed_message(2),
        radials[0],
        lb.framed_message(5, 200),
        radials[1] + radials[2],
    ]
    for version in (b"AR2V0006.", b"AR2V0001.", b"ARCHIVE2."):
        volume = read(lb.uncompressed(messages, version=version))
        compressed = read(lb.chunk([b"".join(messages)]))
        (sweep,), (expected,) = volume.sweeps, compressed.sweeps
        np.testing.assert_array_equal(sweep.azimuth, f32([0, 1, 2]))
        for name in ("REF", "VEL"):
            np.testing.assert_array_equal(sweep.moments[name].raw, expected.moments[name].raw)
    # Cut short, the last radial goes; what lies before it stays.
    whole = lb.uncompressed(messages)
    assert len(only_sweep(whole[:-1]).azimuth) == 2


def test_old_files_leave_the_picture_and_the_description_as_they_were(run):
    blank = run(b"")
    for form, data in LEGACY.items():
        assert (run(data) == blank).all(), form
        assert quilvane.describe_chunk(data, len(data))["radials_drawn"] == 0
    uncompressed31 = lb.uncompressed([radial31(1.0, [block("REF", [100] * 600)])])
    assert (run(uncompressed31) == blank).all()
    assert read(uncompressed31).sweeps[0].moments["REF"].raw.shape == (1, 600)


def drawable(azimuth):
    return [block("REF", [100] * 50, first_gate_range=2000, gate_interval=250)]


def bare_radials(count):
    """Radials without the CTM header in front of each."""
    return b"".join(lb.message31(a * 4.0, drawable(a), azimuth_number=a + 1) for a in range(count))


def packed(count):
    """A message of another type at its declared size, not padded to its frame, then radials."""
    other = lb.with_ctm(bytes(lb.message_header(28, 2)) + bytes(40))
    return other + b"".join(radial31(a * 4.0, drawable(a), a) for a in range(count))


# Where the reading walk stepped otherwise than the drawing walk: each holds as many radials as
# the drawing walk draws, and read_volume and render_sweep now take them all.
WALKED_AS_DRAWN = {
    "without CTM headers": lambda: bare_radials(90),
    "behind an unpadded message": lambda: packed(30),
}


@pytest.mark.parametrize("layout", WALKED_AS_DRAWN)
@pytest.mark.parametrize("framing", ["bzip2", "uncompressed"])
def test_read_volume_takes_the_radials_that_describe_chunk_draws(layout, framing, tmp_path):
    messages = WALKED_AS_DRAWN[layout]()
    data = lb.chunk([messages]) if framing == "bzip2" else lb.uncompressed([messages])
    drawn = quilvane.describe_chunk(lb.chunk([messages]), len(lb.chunk([messages])))[
        "radials_drawn"
    ]
    sweep = only_sweep(data)
    assert drawn > 0 and len(sweep.azimuth) == drawn
    assert sweep.moments["REF"].raw.shape == (drawn, 50)
    picture = quilvane.render_sweep(data, len(data), str(tmp_path / "p.png"))
    assert picture["verdict"] == "drawn" and picture["radials_drawn"] == drawn


def test_every_radial_drawn_is_read():
    """Records made of every kind of message in random order: read_volume holds at least the
    radials of the lowest cuts that describe_chunk draws."""
    rnd = random.Random(30)
    numbers = itertools.count(1)

    def radial(ctm=True, number=1):
        message = lb.message31(
            rnd.random() * 360, drawable(0), number, azimuth_number=next(numbers)
        )
        return lb.with_ctm(message) if ctm else message

    def other(ctm=True):
        halfwords = rnd.randrange(8, 200)
        message = bytes(lb.message_header(halfwords, rnd.choice([2, 3, 5, 13, 15, 18])))
        message += bytes(2 * halfwords - len(message))
        return lb.with_ctm(message) if ctm else message

    pieces = [
        radial,
        lambda: radial(ctm=False),
        lambda: radial(number=3),
        lambda: lb.framed_message(2),
        other,
        lambda: other(ctm=False),
        lambda: lb.message1(10.0, ref=[100] * 10),
        lambda: bytes(rnd.choice([2, 16, 40])),
    ]
    for _ in range(300):
        data = lb.chunk([b"".join(rnd.choice(pieces)() for _ in range(rnd.randrange(1, 12)))])
        drawn = quilvane.describe_chunk(data, len(data))["radials_drawn"]
        sweeps = read(data, moments=["REF"]).sweeps
        assert sum(len(s.azimuth) for s in sweeps if s.number <= 2) >= drawn


def test_a_radial_shorter_than_its_header_is_stepped_over():
    # It declares 8 bytes, half its message header: the walk goes on behind them, as drawing does.
    short = lb.CTM_HEADER + bytes(lb.message_header(4, 31))[:8]
    after = b"".join(radial31(a * 4.0, [block("REF", [100] * 50)], a) for a in range(5))
    sweep = only_sweep(lb.chunk([short + after]))
    np.testing.assert_array_equal(sweep.azimuth, f32([0, 4, 8, 12, 16]))


# --- moments= ------------------------------------------------------------------------------------

MIXED = lb.chunk(
    [
        b"".join(
            radial31(
                a,
                [
                    block(n, [a + i] * (5 + i), word_size=16 if n == "PHI" else 8)
                    for i, n in enumerate(NAMES)
                ],
                a,
                1 + a % 3,
            )
            for a in range(12)
        )
    ]
)


@pytest.mark.parametrize(
    "wanted, names",
    [
        (lambda: ["VEL"], ["VEL"]),
        (lambda: ("SW", "PHI"), ["SW", "PHI"]),
        (lambda: {"CFP", "REF"}, ["CFP", "REF"]),
        (lambda: "RHO", ["RHO"]),
        (lambda: iter(["ZDR", "ZDR"]), ["ZDR"]),
        (lambda: [], []),
    ],
    ids=["list", "tuple", "set", "a-str", "iterator", "none"],
)
def test_moments_limit_the_decoding(wanted, names):
    full = read(MIXED)
    limited = read(MIXED, moments=wanted())
    assert len(limited.sweeps) == 3
    for got, every in zip(limited.sweeps, full.sweeps):
        assert list(got.moments) == [n for n in NAMES if n in names]
        np.testing.assert_array_equal(got.azimuth, every.azimuth)
        for name, moment in got.moments.items():
            for field in (
                "data",
                "flags",
                "raw",
                "scale",
                "offset",
                "first_gate_range_m",
                "gate_interval_m",
            ):
                np.testing.assert_array_equal(
                    getattr(moment, field), getattr(every.moments[name], field)
                )


@pytest.mark.parametrize(
    "moments, error, message",
    [
        pytest.param(["SW "], ValueError, "no moment named 'SW '", id="block-name-with-space"),
        pytest.param(["REF", ""], ValueError, "no moment named ''", id="empty"),
        pytest.param(["REFLE"], ValueError, "one to four letters or digits", id="five-letters"),
        pytest.param(["K-P"], ValueError, "no moment named 'K-P'", id="a-hyphen"),
        pytest.param(["RÉF"], ValueError, "no moment named 'RÉF'", id="not-ascii"),
        pytest.param([b"REF"], TypeError, "expected names of moments", id="bytes-name"),
        pytest.param(
            5, TypeError, "expected None, a name or an iterable of names, got int", id="int"
        ),
    ],
)
def test_bad_moments_refused(moments, error, message):
    with pytest.raises(error, match=message):
        read(MIXED, moments=moments)


def test_any_block_name_is_a_moment():
    """Blocks of other names are moments too, after the seven known ones, in the order met."""
    blocks = [
        lb.moment_block([9, 10], name=b"KDP", scale=4.0, offset=2.0),
        block("VEL", [9]),
        lb.moment_block([3], name=b"Z1 ", word_size=16, scale=1.0, offset=0.0),
        block("REF", [5]),
    ]
    sweep = only_sweep(lb.chunk([radial31(10.0, blocks), radial31(11.0, blocks[:1], 1)]))
    assert list(sweep.moments) == ["REF", "VEL", "KDP", "Z1"]
    kdp = sweep.moments["KDP"]
    assert kdp.name == "KDP" and repr(kdp) == "<quilvane.Moment KDP: 2 radials x 2 gates, 8-bit>"
    np.testing.assert_array_equal(kdp.data, f32([[1.75, 2.0], [1.75, 2.0]]))
    np.testing.assert_array_equal(sweep.moments["Z1"].raw, [[3], [0]])
    np.testing.assert_array_equal(sweep.moments["Z1"].flags, [[VALID], [NO_GATE]])


def test_a_sweep_keeps_sixteen_names():
    """Forged data of ever new names cannot grow a sweep's moments without bound."""
    names = [f"M{n:02d}".encode() for n in range(21)]
    radials = [
        radial31(float(r), [lb.moment_block([5], name=n) for n in names[7 * r : 7 * r + 7]], r)
        for r in range(3)
    ]
    sweep = only_sweep(lb.chunk(radials))
    assert list(sweep.moments) == [n.decode() for n in names[:16]]


@pytest.mark.parametrize(
    "wanted, names",
    [
        (["ref", "Vel"], ["REF", "VEL"]),
        (["kdp"], ["KDP"]),
        (["DBZ", "REF"], ["REF"]),  # well formed, but in no radial
        (["DBZ"], []),
    ],
)
def test_moments_are_named_without_regard_to_case(wanted, names):
    blocks = [block("REF", [5]), block("VEL", [9]), lb.moment_block([7], name=b"KDP")]
    sweep = only_sweep(lb.chunk([radial31(10.0, blocks)]), moments=wanted)
    assert list(sweep.moments) == names


def test_arrays_are_read_only():
    """An array written in place would say something else than the moment's other arrays."""
    sweep = only_sweep(lb.chunk([radial31(10.0, [block("REF", [5, 6])])]))
    moment = sweep.moments["REF"]
    arrays = [getattr(moment, f) for f in ("data", "flags", "raw", "scale", "gate_interval_m")]
    arrays += [sweep.azimuth, sweep.time, sweep.nyquist_velocity_m_s]
    for array in arrays:
        assert not array.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            array[0] = array[0]
    assert moment.data.tolist() == [[-30.5, -30.0]]


def test_values_made_once_while_threads_ask_at_once():
    """Many threads reading the values of the same moment at once all get the one array."""
    radials = [radial31(a * 0.5, [block("REF", [a % 256] * 1800)], a) for a in range(720)]
    data = lb.chunk([b"".join(radials[i : i + 120]) for i in range(0, 720, 120)])
    for _ in range(3):
        moment = read(data).sweeps[0].moments["REF"]
        barrier = threading.Barrier(8)
        got = []

        def work(moment=moment, barrier=barrier, got=got):
            barrier.wait()
            got.append(moment.data)

        workers = [threading.Thread(target=work) for _ in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert len({a.__array_interface__["data"][0] for a in got}) == 1
        np.testing.assert_array_equal(got[0], values_of(moment.raw, 2.0, 66.0))


# --- The real chunks, decoded here with bz2 and struct ------------------------------------------

REAL_NAMES = {
    b"DREF": "REF",
    b"DVEL": "VEL",
    b"DSW ": "SW",
    b"DZDR": "ZDR",
    b"DPHI": "PHI",
    b"DRHO": "RHO",
    b"DCFP": "CFP",
}


def real_records(data):
    at = 24 if data[:3] == b"AR2" else 0
    while at < len(data):
        decompressor = bz2.BZ2Decompressor()
        yield decompressor.decompress(data[at + 4 :])
        assert decompressor.eof
        at = len(data) - len(decompressor.unused_data)


def real_radials(data):
    """Every Message 31 of the chunk: a CTM header in front of each message, 2432-byte frames for
    the others."""
    for record in real_records(data):
        at = 0
        while at + 28 <= len(record):
            halfwords, kind = struct.unpack_from(">HxB", record, at + 12)
            if kind != 31:
                at += 2432
                continue
            d = at + 28
            (ms, day, number, azimuth, spacing, status, elevation_number, elevation, count) = (
                struct.unpack_from(">IHHf4xBBB1xf2xH", record, d + 4)
            )
            radial = {
                "key": (day, ms, number),
                "azimuth": azimuth,
                "elevation": elevation,
                "status": status,
                "spacing": spacing,
                "elevation_number": elevation_number,
                "time": (day - 1) * 86_400_000 + ms,
                "moments": {},
                "nyquist": math.nan,
                "unambiguous": math.nan,
            }
            for pointer in struct.unpack_from(f">{min(count, 10)}I", record, d + 32):
                b = d + pointer
                name = record[b : b + 4]
                if name == b"RRAD":
                    (radial["unambiguous"],) = struct.unpack_from(">H", record, b + 6)
                    (radial["nyquist"],) = struct.unpack_from(">H", record, b + 16)
                elif name in REAL_NAMES:
                    gates, first, interval = struct.unpack_from(">HHH", record, b + 8)
                    word = record[b + 19]
                    scale, offset = struct.unpack_from(">ff", record, b + 20)
                    codes = np.frombuffer(record, ">u1" if word == 8 else ">u2", gates, b + 28)
                    radial["moments"][REAL_NAMES[name]] = (
                        codes,
                        scale,
                        offset,
                        first,
                        interval,
                        word,
                    )
            yield radial
            at += 12 + 2 * halfwords


def check_against_struct(volume, data):
    sweeps, seen = {}, set()
    for radial in real_radials(data):
        if radial["key"] not in seen:
            seen.add(radial["key"])
            sweeps.setdefault(radial["elevation_number"], []).append(radial)
    assert [s.number for s in volume.sweeps] == sorted(sweeps)
    for sweep in volume.sweeps:
        radials = sweeps[sweep.number]
        column = lambda key, dtype=np.float32, radials=radials: np.array(
            [r[key] for r in radials], dtype
        )
        np.testing.assert_array_equal(sweep.azimuth, column("azimuth"))
        np.testing.assert_array_equal(sweep.elevation, column("elevation"))
        np.testing.assert_array_equal(sweep.time, column("time", np.int64).astype("datetime64[ms]"))
        np.testing.assert_array_equal(sweep.azimuth_number, [r["key"][2] for r in radials])
        np.testing.assert_array_equal(sweep.radial_status, column("status", np.uint8))
        np.testing.assert_array_equal(
            sweep.nyquist_velocity_m_s, column("nyquist") / np.float32(100)
        )
        np.testing.assert_array_equal(
            sweep.unambiguous_range_km, column("unambiguous") / np.float32(10)
        )
        assert sweep.fixed_angle == np.median(column("elevation").astype(np.float64))
        assert sweep.complete == any(r["status"] in (2, 4) for r in radials)
        assert sweep.azimuth_spacing == {1: 0.5, 2: 1.0}[radials[0]["spacing"]]
        names = [n for n in NAMES if any(n in r["moments"] for r in radials)]
        assert list(sweep.moments) == names
        for name in names:
            moment = sweep.moments[name]
            gates = max(len(r["moments"][name][0]) for r in radials if name in r["moments"])
            assert moment.data.shape == (len(radials), gates)
            for i, r in enumerate(radials):
                codes, scale, offset, first, interval, word = r["moments"][name]
                n = len(codes)
                np.testing.assert_array_equal(moment.raw[i, :n], codes)
                np.testing.assert_array_equal(moment.data[i, :n], values_of(codes, scale, offset))
                np.testing.assert_array_equal(moment.flags[i, :n], flags_of(codes))
                assert (moment.flags[i, n:] == NO_GATE).all() and np.isnan(moment.data[i, n:]).all()
                assert (moment.scale[i], moment.offset[i]) == (
                    np.float32(scale),
                    np.float32(offset),
                )
                assert (moment.first_gate_range_m[i], moment.gate_interval_m[i]) == (
                    first,
                    interval,
                )
    return sum(len(s.azimuth) for s in volume.sweeps)


def test_every_real_chunk(real_data, real_chunk_name):
    data = (real_data / real_chunk_name).read_bytes()
    volume = read(data)
    check_against_struct(volume, data)
    described = quilvane.describe_chunk(data, len(data))
    for key in (
        "icao",
        "volume_header_time",
        "vcp",
        "latitude",
        "longitude",
        "site_height_m",
        "feedhorn_height_m",
    ):
        assert getattr(volume, key) == described[key], key


def test_whole_real_volume(real_data):
    paths = sorted(real_data.iterdir())
    data = b"".join(p.read_bytes() for p in paths)
    volume = read(data)
    assert check_against_struct(volume, data) == 16 * 360
    assert [s.number for s in volume.sweeps] == list(range(1, 17))
    assert all(s.complete and len(s.azimuth) == 360 for s in volume.sweeps)
    assert (volume.icao, volume.vcp, volume.volume_number) == ("TORD", 90, 185)
    # Overlapping chunks concatenated: each radial once, as in the volume read in order.
    overlapping = b"".join(p.read_bytes() for p in paths[1:4] + paths[2:6])
    once = b"".join(p.read_bytes() for p in paths[1:6])
    for got, expected in zip(read(overlapping).sweeps, read(once).sweeps, strict=True):
        np.testing.assert_array_equal(got.time, expected.time)
        for name, moment in expected.moments.items():
            np.testing.assert_array_equal(got.moments[name].data, moment.data)


# --- The function --------------------------------------------------------------------------------


def stub_tree():
    return ast.parse((REPO / "module" / "quilvane.pyi").read_text())


def test_docstrings_and_stub():
    tree = stub_tree()
    (stub,) = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "read_volume"]
    assert [a.arg for a in stub.args.posonlyargs] == ["data", "size"]
    assert [a.arg for a in stub.args.kwonlyargs] == ["moments"]
    assert quilvane.read_volume.__doc__ == f"{SIGNATURE}\n\n{ast.get_docstring(stub)}\n"
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in ("Volume", "Sweep", "Moment"):
        kind = getattr(quilvane, name)
        assert kind.__doc__ == ast.get_docstring(classes[name])
        stubbed = [f.name for f in classes[name].body if isinstance(f, ast.FunctionDef)]
        assert sorted(stubbed) == sorted(n for n in vars(kind) if not n.startswith("_"))
    assert quilvane.__doc__ is None


def test_types_are_not_made_from_python():
    for kind in (quilvane.Volume, quilvane.Sweep, quilvane.Moment):
        with pytest.raises(TypeError, match="No constructor defined"):
            kind()


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="none"),
        pytest.param((b"",), {}, id="one"),
        pytest.param((b"", 0, None), {}, id="moments-by-position"),
        pytest.param((), {"data": b"", "size": 0}, id="by-keyword"),
        pytest.param((None, 0), {}, id="data-None"),
        pytest.param((b"", -1), {}, id="size-negative"),
        pytest.param((b"", 0.0), {}, id="size-float"),
        pytest.param((b"", 0), {"moment": ["REF"]}, id="misspelt-keyword"),
    ],
)
def test_bad_calls_refused(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quilvane.read_volume(*args, **kwargs)


def test_the_volume_holds_its_own_memory():
    """The caller's buffer may change, or go, once the call has returned."""
    buffer = bytearray(lb.chunk([radial31(1.0, [block("REF", [5])])]))
    volume = quilvane.read_volume(buffer, len(buffer))
    buffer[:] = bytes(len(buffer))
    buffer.extend(b"more")
    assert volume.sweeps[0].moments["REF"].raw.tolist() == [[5]]


def test_numpy_is_loaded_by_read_volume_alone():
    code = (
        "import sys, quilvane\n"
        "quilvane.process_chunk(b'', 0, sys.argv[1])\n"
        "quilvane.describe_chunk(b'', 0)\n"
        "assert 'numpy' not in sys.modules, 'loaded before read_volume'\n"
        "quilvane.read_volume(b'', 0)\n"
        "assert 'numpy' not in sys.modules, 'loaded for an empty volume'\n"
        "data = bytes.fromhex(sys.argv[2])\n"
        "sweep = quilvane.read_volume(data, len(data)).sweeps[0]\n"
        "assert 'numpy' not in sys.modules, 'loaded before an array'\n"
        "print(type(sweep.azimuth).__module__, 'numpy' in sys.modules)\n"
    )
    data = lb.chunk([radial31(1.0, [block("REF", [5])])])
    done = subprocess.run(
        [sys.executable, "-P", "-c", code, "/dev/null", data.hex()], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "numpy True\n"


def test_arrays_are_views_that_keep_the_volume_alive():
    data = lb.chunk([b"".join(radial31(a, [block("REF", [a, 2 * a])], a) for a in range(10))])
    volume = read(data)
    moment = volume.sweeps[0].moments["REF"]
    first, second = moment.data, moment.data
    assert first is not second and np.shares_memory(first, second)
    assert not first.flags.owndata and first.flags.c_contiguous
    expected = [(m, getattr(moment, m).copy()) for m in ("data", "flags", "raw", "scale")]
    arrays = [getattr(moment, m) for m, _ in expected] + [volume.sweeps[0].time]
    del volume, moment
    gc.collect()
    read(
        lb.chunk([radial31(1.0, [block("REF", [99] * 100)])] * 50)
    )  # memory that a freed volume would give up
    for (name, values), array in zip(expected, arrays):
        np.testing.assert_array_equal(array, values, err_msg=name)
    assert arrays[-1][0] == np.datetime64("2026-08-11T22:58:58.000")


def test_repr():
    volume = read(
        lb.chunk(
            [
                radial31(
                    1.0,
                    [block("REF", [5]), block("VEL", [6, 7], word_size=16)],
                    radial_status=2,
                    elevation_angle=0.5,
                )
            ]
        )
    )
    sweep = volume.sweeps[0]
    assert repr(volume) == "<quilvane.Volume KTST, 1 sweeps>"
    assert repr(sweep) == "<quilvane.Sweep 1: 0.5 degrees, 1 radials, complete, REF VEL>"
    assert repr(sweep.moments["VEL"]) == "<quilvane.Moment VEL: 1 radials x 2 gates, 16-bit>"
