"""describe_chunk: its fields on the real chunks, checked against the messages as this test reads
them with bz2 and struct; its verdicts and fields on synthetic chunks; its count and times of
the radials drawn against what process_chunk draws; and its face as a function of the module.
What it promises of its buffer is test_buffer_contract's, of threads test_threads'."""

import ast
import bz2
import datetime
import math
import struct
from pathlib import Path

import numpy as np
import pytest

import level2_builder as lb
import quilvane
import reference

UTC = datetime.UTC
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)  # day 1
REPO = Path(__file__).resolve().parents[1]
KEYS = [
    "verdict",
    "icao",
    "volume_header_time",
    "first_radial_time",
    "last_radial_time",
    "radials_drawn",
    "elevations",
    "vcp",
    "latitude",
    "longitude",
    "site_height_m",
    "feedhorn_height_m",
    "first_gate_range_m",
    "gate_interval_m",
]
DRAWN, NO_REFLECTIVITY, NO_DATA = "drawn", "no lowest-cut reflectivity", "no Level II data"
SIGNATURE = (
    "describe_chunk(data: collections.abc.Buffer, "
    "size: typing.SupportsInt | typing.SupportsIndex, /) -> dict[str, object]"
)


def describe(data, size=None):
    described = quilvane.describe_chunk(data, len(data) if size is None else size)
    assert list(described) == KEYS
    return described


def instant(day, ms):
    return EPOCH + datetime.timedelta(days=day - 1, milliseconds=ms)


# --- The real chunks, read here with bz2 and struct -------------------------------------------


def real_records(data):
    """The volume header (or None) and the decompressed records of a real chunk."""
    header = data[:24] if data[:3] == b"AR2" else None
    at, records = (24 if header else 0), []
    while at < len(data):
        decompressor = bz2.BZ2Decompressor()
        records.append(decompressor.decompress(data[at + 4 :]))
        assert decompressor.eof
        at = len(data) - len(decompressor.unused_data)
    return header, records


def real_radials(record):
    """Every Message 31 of a real record: a CTM header before each message, metadata messages in
    2432-byte frames, and in the start chunk a record that opens with zeros, which ends it."""
    at, found = 0, []
    while at + 28 <= len(record):
        halfwords, kind = struct.unpack_from(">H", record, at + 12)[0], record[at + 15]
        if halfwords == 0:
            break
        if kind == 31:
            d = at + 28
            ms, day = struct.unpack_from(">IH", record, d + 4)
            (count,) = struct.unpack_from(">H", record, d + 30)
            blocks = {
                record[d + p : d + p + 4]: d + p
                for p in struct.unpack_from(f">{count}I", record, d + 32)
            }
            found.append(
                {
                    "icao": record[d : d + 4].decode("ascii"),
                    "time": instant(day, ms),
                    "azimuth": struct.unpack_from(">f", record, d + 12)[0],
                    "elevation": record[d + 22],
                    "angle": struct.unpack_from(">f", record, d + 24)[0],
                    "blocks": blocks,
                    "record": record,
                }
            )
            at += 12 + 2 * halfwords
        else:
            at += 2432
    return found


def expected_description(data):
    header, records = real_records(data)
    radials = [r for record in records for r in real_radials(record)]
    drawn = [r for r in radials if r["elevation"] <= 2 and b"DREF" in r["blocks"]]
    expected = dict.fromkeys(KEYS)
    expected.update(
        verdict=DRAWN if drawn else NO_REFLECTIVITY, radials_drawn=len(drawn), elevations=[]
    )
    if header:
        day, ms = struct.unpack_from(">II", header, 12)
        expected["volume_header_time"] = instant(day, ms)
        expected["icao"] = header[20:24].decode("ascii")
    if radials:
        expected["icao"] = radials[0]["icao"]
    first_angles = {}
    for r in radials:
        first_angles.setdefault(r["elevation"], r["angle"])
    expected["elevations"] = sorted(first_angles.items())
    with_volume = [r for r in radials if b"RVOL" in r["blocks"]]
    if with_volume:
        record, v = with_volume[0]["record"], with_volume[0]["blocks"][b"RVOL"]
        (size,) = struct.unpack_from(">H", record, v + 4)
        assert size == 44
        lat, lon, height, feedhorn = struct.unpack_from(">ffhH", record, v + 8)
        (vcp,) = struct.unpack_from(">H", record, v + 40)
        expected.update(
            latitude=lat, longitude=lon, site_height_m=height, feedhorn_height_m=feedhorn, vcp=vcp
        )
    if drawn:
        expected.update(first_radial_time=drawn[0]["time"], last_radial_time=drawn[-1]["time"])
        gates = {struct.unpack_from(">HH", r["record"], r["blocks"][b"DREF"] + 10) for r in drawn}
        if len(gates) == 1:
            ((expected["first_gate_range_m"], expected["gate_interval_m"]),) = gates
    return expected, drawn


