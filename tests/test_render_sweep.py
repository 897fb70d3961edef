"""render_sweep: the colour under known pixels of generated cuts whose gates are known (even and
odd sizes, a first gate away from the radar, repeated radials and cuts, nearest-angle ties,
range-folded and below-threshold gates), the cut and verdict it reports, its argument errors,
and its files, byte for byte stb_image_write's at every size."""

import math
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import doc_blocks
import level2_builder as b
import quilvane

DAY = 20677  # 2026-08-11
FIRST_GATE_M, INTERVAL_M, GATES = 5000, 1000, 100
EXTENT_M = FIRST_GATE_M + (GATES - 0.5) * INTERVAL_M
FOLDED_GATE, BELOW_GATE = 10, 20
# A table whose red, green and blue are the code itself, for gates of scale 1 and offset 0.
IDENTITY = """; the value as grey
Product: Identity
Units: code
RF: 128 0 128
ND: 1 2 3 4
Color4: 0 0 0 0 255 255 255 255 255
SolidColor4: 255 255 255 255 255
"""
RF, ND, CLEAR = (128, 0, 128, 255), (1, 2, 3, 4), (0, 0, 0, 0)


def code(azimuth, gate):
    if gate == FOLDED_GATE:
        return 1
    if gate == BELOW_GATE:
        return 0
    return 2 + (int(round(azimuth * 4)) * 7 + gate * 3) % 250


def cut_radial(azimuth, number=1, angle=0.5, time_ms=0, codes=None, spacing=2, name=b"REF"):
    gates = codes if codes is not None else [code(azimuth, g) for g in range(GATES)]
    block = b.moment_block(
        gates,
        scale=1.0,
        offset=0.0,
        name=name,
        first_gate_range=FIRST_GATE_M,
        gate_interval=INTERVAL_M,
    )
    return b.with_ctm(
        b.message31(
            azimuth,
            [block],
            number,
            date=DAY,
            time_ms=time_ms,
            elevation_angle=angle,
            azimuth_number=int(azimuth * 2) + 1,
            azimuth_spacing=spacing,
        )
    )


def cut(azimuths, **kw):
    return b"".join(cut_radial(a, time_ms=1000 + i, **kw) for i, a in enumerate(azimuths))


ONE_DEGREE = [float(a) for a in range(360)]
CHUNK = b.chunk([cut(ONE_DEGREE)])


@pytest.fixture
def identity(tmp_path):
    path = tmp_path / "identity.pal"
    path.write_text(IDENTITY)
    return path


def draw(tmp_path, data, **kw):
    path = tmp_path / "sweep.png"
    result = quilvane.render_sweep(data, len(data), str(path), **kw)
    with Image.open(path) as image:
        assert image.mode == "RGBA"
        return np.asarray(image), result


def expected(x, y, pixels, range_km, azimuths, spacing=1.0):
    """The colour the rule gives pixel (x, y): the nearest radial within half the spacing, the
    gate whose interval holds the distance; None where a rounding could go either way."""
    c = pixels / 2
    dx, dy = x + 0.5 - c, c - (y + 0.5)
    d = math.hypot(dx, dy) * 2 * range_km * 1000 / pixels
    if abs(d - EXTENT_M) < 1e-6:
        return None
    if d > EXTENT_M:
        return CLEAR
    az = math.degrees(math.atan2(dx, dy)) % 360
    gaps = sorted((min(abs(az - a), 360 - abs(az - a)), a) for a in azimuths)
    if len(gaps) > 1 and abs(gaps[0][0] - gaps[1][0]) < 1e-9:
        return None
    gap, azimuth = gaps[0]
    if abs(gap - spacing / 2) < 1e-9:
        return None
    if gap > spacing / 2:
        return ND
    position = (d - FIRST_GATE_M) / INTERVAL_M + 0.5
    if abs(position - round(position)) < 1e-9:
        return None
    gate = math.floor(position)
    if not 0 <= gate < GATES:
        return ND
    value = code(azimuth, gate)
    return RF if value == 1 else ND if value == 0 else (value, value, value, 255)


