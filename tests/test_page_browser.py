"""The page in headless Chromium, by the pixels of screenshots: the first frame with its legend,
rings and km scale, every way of stepping, playing, hostile names and sites shown as text,
several sites, zooming, a narrow window, a missing picture and the real volume."""

import json
import os
import pathlib
import time

import pytest
from PIL import Image

import quilvane
from browser_support import Browser, find_chromium
from conftest import read_png
from quilvane_render import viewer
from viewer_support import (  # noqa: F401
    EAST,
    EAST_COLOURS,
    GATE_M,
    HOSTILE,
    START,
    frame_chunk,
    frames,
    render,
)

WINDOW = (1400, 900)
NARROW = (420, 900)
TOLERANCE = 2  # a browser's blend may round differently by a step or two
RING_TOLERANCE = 6
RING_RGBA = (226, 232, 240, 0.5)  # the page's ring stroke


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    binary = find_chromium()
    if binary is None:
        pytest.skip("no chromium to load the page in")
    chromium = Browser(binary, tmp_path_factory.mktemp("chromium-profile"))
    yield chromium
    chromium.close()


@pytest.fixture
def open_page(browser):
    opened = []

    def open_page(folder, fragment="", size=WINDOW, frame=None):
        page = browser.open(pathlib.Path(folder, "index.html").as_uri() + fragment, *size)
        opened.append(page)
        if frame is not None:
            page.wait(f"document.getElementById('map').dataset.frame === '{frame}'")
        return page

    yield open_page
    for page in opened:
        page.close()


def over_map(rgba):
    return viewer.over_map(rgba)[:3]


def at_picture(page, x, y):
    """The screen pixel (column, row) that shows the middle of picture pixel (x, y)."""
    left, top, width, height = page.rect("#picture")
    return (
        int(left + (x + 0.5) * width / viewer.PICTURE_SIZE),
        int(top + (y + 0.5) * height / viewer.PICTURE_SIZE),
    )


def pixel(shot, point):
    return tuple(int(c) for c in shot[point[1], point[0]])


def close_to(actual, expected, tolerance=TOLERANCE):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


def text(page, element_id):
    return page.evaluate(f"document.getElementById({json.dumps(element_id)}).textContent")


def test_the_first_frame_with_its_legend_rings_and_scale(tmp_path, frames, open_page):
    folder, made = frames
    viewer.write_page(folder, made)
    page = open_page(folder, "#frame=1", frame=1)
    shot = page.screenshot()
    Image.fromarray(shot).save(tmp_path / "first-frame.png")
    assert (text(page, "site"), text(page, "time"), text(page, "count")) == (
        "KTST",
        "2026-08-10 22:00:00 UTC",
        "1 / 3",
    )
    assert text(page, "name") == "KTST-0.png"
    assert page.rect("#site-select")[2:] == page.rect("#missing")[2:] == [0, 0]  # one site
    # the legend: every band and the no-data colour, as they look over the map
    for name, _, rgba in viewer.legend_bands():
        swatch = tuple(int(round(c)) for c in page.centre(f".swatch.{name}"))
        assert close_to(pixel(shot, swatch), over_map(rgba)), name
    # the radar's sectors, away from the rings
    assert pixel(shot, at_picture(page, 600 + 350, 600)) == EAST_COLOURS[0]
    assert pixel(shot, at_picture(page, 600, 600 - 350)) == (0, 255, 0)
    west = over_map(viewer.NO_DATA_COLOUR)
    assert close_to(pixel(shot, at_picture(page, 600 - 150, 600)), west)
    # the ring 100 pixels (25 km) west of the radar, a screen pixel wide, over the no-data disc
    ring = tuple(round(RING_RGBA[3] * c + (1 - RING_RGBA[3]) * w) for c, w in zip(RING_RGBA, west))
    x, y = at_picture(page, 600 - 100, 600)
    across = [pixel(shot, (x + dx, y)) for dx in range(-3, 4)]
    assert sum(close_to(colour, ring, RING_TOLERANCE) for colour in across) == 1, across
    assert close_to(pixel(shot, (x - 6, y)), west) and close_to(pixel(shot, (x + 6, y)), west)
    # the km scale: a round number of km, as long on the screen as that range in the picture
    label = page.evaluate("document.querySelector('#scalebar span').textContent")
    km = int(label.removesuffix(" km"))
    bar = page.rect("#scalebar .bar")[2]
    shown = page.rect("#picture")[2] / viewer.PICTURE_SIZE
    assert abs(bar - km * 1000 / GATE_M * shown) <= 1
    assert km in viewer.RING_STEPS_KM and 0.1 < bar / page.rect("#map")[2] <= 0.28
    assert text(page, "range") == "250 m gates, 150 km to the edge; rings every 25 km"
    assert page.evaluate("document.querySelectorAll('#overlay .ring').length") == 5
    # reduced to fit, the picture is smoothed; it is the page's only picture
    assert (
        page.evaluate("getComputedStyle(document.getElementById('picture')).imageRendering")
        == "auto"
    )