def test_every_real_chunk(real_data, real_chunk_name):
    data = (real_data / real_chunk_name).read_bytes()
    expected, drawn = expected_description(data)
    assert describe(data) == expected
    # What process_chunk draws, by the reference model that its pictures equal pixel for pixel.
    written = []
    reference.decode_chunk(data, written=written)
    assert [az for az, _, _ in written] == [np.float32(r["azimuth"]) for r in drawn]


# (chunk, its verdict, the radials it draws and its elevation numbers)
REAL_FACTS = [
    # The start chunk: a volume header and metadata only.
    pytest.param("20260811-225858-001-S", NO_REFLECTIVITY, 0, [], id="start"),
    pytest.param("20260811-225858-002-I", DRAWN, 120, [1], id="lowest-cut"),
    pytest.param("20260811-225858-005-I", DRAWN, 120, [2], id="second-cut"),
    pytest.param("20260811-225858-008-I", NO_REFLECTIVITY, 0, [3], id="third-cut"),
    pytest.param("20260811-225858-049-E", NO_REFLECTIVITY, 0, [16], id="end"),
]


@pytest.mark.parametrize("name, verdict, count, numbers", REAL_FACTS)
def test_real_chunks_at_a_glance(real_data, name, verdict, count, numbers):
    described = describe((real_data / name).read_bytes())
    assert (described["verdict"], described["radials_drawn"]) == (verdict, count)
    assert [n for n, _ in described["elevations"]] == numbers
    assert described["icao"] == "TORD"
    if name.endswith("001-S"):
        assert described["volume_header_time"] == datetime.datetime(
            2026, 8, 11, 22, 58, 58, tzinfo=UTC
        )
    else:
        assert described["vcp"] == 90 and described["site_height_m"] == 226
        assert (round(described["latitude"], 3), round(described["longitude"], 3)) == (
            41.797,
            -87.858,
        )


def test_real_verdicts_over_the_volume(real_data):
    verdicts = [describe(p.read_bytes())["verdict"] for p in sorted(real_data.iterdir())]
    assert verdicts.count(NO_REFLECTIVITY) == 43 and verdicts.count(DRAWN) == 6


def test_whole_volume_concatenated(real_data):
    data = b"".join(p.read_bytes() for p in sorted(real_data.iterdir()))
    expected, _ = expected_description(data)
    described = describe(data)
    assert described == expected
    assert described["radials_drawn"] == 720
    assert [n for n, _ in described["elevations"]] == list(range(1, 17))
    # Its two lowest cuts have gates of 300 m and of 150 m: no one interval fits the picture.
    assert described["gate_interval_m"] is None and described["first_gate_range_m"] is None


def test_real_chunk_drawn_radials_show_in_the_picture(run, real_data):
    for name in ("20260811-225858-001-S", "20260811-225858-002-I", "20260811-225858-049-E"):
        data = (real_data / name).read_bytes()
        described, (_, drawn) = describe(data), expected_description(data)
        rows = reference.rows_with_data(run(data))
        assert described["radials_drawn"] == len(drawn)
        assert (rows == set()) == (described["radials_drawn"] == 0), name
        shown = [r for r in drawn if int(np.float32(r["azimuth"]) * np.float32(10)) in rows]
        assert len(shown) == len(drawn), name


# --- Synthetic chunks ----------------------------------------------------------------------------

DAY = 20677  # 2026-08-11
MS = 82_738_000  # 22:58:58
GATES = [100] * 600


def site_radial(
    azimuth,
    ms=MS,
    elevation_number=1,
    angle=0.5,
    ref=True,
    gates=GATES,
    first_gate_range=2125,
    gate_interval=250,
    station=b"KABC",
    volume=True,
    date=DAY,
):
    """A radial laid out as the radar writes it: volume data block, then the moments."""
    blocks = [lb.volume_block(35.25, -97.5, 370, 20, 212)] if volume else []
    blocks.append(
        lb.moment_block(
            gates,
            name=b"REF" if ref else b"VEL",
            first_gate_range=first_gate_range,
            gate_interval=gate_interval,
        )
    )
    return lb.with_ctm(
        lb.message31(
            azimuth,
            blocks,
            elevation_number,
            station=station,
            time_ms=ms,
            date=date,
            elevation_angle=angle,
        )
    )


def at(seconds):
    return instant(DAY, MS + 1000 * seconds)


