"""quilvane-render drawing with render_sweep (--moment, --elevation, --angle, --range, --pixels,
--palette, --map): the pictures' names by moment and cut, the pictures the same as one call
makes, the option errors, the -v lines and warnings, pre-2008 files, --geo from the real
geometry, and every mode once with a render_sweep option."""

import json
import os
import pathlib
import re
import shlex

import numpy as np
import pytest

import doc_blocks
import level2_builder as lb
import quilvane
from cli_support import P, run, write
from conftest import read_png

DAY, MS = 20677, 82_738_000  # 2026-08-11 22:58:58 UTC
STAMP = "20260811-225858"
LATITUDE, LONGITUDE = 41.6044, -88.0847
GATES, FIRST_GATE_M, GATE_M = 100, 2000, 1000
# (elevation number, angle, moments): a split low cut (reflectivity alone, then with velocity),
# then a higher cut of both.
CUTS = [(1, 0.5, ("REF",)), (2, 0.5, ("REF", "VEL")), (3, 1.5, ("REF", "VEL"))]
VEL_CODE, REF_CODE = 140, 120  # any value inside either scale


def cut_radial(
    azimuth,
    number,
    angle,
    moments,
    latitude=LATITUDE,
    longitude=LONGITUDE,
    station=b"KSWP",
    codes=None,
    gate_interval=GATE_M,
):
    blocks = [lb.volume_block(latitude, longitude, 200, 20, 212)]
    for name in moments:
        code = (codes or {}).get(name, VEL_CODE if name == "VEL" else REF_CODE)
        gates = code if isinstance(code, list) else [code] * GATES
        blocks.append(
            lb.moment_block(
                gates,
                name=name.encode(),
                first_gate_range=FIRST_GATE_M,
                gate_interval=gate_interval,
            )
        )
    # Radials of one time need their own azimuth numbers, or they are one radial seen twice.
    return lb.with_ctm(
        lb.message31(
            azimuth,
            blocks,
            number,
            station=station,
            time_ms=MS,
            date=DAY,
            elevation_angle=angle,
            azimuth_spacing=2,
            azimuth_number=int(azimuth) + 1,
        )
    )


def volume(cuts=CUTS, **kw):
    """A volume of whole cuts, a radial a degree, a record a cut."""
    records = [
        b"".join(cut_radial(float(a), number, angle, moments, **kw) for a in range(360))
        for number, angle, moments in cuts
    ]
    return lb.chunk(records, header=lb.volume_header(station=b"KSWP", date=DAY, time_ms=MS))


VOLUME = volume()


def swept(tmp_path, data, **keywords):
    """The picture of one render_sweep call on data, and its dict."""
    target = tmp_path / "direct-sweep.png"
    drawn = quilvane.render_sweep(data, len(data), str(target), **keywords)
    return target.read_bytes(), drawn


def has_map_data():
    try:
        quilvane.map_lines(LATITUDE, LONGITUDE, 100.0, 64)
    except ValueError:
        return False
    return True


def names(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir() if not p.name.startswith("."))


@pytest.mark.parametrize(
    "argv, expected",
    [
        pytest.param(["--moment", "VEL"], ["v-VEL-e2.png"], id="the lowest cut holding VEL"),
        pytest.param(
            ["--moment", "vel", "--moment", "REF", "--moment", "VEL"],
            ["v-REF-e1.png", "v-VEL-e2.png"],
            id="a picture of each moment, once",
        ),
        pytest.param(["--moment", "VEL", "--elevation", "3"], ["v-VEL-e3.png"], id="by number"),
        pytest.param(["--angle", "1.4"], ["v-REF-e3.png"], id="the nearest angle"),
        pytest.param(
            ["--angle", "0.5", "--moment", "REF"], ["v-REF-e2.png"], id="the newest of tied angles"
        ),
        pytest.param(["--pixels", "256"], ["v-REF-e1.png"], id="any option: REF"),
        pytest.param(["--moment", "ZDR"], ["v-ZDR.png"], id="no cut drawn: none named"),
        pytest.param(
            ["--moment", "VEL", "--elevation", "9"],
            ["v-VEL-e9.png"],
            id="a cut not there: the one asked for",
        ),
    ],
)
def test_names_carry_the_moment_and_the_cut(tmp_path, capsys, argv, expected):
    write(tmp_path / "in" / "v", VOLUME)
    code, _, _ = run(capsys, tmp_path / "in" / "v", "-o", tmp_path / "out", *argv)
    assert code == 0
    assert names(tmp_path / "out") == expected