@pytest.mark.parametrize(
    "pixels, range_km",
    [(240, 120.0), (241, 120.0), (200, 80.0), (64, 110.0)],
    ids=["even", "odd", "inside-the-disc", "smallest"],
)
def test_every_pixel_has_the_colour_of_the_gate_under_it(tmp_path, identity, pixels, range_km):
    image, result = draw(tmp_path, CHUNK, pixels=pixels, range_km=range_km, palette=identity)
    assert image.shape == (pixels, pixels, 4)
    assert result["verdict"] == "drawn" and result["radials_drawn"] == 360
    wrong = []
    for y in range(pixels):
        for x in range(pixels):
            want = expected(x, y, pixels, range_km, ONE_DEGREE)
            if want is not None and tuple(image[y, x]) != want:
                wrong.append((x, y, tuple(image[y, x]), want))
    assert wrong[:5] == []


def test_known_pixels(tmp_path, identity):
    # 240 pixels over 120 km each way: 1 km pixels, the radar at the corner of pixels 119 and 120.
    image, _ = draw(tmp_path, CHUNK, pixels=240, range_km=120.0, palette=identity)
    grey = lambda a, g: (code(a, g),) * 3 + (255,)
    assert tuple(image[110, 120]) == grey(3.0, 5)  # 9.51 km at 3.0 degrees: radial 3, gate 5
    assert tuple(image[30, 120]) == grey(0.0, 85)  # 89.5 km due north
    assert tuple(image[119, 200]) == grey(90.0, 76)  # 80.5 km due east
    assert tuple(image[119, 124]) == grey(84.0, 0)  # 4.53 km at 83.7 degrees: in gate 0
    assert tuple(image[119, 123]) == ND  # 3.54 km: short of it
    assert tuple(image[105, 120]) == RF  # 14.51 km: gate 10, range folded
    assert tuple(image[95, 120]) == ND  # 24.51 km: gate 20, below threshold
    assert tuple(image[0, 0]) == CLEAR  # beyond the farthest gate
    # The four middle pixels are the same distance from the radar, in four radials.
    middle = [tuple(image[y, x]) for y, x in ((119, 119), (119, 120), (120, 119), (120, 120))]
    assert middle == [ND] * 4
    # Odd: the middle pixel's centre is the radar.
    image, _ = draw(tmp_path, CHUNK, pixels=241, range_km=120.0, palette=identity)
    assert tuple(image[120, 120]) == ND
    assert tuple(image[90, 120]) == grey(0.0, 25)  # 29.88 km due north


def test_default_range_is_the_farthest_gate(tmp_path, identity):
    image, result = draw(tmp_path, CHUNK, pixels=200, palette=identity)
    assert result["range_km"] == EXTENT_M / 1000
    assert result["pixel_size_m"] == 2 * EXTENT_M / 200
    # The disc touches the middle of each edge; the corners lie outside it.
    assert tuple(image[0, 0]) == CLEAR and image[100, 0, 3] != 0 and image[0, 100, 3] != 0


def test_a_gap_wider_than_half_the_spacing_has_no_value(tmp_path, identity):
    azimuths = [a for a in ONE_DEGREE if not 40 <= a <= 50]
    data = b.chunk([cut(azimuths)])
    image, result = draw(tmp_path, data, pixels=240, range_km=120.0, palette=identity)
    assert result["radials_drawn"] == len(azimuths)
    at = lambda az, km: (
        round(119.5 - km * math.cos(math.radians(az))),
        round(119.5 + km * math.sin(math.radians(az))),
    )
    y, x = at(45.0, 50)
    assert tuple(image[y, x]) == ND
    y, x = at(39.2, 50)
    assert (
        tuple(image[y, x])[:3]
        == (code(39.0, round((math.hypot(x - 119.5, y - 119.5) * 1000 - 5000) / 1000)),) * 3
    )