BASE = dict.fromkeys(KEYS)
BASE.update(radials_drawn=0, elevations=[])
SITE = dict(
    icao="KABC", vcp=212, latitude=35.25, longitude=-97.5, site_height_m=370, feedhorn_height_m=20
)

# (chunk, the fields that differ from BASE)
SYNTHETIC = [
    pytest.param(lambda: b"", {"verdict": NO_DATA}, id="empty"),
    pytest.param(lambda: b"radar, but only in words\n" * 40, {"verdict": NO_DATA}, id="text"),
    pytest.param(
        lambda: b"AR2V0006.185" + bytes(11), {"verdict": NO_DATA}, id="header-cut-to-23-bytes"
    ),
    pytest.param(lambda: b"BZh9" + bytes(60), {"verdict": NO_DATA}, id="false-stream-magic"),
    pytest.param(
        lambda: lb.volume_header(b"KXYZ", DAY, MS),
        {"verdict": NO_REFLECTIVITY, "icao": "KXYZ", "volume_header_time": at(0)},
        id="header-alone",
    ),
    pytest.param(lambda: lb.chunk([b""], header=False), {"verdict": NO_DATA}, id="empty-record"),
    pytest.param(
        lambda: lb.chunk([bytes(100)], header=False),
        {"verdict": NO_REFLECTIVITY},
        id="record-of-zeros",
    ),
    pytest.param(
        lambda: lb.chunk([lb.framed_message(2)], header=False),
        {"verdict": NO_REFLECTIVITY},
        id="metadata-only",
    ),
    pytest.param(
        lambda: lb.chunk([site_radial(10, elevation_number=3, angle=1.5)]),
        {
            "verdict": NO_REFLECTIVITY,
            **SITE,
            "volume_header_time": instant(20000, 0),
            "elevations": [(3, 1.5)],
        },
        id="higher-cut",
    ),
    pytest.param(
        lambda: lb.chunk([site_radial(10, ref=False)], header=False),
        {"verdict": NO_REFLECTIVITY, **SITE, "elevations": [(1, 0.5)]},
        id="no-reflectivity-block",
    ),
    pytest.param(
        lambda: lb.chunk([site_radial(math.nan)], header=False),
        {"verdict": NO_REFLECTIVITY, **SITE, "elevations": [(1, 0.5)]},
        id="azimuth-without-a-row",
    ),
    pytest.param(
        lambda: lb.chunk([site_radial(10, gates=[])], header=False),
        {"verdict": NO_REFLECTIVITY, **SITE, "elevations": [(1, 0.5)]},
        id="no-gates",
    ),
    pytest.param(
        lambda: lb.chunk(
            [site_radial(10), site_radial(20, ms=MS + 5000, elevation_number=2, angle=1.5)]
        ),
        {
            "verdict": DRAWN,
            **SITE,
            "volume_header_time": instant(20000, 0),
            "radials_drawn": 2,
            "first_radial_time": at(0),
            "last_radial_time": at(5),
            "elevations": [(1, 0.5), (2, 1.5)],
            "first_gate_range_m": 2125,
            "gate_interval_m": 250,
        },
        id="drawn",
    ),
    # Gate values 0 and 1 leave their cells as they were, but the block is drawn all the same.
    pytest.param(
        lambda: lb.chunk([site_radial(10, gates=[0, 1] * 300)], header=False),
        {
            "verdict": DRAWN,
            **SITE,
            "radials_drawn": 1,
            "first_radial_time": at(0),
            "last_radial_time": at(0),
            "elevations": [(1, 0.5)],
            "first_gate_range_m": 2125,
            "gate_interval_m": 250,
        },
        id="drawn-without-echo",
    ),
]


@pytest.mark.parametrize("make, fields", SYNTHETIC)
def test_synthetic_chunk(make, fields):
    assert describe(make()) == {**BASE, **fields}


def radial_fields(**kw):
    return describe(lb.chunk([site_radial(10, **kw)], header=False))


