"""What GIS tools make of --geo's files, by GDAL's own tools (gdalinfo, gdaltransform, gdalwarp)
and rasterio: the projection of NAME.png.aux.xml (GDAL reads no .prj beside a PNG) with the world
file's placing, and the --geotiff GeoTIFF."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import level2_builder as lb
from cli_support import P, run
from conftest import read_png
from geo_support import MAGENTA, MARK, float32, site_chunk, site_radial

pyproj = pytest.importorskip("pyproj")
if shutil.which("gdalinfo") is None:
    pytest.skip("GDAL's tools (gdal-bin) are not installed", allow_module_level=True)

GEOD = pyproj.Geod(ellps="WGS84")
# (latitude, longitude, gate interval in metres)
SITES = [
    pytest.param(35.3331, -97.2778, 250, id="mid-latitude"),
    pytest.param(65.0351, -147.5014, 250, id="high latitude"),
    pytest.param(51.9, 179.95, 1000, id="across the antimeridian"),
    pytest.param(-43.5, 172.6, 300, id="southern"),
]


def gdal(*argv, text_in=None):
    done = subprocess.run(
        [str(arg) for arg in argv], input=text_in, capture_output=True, text=True, check=True
    )
    return done.stdout


def gdalinfo(path):
    return json.loads(gdal("gdalinfo", "-json", path))


def rendered(tmp_path, capsys, data, *options):
    """The picture of data drawn with --geo (and options)."""
    (tmp_path / "c").write_bytes(data)
    code, _, err = run(capsys, tmp_path / "c", "--geo", *options)
    assert (code, err) == (0, "")
    return tmp_path / "c.png"


def test_gdal_takes_the_projection_from_the_aux_xml_not_the_prj(tmp_path, capsys):
    picture = rendered(tmp_path, capsys, site_chunk(35.3331, -97.2778, 250))
    auxiliary = tmp_path / "c.png.aux.xml"
    kept = auxiliary.read_bytes()
    # Without the .aux.xml GDAL places the picture by its world file but knows no projection,
    # though the .prj lies beside it: the reason for the .aux.xml.
    os.unlink(auxiliary)
    alone = gdalinfo(picture)
    assert str(tmp_path / "c.prj") not in alone["files"]
    assert not alone.get("coordinateSystem", {}).get("wkt")
    assert alone["geoTransform"] == [-150125.0, 250.0, 0.0, 150125.0, 0.0, -250.0]
    auxiliary.write_bytes(kept)
    info = gdalinfo(picture)
    assert str(auxiliary) in info["files"]
    crs = pyproj.CRS.from_wkt(info["coordinateSystem"]["wkt"])
    assert crs == pyproj.CRS.from_wkt((tmp_path / "c.prj").read_text())
    assert crs.coordinate_operation.method_name == "Azimuthal Equidistant"
    # the geotransform is still the world file's: the .aux.xml holds none
    assert info["geoTransform"] == [-150125.0, 250.0, 0.0, 150125.0, 0.0, -250.0]
    assert b"GeoTransform" not in kept


@pytest.mark.parametrize("latitude, longitude, interval", SITES)
def test_gdaltransform_puts_the_radar_pixel_on_the_site(
    tmp_path, capsys, latitude, longitude, interval
):
    picture = rendered(tmp_path, capsys, site_chunk(latitude, longitude, interval))
    lat0, lon0 = float32(latitude), float32(longitude)
    # pixel (600, 600) has its centre at 600.5, 600.5; then 500 pixels east and 400 south of it
    points = "600.5 600.5\n1100.5 600.5\n600.5 1000.5\n"
    found = [
        [float(v) for v in line.split()[:2]]
        for line in gdal(
            "gdaltransform", "-t_srs", "EPSG:4326", picture, text_in=points
        ).splitlines()
    ]
    assert found[0] == pytest.approx([lon0, lat0], abs=1e-9)
    for (lon, lat), (azimuth, pixels) in zip(found[1:], [(90, 500), (180, 400)]):
        expected_lon, expected_lat, _ = GEOD.fwd(lon0, lat0, azimuth, pixels * interval)
        assert GEOD.inv(lon, lat, expected_lon, expected_lat)[2] < interval * 1e-6


def centre_marked(latitude, longitude, interval):
    """A sweep with gates 0 and 1 marked: the radar pixel and its ring of neighbours, whose
    centroid is the radar pixel's centre."""
    radials = [
        site_radial(i / 2, [MARK, MARK] + [0] * 598, latitude, longitude, interval)
        for i in range(720)
    ]
    return lb.chunk([b"".join(radials[i : i + 120]) for i in range(0, 720, 120)])


# Across the antimeridian gdalwarp's output spans the globe, in pixels too coarse for the mark.
@pytest.mark.parametrize(
    "latitude, longitude, interval", [s for s in SITES if s.id != "across the antimeridian"]
)
def test_gdalwarp_to_latitude_and_longitude_puts_the_site_where_it_is(
    tmp_path, capsys, latitude, longitude, interval
):
    rasterio = pytest.importorskip("rasterio")
    picture = rendered(tmp_path, capsys, centre_marked(latitude, longitude, interval))
    assert (read_png(picture)[600, 600] == MAGENTA).all()
    warped = tmp_path / "warped.tif"
    gdal("gdalwarp", "-q", "-t_srs", "EPSG:4326", "-r", "near", picture, warped)
    with rasterio.open(warped) as dataset:
        pixels = np.moveaxis(dataset.read(), 0, -1)
        transform = dataset.transform
    rows, columns = np.nonzero(np.all(pixels == MAGENTA, axis=-1))
    assert len(rows) > 0
    column, row = columns.mean() + 0.5, rows.mean() + 0.5
    site_column, site_row = ~transform @ (float32(longitude), float32(latitude))
    assert abs(column - site_column) < 1 and abs(row - site_row) < 1


def test_the_geotiff_opens_in_rasterio_placed_and_whole(tmp_path, capsys):
    rasterio = pytest.importorskip("rasterio")
    marks = [(5.0, 120), (80.0, 599), (250.0, 150)]
    picture = rendered(tmp_path, capsys, site_chunk(41.797, -87.858, 300, marks), "--geotiff")
    tif = tmp_path / "c.tif"
    with rasterio.open(tif) as dataset:
        assert (dataset.driver, dataset.count, dataset.dtypes) == ("GTiff", 4, ("uint8",) * 4)
        assert dataset.crs == rasterio.crs.CRS.from_wkt((tmp_path / "c.prj").read_text())
        assert dataset.transform == rasterio.Affine(300.0, 0.0, -180150.0, 0.0, -300.0, 180150.0)
        assert dataset.colorinterp[3] == rasterio.enums.ColorInterp.alpha
        pixels = np.moveaxis(dataset.read(), 0, -1)
    assert (pixels == read_png(picture)).all()
    assert (np.all(pixels == MAGENTA, axis=-1)).sum() >= len(marks)
    # GDAL's own view: the same placing as the PNG's
    assert gdalinfo(tif)["geoTransform"] == gdalinfo(picture)["geoTransform"]


def test_a_missing_rasterio_is_named_before_anything_is_drawn(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "rasterio", None)
    (tmp_path / "c").write_bytes(site_chunk(35.0, -97.0, 250))
    code, out, err = run(capsys, tmp_path / "c", "--geotiff")
    assert (code, out) == (1, "")
    assert err == f"{P}--geotiff needs rasterio: pip install 'quilvane[geo]'\n"
    assert os.listdir(tmp_path) == ["c"]
