"""--geo: the world file, .prj and JSON sidecar beside a picture, checked against pyproj (the
projection and the geodesic of PROJ) and against the pixels of the picture itself; what is
written when the data cannot place the picture; atomic writing and uploads."""

import json
import math
import os
import pathlib

import numpy as np
import pytest
from PIL import Image

import level2_builder as lb
import quilvane
from cli_support import P, run
from conftest import read_png
from geo_support import MAGENTA, MARK, float32, site_chunk, site_radial
from quilvane_render import geo
from s3_support import own_s3_server, s3_environment  # noqa: F401

pyproj = pytest.importorskip("pyproj")

REPO = pathlib.Path(__file__).resolve().parents[1]
VOLUME = REPO.parent / "shared" / "data" / "volume-185"
GEOD = pyproj.Geod(ellps="WGS84")

# (name, latitude, longitude, gate interval in metres)
SITES = [
    pytest.param(35.3331, -97.2778, 250, id="mid-latitude"),
    pytest.param(41.797, -87.858, 300, id="gates of 300 m"),
    pytest.param(65.0351, -147.5014, 250, id="high latitude"),
    pytest.param(78.2, 15.6, 1000, id="arctic, 1 km gates"),
    pytest.param(13.4559, 144.8111, 250, id="low latitude, east"),
    pytest.param(51.9, 179.95, 1000, id="across the antimeridian, east of it"),
    pytest.param(-17.75, -179.98, 250, id="across the antimeridian, west of it"),
    pytest.param(0.0, 0.0, 500, id="equator"),
    pytest.param(-43.5, 172.6, 250, id="southern"),
]
DISTANCES = [1, 10, 150, 400, 599]
AZIMUTHS = [0.0, 37.5, 90.0, 143.2, 180.0, 225.0, 270.0, 333.3]


def world_lines(path):
    return [float(line) for line in pathlib.Path(path).read_text().splitlines()]


def gdal_transform(path):
    """The geotransform that GDAL makes of a world file: its six lines are the pixel width, the
    row and column rotations, the pixel height and the map position of the centre of the
    upper-left pixel; the geotransform starts at that pixel's outer corner."""
    a, d, b, e, c, f = world_lines(path)
    return (c - a / 2 - b / 2, a, b, f - d / 2 - e / 2, d, e)


def place(transform, column, row):
    """Where GDAL puts the continuous pixel position (column, row), 0.5 being a pixel's centre."""
    x0, a, b, y0, d, e = transform
    return x0 + a * column + b * row, y0 + d * column + e * row


def transformer(prj):
    crs = pyproj.CRS.from_wkt(pathlib.Path(prj).read_text())
    return pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True)


def georeferenced(tmp_path, capsys, data, name="chunk"):
    """Renders data with --geo; returns the picture, world file, .prj and .json paths."""
    (tmp_path / name).write_bytes(data)
    code, _, err = run(capsys, tmp_path / name, "--geo")
    assert (code, err) == (0, "")
    picture = tmp_path / f"{name}.png"
    return (picture, *(tmp_path / f"{name}{suffix}" for suffix in (".pgw", ".prj", ".json")))


@pytest.mark.parametrize("latitude, longitude, interval", SITES)
def test_pixels_land_where_the_geodesic_puts_their_gates(
    tmp_path, capsys, latitude, longitude, interval
):
    data = site_chunk(latitude, longitude, interval)
    _, world, prj, _ = georeferenced(tmp_path, capsys, data)
    lat0, lon0 = float32(latitude), float32(longitude)  # the precision the data carries
    to_lonlat = transformer(prj)
    transform = gdal_transform(world)
    worst_exact, worst_pixel = 0.0, 0.0
    for d in DISTANCES:
        for a in AZIMUTHS:
            expected_lon, expected_lat, _ = GEOD.fwd(lon0, lat0, a, d * interval)
            # the exact position, d pixels along azimuth a from the radar pixel's centre
            column = 600 + d * math.sin(math.radians(a)) + 0.5
            row = 600 - d * math.cos(math.radians(a)) + 0.5
            lon, lat = to_lonlat.transform(*place(transform, column, row))
            worst_exact = max(worst_exact, GEOD.inv(lon, lat, expected_lon, expected_lat)[2])
            # the centre of the pixel that holds it
            lon, lat = to_lonlat.transform(
                *place(transform, math.floor(column) + 0.5, math.floor(row) + 0.5)
            )
            worst_pixel = max(worst_pixel, GEOD.inv(lon, lat, expected_lon, expected_lat)[2])
    assert worst_exact < interval * 1e-6
    assert worst_pixel < interval