def press(page, key):
    codes = {"ArrowRight": 39, "ArrowLeft": 37, "End": 35, "Home": 36, "+": 187, " ": 32}
    page.press(key, "Space" if key == " " else key, codes[key])


# Each simulated step, from frame 1, and the frame it must show.
STEPS = {
    "next button": (lambda page: page.click_on("#next"), 2),
    "previous button wraps": (lambda page: page.click_on("#prev"), 3),
    "right arrow key": (lambda page: press(page, "ArrowRight"), 2),
    "End key": (lambda page: press(page, "End"), 3),
    "slider by keyboard": (
        lambda page: (
            page.evaluate("document.getElementById('slider').focus()"),
            press(page, "ArrowRight"),
        ),
        2,
    ),
    "slider by click at its end": (
        lambda page: page.click(
            page.rect("#slider")[0] + page.rect("#slider")[2] - 2, page.centre("#slider")[1]
        ),
        3,
    ),
    "link to a frame": (lambda page: page.evaluate("location.hash = '#frame=3'"), 3),
}


@pytest.mark.parametrize("step", STEPS)
def test_a_step_shows_another_frame(frames, open_page, step):
    folder, made = frames
    viewer.write_page(folder, made)
    page = open_page(folder, "#frame=1", frame=1)
    before = page.screenshot()
    action, expected = STEPS[step]
    action(page)
    page.wait(f"document.getElementById('map').dataset.frame === '{expected}'")
    after = page.screenshot()
    east, north = at_picture(page, 950, 600), at_picture(page, 600, 250)
    assert pixel(before, east) == EAST_COLOURS[0]
    assert pixel(after, east) == EAST_COLOURS[expected - 1]
    assert pixel(after, north) == pixel(before, north) == (0, 255, 0)
    minutes = 5 * (expected - 1)
    assert text(page, "time") == f"2026-08-10 22:{minutes:02d}:00 UTC"
    assert text(page, "count") == f"{expected} / 3"
    assert page.evaluate("document.getElementById('slider').value") == str(expected - 1)
    assert page.evaluate("location.hash") == f"#frame={expected}"


def test_play_and_pause(frames, open_page):
    folder, made = frames
    viewer.write_page(folder, made)
    page = open_page(folder, "#frame=1", frame=1)
    page.click_on("#play")
    page.wait("document.getElementById('map').dataset.frame === '2'", seconds=5)
    assert page.evaluate("location.hash") == ""  # a playing loop is no one frame
    page.wait("document.getElementById('map').dataset.frame === '1'", seconds=10)  # it loops
    page.click_on("#play")
    held = page.evaluate("document.getElementById('map').dataset.frame")
    time.sleep(2 * viewer.LAST_FRAME_MS / 1000)
    assert page.evaluate("document.getElementById('map').dataset.frame") == held
    assert page.evaluate("location.hash") == f"#frame={held}"


def test_opened_plainly_the_loop_plays(frames, open_page):
    folder, made = frames
    viewer.write_page(folder, made)
    page = open_page(folder, frame=1)
    page.wait("document.getElementById('map').dataset.frame === '2'", seconds=5)
    assert page.evaluate("document.getElementById('play').classList.contains('playing')")