@pytest.mark.parametrize(
    "kw, fields",
    [
        pytest.param({"station": b"K\x00BC"}, {"icao": None}, id="unprintable-icao"),
        pytest.param({"station": b"K\xc3\xa9B"}, {"icao": None}, id="non-ascii-icao"),
        pytest.param({"station": b"AB~ "}, {"icao": "AB~ "}, id="printable-icao"),
        pytest.param({"angle": math.nan}, {"elevations": [(1, None)]}, id="angle-nan"),
        pytest.param({"angle": -math.inf}, {"elevations": [(1, None)]}, id="angle-infinite"),
        pytest.param(
            {"ms": 86_399_999},
            {"first_radial_time": instant(DAY, 86_399_999)},
            id="last-millisecond",
        ),
        pytest.param({"ms": 86_400_000}, {"first_radial_time": None}, id="a-whole-day"),
        pytest.param({"date": 0}, {"first_radial_time": None, "radials_drawn": 1}, id="day-0"),
        pytest.param({"date": 1, "ms": 0}, {"first_radial_time": EPOCH}, id="day-1"),
        pytest.param(
            {"date": 65535, "ms": 5}, {"first_radial_time": instant(65535, 5)}, id="last-day-number"
        ),
        pytest.param(
            {"gate_interval": 0},
            {"gate_interval_m": None, "first_gate_range_m": None},
            id="interval-0",
        ),
    ],
)
def test_radial_fields(kw, fields):
    described = radial_fields(**kw)
    assert {k: described[k] for k in fields} == fields
    assert all(
        isinstance(t, datetime.datetime) and t.tzinfo is UTC
        for t in (described["first_radial_time"], described["last_radial_time"])
        if t is not None
    )


@pytest.mark.parametrize(
    "block, fields",
    [
        pytest.param(
            lb.volume_block(90.0, -180.0, -5, 0, 0),
            {"latitude": 90.0, "longitude": -180.0, "site_height_m": -5, "vcp": 0},
            id="at-the-limits",
        ),
        pytest.param(
            lb.volume_block(90.5, 180.5, 1, 2, 3),
            {"latitude": None, "longitude": None},
            id="off-the-globe",
        ),
        pytest.param(
            lb.volume_block(math.nan, math.inf, 1, 2, 3),
            {"latitude": None, "longitude": None},
            id="not-finite",
        ),
        # A block that declares fewer bytes holds fewer fields.
        pytest.param(
            lb.volume_block(1.0, 2.0, 3, 4, 5, size=20),
            {
                "latitude": 1.0,
                "longitude": 2.0,
                "site_height_m": 3,
                "feedhorn_height_m": 4,
                "vcp": None,
            },
            id="size-20",
        ),
        pytest.param(
            lb.volume_block(1.0, 2.0, 3, 4, 5, size=12),
            {"latitude": 1.0, "longitude": None, "site_height_m": None, "vcp": None},
            id="size-12",
        ),
        pytest.param(b"RVOL\x00\x06", {"latitude": None, "vcp": None}, id="name-and-size-only"),
        pytest.param(
            b"DVOL" + lb.volume_block(1.0, 2.0, 3, 4, 5)[4:],
            {"latitude": None, "vcp": None},
            id="not-R",
        ),
    ],
)
def test_volume_data_block(block, fields):
    radial = lb.with_ctm(lb.message31(10, [block, lb.moment_block(GATES)], 1))
    described = describe(lb.chunk([radial], header=False))
    assert {k: described[k] for k in fields} == fields


def test_fields_come_from_the_first_radial_that_holds_them():
    first = lb.with_ctm(
        lb.message31(10, [lb.moment_block(GATES)], 5, station=b"KONE", elevation_angle=7.5)
    )
    later = [
        site_radial(20, elevation_number=5, angle=9.5, station=b"KTWO"),
        site_radial(30, elevation_number=0, angle=0.25),
        lb.with_ctm(
            lb.message31(40, [lb.volume_block(1.0, 2.0, 3, 4, 5), lb.moment_block(GATES)], 1)
        ),
    ]
    data = lb.volume_header(b"KHDR") + lb.chunk(
        [first + later[0], later[1] + later[2]], header=False
    )
    described = describe(data)
    assert described["icao"] == "KONE"
    assert described["elevations"] == [(0, 0.25), (1, 0.0), (5, 7.5)]
    assert (described["latitude"], described["vcp"]) == (35.25, 212)


def test_blocks_with_different_gates_give_no_interval():
    data = lb.chunk([site_radial(10) + site_radial(20, gate_interval=300)])
    described = describe(data)
    assert described["radials_drawn"] == 2
    assert (described["first_gate_range_m"], described["gate_interval_m"]) == (None, None)
    same = describe(lb.chunk([site_radial(10) + site_radial(20, ref=False, gate_interval=300)]))
    assert (same["first_gate_range_m"], same["gate_interval_m"]) == (2125, 250)


def test_header_times_out_of_range():
    for day, ms in [(0, 0), (2_932_898, 0), (2**32 - 1, 0), (1, 86_400_000)]:
        assert describe(lb.volume_header(date=day, time_ms=ms))["volume_header_time"] is None
    last = describe(lb.volume_header(date=2_932_897, time_ms=86_399_999))["volume_header_time"]
    assert last == datetime.datetime(9999, 12, 31, 23, 59, 59, 999_000, tzinfo=UTC)
    assert describe(lb.volume_header(station=b"\x00\x00\x00\x00"))["icao"] is None


