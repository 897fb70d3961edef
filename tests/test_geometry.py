"""The geometry through the module: geodesics against pyproj's to well under a millimetre over
radar ranges, the projection to the last bit of the sidecars' former arithmetic, the beam model
against its textbook form and its own converse, and the sweep sampler against the rules of
render_sweep's pixels and against the pixels themselves."""

import ast
import math
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyproj
import pytest
from PIL import Image

import level2_builder as b
import quilvane

GEOD = pyproj.Geod(ellps="WGS84")
RANGE_M = 600_000.0  # beyond any radar's reach
SUB_MILLIMETRE = 1e-4  # metres


def random_pairs(seed, count=4000):
    rng = np.random.default_rng(seed)
    lat = rng.uniform(-80.0, 80.0, count)
    lon = rng.uniform(-180.0, 180.0, count)
    azimuth = rng.uniform(0.0, 360.0, count)
    distance = rng.uniform(0.0, RANGE_M, count)
    return lat, lon, azimuth, distance


def test_the_direct_problem_is_pyprojs():
    lat, lon, azimuth, distance = random_pairs(1)
    lat2, lon2 = quilvane.geodesic_direct(lat, lon, azimuth, distance)
    lon_p, lat_p, _ = GEOD.fwd(lon, lat, azimuth, distance)
    _, _, apart = GEOD.inv(lon2, lat2, lon_p, lat_p)
    assert np.max(apart) < SUB_MILLIMETRE
    assert np.all((-180.0 <= lon2) & (lon2 < 180.0))


def test_the_inverse_problem_is_pyprojs():
    lat, lon, azimuth, distance = random_pairs(2)
    lon2, lat2, _ = GEOD.fwd(lon, lat, azimuth, distance)
    length, heading = quilvane.geodesic_inverse(lat, lon, lat2, lon2)
    az_p, _, length_p = GEOD.inv(lon, lat, lon2, lat2)
    assert np.max(np.abs(length - length_p)) < SUB_MILLIMETRE
    turn = np.radians((heading - az_p + 180.0) % 360.0 - 180.0)
    assert np.max(np.abs(turn) * length_p) < SUB_MILLIMETRE  # sideways, at the far end
    assert np.all((0.0 <= heading) & (heading < 360.0))


def test_project_and_unproject_undo_each_other():
    lat, lon, azimuth, distance = random_pairs(3)
    x = distance * np.sin(np.radians(azimuth))
    y = distance * np.cos(np.radians(azimuth))
    lat2, lon2 = quilvane.unproject(lat, lon, x, y)
    x2, y2 = quilvane.project(lat, lon, lat2, lon2)
    assert np.max(np.hypot(x2 - x, y2 - y)) < SUB_MILLIMETRE