@pytest.mark.parametrize(
    "argv, expected",
    [
        pytest.param(["--sweep", "-o", "out"], [f"KSWP-{STAMP}-VEL-e2.png"], id="each volume"),
        pytest.param(["--sweep", "out/s.png"], ["s-VEL-e2.png"], id="one sweep"),
        pytest.param(["--html", "out"], [f"KSWP-{STAMP}-VEL-e2.png", "index.html"], id="html"),
    ],
)
def test_volume_names_carry_the_moment_and_the_cut(tmp_path, monkeypatch, capsys, argv, expected):
    monkeypatch.chdir(tmp_path)
    write("in/a", VOLUME)
    os.makedirs("out", exist_ok=True)
    code, _, err = run(capsys, "in/a", "--moment", "VEL", *argv)
    assert (code, err) == (0, "")
    from quilvane_render import viewer

    written = names("out")
    assert [name for name in written if not viewer.is_map_file(name)] == expected
    # the page's map lines, where the build has map data
    assert len(written) - len(expected) == ("--html" in argv and has_map_data())


@pytest.mark.parametrize(
    "argv, keywords",
    [
        pytest.param(["--moment", "VEL"], {"moment": "VEL"}, id="VEL"),
        pytest.param(
            [
                "--elevation",
                "3",
                "--range",
                "60",
                "--pixels",
                "300",
                "--palette",
                "VEL",
                "--moment",
                "VEL",
            ],
            {"moment": "VEL", "elevation": 3, "range_km": 60.0, "pixels": 300, "palette": "VEL"},
            id="every option",
        ),
        pytest.param(["--angle", "1.2"], {"angle": 1.2}, id="by angle"),
    ],
)
def test_the_picture_is_one_render_sweep_call(tmp_path, capsys, argv, keywords):
    write(tmp_path / "v", VOLUME)
    code, out, err = run(capsys, tmp_path / "v", *argv, "-v")
    assert (code, err) == (0, "")
    picture, drawn = swept(tmp_path, VOLUME, **keywords)
    written = tmp_path / f"v-{drawn['moment']}-e{drawn['elevation_number']}.png"
    assert written.read_bytes() == picture
    # -v names the moment and the cut
    assert out.splitlines()[0] == (
        f"{written}: {drawn['moment']} of cut {drawn['elevation_number']} "
        f"({drawn['elevation_angle']:.2f}\N{DEGREE SIGN}), drawn (360 radials), KSWP, "
        f"2026-08-11 22:58:58 to 22:58:58 UTC"
    )