# --- Agreement with what process_chunk draws ---------------------------------------------------


def timed(azimuth, second, **kw):
    return site_radial(azimuth, ms=MS + 1000 * second, **kw)


def two_refs(azimuth, second):
    return lb.with_ctm(
        lb.message31(
            azimuth,
            [lb.moment_block(GATES), lb.moment_block(GATES[:300])],
            1,
            time_ms=MS + 1000 * second,
            date=DAY,
        )
    )


# (records, the seconds of the radials that process_chunk must draw). The radial of second s
# stands at azimuth 10 (s + 1) degrees, unless its azimuth is one that gives no row.
LAYOUTS = [
    pytest.param(
        lambda: [
            timed(10, 0, elevation_number=3)
            + timed(20, 1)
            + timed(30, 2)
            + timed(40, 3, elevation_number=3)
        ],
        [1, 2],
        id="elevation-3-first-and-last",
    ),
    pytest.param(
        lambda: [timed(10, 0, ref=False) + timed(20, 1) + timed(30, 2, ref=False)],
        [1],
        id="no-REF-block",
    ),
    pytest.param(
        lambda: [
            timed(math.nan, 0) + timed(20, 1) + timed(1e10, 2) + timed(-4000, 3) + timed(50, 4)
        ],
        [1, 4],
        id="azimuths-without-rows",
    ),
    pytest.param(
        lambda: [
            timed(10, 0)
            + lb.framed_message(2)
            + timed(20, 1)
            + lb.framed_message(5, 300)
            + timed(30, 2)
        ],
        [0, 1, 2],
        id="behind-padded-frames",
    ),
    pytest.param(
        lambda: [timed(10, 0) + bytes(16) + timed(20, 1), timed(30, 2)],
        [0, 2],
        id="behind-zero-padding",
    ),
    pytest.param(
        lambda: [timed(10, 0) + two_refs(20, 1) + timed(30, 2, elevation_number=0)],
        [0, 1, 2],
        id="two-REF-blocks-count-once",
    ),
    pytest.param(
        lambda: [timed(10, 0), b"", timed(20, 1) + timed(30, 2, gates=[])],
        [0, 1],
        id="several-records",
    ),
]


@pytest.mark.parametrize("make, seconds", LAYOUTS)
def test_drawn_radials_agree_with_the_picture(run, make, seconds):
    records = make()
    data = lb.chunk(records)
    rows = reference.rows_with_data(run(data))
    shown = [s for s in range(6) if 100 * (s + 1) in rows]
    assert shown == seconds
    described = describe(data)
    assert described["radials_drawn"] == len(seconds)
    assert described["first_radial_time"] == at(seconds[0])
    assert described["last_radial_time"] == at(seconds[-1])
    assert described["verdict"] == DRAWN


# --- The function --------------------------------------------------------------------------------


def test_docstring_and_stub():
    tree = ast.parse((REPO / "module" / "quilvane.pyi").read_text())
    (stub,) = [
        n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "describe_chunk"
    ]
    parameters = stub.args
    assert not (parameters.args or parameters.kwonlyargs or parameters.vararg or parameters.kwarg)
    shown = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}" for a in parameters.posonlyargs)
    assert SIGNATURE.startswith(f"describe_chunk({shown}, /)")
    assert quilvane.describe_chunk.__doc__ == f"{SIGNATURE}\n\n{ast.get_docstring(stub)}\n"
    (typed,) = [
        n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "ChunkDescription"
    ]
    assert ast.unparse(stub.returns) == typed.name
    assert [field.target.id for field in typed.body if isinstance(field, ast.AnnAssign)] == KEYS
    assert quilvane.__doc__ is None


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="none"),
        pytest.param((b"",), {}, id="one"),
        pytest.param((b"", 0, "x.png"), {}, id="three"),
        pytest.param((), {"data": b"", "size": 0}, id="by-keyword"),
        pytest.param((b"",), {"size": 0}, id="size-by-keyword"),
        pytest.param((None, 0), {}, id="data-None"),
        pytest.param(("text", 4), {}, id="data-str"),
        pytest.param((b"", -1), {}, id="size-negative"),
        pytest.param((b"", 0.0), {}, id="size-float"),
        pytest.param((b"", 2**64), {}, id="size-2**64"),
    ],
)
def test_bad_calls_refused(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quilvane.describe_chunk(*args, **kwargs)