@pytest.mark.parametrize("latitude, longitude, interval", SITES)
def test_corners_agree_with_the_projection(tmp_path, capsys, latitude, longitude, interval):
    data = site_chunk(latitude, longitude, interval)
    _, world, prj, described = georeferenced(tmp_path, capsys, data)
    corners = json.loads(described.read_text())["corners"]
    transform, to_lonlat = gdal_transform(world), transformer(prj)
    outer = {
        "upper_left": (0, 0),
        "upper_right": (1200, 0),
        "lower_right": (1200, 1200),
        "lower_left": (0, 1200),
    }
    assert list(corners) == list(outer)
    for name, (column, row) in outer.items():
        lon, lat = corners[name]
        assert -180.0 <= lon < 180.0 and -90.0 <= lat <= 90.0
        expected = to_lonlat.transform(*place(transform, column, row))
        assert GEOD.inv(lon, lat, *expected)[2] < 1e-3  # metres


def test_world_file_lines_and_projection(tmp_path, capsys):
    lat, lon = float32(35.3331), float32(-97.2778)
    _, world, prj, _ = georeferenced(tmp_path, capsys, site_chunk(lat, lon, 250))
    # pixel width, rotations, pixel height (rows run south), centre of the upper-left pixel
    assert world_lines(world) == [250.0, 0.0, 0.0, -250.0, -150000.0, 150000.0]
    # the radar pixel's centre is the projection's origin
    assert place(gdal_transform(world), 600.5, 600.5) == (0.0, 0.0)
    crs = pyproj.CRS.from_wkt(prj.read_text())
    assert crs.is_projected and crs.name == "KGEO_Azimuthal_Equidistant"
    assert crs.coordinate_operation.method_name == "Azimuthal Equidistant"
    parameters = {p.name: p.value for p in crs.coordinate_operation.params}
    assert (
        parameters["Latitude of natural origin"],
        parameters["Longitude of natural origin"],
        parameters["False easting"],
        parameters["False northing"],
    ) == (lat, lon, 0.0, 0.0)
    assert crs.datum.name == "World Geodetic System 1984"
    assert crs.ellipsoid.semi_major_metre == 6378137.0
    assert crs.ellipsoid.inverse_flattening == 298.257223563
    assert crs.axis_info[0].unit_name == "metre"


@pytest.mark.parametrize("latitude, longitude, interval", SITES[:1] + SITES[4:6])
def test_the_drawn_gates_are_where_the_files_say(tmp_path, capsys, latitude, longitude, interval):
    """What a person sees: each coloured pixel of the picture, placed by the world file and the
    .prj, lies at its gate's range from the site, along its radial's azimuth."""
    marks = [(5.0, 120), (80.0, 599), (172.5, 300), (250.0, 150), (300.0, 500)]
    data = site_chunk(latitude, longitude, interval, marks)
    picture, world, prj, _ = georeferenced(tmp_path, capsys, data)
    lat0, lon0 = float32(latitude), float32(longitude)
    pixels = read_png(picture)
    rows, columns = np.nonzero(np.all(pixels == MAGENTA, axis=-1))
    transform, to_lonlat = gdal_transform(world), transformer(prj)
    found = {}
    for row, column in zip(rows, columns):
        lon, lat = to_lonlat.transform(*place(transform, column + 0.5, row + 0.5))
        azimuth, _, distance = GEOD.inv(lon0, lat0, lon, lat)
        ((gate, mark),) = [
            (g, a)
            for a, g in marks
            if abs((azimuth - a + 180) % 360 - 180) < 0.5 + math.degrees(1 / g)
        ]
        # gate g covers g to g + 1 pixels from the radar
        assert gate * interval - 1e-3 <= distance < (gate + 1) * interval + 1e-3
        found[mark] = found.get(mark, 0) + 1
    assert sorted(found) == sorted(a for a, _ in marks)


def test_the_json_sidecar(tmp_path, capsys):
    data = site_chunk(35.25, -97.5, 250, first_gate_range=2125)
    picture, _, _, described = georeferenced(tmp_path, capsys, data, "KGEO-chunk")
    fields = json.loads(described.read_text())
    description = quilvane.describe_chunk(data, len(data))
    assert list(fields) == [
        *description,
        "picture",
        "width",
        "height",
        "radar_pixel",
        "pixel_size_m",
        "corners",
        "range_note",
        "not_georeferenced",
    ]
    assert fields["first_radial_time"] == "2026-08-11T22:58:58.000+00:00"
    assert fields["elevations"] == [[1, 0.5]]
    assert {
        k: fields[k]
        for k in (
            "icao",
            "radials_drawn",
            "latitude",
            "longitude",
            "vcp",
            "first_gate_range_m",
            "gate_interval_m",
        )
    } == {
        "icao": "KGEO",
        "radials_drawn": 1,
        "latitude": 35.25,
        "longitude": -97.5,
        "vcp": 212,
        "first_gate_range_m": 2125,
        "gate_interval_m": 250,
    }
    assert (
        fields["picture"],
        fields["width"],
        fields["height"],
        fields["radar_pixel"],
        fields["pixel_size_m"],
        fields["not_georeferenced"],
    ) == (picture.name, 1200, 1200, [600, 600], 250, None)
    assert "first_gate_range_m" in fields["range_note"] and "g pixels" in fields["range_note"]