def former_destination(latitude, longitude, azimuth, distance):
    """The sidecars' own Vincenty direct solution before it moved into the extension, kept as the
    yardstick of its bits."""
    f = 1.0 / 298.257223563
    a = 6378137.0
    b_ = a * (1.0 - f)
    tan_u1 = (1.0 - f) * math.tan(math.radians(latitude))
    cos_u1 = 1.0 / math.sqrt(1.0 + tan_u1 * tan_u1)
    sin_u1 = tan_u1 * cos_u1
    sin_a1, cos_a1 = math.sin(azimuth), math.cos(azimuth)
    sigma1 = math.atan2(tan_u1, cos_a1)
    sin_alpha = cos_u1 * sin_a1
    cos2_alpha = 1.0 - sin_alpha * sin_alpha
    u2 = cos2_alpha * (a**2 - b_ * b_) / (b_ * b_)
    big_a = 1.0 + u2 / 16384.0 * (4096.0 + u2 * (-768.0 + u2 * (320.0 - 175.0 * u2)))
    big_b = u2 / 1024.0 * (256.0 + u2 * (-128.0 + u2 * (74.0 - 47.0 * u2)))
    sigma = first = distance / (b_ * big_a)
    for _ in range(200):
        cos_2sm = math.cos(2.0 * sigma1 + sigma)
        sin_s, cos_s = math.sin(sigma), math.cos(sigma)
        cos_term = cos_s * (-1.0 + 2.0 * cos_2sm * cos_2sm)
        far = (
            big_b / 6.0 * cos_2sm * (-3.0 + 4.0 * sin_s * sin_s) * (-3.0 + 4.0 * cos_2sm * cos_2sm)
        )
        delta = big_b * sin_s * (cos_2sm + big_b / 4.0 * (cos_term - far))
        previous, sigma = sigma, first + delta
        if abs(sigma - previous) < 1e-12:
            break
    cos_2sm = math.cos(2.0 * sigma1 + sigma)
    sin_s, cos_s = math.sin(sigma), math.cos(sigma)
    across = sin_u1 * sin_s - cos_u1 * cos_s * cos_a1
    latitude2 = math.atan2(
        sin_u1 * cos_s + cos_u1 * sin_s * cos_a1, (1.0 - f) * math.hypot(sin_alpha, across)
    )
    lam = math.atan2(sin_s * sin_a1, cos_u1 * cos_s - sin_u1 * sin_s * cos_a1)
    c = f / 16.0 * cos2_alpha * (4.0 + f * (4.0 - 3.0 * cos2_alpha))
    big_l = lam - (1.0 - c) * f * sin_alpha * (
        sigma + c * sin_s * (cos_2sm + c * cos_s * (-1.0 + 2.0 * cos_2sm * cos_2sm))
    )
    longitude2 = (longitude + math.degrees(big_l) + 180.0) % 360.0 - 180.0
    return math.degrees(latitude2), longitude2


def former_unproject(latitude, longitude, x, y):
    return former_destination(latitude, longitude, math.atan2(x, y), math.hypot(x, y))


def test_unproject_gives_the_sidecars_former_bits():
    rng = random.Random(4)
    cases = []
    for _ in range(20000):
        lat = float(np.float32(rng.uniform(-70.0, 70.0)))  # site positions come as float32
        lon = float(np.float32(rng.uniform(-180.0, 180.0)))
        size = rng.choice([250, 1000, rng.uniform(10.0, 900.0)])
        side = rng.choice([1200, 64, rng.randrange(64, 8193)])
        before = rng.choice([600.5, side / 2])
        column, row = rng.choice([(-before, before), (side - before, -(side - before))])
        cases.append((lat, lon, column * size, row * size))
        cases.append((lat, lon, rng.uniform(-RANGE_M, RANGE_M), rng.uniform(-RANGE_M, RANGE_M)))
    cases += [(35.0, -97.0, 0.0, 0.0), (0.0, 179.9, 5e5, 0.0), (-35.0, -179.9, -5e5, 1.0)]
    for case in cases:
        assert quilvane.unproject(*case) == former_unproject(*case), case
    lat, lon, x, y = (np.array(column) for column in zip(*cases))
    lat2, lon2 = quilvane.unproject(lat, lon, x, y)
    assert list(zip(lat2.tolist(), lon2.tolist())) == [former_unproject(*c) for c in cases]