def test_the_newest_radial_wins_at_one_azimuth(tmp_path, identity):
    older = cut_radial(0.0, time_ms=5000, codes=[50] * GATES)
    newer = cut_radial(0.0, time_ms=9000, codes=[60] * GATES)
    rest = b"".join(cut_radial(a, time_ms=7000) for a in ONE_DEGREE[1:])
    for order in ((older, newer), (newer, older)):
        data = b.chunk([order[0] + rest + order[1]])
        image, result = draw(tmp_path, data, pixels=240, range_km=120.0, palette=identity)
        assert tuple(image[60, 120]) == (60, 60, 60, 255)
        assert result["radials_drawn"] == 360


SAILS = b.chunk(
    [
        cut(ONE_DEGREE, number=1, angle=0.5, codes=[100] * GATES),
        cut(ONE_DEGREE, number=2, angle=1.5, codes=[110] * GATES),
        b"".join(
            cut_radial(a, number=3, angle=0.5, time_ms=90_000, codes=[120] * GATES)
            for a in ONE_DEGREE
        ),
        b"".join(
            cut_radial(a, number=4, angle=2.5, time_ms=95_000, codes=[130] * GATES)
            for a in ONE_DEGREE
        ),
    ]
)


@pytest.mark.parametrize(
    "choice, number, grey",
    [
        ({}, 1, 100),
        ({"elevation": 2}, 2, 110),
        ({"angle": 0.4}, 3, 120),  # two cuts at 0.5: the newest, the SAILS scan
        ({"angle": 1.0}, 3, 120),  # 0.5 and 1.5 as near: the newest
        ({"angle": 2.0}, 4, 130),  # 1.5 and 2.5 as near: the newest
        ({"angle": 1.6}, 2, 110),
        ({"angle": 89}, 4, 130),
    ],
    ids=[
        "lowest",
        "by-number",
        "nearest-angle-sails",
        "tie-0.5-1.5",
        "tie-1.5-2.5",
        "nearest",
        "far",
    ],
)
def test_the_cut(tmp_path, identity, choice, number, grey):
    image, result = draw(tmp_path, SAILS, pixels=100, palette=identity, **choice)
    assert (result["verdict"], result["elevation_number"]) == ("drawn", number)
    assert tuple(image[20, 50]) == (grey, grey, grey, 255)


def test_what_the_dict_says(tmp_path):
    _, result = draw(tmp_path, SAILS, moment="REF", angle=0.5)
    assert list(result) == [
        "verdict",
        "icao",
        "moment",
        "elevation_number",
        "elevation_angle",
        "radials_drawn",
        "first_radial_time",
        "last_radial_time",
        "pixels",
        "range_km",
        "pixel_size_m",
        "latitude",
        "longitude",
        "palette",
        "units",
        "product",
    ]
    assert result["icao"] == "KTST" and result["moment"] == "REF"
    assert result["elevation_number"] == 3 and result["elevation_angle"] == 0.5
    assert result["first_radial_time"].isoformat() == "2026-08-11T00:01:30+00:00"
    assert result["last_radial_time"] == result["first_radial_time"]
    assert (result["pixels"], result["palette"], result["units"], result["product"]) == (
        1200,
        "REF",
        "dBZ",
        "Reflectivity",
    )
    assert result["latitude"] is None


@pytest.mark.parametrize(
    "data, kw, verdict, number",
    [
        (b"", {}, "no Level II data", None),
        (b"junk" * 100, {}, "no Level II data", None),
        (b.chunk([]), {}, "moment not in the data", None),
        (CHUNK, {"moment": "VEL"}, "moment not in the data", None),
        (CHUNK, {"elevation": 5}, "cut not in the data", None),
        (
            b.chunk([cut(ONE_DEGREE, number=2, name=b"VEL")]),
            {"moment": "VEL", "elevation": 1},
            "cut not in the data",
            None,
        ),
        (
            b.chunk([cut(ONE_DEGREE, number=1), cut(ONE_DEGREE, number=2, name=b"VEL")]),
            {"moment": "VEL"},
            "drawn",
            2,
        ),
    ],
    ids=[
        "empty",
        "junk",
        "header-only",
        "no-such-moment",
        "no-such-cut",
        "moment-elsewhere",
        "lowest-with-the-moment",
    ],
)
def test_verdicts(tmp_path, data, kw, verdict, number):
    image, result = draw(tmp_path, data, pixels=64, **kw)
    assert (result["verdict"], result["elevation_number"]) == (verdict, number)
    if verdict != "drawn":
        assert not image.any()
        assert result["radials_drawn"] == 0 and result["range_km"] == 460.0