@pytest.mark.parametrize("site", HOSTILE)
def test_hostile_data_is_shown_as_text(tmp_path, open_page, site):
    name = "a \"b\" <c> & d#e?f%g javascript:alert(3) {{script}}.png"
    render(frame_chunk(35, 0), tmp_path / name)
    viewer.write_page(tmp_path, [viewer.Frame(name, site, START, 250)])
    page = open_page(tmp_path, frame=1)
    assert text(page, "site") == site
    assert text(page, "name") == name
    assert page.evaluate("document.getElementById('picture').naturalWidth") == 1200
    assert page.evaluate("document.scripts.length") == 2
    assert page.evaluate("typeof window.pwned") == "undefined"
    assert page.evaluate("document.querySelectorAll('img').length") == 1
    assert not page.events("Page.javascriptDialogOpening")


def test_several_sites_get_a_selector(tmp_path, open_page):
    made = [
        render(frame_chunk(dbz, k, site), tmp_path / f"{site.decode()}-{k}.png")
        for site in (b"KBBB", b"KAAA")
        for k, dbz in enumerate(EAST[:2])
    ]
    viewer.write_page(tmp_path, made)
    page = open_page(tmp_path, "#frame=1", frame=1)
    assert text(page, "site") == "KAAA"
    assert page.rect("#site-select")[2] > 0
    assert page.evaluate(
        "[...document.querySelectorAll('#site-select option')].map((o) => o.textContent)"
    ) == ["KAAA (2)", "KBBB (2)"]
    assert page.evaluate("location.hash") == "#site=KAAA&frame=1"
    page.evaluate(
        "const s = document.getElementById('site-select'); s.value = 'KBBB';"
        "s.dispatchEvent(new Event('change'))"
    )
    page.wait("document.getElementById('site').textContent === 'KBBB'")
    assert text(page, "name") == "KBBB-0.png"
    linked = open_page(tmp_path, "#site=KBBB&frame=2", frame=2)
    assert (text(linked, "site"), text(linked, "name")) == ("KBBB", "KBBB-1.png")


def test_zoomed_the_pixels_stay_sharp(frames, open_page):
    folder, made = frames
    viewer.write_page(folder, made)
    page = open_page(folder, "#frame=1", frame=1)
    for _ in range(2):  # four times the fit: the picture's middle 300 pixels fill the map
        page.click_on("#zoom-in")
    page.wait("document.getElementById('map').classList.contains('crisp')")
    assert (
        page.evaluate("getComputedStyle(document.getElementById('picture')).imageRendering")
        == "pixelated"
    )
    shot = page.screenshot()
    # across the edge of the yellow east and green north sectors, 120 pixels out: only their
    # two colours, no blend of them
    x, y = at_picture(page, 600 + 85, 600 - 85)
    window = {pixel(shot, (x + dx, y + dy)) for dx in range(-12, 13) for dy in range(-12, 13)}
    assert window == {EAST_COLOURS[0], (0, 255, 0)}
    # a picture pixel covers zoom x fit screen pixels
    scale = page.rect("#picture")[2] / viewer.PICTURE_SIZE
    assert scale > 1.5
    assert page.evaluate("document.querySelectorAll('#overlay .ring').length") == 5
    page.click_on("#zoom-fit")
    page.wait("!document.getElementById('map').classList.contains('crisp')")


def test_a_narrow_window_stacks_the_legend_below(frames, open_page):
    folder, made = frames
    viewer.write_page(folder, made)
    page = open_page(folder, "#frame=1", size=NARROW, frame=1)
    assert page.evaluate("document.documentElement.scrollWidth") <= NARROW[0]
    left, top, width, height = page.rect("#map")
    assert 0 <= left and left + width <= NARROW[0] and width > 0.8 * NARROW[0]
    assert page.rect("aside")[1] >= top + height
    shot = page.screenshot()
    assert pixel(shot, at_picture(page, 950, 600)) == EAST_COLOURS[0]