@pytest.mark.skipif(not VOLUME.is_dir(), reason="real volume not present")
def test_real_chunks_and_their_mixed_sweep(tmp_path, capsys):
    chunks = sorted(VOLUME.iterdir())
    drawn = chunks[1]  # 300 m gates of elevation 1
    code, _, err = run(capsys, drawn, "-o", tmp_path, "--geo")
    assert (code, err) == (0, "")
    base = tmp_path / drawn.name
    assert world_lines(f"{base}.pgw") == [300.0, 0.0, 0.0, -300.0, -180000.0, 180000.0]
    fields = json.loads(pathlib.Path(f"{base}.json").read_text())
    assert (fields["icao"], fields["latitude"], fields["longitude"]) == (
        "TORD",
        float32(41.797),
        float32(-87.858),
    )
    corner = json.loads(pathlib.Path(f"{base}.json").read_text())["corners"]["upper_left"]
    expected = transformer(f"{base}.prj").transform(-180150.0, 180150.0)
    assert GEOD.inv(*corner, *expected)[2] < 1e-3

    # elevation 2 draws 592 gates of 150 m over elevation 1's of 300 m: no one pixel size holds
    sweep = tmp_path / "sweep.png"
    (tmp_path / "sweep.pgw").write_text("left by an older run\n")
    code, _, err = run(capsys, *chunks[1:7], "--sweep", sweep, "--geo")
    assert code == 0
    assert err == (
        f"{P}{sweep}: not georeferenced: the radials drawn have different gates (cuts "
        f"of different gate intervals or first-gate ranges), so no one pixel size "
        f"holds: no .pgw\n"
    )
    assert sorted(p.name for p in tmp_path.glob("sweep*")) == [
        "sweep.json",
        "sweep.png",
        "sweep.png.aux.xml",
        "sweep.prj",
    ]
    fields = json.loads((tmp_path / "sweep.json").read_text())
    assert (fields["gate_interval_m"], fields["pixel_size_m"], fields["corners"]) == (None,) * 3
    assert fields["not_georeferenced"].startswith("the radials drawn have different gates")
    assert (
        run(capsys, *chunks[1:7], "--sweep", tmp_path / "strict.png", "--geo", "--strict")[0] == 1
    )
    assert not list(tmp_path.glob("strict*"))


NO_SITE = "no site position in the data, so no .pgw, .prj, .aux.xml or .tif"
PROJECTED = [".json", ".prj", ".png.aux.xml"]


@pytest.mark.parametrize(
    "data, reason, written",
    [
        pytest.param(
            lb.chunk([site_radial(10.0, [MARK] * 50, 0, 0, 250, volume=False)]),
            NO_SITE,
            [".json"],
            id="no volume data block",
        ),
        pytest.param(
            lb.chunk([site_radial(10.0, [MARK] * 50, 95.0, 0, 250)]),
            NO_SITE,
            [".json"],
            id="a latitude off the globe",
        ),
        pytest.param(
            lb.chunk([site_radial(10.0, [MARK] * 50, 35.0, -97.0, 0)]),
            "the radials drawn have different gates (cuts of different gate intervals or "
            "first-gate ranges), so no one pixel size holds: no .pgw or .tif",
            PROJECTED,
            id="a gate interval of 0",
        ),
        pytest.param(
            lb.chunk([site_radial(10.0, [MARK] * 50, 35.0, -97.0, 250, elevation_number=5)]),
            "no gate interval without a radial drawn, so no .pgw or .tif",
            PROJECTED,
            id="no radial of the lowest cuts",
        ),
        pytest.param(b"", NO_SITE, [".json"], id="no data at all"),
    ],
)
def test_what_cannot_be_placed_is_not_guessed(tmp_path, capsys, data, reason, written):
    (tmp_path / "c").write_bytes(data)
    # an older run's sidecars would describe another picture
    for suffix in (".pgw", ".prj", ".png.aux.xml", ".tif"):
        (tmp_path / f"c{suffix}").write_text("stale\n")
    code, _, err = run(capsys, tmp_path / "c", "--geotiff")
    assert code == 0
    assert err.endswith(f"not georeferenced: {reason}\n") and err.count("\n") == 1, err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["c", "c.png", *(f"c{suffix}" for suffix in written)]
    )
    fields = json.loads((tmp_path / "c.json").read_text())
    assert (fields["not_georeferenced"], fields["corners"], fields["pixel_size_m"]) == (
        reason,
        None,
        None,
    )
    # --strict: an error, and nothing of the picture written
    os.unlink(tmp_path / "c.png")
    code, _, err = run(capsys, tmp_path / "c", "--geotiff", "--strict")
    assert code == 1 and "c.png: not written: " in err
    assert not (tmp_path / "c.png").exists()


