"""The map: state and county lines projected with the picture's azimuthal equidistant projection
on WGS 84 (checked against pyproj at the boundary vertices), clipped to the picture, and burnt
into render_sweep's picture where the lines cross."""

import re
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import level2_builder as b
import quilvane

REPO = Path(__file__).resolve().parents[1]
SITE = (41.797, -87.858)  # near Chicago: the Illinois-Indiana line and Lake Michigan in view
STATE_COLOUR = (235, 235, 235, 255)


def us_atlas():
    """The us-atlas folder this build made its map from, from the build's cache."""
    cache = Path(quilvane.__file__).resolve().parent.parent / "CMakeCache.txt"
    found = (
        re.search(r"^QUILVANE_US_ATLAS:PATH=(.*)$", cache.read_text(), re.M)
        if cache.is_file()
        else None
    )
    return Path(found.group(1)) if found and found.group(1) else None


def has_map():
    try:
        quilvane.map_lines(*SITE, 100.0, 64)
    except ValueError as error:
        assert (
            str(error)
            == "map: this build of quilvane has no map data (it was built without the us-atlas package)"
        )
        return False
    return True


needs_map = pytest.mark.skipif(not has_map(), reason="this build has no map data")


def test_a_build_without_map_data_says_so(tmp_path):
    if has_map():
        assert us_atlas() is not None
        return
    with pytest.raises(ValueError, match="^map: this build of quilvane has no map data"):
        quilvane.render_sweep(b"", 0, str(tmp_path / "a.png"), map=True)


def state_vertices():
    """Every vertex of the state lines, as (longitude, latitude), from the same files."""
    sys.path.insert(0, str(REPO / "tools"))
    try:
        import make_map_data
    finally:
        sys.path.pop(0)
    folder = us_atlas()
    if folder is None:
        pytest.skip("the build's cache names no us-atlas folder")
    lines = make_map_data.lines(folder / "states-10m.json", "states")
    return np.array([p for line in lines for p in line])


def to_pixels(lonlat, lat0, lon0, range_km, pixels):
    pyproj = pytest.importorskip("pyproj")
    aeqd = pyproj.Transformer.from_crs(
        "EPSG:4326",
        pyproj.CRS.from_proj4(f"+proj=aeqd +lat_0={lat0} +lon_0={lon0} +ellps=WGS84 +units=m"),
        always_xy=True,
    )
    x, y = aeqd.transform(lonlat[:, 0], lonlat[:, 1])
    size = 2 * range_km * 1000 / pixels
    return np.column_stack([pixels / 2 + np.asarray(x) / size, pixels / 2 - np.asarray(y) / size])


@needs_map
@pytest.mark.parametrize(
    "lat0, lon0, range_km, pixels",
    [
        (*SITE, 200.0, 1200),
        (35.333, -97.278, 460.0, 2048),
        (61.2, -149.9, 300.0, 800),
        (19.5, -155.5, 150.0, 601),
    ],
    ids=["chicago", "oklahoma-wide", "alaska", "hawaii-odd"],
)
def test_projection_matches_pyproj_at_every_vertex(lat0, lon0, range_km, pixels):
    lines = quilvane.map_lines(lat0, lon0, range_km, pixels)
    drawn = np.concatenate(lines["states"])
    assert drawn.dtype == np.float32 and drawn.shape[1] == 2
    assert drawn.min() >= 0 and drawn.max() <= pixels
    want = to_pixels(state_vertices(), lat0, lon0, range_km, pixels)
    inside = want[(want > 1).all(axis=1) & (want < pixels - 1).all(axis=1)]
    assert len(inside) > 20
    # Each vertex inside the picture is a point of a drawn line, within a hundredth of a pixel.
    for x, y in inside:
        gap = np.min(np.hypot(drawn[:, 0] - x, drawn[:, 1] - y))
        assert gap < 0.01, (x, y, gap)


@needs_map
def test_lines_are_clipped_and_counties_apart_from_states():
    lines = quilvane.map_lines(*SITE, 50.0, 500)
    for kind in ("states", "counties"):
        assert lines[kind], kind
        for line in lines[kind]:
            assert len(line) >= 2 and (line >= 0).all() and (line <= 500).all()
    far = quilvane.map_lines(0.0, -30.0, 100.0, 100)  # mid-Atlantic: no line near
    assert far == {"states": [], "counties": []}


def site_chunk():
    site = b.volume_block(SITE[0], SITE[1], 200, 20, 212)
    return b.chunk(
        [
            b"".join(
                b.with_ctm(
                    b.message31(
                        float(a),
                        [
                            site,
                            b.moment_block(
                                [2 + a % 200] * 400, first_gate_range=2125, gate_interval=250
                            ),
                        ],
                        azimuth_number=a + 1,
                        time_ms=a,
                        azimuth_spacing=2,
                    )
                )
                for a in range(360)
            )
        ]
    )


@needs_map
def test_burnt_in_lines_cross_where_the_state_line_runs(tmp_path):
    data, range_km, pixels = site_chunk(), 100.0, 1000
    out = tmp_path / "map.png"
    result = quilvane.render_sweep(
        data, len(data), str(out), pixels=pixels, range_km=range_km, map=True
    )
    assert (result["latitude"], result["longitude"]) == pytest.approx(SITE)
    with Image.open(out) as image:
        with_map = np.asarray(image)
    plain = tmp_path / "plain.png"
    quilvane.render_sweep(data, len(data), str(plain), pixels=pixels, range_km=range_km)
    with Image.open(plain) as image:
        without = np.asarray(image)
    want = to_pixels(state_vertices(), *SITE, range_km, pixels)
    inside = want[(want > 2).all(axis=1) & (want < pixels - 2).all(axis=1)]
    assert len(inside) > 10  # the Illinois-Indiana line and the lake shore
    for x, y in inside:
        assert tuple(with_map[int(y), int(x)]) == STATE_COLOUR, (x, y)
    changed = (with_map != without).any(axis=2)
    assert 0.002 < changed.mean() < 0.1


@needs_map
@pytest.mark.parametrize("range_km", [5e-324, 1e-6, 20000.0, 1e300])
def test_extreme_ranges_map(tmp_path, range_km):
    lines = quilvane.map_lines(*SITE, range_km, 64)
    for line in lines["states"] + lines["counties"]:
        assert np.isfinite(line).all() and (line >= 0).all() and (line <= 64).all()
    data = site_chunk()
    quilvane.render_sweep(
        data, len(data), str(tmp_path / "a.png"), pixels=64, range_km=range_km, map=True
    )


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((91.0, 0.0, 100.0, 64), ValueError, "latitude: must be from -90 to 90"),
        ((float("nan"), 0.0, 100.0, 64), ValueError, "latitude"),
        ((0.0, float("inf"), 100.0, 64), ValueError, "longitude"),
        ((0.0, 0.0, 0.0, 64), ValueError, "range_km: must be a positive finite"),
        ((0.0, 0.0, 100.0, 63), ValueError, "pixels: must be from 64 to 8192"),
        (("0", 0.0, 100.0, 64), TypeError, "latitude: expected degrees"),
    ],
)
def test_map_lines_bad_arguments(args, error, message):
    with pytest.raises(error, match="^" + message):
        quilvane.map_lines(*args)