def test_a_missing_picture_is_said(frames, open_page):
    folder, made = frames
    viewer.write_page(folder, made)
    os.unlink(folder / "KTST-1.png")
    page = open_page(folder, "#frame=2", frame=2)
    assert page.rect("#missing")[2] > 0
    assert text(page, "missing") == "Picture not found: KTST-1.png"
    assert (
        page.evaluate("getComputedStyle(document.getElementById('picture')).visibility") == "hidden"
    )
    page.click_on("#next")  # the next one shows again
    page.wait("document.getElementById('map').dataset.frame === '3'")
    assert page.rect("#missing")[2] == 0
    assert pixel(page.screenshot(), at_picture(page, 950, 600)) == EAST_COLOURS[2]


def test_the_real_volume_on_the_page(tmp_path, real_data, open_page):
    chunks = b"".join(path.read_bytes() for path in sorted(real_data.iterdir()))
    frame = render(chunks, tmp_path / "real.png")
    description = quilvane.describe_chunk(chunks, len(chunks))
    viewer.write_page(tmp_path, [frame])
    # tall enough that the picture shows at least one screen pixel a picture pixel, unsmoothed
    page = open_page(tmp_path, "#frame=1", size=(1700, 1400), frame=1)
    assert text(page, "site") == description["icao"]
    assert text(page, "time") == viewer.time_label(description["first_radial_time"])
    # its cuts have gates of 300 m and 150 m: no one km scale fits
    assert description["gate_interval_m"] is None
    assert page.rect("#scalebar")[2:] == [0, 0]
    assert text(page, "range") == (
        "The data drawn has no one gate interval: no range rings, no km scale."
    )
    assert page.evaluate("document.querySelectorAll('#overlay .ring').length") == 0
    assert page.evaluate("document.getElementById('map').classList.contains('crisp')")
    shot, picture = page.screenshot(), read_png(tmp_path / "real.png")
    left, top, width, _ = page.rect("#picture")
    scale = width / viewer.PICTURE_SIZE
    checked = 0
    for gy in range(200, 1000, 37):
        for gx in range(200, 1000, 41):
            sx, sy = int(left + (gx + 0.5) * scale), int(top + (gy + 0.5) * scale)
            if abs(sx - int(left + 600.5 * scale)) < 12 and abs(sy - int(top + 600.5 * scale)) < 12:
                continue  # the radar's cross
            near = {
                over_map(tuple(int(c) for c in picture[y, x]))
                for y in range(gy - 1, gy + 2)
                for x in range(gx - 1, gx + 2)
            }
            assert any(close_to(pixel(shot, (sx, sy)), colour) for colour in near), (gx, gy)
            checked += 1
    assert checked > 400


def drawn_frames(folder, cuts, pixels=400, range_km=100.0):
    """Pictures of render_sweep, a REF and a VEL of each cut number given, as the page's frames:
    the radials of a site near the Illinois-Indiana line."""
    import test_cli_sweep as sweep

    data = sweep.volume(cuts=[(number, 0.5 * number, ("REF", "VEL")) for number in cuts])
    made = []
    for number in cuts:
        for moment in ("REF", "VEL"):
            path = pathlib.Path(folder, f"KSWP-{moment}-e{number}.png")
            drawn = quilvane.render_sweep(
                data,
                len(data),
                str(path),
                moment=moment,
                elevation=number,
                pixels=pixels,
                range_km=range_km,
            )
            made.append(viewer.Frame.of(path, drawn))
    return made


def at_drawn(page, x, y, pixels):
    """The screen pixel that shows picture point (x, y) of a picture of pixels a side."""
    left, top, width, height = page.rect("#picture")
    return int(left + x * width / pixels), int(top + y * height / pixels)