def test_every_moment_and_its_builtin_palette(tmp_path):
    for name in ("REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"):
        data = b.chunk(
            [
                b"".join(
                    b.with_ctm(
                        b.message31(
                            float(a),
                            [
                                b.moment_block(
                                    [2 + g % 200 for g in range(GATES)],
                                    name=name.encode().ljust(3),
                                    first_gate_range=2125,
                                    gate_interval=250,
                                )
                            ],
                        )
                    )
                    for a in range(360)
                )
            ]
        )
        image, result = draw(tmp_path, data, moment=name, pixels=128)
        assert (result["verdict"], result["palette"]) == ("drawn", name)
        assert image[..., 3].any()
        assert result["units"] == quilvane.read_palette(name)["units"]


def stb_file(pixels, side):
    tool = Path(quilvane.__file__).resolve().parent.parent / "stb_png_reference"
    if not tool.is_file():
        pytest.skip("no stb_png_reference beside the module (a test build makes it)")
    return subprocess.run(
        [str(tool), str(side), str(side), "4"],
        input=pixels.tobytes(),
        capture_output=True,
        check=True,
    ).stdout


@pytest.mark.parametrize("side", [64, 333, 1200, 2048])
def test_files_are_stb_image_writes(tmp_path, side):
    path = tmp_path / "sweep.png"
    quilvane.render_sweep(CHUNK, len(CHUNK), str(path), pixels=side)
    with Image.open(path) as image:
        pixels = np.asarray(image)
    assert path.read_bytes() == stb_file(pixels, side)


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"moment": "DBZ"}, ValueError, "moment: no moment named 'DBZ'"),
        ({"moment": 1}, TypeError, "moment: expected a name"),
        ({"pixels": 63}, ValueError, "pixels: must be from 64 to 8192, got 63"),
        ({"pixels": 8193}, ValueError, "pixels: must be from 64 to 8192"),
        ({"pixels": 2**70}, ValueError, "pixels: must be from 64 to 8192"),
        ({"pixels": 100.0}, TypeError, "pixels: expected an int"),
        ({"pixels": True}, TypeError, "pixels: expected an int"),
        ({"range_km": 0}, ValueError, "range_km: must be a positive finite"),
        ({"range_km": -5.0}, ValueError, "range_km: must be a positive finite"),
        ({"range_km": float("inf")}, ValueError, "range_km: must be a positive finite"),
        ({"range_km": float("nan")}, ValueError, "range_km: must be a positive finite"),
        ({"range_km": "100"}, TypeError, "range_km: expected kilometres"),
        ({"elevation": 1, "angle": 0.5}, ValueError, "elevation and angle: give one or the other"),
        ({"elevation": -1}, ValueError, "elevation: -1 is no elevation number"),
        ({"elevation": 1.0}, TypeError, "elevation: expected an elevation number"),
        ({"angle": float("nan")}, ValueError, "angle: must be a finite"),
        ({"angle": "low"}, TypeError, "angle: expected degrees"),
        ({"palette": "Rainbow"}, ValueError, "palette: no built-in palette named 'Rainbow'"),
        ({"palette": 7}, TypeError, "palette: expected None, a built-in name or a path"),
        ({"palette": "missing.pal"}, FileNotFoundError, "missing.pal"),
        ({"map": 1}, TypeError, "map: expected True or False"),
    ],
)
def test_bad_arguments_are_named(tmp_path, monkeypatch, kw, error, message):
    monkeypatch.chdir(tmp_path)
    with (
        pytest.raises(error, match="^" + message.replace("(", r"\("))
        if error is not FileNotFoundError
        else pytest.raises(error, match=message)
    ):
        quilvane.render_sweep(CHUNK, len(CHUNK), "out.png", **kw)
    assert list(tmp_path.iterdir()) == []