def test_a_hostile_site_name_stays_out_of_the_projection():
    text = geo.projection_wkt(35.0, -97.0, 'K"],')
    assert text.startswith('PROJCS["Radar_Azimuthal_Equidistant",')
    assert pyproj.CRS.from_wkt(text).name == "Radar_Azimuthal_Equidistant"


def test_sidecars_replace_older_ones_whole(tmp_path):
    """Each sidecar is a new file renamed over the old one: a reader never sees a part, and a
    hard link to the old file keeps the old contents."""
    data = site_chunk(35.0, -97.0, 250)
    picture = tmp_path / "p.png"
    quilvane.process_chunk(data, len(data), str(picture))
    for suffix in (".pgw", ".prj", ".json"):
        (tmp_path / f"old{suffix}").write_text("old\n")
        os.link(tmp_path / f"old{suffix}", tmp_path / f"p{suffix}")
    written = geo.write_sidecars(str(picture), quilvane.describe_chunk(data, len(data)))
    assert written == geo.Sidecars(
        tuple(str(tmp_path / f"p{s}") for s in (".prj", ".png.aux.xml", ".pgw", ".json")), None
    )
    assert all((tmp_path / f"old{s}").read_text() == "old\n" for s in (".pgw", ".prj", ".json"))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["p.png", "p.pgw", "p.prj", "p.png.aux.xml", "p.json", "old.pgw", "old.prj", "old.json"]
    )


def test_sidecar_names():
    # GDAL looks for the picture's whole name with .aux.xml
    assert geo.sidecar_paths("out/a.png") == (
        "out/a.pgw",
        "out/a.prj",
        "out/a.png.aux.xml",
        "out/a.json",
        None,
    )
    assert geo.sidecar_paths("s3://b/k/a.PNG", geotiff=True) == (
        "s3://b/k/a.pgw",
        "s3://b/k/a.prj",
        "s3://b/k/a.PNG.aux.xml",
        "s3://b/k/a.json",
        "s3://b/k/a.tif",
    )
    assert geo.sidecar_paths("sweep") == (
        "sweep.pgw",
        "sweep.prj",
        "sweep.aux.xml",
        "sweep.json",
        None,
    )


def test_sidecars_are_uploaded_beside_a_picture_in_a_bucket(
    own_s3_server, tmp_path, monkeypatch, capsys
):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    client = own_s3_server.client()
    client.create_bucket(Bucket="pictures")
    for stale in ("geo/bare.pgw", "geo/bare.png.aux.xml", "geo/bare.tif"):
        client.put_object(Bucket="pictures", Key=stale, Body=b"stale")
    (tmp_path / "placed").write_bytes(site_chunk(35.0, -97.0, 250))
    (tmp_path / "bare").write_bytes(
        lb.chunk([site_radial(10.0, [MARK] * 50, 0, 0, 250, volume=False)])
    )
    code, _, err = run(
        capsys,
        tmp_path / "placed",
        tmp_path / "bare",
        "-o",
        "s3://pictures/geo/",
        "--geotiff",
        "--credentials",
        "--endpoint-url",
        own_s3_server.url,
    )
    assert code == 0 and err.count("\n") == 1 and "bare.png: not georeferenced" in err
    keys = sorted(o["Key"] for o in client.list_objects_v2(Bucket="pictures")["Contents"])
    assert keys == [
        "geo/bare.json",
        "geo/bare.png",
        "geo/placed.json",
        "geo/placed.pgw",
        "geo/placed.png",
        "geo/placed.png.aux.xml",
        "geo/placed.prj",
        "geo/placed.tif",
    ]

    def read(key):
        return client.get_object(Bucket="pictures", Key=key)["Body"].read()

    assert read("geo/placed.pgw") == b"250.0\n0.0\n0.0\n-250.0\n-150000.0\n150000.0\n"
    assert geo.projection_wkt(float32(35.0), float32(-97.0), "KGEO").encode() in read(
        "geo/placed.png.aux.xml"
    )
    fields = json.loads(read("geo/placed.json"))
    assert fields["picture"] == "placed.png" and fields["corners"] is not None
    (tmp_path / "placed.png").write_bytes(read("geo/placed.png"))
    (tmp_path / "placed.tif").write_bytes(read("geo/placed.tif"))
    with Image.open(tmp_path / "placed.tif") as tif:  # the picture's pixels
        assert (np.asarray(tif.convert("RGBA")) == read_png(tmp_path / "placed.png")).all()