def test_moments_and_cuts_get_selectors_their_legend_and_rings(tmp_path, open_page):
    made = drawn_frames(tmp_path, (2, 3))
    viewer.write_page(tmp_path, made)
    page = open_page(tmp_path, "", frame=1)
    options = "[...document.querySelectorAll('#{} option')].map((o) => o.textContent)"
    assert page.evaluate(options.format("moment-select")) == ["REF", "VEL"]
    assert page.evaluate(options.format("cut-select")) == ["cut 2", "cut 3"]
    assert page.rect("#moment-select")[2] > 0 and page.rect("#cut-select")[2] > 0
    assert text(page, "name") == "KSWP-REF-e2.png"
    shot = page.screenshot()
    Image.fromarray(shot).save(tmp_path / "drawn-frame.png")
    # the legend is the palette's: its highest tick first, in its colour over the map
    table = quilvane.read_palette("REF")
    assert text(page, "units") == table["units"]
    top_value, top_colour = table["legend"][-1]
    first = page.evaluate("document.querySelector('#legend li .band-label').textContent")
    assert first == viewer.number(round(top_value, viewer.LEGEND_DIGITS))
    swatch = tuple(int(round(c)) for c in page.centre("#legend li .swatch"))
    assert close_to(pixel(shot, swatch), over_map(top_colour))
    # rings every 20 km out to the 100 km edge, and the scale bar from the same geometry
    assert text(page, "range") == (
        "REF, cut 2 (1.00\N{DEGREE SIGN}), 100 km to the edge; rings every 20 km"
    )
    assert page.evaluate("document.querySelectorAll('#overlay .ring').length") == 4
    km = int(page.evaluate("document.querySelector('#scalebar span').textContent")[:-3])
    bar = page.rect("#scalebar .bar")[2]
    assert abs(bar - km * 2 * page.rect("#picture")[2] / 400) <= 1  # 2 pixels a km
    # the ring 40 km east crosses the row of the radar there, a screen pixel wide
    x, y = at_drawn(page, 200 + 80, 200, 400)
    across = [pixel(shot, (x + dx, y + 3)) for dx in range(-4, 5)]
    assert len(set(across)) > 1
    # another moment: its own legend and its frames
    page.evaluate(
        "const s = document.getElementById('moment-select'); s.value = 'VEL';"
        "s.dispatchEvent(new Event('change'))"
    )
    page.wait("document.getElementById('name').textContent === 'KSWP-VEL-e2.png'")
    assert text(page, "units") == quilvane.read_palette("VEL")["units"]
    page.evaluate(
        "const c = document.getElementById('cut-select'); c.value = '3';"
        "c.dispatchEvent(new Event('change'))"
    )
    page.wait("document.getElementById('name').textContent === 'KSWP-VEL-e3.png'")
    assert "moment=VEL" in page.evaluate("location.hash")


def test_the_map_toggle_draws_the_state_line(tmp_path, open_page):
    try:
        quilvane.map_lines(41.6, -88.0, 100.0, 400)
    except ValueError:
        pytest.skip("this build has no map data")
    pyproj = pytest.importorskip("pyproj")
    made = drawn_frames(tmp_path, (2,))
    viewer.write_page(tmp_path, made)
    page = open_page(tmp_path, "#moment=REF", frame=1)
    assert page.rect("#map-label")[2] > 0
    import test_cli_sweep as sweep

    site = float(sweep.np.float32(sweep.LATITUDE)), float(sweep.np.float32(sweep.LONGITUDE))
    aeqd = pyproj.Transformer.from_crs(
        "EPSG:4326", f"+proj=aeqd +lat_0={site[0]} +lon_0={site[1]} +ellps=WGS84", always_xy=True
    )
    # the Illinois-Indiana line runs due north along 87.526 W there
    east, north = aeqd.transform(-87.526, 41.2)
    x, y = 200 + east / 500, 200 - north / 500
    point = at_drawn(page, x, y, 400)
    on = page.screenshot()
    Image.fromarray(on).save(tmp_path / "map-on.png")
    page.evaluate(
        "const t = document.getElementById('map-toggle'); t.checked = false;"
        "t.dispatchEvent(new Event('change'))"
    )
    page.wait("document.getElementById('map-lines').hidden")
    off = page.screenshot()
    near = [(point[0] + dx, point[1]) for dx in range(-2, 3)]
    assert any(pixel(on, p) != pixel(off, p) for p in near)