def test_the_pixel_bounds_are_the_modules(tmp_path):
    assert (quilvane.MIN_PIXELS, quilvane.MAX_PIXELS) == (64, 8192)
    path = tmp_path / "sweep.png"
    for side in (quilvane.MIN_PIXELS - 1, quilvane.MAX_PIXELS + 1):
        with pytest.raises(ValueError, match="^pixels: must be from"):
            quilvane.render_sweep(CHUNK, len(CHUNK), str(path), pixels=side)
    quilvane.render_sweep(CHUNK, len(CHUNK), str(path), pixels=quilvane.MIN_PIXELS)
    with Image.open(path) as image:
        assert image.size == (quilvane.MIN_PIXELS, quilvane.MIN_PIXELS)


def test_positional_and_keyword_rules(tmp_path):
    with pytest.raises(TypeError):
        quilvane.render_sweep(CHUNK, len(CHUNK), str(tmp_path / "a.png"), "VEL")
    with pytest.raises(TypeError):
        quilvane.render_sweep(data=CHUNK, size=len(CHUNK), path=str(tmp_path / "a.png"))
    path = bytes(tmp_path / "b.png")
    assert quilvane.render_sweep(CHUNK, len(CHUNK), path, pixels=64)["verdict"] == "drawn"


@pytest.mark.parametrize(
    "path, error", [("missing/out.png", FileNotFoundError), ("a\0b.png", ValueError)]
)
def test_unwritable_paths(tmp_path, path, error):
    with pytest.raises(error):
        quilvane.render_sweep(CHUNK, len(CHUNK), str(tmp_path / path))


def test_the_documented_example_runs(tmp_path, monkeypatch):
    blocks = doc_blocks.run_by(__file__)
    (code,) = [block.text for block in blocks if block.language == "python"]
    (table,) = [block.text for block in blocks if block.text.startswith(";")]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "zdr-warm.pal").write_text(table)
    site = b.volume_block(35.333, -97.278, 370, 20, 212)
    radials = [
        b.with_ctm(
            b.message31(
                float(a),
                [
                    site,
                    b.moment_block(
                        [2 + a % 200] * 300, name=name, first_gate_range=2125, gate_interval=250
                    ),
                ],
                number,
                date=DAY,
                time_ms=number * 1000 + a,
                elevation_angle=0.5,
                azimuth_number=a + 1,
                azimuth_spacing=2,
            )
        )
        for number, name in ((1, b"ZDR"), (2, b"VEL"))
        for a in range(360)
    ]
    (tmp_path / "KTLX20260811_225858_V06").write_bytes(b.chunk([b"".join(radials)]))
    exec(compile(code, "render_sweep example", "exec"), {})
    with Image.open("velocity.png") as image:
        assert image.size == (1600, 1600)
    with Image.open("zdr.png") as image:
        assert np.asarray(image)[..., 3].any()


@pytest.mark.parametrize("range_km", [5e-324, 1e-300, 1e-6, 1e6, 1e300])
def test_extreme_ranges_draw_what_they_can(tmp_path, identity, range_km):
    image, result = draw(tmp_path, CHUNK, pixels=64, range_km=range_km, palette=identity)
    assert result["range_km"] == range_km
    if range_km < 1:  # the whole picture inside gate 0's interval or short of it: no value
        assert {tuple(p) for p in image.reshape(-1, 4)} == {ND}
    elif range_km > 1e5:  # the disc a dot at the centre, the rest transparent
        assert tuple(image[0, 0]) == CLEAR