def test_numbers_give_floats_without_numpy():
    code = (
        "import sys, quilvane\n"
        "out = quilvane.unproject(35.0, -97, 1000, -2000.5) + quilvane.beam(1e5, 0.5)\n"
        "assert all(type(v) is float for v in out), out\n"
        "assert 'numpy' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_arrays_broadcast_and_keep_their_shape():
    lat, lon = quilvane.unproject(np.float32(40.0), -90.0, np.zeros((2, 1)), np.arange(3.0))
    assert lat.shape == lon.shape == (2, 3) and lat.dtype == np.float64
    assert quilvane.beam(np.array(5e4), 1.0)[0].shape == ()
    with pytest.raises(ValueError, match="broadcast"):
        quilvane.geodesic_inverse([1.0, 2.0], 0.0, [1.0, 2.0, 3.0], 0.0)
    with pytest.raises(ValueError):
        quilvane.beam("far", 0.5)


KE_A = 4.0 / 3.0 * 6371008.8


@pytest.mark.parametrize(
    "slant_range, elevation",
    [
        (0.0, 0.5),
        (1000.0, 0.0),
        (230_000.0, 0.5),
        (460_000.0, 0.5),
        (100_000.0, 19.5),
        (50_000.0, -0.5),
    ],
)
def test_the_beam_is_the_textbook_one_and_its_converse(slant_range, elevation):
    height, ground = quilvane.beam(slant_range, elevation)
    theta = math.radians(elevation)
    textbook = math.sqrt(slant_range**2 + KE_A**2 + 2 * slant_range * KE_A * math.sin(theta)) - KE_A
    assert height == pytest.approx(textbook, abs=1e-6)
    assert ground == pytest.approx(
        KE_A * math.asin(slant_range * math.cos(theta) / (KE_A + height)), abs=1e-6
    )
    # The ground form over a point east of the site finds the same gate.
    lat, lon = quilvane.geodesic_direct(40.0, -90.0, 90.0, ground)
    azimuth, distance, back, beam_height = quilvane.ground_gate(
        40.0, -90.0, elevation, lat, lon, antenna_height_m=250.0
    )
    assert distance == pytest.approx(ground, abs=SUB_MILLIMETRE)  # the geodesics' round trip
    assert azimuth == (pytest.approx(90.0, abs=1e-6) if ground > 0 else 0.0)  # 0 at the site
    assert back == pytest.approx(slant_range, abs=SUB_MILLIMETRE)
    assert beam_height == pytest.approx(height + 250.0, abs=SUB_MILLIMETRE)


def test_a_point_the_beam_never_stands_over():
    # A quarter of the effective circumference away, the beam has long left the vertical.
    lat, lon = quilvane.geodesic_direct(0.0, 0.0, 0.0, 0.26 * math.pi * KE_A)
    _, _, slant, height = quilvane.ground_gate(0.0, 0.0, 45.0, lat, lon)
    assert math.isnan(slant) and math.isnan(height)


FIRST_GATE_M, INTERVAL_M, GATES = 5000, 1000, 40


def one_sweep(azimuths, spacing=2, first=FIRST_GATE_M, interval=INTERVAL_M):
    """A sweep of REF radials at azimuths, radial k's gate g holding code 2 + (k * 40 + g) % 250."""
    radials = b"".join(
        b.with_ctm(
            b.message31(
                azimuth,
                [
                    b.moment_block(
                        [2 + (k * GATES + g) % 250 for g in range(GATES)],
                        scale=1.0,
                        offset=0.0,
                        first_gate_range=first,
                        gate_interval=interval,
                    )
                ],
                1,
                date=20677,
                time_ms=k,
                azimuth_spacing=spacing,
            )
        )
        for k, azimuth in enumerate(azimuths)
    )
    data = b.chunk([radials])
    return data, quilvane.read_volume(data, len(data)).sweeps[0]


def code_of(radial, gate):
    return 2 + (radial * GATES + gate) % 250


# (azimuths, spacing code, azimuth, range, (radial, gate) or None)
RULES = [
    ([10.0, 11.0], 2, 10.5, 6000.0, (1, 1)),  # a tie: the clockwise one
    ([10.0, 11.0], 2, 10.499, 6000.0, (0, 1)),
    ([10.0, 11.0], 2, 9.5, 6000.0, (0, 1)),  # half the spacing before it
    ([10.0, 11.0], 2, 9.499, 6000.0, None),
    ([10.0, 11.0], 2, 11.5, 6000.0, None),  # half the spacing after it is the next sector's
    ([10.0, 14.0], 1, 10.2, 6000.0, (0, 1)),
    ([10.0, 14.0], 1, 10.25, 6000.0, None),  # half a degree apart, each a quarter to a side
    ([0.0, 2.0, 4.0, 6.0], 0, 6.999, 6000.0, (3, 1)),  # no spacing: the median gap, 2 degrees
    ([0.0, 2.0, 4.0, 6.0], 0, 7.0, 6000.0, None),
    ([0.0, 2.0, 4.0, 6.0], 0, 359.0, 6000.0, (0, 1)),
    ([0.0, 2.0, 4.0, 6.0], 0, 7.5, 6000.0, None),
    ([359.5, 0.5], 2, 0.0, 6000.0, (1, 1)),  # the tie across north
    ([359.5, 0.5], 2, -0.25, 6000.0, (0, 1)),
    ([90.0], 2, 90.0, 4500.0, (0, 0)),  # gate 0 begins half an interval before its centre
    ([90.0], 2, 90.0, 4499.999, None),
    ([90.0], 2, 90.0, 5499.999, (0, 0)),
    ([90.0], 2, 90.0, 5500.0, (0, 1)),
    ([90.0], 2, 90.0, FIRST_GATE_M + (GATES - 0.5) * INTERVAL_M - 0.001, (0, GATES - 1)),
    ([90.0], 2, 90.0, FIRST_GATE_M + (GATES - 0.5) * INTERVAL_M, None),
    ([90.0], 2, 450.0, 6000.0, (0, 1)),
    ([90.0], 2, math.nan, 6000.0, None),
]


@pytest.mark.parametrize("azimuths, spacing, azimuth, slant_range, expected", RULES)
def test_the_sampler_keeps_the_pictures_rules(azimuths, spacing, azimuth, slant_range, expected):
    _, sweep = one_sweep(azimuths, spacing)
    value, flag = quilvane.sample_sweep(sweep, azimuth, slant_range)
    if expected is None:
        assert math.isnan(value) and flag == 3
    else:
        assert (value, flag) == (code_of(*expected), 0)


def test_the_sampler_gives_every_pixel_render_sweep_draws(tmp_path):
    rng = random.Random(5)
    azimuths = [(k + rng.uniform(-0.4, 0.4)) % 360.0 for k in range(360) if rng.random() > 0.03]
    data, sweep = one_sweep(azimuths, 0, first=2125, interval=250)
    palette = tmp_path / "grey.pal"
    # Red, green and blue the code itself, for gates of scale 1 and offset 0.
    palette.write_text(
        "Units: code\nND: 1 2 3 4\nColor4: 0 0 0 0 255 255 255 255 255\n"
        "SolidColor4: 255 255 255 255 255\n"
    )
    pixels = 301
    path = tmp_path / "sweep.png"
    result = quilvane.render_sweep(data, len(data), str(path), pixels=pixels, palette=str(palette))
    drawn = np.asarray(Image.open(path)).astype(int)
    centre, size = pixels / 2, result["pixel_size_m"]
    dx = np.arange(pixels) + 0.5 - centre
    x, y = np.meshgrid(dx, -dx)
    values, flags = quilvane.sample_sweep(
        sweep, np.degrees(np.arctan2(x, y)) % 360.0, np.hypot(x, y) * size
    )
    inside = np.hypot(x, y) * size <= 2125 + (GATES - 0.5) * 250
    sampled = np.where(inside, np.where(flags == 0, values, -1), -2)
    no_data = np.all(drawn == (1, 2, 3, 4), axis=-1)
    shown = np.where(drawn[..., 3] == 0, -2, np.where(no_data, -1, drawn[..., 0]))
    assert np.count_nonzero(sampled >= 0) > pixels * pixels / 2
    assert np.array_equal(sampled, shown)


def test_sample_sweep_asks_for_a_moment_the_sweep_holds():
    _, sweep = one_sweep([0.0, 1.0])
    assert quilvane.sample_sweep(sweep, 0.0, 5000.0, moment="ref")[1] == 0
    with pytest.raises(ValueError, match="has no VEL"):
        quilvane.sample_sweep(sweep, 0.0, 5000.0, moment="VEL")
    with pytest.raises(ValueError, match="one to four"):
        quilvane.sample_sweep(sweep, 0.0, 5000.0, moment="REFLECT")


GEOMETRY = ["geodesic_inverse", "geodesic_direct", "project", "unproject", "beam", "ground_gate"]


def test_the_stub_tells_what_the_module_does():
    stub = Path(__file__).resolve().parents[1] / "module" / "quilvane.pyi"
    functions = {
        n.name: n for n in ast.parse(stub.read_text()).body if isinstance(n, ast.FunctionDef)
    }
    for name in [*GEOMETRY, "sample_sweep"]:
        told = getattr(quilvane, name).__doc__.split("\n\n", 1)[1].rstrip("\n")
        assert told == ast.get_docstring(functions[name]), name