def test_a_palette_file_colours_the_picture(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write("v", VOLUME)
    # A file without a folder is a file here, not a built-in name.
    pathlib.Path("green").write_text(
        "Product: REF\nUnits: dBZ\nStep: 10\nSolidColor: -30 0 255 0\nSolidColor: 100 0 255 0\n"
    )
    code, _, err = run(capsys, "v", "--palette", "green")
    assert (code, err) == (0, "")
    pixels = read_png(tmp_path / "v-REF-e1.png")
    assert tuple(pixels[len(pixels) // 2 + 10][len(pixels) // 2]) == (0, 255, 0, 255)


@pytest.mark.parametrize(
    "argv, message",
    [
        (
            ["--moment", "XYZ"],
            "argument --moment: not a moment: 'XYZ' (one of REF, VEL, SW, ZDR, PHI, RHO, CFP)",
        ),
        (
            ["--elevation", "2", "--angle", "1"],
            "argument --angle: not allowed with argument --elevation",
        ),
        (["--elevation", "0"], "argument --elevation: must be at least 1: 0"),
        (["--angle", "nan"], "argument --angle: not an angle in degrees: 'nan'"),
        (["--range", "0"], "argument --range: must be more than 0: 0"),
        (["--range", "inf"], "argument --range: not a distance in km: 'inf'"),
        (["--pixels", "63"], "argument --pixels: must be at least 64: 63"),
        (["--pixels", "8193"], "argument --pixels: must be at most 8192: 8193"),
        (["--pixels", "big"], "argument --pixels: not a number: 'big'"),
        (
            ["--palette", "no-such-table.pal"],
            "--palette no-such-table.pal: No such file or directory",
        ),
        (
            ["--palette", "vell"],
            "--palette vell: palette: no built-in palette named 'vell'; the "
            "built-in ones are CFP, PHI, REF, RHO, SW, VEL, ZDR, or give a path "
            "to a palette file",
        ),
        (
            ["--animate", "a.gif", "--moment", "VEL", "--moment", "REF"],
            "--animate shows one moment: give one --moment",
        ),
    ],
)
def test_option_errors(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    write("v", VOLUME)
    code, out, err = run(capsys, "v", *argv)
    assert (code, out) == (2, "")
    assert err.splitlines()[-1] == f"quilvane-render: error: {message}"
    assert names(tmp_path) == ["v"]


def test_a_malformed_palette_names_its_line(tmp_path, capsys):
    table = write(tmp_path / "bad.pal", b"Product: REF\nColor: 10 0 0\n")
    code, _, err = run(capsys, tmp_path / "in", "--palette", table)
    assert code == 2
    assert f"--palette {table}: " in err and "2" in err


@pytest.mark.parametrize(
    "data, argv, warning",
    [
        (VOLUME, ["--moment", "ZDR"], "v-ZDR.png: no radial drawn (ZDR not in the data)"),
        (
            VOLUME,
            ["--moment", "VEL", "--elevation", "1"],
            "v-VEL-e1.png: no radial drawn (no such cut holding VEL in the data)",
        ),
        # gates without an interval have no place in the picture
        (
            volume(cuts=CUTS[:1], gate_interval=0),
            ["--pixels", "100"],
            "v-REF-e1.png: no radial drawn",
        ),
    ],
    ids=["moment", "cut", "no gate interval"],
)
def test_what_the_data_does_not_hold_is_a_warning_or_under_strict_an_error(
    tmp_path, monkeypatch, capsys, data, argv, warning
):
    monkeypatch.chdir(tmp_path)
    write("v", data)
    code, _, err = run(capsys, "v", *argv)
    assert (code, err) == (0, f"{P}{warning}\n")
    written = warning.split(":")[0]
    assert names(tmp_path) == sorted(["v", written])
    os.unlink(written)
    code, _, err = run(capsys, "v", *argv, "--strict")
    assert (code, err) == (1, f"{P}{written}: not written: {warning.split(': ', 1)[1]}\n")
    assert names(tmp_path) == ["v"]


def legacy_volume():
    """A file from before 2008: Message 1 radials behind the volume header, no bzip2."""
    radials = [
        lb.message1(
            float(a),
            ref=[REF_CODE] * GATES,
            time_ms=MS,
            date=DAY,
            radial_status=1,
            elevation_number=1,
        )
        for a in range(360)
    ]
    return lb.uncompressed(radials, station=b"KOLD", date=DAY, time_ms=MS)


def test_a_file_from_before_2008_is_drawn_by_moment(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write("old", legacy_volume())
    code, _, err = run(capsys, "old")
    assert code == 0
    assert err == (
        f"{P}old.png: no radial drawn (no lowest-cut reflectivity): it holds no "
        f"bzip2 records, as files from before 2008 do; --moment REF draws their "
        f"radials\n"
    )
    code, _, err = run(capsys, "old", "--moment", "REF")
    assert (code, err) == (0, "")
    assert read_png(tmp_path / "old-REF-e1.png")[:, :, 3].any()
    # a blank chunk of a later volume holds bzip2 records: no such hint
    write("blank", lb.sector(0, 10, 0, header=True)[:60])
    assert "bzip2" not in run(capsys, "blank")[2]


def test_geo_places_each_pixel_from_the_real_geometry(tmp_path, capsys):
    pyproj = pytest.importorskip("pyproj")
    geod = pyproj.Geod(ellps="WGS84")
    # one gate marked, 50 km east of the radar
    marked = [0] * GATES
    marked[(50_000 - FIRST_GATE_M) // GATE_M] = 250
    cuts = [
        cut_radial(float(a), 1, 0.5, ("REF",), codes={"REF": marked if a == 90 else 0})
        for a in range(360)
    ]
    data = lb.chunk([b"".join(cuts)])
    write(tmp_path / "g", data)
    code, _, err = run(capsys, tmp_path / "g", "--range", "80", "--pixels", "800", "--geotiff")
    assert (code, err) == (0, "")
    rasterio = pytest.importorskip("rasterio")
    with rasterio.open(tmp_path / "g-REF-e1.tif") as tif:
        # the GeoTIFF's transform starts at the picture's outer corner, 80 km from the radar
        assert (tif.width, tif.height, tuple(tif.transform)[:6]) == (
            800,
            800,
            (200.0, 0.0, -80_000.0, 0.0, -200.0, 80_000.0),
        )
    a, _, _, e, c, f = (float(line) for line in (tmp_path / "g-REF-e1.pgw").read_text().split())
    assert (a, e) == (200.0, -200.0)
    # the top-left pixel's centre lies half a pixel inside the picture's corner
    assert (c, f) == (-80_000 + 100.0, 80_000 - 100.0)
    crs = pyproj.CRS.from_wkt((tmp_path / "g-REF-e1.prj").read_text())
    to_lonlat = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True)
    # the picture's centre point is the site
    lon, lat = to_lonlat.transform(c - a / 2 + 400 * a, f - e / 2 + 400 * e)
    site = float(np.float32(LONGITUDE)), float(np.float32(LATITUDE))  # as the data holds it
    assert geod.inv(lon, lat, *site)[2] < 0.01
    # the marked gate is drawn where the files put its place on the Earth
    pixels = read_png(tmp_path / "g-REF-e1.png")
    background = pixels[400, 300]
    rows, columns = (
        (pixels[:, :, :3] != background[:3]).any(axis=2) & (pixels[:, :, 3] > 0)
    ).nonzero()
    assert len(columns) > 0
    lon, lat = to_lonlat.transform(c + a * columns.mean(), f + e * rows.mean())
    expected = geod.fwd(*site, 90.0, 50_000)
    assert geod.inv(lon, lat, expected[0], expected[1])[2] < 2 * a
    described = json.loads((tmp_path / "g-REF-e1.json").read_text())
    assert (described["moment"], described["pixels"], described["range_km"]) == ("REF", 800, 80.0)
    assert described["not_georeferenced"] is None


def test_html_and_animate_with_a_moment(tmp_path, capsys):
    pytest.importorskip("PIL")
    inputs = []
    for number in range(3):
        data = volume(cuts=[(2, 0.5, ("REF", "VEL"))], codes={"VEL": 100 + 20 * number})
        header = lb.volume_header(station=b"KSWP", date=DAY, time_ms=MS + 360_000 * number)
        inputs.append(write(tmp_path / "in" / f"v{number}", header + data[24:]))
    code, out, err = run(
        capsys,
        *inputs,
        "--moment",
        "VEL",
        "--pixels",
        "200",
        "--html",
        tmp_path / "page",
        "--animate",
        tmp_path / "loop.gif",
    )
    assert (code, err) == (0, "")
    assert "wrote" in out and (tmp_path / "loop.gif").exists()
    page = (tmp_path / "page" / "index.html").read_text()
    assert f"KSWP-{STAMP}-VEL-e2.png" in page
    from PIL import Image

    with Image.open(tmp_path / "loop.gif") as animation:
        assert (animation.n_frames, animation.size) == (3, (200, 200))


def test_the_documented_example_runs(tmp_path, monkeypatch, capsys):
    blocks = doc_blocks.run_by(__file__)
    (commands,) = [block.text.splitlines() for block in blocks if block.language == "sh"]
    (table,) = [block.text for block in blocks if block.language == "text"]
    monkeypatch.chdir(tmp_path)
    pathlib.Path("green.pal").write_text(table)
    # a volume's start chunk (the header and the first cut) and its end chunk, as real-time
    # chunks are named
    start = volume(cuts=CUTS[:1])
    rest = lb.chunk(
        [
            b"".join(cut_radial(float(a), number, angle, moments) for a in range(360))
            for number, angle, moments in CUTS[1:]
        ],
        header=False,
    )
    chunks = [str(write(f"chunks/{STAMP}-001-S", start)), str(write(f"chunks/{STAMP}-002-E", rest))]
    outputs = []
    for command in commands:
        argv = shlex.split(command)
        assert argv[0] == "quilvane-render"
        at = argv.index("chunks/*")
        code, out, err = run(capsys, *argv[1:at], *chunks, *argv[at + 1 :])
        assert (code, err) == (0, "")
        outputs.append(out)
    assert names("out") == [f"KSWP-{STAMP}-REF-e1.png", f"KSWP-{STAMP}-VEL-e2.png"]
    assert (
        outputs[0]
        .splitlines()[0]
        .startswith(
            f"out/KSWP-{STAMP}-VEL-e2.png: VEL of cut 2 (0.50\N{DEGREE SIGN}), drawn (360 radials)"
        )
    )
    assert names("green") == [f"KSWP-{STAMP}-REF-e1.png"]
    # 50 pixels east of the radar a gate of 27 dBZ, between the table's two greens
    pixels = read_png(tmp_path / "green" / f"KSWP-{STAMP}-REF-e1.png")
    red, green, blue, alpha = pixels[400, 450]
    assert (red, blue, alpha) == (0, 0, 255) and 80 < green < 255


def test_velocity_of_the_real_volume_and_no_zdr_in_it(tmp_path, capsys, real_data):
    chunks = sorted(real_data.iterdir())
    code, out, err = run(
        capsys, *chunks, "--sweep", "-o", tmp_path, "--moment", "VEL", "--moment", "ZDR", "-v"
    )
    assert code == 0
    # the site's radials hold reflectivity, velocity and width, no dual-pol moment
    velocity, blank = f"TORD-{STAMP}-VEL-e2.png", f"TORD-{STAMP}-ZDR.png"
    assert names(tmp_path) == [velocity, blank]
    assert err == f"{P}{tmp_path / blank}: no radial drawn (ZDR not in the data)\n"
    assert f"{tmp_path / velocity}: VEL of cut 2 (0.26\N{DEGREE SIGN}), drawn (360 radials)" in out
    data = b"".join(path.read_bytes() for path in chunks)
    assert (tmp_path / velocity).read_bytes() == swept(tmp_path / "..", data, moment="VEL")[0]


def test_the_page_writes_map_lines_beside_it_for_each_geometry(tmp_path, monkeypatch):
    from quilvane_render import inputs, viewer

    asked = []

    def map_lines(latitude, longitude, range_km, pixels):
        asked.append((latitude, longitude, range_km, pixels))
        line = np.array([[0.0, 1.0], [pixels / 2, pixels / 4]], dtype=np.float32)
        return {"states": [line], "counties": [line + 1, line[:1]]}

    monkeypatch.setattr(quilvane, "map_lines", map_lines)
    frames = []
    for index, (pixels, latitude) in enumerate(
        [(200, 41.0), (200, 41.0), (300, 41.0), (200, None)]
    ):
        path = tmp_path / f"f{index}.png"
        drawn = quilvane.render_sweep(VOLUME, len(VOLUME), str(path), pixels=pixels)
        drawn["latitude"] = latitude
        frames.append(viewer.Frame.of(path, drawn))
    viewer.write_page(tmp_path, frames)
    # one file per geometry; none for a frame without a site position
    longitude = float(np.float32(LONGITUDE))
    assert asked == [
        (41.0, longitude, frames[0].drawn.range_km, 200),
        (41.0, longitude, frames[2].drawn.range_km, 300),
    ]
    maps = sorted(p.name for p in tmp_path.glob("map-*.svg"))
    assert len(maps) == 2 and all(viewer.is_map_file(name) for name in maps)
    page = (tmp_path / "index.html").read_text()
    data = json.loads(
        re.search(r'<script type="application/json" id="frames">(.*?)</script>', page, re.S)[1]
    )
    shown = [frame["map"] for frame in data["sites"][0]["frames"]]
    assert shown[0] == shown[1] != shown[2] and shown[3] is None and set(shown[:3]) == set(maps)
    svg = (tmp_path / shown[0]).read_text()
    assert 'viewBox="0 0 200 200"' in svg and 'd="M0.0 1.0 L100.0 50.0"' in svg
    # a second run over the folder passes over the map files, as over the page
    assert all(inputs.is_own_output(str(tmp_path / name), set()) for name in maps)


def test_map_in_a_build_without_map_data_is_refused(tmp_path, capsys):
    if has_map_data():
        pytest.skip("this build has map data")
    with pytest.raises(ValueError) as refused:
        quilvane.map_lines(LATITUDE, LONGITUDE, 100.0, 64)
    missing = str(refused.value)
    write(tmp_path / "v", VOLUME)
    code, _, err = run(capsys, tmp_path / "v", "--map")
    assert (code, err.splitlines()[-1]) == (2, f"quilvane-render: error: {missing}")
    assert names(tmp_path) == ["v"]


def test_map_burns_the_state_line_in(tmp_path, capsys):
    if not has_map_data():
        pytest.skip("this build has no map data")
    pyproj = pytest.importorskip("pyproj")
    write(tmp_path / "v", VOLUME)
    for folder, extra in (("plain", []), ("map", ["--map"])):
        code, _, err = run(
            capsys,
            tmp_path / "v",
            "-o",
            tmp_path / folder,
            "--range",
            "100",
            "--pixels",
            "400",
            *extra,
        )
        assert (code, err) == (0, "")
    plain, burnt = (read_png(tmp_path / folder / "v-REF-e1.png") for folder in ("plain", "map"))
    site = float(np.float32(LATITUDE)), float(np.float32(LONGITUDE))
    aeqd = pyproj.Transformer.from_crs(
        "EPSG:4326", f"+proj=aeqd +lat_0={site[0]} +lon_0={site[1]} +ellps=WGS84", always_xy=True
    )
    # the Illinois-Indiana line runs due north along 87.526 W south of the lake
    east, north = aeqd.transform(-87.526, 41.2)
    column, row = int(200 + east / 500), int(200 - north / 500)
    across = range(column - 2, column + 3)
    assert any((burnt[row, x] != plain[row, x]).any() for x in across)
    assert (burnt[row, column - 30] == plain[row, column - 30]).all()  # in a county, no line
