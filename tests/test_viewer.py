"""The viewer: index.html with its frames in time order, the legend of the renderer's own colours,
range rings and a km scale, hostile names and sites kept inert, all seen in headless Chromium
by the pixels of screenshots; the animated PNG and GIF, frame by frame; and --html and
--animate on the command line."""

import datetime
import html
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image, ImageSequence

import level2_builder
import quilvane
import quilvane_render
from browser_support import Browser, find_chromium
from cli_support import direct, run as run_cli
from conftest import read_png
from quilvane_render import viewer

GATE_M = 250
DAY = 20676  # 2026-08-10, day 1 being 1970-01-01
START = datetime.datetime(2026, 8, 10, 22, 0, tzinfo=datetime.UTC)
WINDOW = (1400, 900)
NARROW = (420, 900)
TOLERANCE = 2          # a browser's blend may round differently by a step or two
RING_TOLERANCE = 6
RING_RGBA = (226, 232, 240, 0.5)  # the page's ring stroke


def byte(dbz):
    """The gate byte of dbz at scale 2, offset 66."""
    return int(round(2 * dbz + 66))


# The sectors of a test frame, by azimuth: north and south fixed, east the frame's own value,
# west no data. Between the rings at 100 and 200 pixels and beyond, every sector is uniform.
def sector_gates(azimuth, east_dbz):
    if 45 <= azimuth < 135:
        return [byte(east_dbz)] * 600
    if azimuth < 45 or azimuth >= 315:
        return [byte(20)] * 600
    if azimuth < 225:
        return [byte(-10)] * 300 + [byte(10)] * 300
    return [0] * 600


SITE_BLOCK = level2_builder.volume_block(35.333, -97.278, 370, 20, 212)


def frame_chunk(east_dbz, minutes, site=b"KTST", gate_interval=GATE_M, header=True):
    """A sweep of 720 radials seen minutes after START at site."""
    time_ms = (22 * 3600 + minutes * 60) * 1000
    radials = []
    for i in range(720):
        azimuth = i / 2
        block = level2_builder.moment_block(sector_gates(azimuth, east_dbz),
                                            gate_interval=gate_interval)
        radials.append(level2_builder.with_ctm(level2_builder.message31(
            azimuth, [SITE_BLOCK, block], 1, station=site, time_ms=time_ms, date=DAY)))
    records = [b"".join(radials[i:i + 120]) for i in range(0, 720, 120)]
    out = bytearray(level2_builder.volume_header(site, DAY, time_ms) if header else b"")
    for record in records:
        compressed = level2_builder.stream(record)
        out += level2_builder.control_word(len(compressed)) + compressed
    return bytes(out)


EAST = [35, 55, 65]   # yellow, red, magenta: the east sector of frames 1, 2 and 3
EAST_COLOURS = [(255, 255, 0), (255, 0, 0), (255, 0, 255)]


def render(chunk, path):
    quilvane.process_chunk(chunk, len(chunk), str(path))
    return viewer.Frame.of(str(path), quilvane.describe_chunk(chunk, len(chunk)))


@pytest.fixture
def frames(tmp_path):
    """Three frames of KTST, five minutes apart, given out of time order."""
    folder = tmp_path / "page"
    folder.mkdir()
    made = [render(frame_chunk(dbz, 5 * k), folder / f"KTST-{k}.png") for k, dbz in enumerate(EAST)]
    return folder, [made[2], made[0], made[1]]


def embedded(page_text):
    match = re.search(r'<script type="application/json" id="frames">(.*?)</script>', page_text,
                      re.S)
    return json.loads(match[1])


# --- the colour scale and the page's text ------------------------------------------------------

BAND_VALUES = [
    (lowest + offset, rgba)
    for index, (lowest, rgba) in enumerate(viewer.COLOUR_SCALE)
    for offset in (0.0, 2.5, (viewer.COLOUR_SCALE[index + 1][0] - lowest - 0.5)
                   if index + 1 < len(viewer.COLOUR_SCALE) else 34.5)
]


@pytest.mark.parametrize("dbz, rgba", BAND_VALUES + [(-20.5, (0, 0, 0, 0))])
def test_the_legends_colours_are_the_renderers(run, dbz, rgba):
    # each band's lowest value, one inside it, and its highest value at this gate encoding
    picture = run(level2_builder.sweep(lambda azimuth: [byte(dbz)] * 600))
    assert tuple(picture[600, 700]) == rgba


def test_the_no_data_colour_is_the_renderers(run):
    picture = run(level2_builder.sweep(lambda azimuth: [0] * 600))
    assert tuple(picture[600, 700]) == viewer.NO_DATA_COLOUR


@pytest.mark.parametrize("description, expected", [
    ({"icao": "KTLX", "first_radial_time": START, "volume_header_time": None,
      "gate_interval_m": 250}, ("KTLX", START, 250)),
    # nothing drawn: the volume header's time; a gate interval of 0 says nothing
    ({"icao": "KTLX", "first_radial_time": None, "volume_header_time": START,
      "gate_interval_m": 0}, ("KTLX", START, None)),
    ({"icao": None, "first_radial_time": None, "volume_header_time": None,
      "gate_interval_m": None}, (None, None, None)),
])
def test_a_frame_from_a_description(description, expected):
    frame = viewer.Frame.of(pathlib.Path("a.png"), description)
    assert (frame.picture, frame.site, frame.time, frame.gate_interval_m) == ("a.png", *expected)


def test_the_page_lists_each_sites_frames_in_time_order(tmp_path):
    at = [START + datetime.timedelta(minutes=m) for m in range(4)]
    frames = [viewer.Frame("b3.png", "KBBB", at[3], 250),
              viewer.Frame("a1.png", "KAAA", at[1], 1000),
              viewer.Frame("x.png", None, at[0], None),
              viewer.Frame("b0.png", "KBBB", at[0].replace(tzinfo=None), 150),  # naive: UTC
              viewer.Frame("a-untimed.png", "KAAA", None, 250),
              viewer.Frame("a0.png", "KAAA", at[0], 300)]
    data = embedded((pathlib.Path(viewer.write_page(tmp_path, frames))).read_text())
    listed = [(site["label"], [(f["name"], f["label"], f["gate"], f["ringKm"])
                               for f in site["frames"]]) for site in data["sites"]]
    assert listed == [
        ("KAAA", [("a0.png", "2026-08-10 22:00:00 UTC", 300, 50),
                  ("a1.png", "2026-08-10 22:01:00 UTC", 1000, 100),
                  ("a-untimed.png", "time unknown", 250, 25)]),
        ("KBBB", [("b0.png", "2026-08-10 22:00:00 UTC", 150, 20),
                  ("b3.png", "2026-08-10 22:03:00 UTC", 250, 25)]),
        ("unknown site", [("x.png", "2026-08-10 22:00:00 UTC", None, None)]),
    ]
    assert data["sites"][0]["frames"][0]["time"] == "2026-08-10T22:00:00+00:00"
    assert (data["frameMs"], data["lastFrameMs"]) == (viewer.FRAME_MS, viewer.LAST_FRAME_MS)


@pytest.mark.parametrize("gate, step", [(250, 25), (1000, 100), (150, 20), (300, 50), (1, 1)])
def test_range_rings_are_a_round_step_and_few(gate, step):
    assert viewer.ring_step_km(gate) == step
    reach = viewer.DISC_RADIUS * gate / 1000
    assert reach / step <= viewer.MAX_RINGS
    smaller = [s for s in viewer.RING_STEPS_KM if s < step]
    assert not smaller or reach / smaller[-1] > viewer.MAX_RINGS


@pytest.mark.parametrize("picture, name, src", [
    ("KTST-20260811-225858.png", "KTST-20260811-225858.png", "KTST-20260811-225858.png"),
    ("sub/a b.png", "sub/a b.png", "sub/a%20b.png"),
    # nothing of a name can become a scheme, a query, a fragment or markup
    ("javascript:alert(1).png", "javascript:alert(1).png", "javascript%3Aalert%281%29.png"),
    ("a#b?c%d\"e'<f>&.png", "a#b?c%d\"e'<f>&.png", "a%23b%3Fc%25d%22e%27%3Cf%3E%26.png"),
    ("{{script}}.png", "{{script}}.png", "%7B%7Bscript%7D%7D.png"),
    (os.fsdecode(b"caf\xe9.png"), os.fsdecode(b"caf\xe9.png"), "caf%E9.png"),
])
def test_pictures_are_named_from_the_page(tmp_path, picture, name, src):
    path = tmp_path / picture if "/" in picture else picture
    data = embedded(pathlib.Path(viewer.write_page(
        tmp_path, [viewer.Frame(str(path), "KTST", START, 250)])).read_text())
    entry = data["sites"][0]["frames"][0]
    assert (entry["name"], entry["src"]) == (name, src)


def test_a_picture_outside_the_folder_is_refused(tmp_path):
    (tmp_path / "page").mkdir()
    with pytest.raises(ValueError, match="not in"):
        viewer.write_page(tmp_path / "page", [viewer.Frame(str(tmp_path / "x.png"), "K", START, 1)])
    with pytest.raises(ValueError, match="no frames"):
        viewer.write_page(tmp_path / "page", [])
    assert os.listdir(tmp_path / "page") == []


HOSTILE = [
    "</script><script>alert(1)</script>",
    "</SCRIPT ><script>window.pwned = 1</script>",
    "<!--<script>",
    "<img src=x onerror=\"window.pwned = 1\">",
    "&lt;b&gt; \u2028 \u2029 '\"",
    "{{data}} {{script}} {{style}}",
]


@pytest.mark.parametrize("site", HOSTILE)
def test_hostile_sites_stay_inert_in_the_file(tmp_path, site):
    text = pathlib.Path(viewer.write_page(tmp_path, [viewer.Frame("a.png", site, START, 250)])
                        ).read_text()
    # the page's own two scripts and nothing else; the data round-trips whole
    assert len(re.findall("<script", text, re.I)) == 2
    assert len(re.findall("</script", text, re.I)) == 2
    assert "<!--" not in text
    assert embedded(text)["sites"][0]["label"] == site
    assert f"<title>{html.escape(site + ' radar')}</title>" in text


def test_the_page_is_written_atomically(tmp_path, frames):
    folder, made = frames
    first = viewer.write_page(folder, made[:1])
    second = viewer.write_page(folder, made)
    assert first == second == str(folder / "index.html")
    assert sorted(os.listdir(folder)) == ["KTST-0.png", "KTST-1.png", "KTST-2.png", "index.html"]
    assert len(embedded(pathlib.Path(second).read_text())["sites"][0]["frames"]) == 3
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(second).st_mode & 0o777 == 0o666 & ~umask
    with pytest.raises(FileNotFoundError):
        viewer.write_page(tmp_path / "missing", [viewer.Frame("a.png", "K", START, 1)])


# --- in the browser ----------------------------------------------------------------------------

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
    return (int(left + (x + 0.5) * width / viewer.PICTURE_SIZE),
            int(top + (y + 0.5) * height / viewer.PICTURE_SIZE))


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
        "KTST", "2026-08-10 22:00:00 UTC", "1 / 3")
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
    assert page.evaluate("getComputedStyle(document.getElementById('picture')).imageRendering"
                         ) == "auto"


def press(page, key):
    codes = {"ArrowRight": 39, "ArrowLeft": 37, "End": 35, "Home": 36, "+": 187, " ": 32}
    page.press(key, "Space" if key == " " else key, codes[key])


# Each simulated step, from frame 1, and the frame it must show.
STEPS = {
    "next button": (lambda page: page.click_on("#next"), 2),
    "previous button wraps": (lambda page: page.click_on("#prev"), 3),
    "right arrow key": (lambda page: press(page, "ArrowRight"), 2),
    "End key": (lambda page: press(page, "End"), 3),
    "slider by keyboard": (lambda page: (page.evaluate("document.getElementById('slider')"
                                                      ".focus()"), press(page, "ArrowRight")), 2),
    "slider by click at its end": (lambda page: page.click(
        page.rect("#slider")[0] + page.rect("#slider")[2] - 2, page.centre("#slider")[1]), 3),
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
    made = [render(frame_chunk(dbz, k, site), tmp_path / f"{site.decode()}-{k}.png")
            for site in (b"KBBB", b"KAAA") for k, dbz in enumerate(EAST[:2])]
    viewer.write_page(tmp_path, made)
    page = open_page(tmp_path, "#frame=1", frame=1)
    assert text(page, "site") == "KAAA"
    assert page.rect("#site-select")[2] > 0
    assert page.evaluate("[...document.querySelectorAll('#site-select option')]"
                         ".map((o) => o.textContent)") == ["KAAA (2)", "KBBB (2)"]
    assert page.evaluate("location.hash") == "#site=KAAA&frame=1"
    page.evaluate("const s = document.getElementById('site-select'); s.value = 'KBBB';"
                  "s.dispatchEvent(new Event('change'))")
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
    assert page.evaluate("getComputedStyle(document.getElementById('picture')).imageRendering"
                         ) == "pixelated"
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
    assert page.evaluate("getComputedStyle(document.getElementById('picture')).visibility"
                         ) == "hidden"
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
        "The data drawn has no one gate interval: no range rings, no km scale.")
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
            near = {over_map(tuple(int(c) for c in picture[y, x])) for y in range(gy - 1, gy + 2)
                    for x in range(gx - 1, gx + 2)}
            assert any(close_to(pixel(shot, (sx, sy)), colour) for colour in near), (gx, gy)
            checked += 1
    assert checked > 400


# --- the animation -----------------------------------------------------------------------------

def inside_disc():
    dy, dx = np.mgrid[600:-600:-1, -600:600]
    return dx * dx + dy * dy < 360_000


def expected_frame(path):
    """The picture over the map's colour inside the disc, transparent outside."""
    rgba = read_png(path).astype(np.int64)
    alpha = rgba[..., 3:4]
    shown = (rgba[..., :3] * alpha + np.array(viewer.MAP_COLOUR) * (255 - alpha) + 127) // 255
    return shown.astype(np.uint8)


@pytest.mark.parametrize("suffix", [".png", ".gif", ".GIF", ".apng"])
def test_the_animation_frame_by_frame(tmp_path, frames, suffix):
    folder, made = frames
    out = tmp_path / f"loop{suffix}"
    assert viewer.write_animation(out, made) == 3
    ordered = sorted(made, key=lambda frame: frame.time)
    disc = inside_disc()
    with Image.open(out) as animation:
        assert animation.format == ("GIF" if suffix.lower() == ".gif" else "PNG")
        assert animation.n_frames == 3 and animation.info["loop"] == 0
        durations = []
        for frame, image in zip(ordered, ImageSequence.Iterator(animation)):
            durations.append(image.info["duration"])
            shown = np.asarray(image.convert("RGBA"))
            assert (shown[~disc, 3] == 0).all()
            assert (shown[disc, 3] == 255).all()
            assert (shown[disc, :3] == expected_frame(frame.picture)[disc]).all()
    assert durations == [viewer.FRAME_MS, viewer.FRAME_MS, viewer.LAST_FRAME_MS]
    assert sorted(os.listdir(tmp_path)) == sorted(["page", out.name])


def test_animation_durations_can_be_chosen(tmp_path, frames):
    _, made = frames
    viewer.write_animation(tmp_path / "a.gif", made, frame_ms=200, last_frame_ms=1000)
    with Image.open(tmp_path / "a.gif") as animation:
        assert [image.info["duration"] for image in ImageSequence.Iterator(animation)] == [
            200, 200, 1000]


def test_animation_errors(tmp_path, frames, monkeypatch):
    folder, made = frames
    other = render(frame_chunk(35, 20, b"KOTH"), folder / "KOTH.png")
    cases = [
        (tmp_path / "a.webp", made, ValueError, "as .png or .gif"),
        (tmp_path / "a.gif", [], ValueError, "no frames"),
        (tmp_path / "a.gif", made + [other], ValueError, r"of 2 sites \(KOTH, KTST\)"),
        (tmp_path / "a.gif", [viewer.Frame(str(tmp_path / "nope.png"), "K", START, 1)],
         FileNotFoundError, "nope.png"),
    ]
    Image.new("RGBA", (10, 10)).save(tmp_path / "small.png")
    cases.append((tmp_path / "a.gif", [viewer.Frame(str(tmp_path / "small.png"), "K", START, 1)],
                  ValueError, "not a 1200 x 1200 picture"))
    for out, given, error, message in cases:
        with pytest.raises(error, match=message):
            viewer.write_animation(out, given)
    with pytest.raises(ValueError, match="positive"):
        viewer.write_animation(tmp_path / "a.gif", made, frame_ms=0)
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(quilvane_render.sources.MissingDependency, match=r"quilvane\[animate\]"):
        viewer.write_animation(tmp_path / "a.gif", made)
    assert sorted(os.listdir(tmp_path)) == ["page", "small.png"]


def test_a_failed_animation_leaves_the_old_one(tmp_path, frames):
    folder, made = frames
    out = tmp_path / "loop.gif"
    viewer.write_animation(out, made[:1])
    old = out.read_bytes()
    os.unlink(made[1].picture)
    with pytest.raises(FileNotFoundError):
        viewer.write_animation(out, made)
    assert out.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["loop.gif", "page"]


# --- the command line --------------------------------------------------------------------------

def volume_chunks(minutes, east_dbz, site=b"KTST"):
    """One volume as a start chunk and two intermediate chunks (the sweep split in three)."""
    whole = frame_chunk(east_dbz, minutes, site, header=False)
    # split at record boundaries: records are control word + stream
    records, at = [], 0
    while at < len(whole):
        length = int.from_bytes(whole[at:at + 4], "big", signed=True)
        records.append(whole[at:at + 4 + length])
        at += 4 + length
    time_ms = (22 * 3600 + minutes * 60) * 1000
    header = level2_builder.volume_header(site, DAY, time_ms)
    return [header + b"".join(records[:2]), b"".join(records[2:4]), b"".join(records[4:])]


def write_volume(folder, number, minutes, east_dbz, site=b"KTST"):
    """The chunks of a volume laid out as SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-T."""
    stamp = (START + datetime.timedelta(minutes=minutes)).strftime("%Y%m%d-%H%M%S")
    paths = []
    for sequence, (kind, data) in enumerate(zip("SIE", volume_chunks(minutes, east_dbz, site)), 1):
        path = folder / site.decode() / str(number) / f"{stamp}-{sequence:03d}-{kind}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        paths.append(path)
    return paths


@pytest.fixture
def volumes(tmp_path):
    """Two volumes of chunks, a whole volume under an archive name, and one under a name that
    says nothing, whose site and time come from its data."""
    inputs = tmp_path / "in"
    later = write_volume(inputs, 12, 5, 55)
    earlier = write_volume(inputs, 11, 0, 35)
    archive = inputs / "KTST20260810_221000_V06"
    archive.write_bytes(frame_chunk(65, 10))
    mystery = inputs / "mystery.ar2"
    mystery.write_bytes(frame_chunk(45, 15))
    return [*later, archive, *earlier, mystery]


NAMES = ["KTST-20260810-220000.png", "KTST-20260810-220500.png", "KTST-20260810-221000.png",
         "KTST-20260810-221500.png"]


def test_html_renders_a_picture_per_volume_and_the_page(tmp_path, capsys, volumes):
    code, out, err = run_cli(capsys, *volumes, "--html", tmp_path / "out")
    assert (code, err) == (0, "")
    assert out.startswith(f"rendered 4 volumes into {tmp_path / 'out'} in ")
    assert out.rstrip().endswith(f"; wrote {tmp_path / 'out' / 'index.html'}")
    assert sorted(os.listdir(tmp_path / "out")) == sorted(NAMES + ["index.html"])
    groups = [volumes[4:7], volumes[:3], volumes[3:4], volumes[7:]]
    for name, group in zip(NAMES, groups):
        data = b"".join(path.read_bytes() for path in group)
        assert (tmp_path / "out" / name).read_bytes() == direct(tmp_path, data), name
    data = embedded((tmp_path / "out" / "index.html").read_text())
    assert [(f["name"], f["label"]) for f in data["sites"][0]["frames"]] == [
        (name, f"2026-08-10 22:{5 * k:02d}:00 UTC") for k, name in enumerate(NAMES)]


def test_animate_alone_keeps_no_picture(tmp_path, capsys, volumes, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(scratch))
    code, out, err = run_cli(capsys, *volumes, "--animate", tmp_path / "loop.gif")
    assert (code, err) == (0, "")
    assert out.rstrip().endswith(f"; wrote {tmp_path / 'loop.gif'} (4 frames)")
    assert sorted(os.listdir(tmp_path)) == ["in", "loop.gif", "scratch"]
    assert os.listdir(scratch) == []
    with Image.open(tmp_path / "loop.gif") as animation:
        assert animation.n_frames == 4


def test_animate_with_a_folder_keeps_the_pictures(tmp_path, capsys, volumes):
    code, _, err = run_cli(capsys, *volumes, "--animate", tmp_path / "loop.png",
                           "-o", tmp_path / "frames")
    assert (code, err) == (0, "")
    assert sorted(os.listdir(tmp_path / "frames")) == NAMES
    code, _, err = run_cli(capsys, *volumes, "--animate", tmp_path / "loop.gif",
                           "--html", tmp_path / "page")
    assert (code, err) == (0, "")
    assert sorted(os.listdir(tmp_path / "page")) == sorted(NAMES + ["index.html"])


@pytest.mark.parametrize("argv, message", [
    (["c", "--html", "d", "--sweep", "s.png"], "--html cannot be used with --sweep"),
    (["--latest", "KTLX", "--animate", "a.gif"], "--animate cannot be used with --latest"),
    (["c", "--html", "d", "-o", "e"], "-o cannot be used with --html"),
    (["c", "--html", "s3://bucket/page/"], "--html writes local files, not URLs"),
    (["c", "--animate", "loop.mp4"], "--animate writes OUT.png or OUT.gif, not loop.mp4"),
    (["c", "--animate", "a.gif", "-o", "s3://bucket/frames/"], "-o with --animate is a local"),
])
def test_viewer_option_errors(tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    code, _, err = run_cli(capsys, *argv)
    assert code == 2 and message in err, err
    assert os.listdir(tmp_path) == []


def test_a_volume_that_fails_leaves_the_others_on_the_page(tmp_path, capsys, volumes):
    code, out, err = run_cli(capsys, *volumes, tmp_path / "gone", "--html", tmp_path / "out")
    assert code == 1
    assert err == f"quilvane-render: {tmp_path / 'gone'}: cannot read: No such file or directory\n"
    assert out.startswith("rendered 4 of 5 volumes")
    assert len(embedded((tmp_path / "out" / "index.html").read_text())["sites"][0]["frames"]) == 4


def test_two_pictures_of_one_name_are_not_made(tmp_path, capsys, volumes):
    # the volume of 22:00 once more, whole, under its archive name
    again = tmp_path / "in" / "KTST20260810_220000_V06"
    again.write_bytes(frame_chunk(45, 0))
    code, _, err = run_cli(capsys, *volumes, again, "--html", tmp_path / "out")
    assert code == 1
    assert err == (f"quilvane-render: {again}: skipped: {tmp_path / 'out' / NAMES[0]} is also the "
                   f"picture of {volumes[4]} (+2)\n")


def test_several_sites_make_one_page_and_no_animation(tmp_path, capsys, volumes):
    other = write_volume(tmp_path / "in", 3, 0, 35, b"KOTH")
    code, _, err = run_cli(capsys, *volumes, *other, "--html", tmp_path / "out",
                           "--animate", tmp_path / "loop.gif")
    assert code == 1
    assert err == (f"quilvane-render: {tmp_path / 'loop.gif'}: the frames are of 2 sites "
                   f"(KOTH, KTST); an animation shows one\n")
    labels = [site["label"] for site in embedded((tmp_path / "out" / "index.html").read_text())[
        "sites"]]
    assert labels == ["KOTH", "KTST"] and not (tmp_path / "loop.gif").exists()


def test_animate_without_pillow_renders_nothing(tmp_path, capsys, volumes, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)
    code, out, err = run_cli(capsys, *volumes, "--animate", tmp_path / "a.gif", "-o",
                             tmp_path / "frames")
    assert (code, out) == (1, "")
    assert err == "quilvane-render: an animation needs Pillow: pip install 'quilvane[animate]'\n"
    assert not (tmp_path / "frames").exists()


P = "quilvane-render: "


def test_empty_volumes_are_warned_of_and_strict_leaves_them_out(tmp_path, capsys, volumes):
    empty = tmp_path / "in" / "KTST20260810_222000_V06"
    empty.write_bytes(level2_builder.volume_header(b"KTST", DAY, (22 * 3600 + 20 * 60) * 1000))
    out = tmp_path / "out"
    code, _, err = run_cli(capsys, *volumes, empty, "--html", out, "--geo")
    assert code == 0
    picture = out / "KTST-20260810-222000.png"
    assert err == (f"{P}{picture}: no radial drawn (no lowest-cut reflectivity); not "
                   f"georeferenced: no site position in the data, so no .pgw or .prj\n")
    # each picture has its --geo sidecars, and the empty one is a frame like the others
    assert sorted(os.listdir(out)) == sorted(
        ["index.html", picture.name, picture.name[:-4] + ".json"] +
        [name[:-4] + suffix for name in NAMES for suffix in (".png", ".pgw", ".prj", ".json")])
    assert len(embedded((out / "index.html").read_text())["sites"][0]["frames"]) == 5
    shutil.rmtree(out)
    code, out_text, err = run_cli(capsys, *volumes, empty, "--html", out, "--strict")
    assert code == 1
    assert err == f"{P}{picture}: not written: no radial drawn (no lowest-cut reflectivity)\n"
    assert out_text.startswith("rendered 4 of 5 volumes")
    assert sorted(os.listdir(out)) == sorted(NAMES + ["index.html"])


def test_a_second_run_over_its_folder_passes_over_its_outputs(tmp_path, capsys, volumes):
    out = tmp_path / "out"
    argv = ["--html", out, "--animate", out / "loop.gif"]
    assert run_cli(capsys, *volumes, *argv)[0] == 0
    first = {path.name: path.read_bytes() for path in out.iterdir()}
    code, _, err = run_cli(capsys, *volumes, *sorted(out.iterdir()), *argv)
    assert code == 0
    assert err == (f"{P}passed over 6 inputs that are pictures or their sidecars: "
                   f"{NAMES[0]}, {NAMES[1]}, {NAMES[2]}, ...\n")
    assert {path.name: path.read_bytes() for path in out.iterdir()} == first


@pytest.mark.parametrize("option, lines", [("-q", 0), ("-v", 5)])
def test_quiet_and_verbose(tmp_path, capsys, volumes, option, lines):
    code, out, err = run_cli(capsys, *volumes, "--html", tmp_path / "out", option)
    assert (code, err) == (0, "")
    assert len(out.splitlines()) == lines
    if option == "-v":
        assert out.splitlines()[0] == (f"{tmp_path / 'out' / NAMES[1]}: drawn (720 radials), KTST, "
                                       f"2026-08-10 22:05:00 to 22:05:00 UTC")


def test_html_imports_no_pillow(tmp_path, volumes):
    script = ("import sys, quilvane_render\n"
              "code = quilvane_render.main(sys.argv[1:])\n"
              "print(code, 'PIL' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-P", "-c", script, *map(str, volumes), "--html",
                           str(tmp_path / "out")], capture_output=True, text=True)
    assert done.stdout.splitlines()[-1] == "0 False", done.stdout + done.stderr


def test_html_of_the_real_volume(tmp_path, capsys, real_data):
    code, _, err = run_cli(capsys, *sorted(real_data.iterdir()), "--html", tmp_path / "out")
    assert (code, err) == (0, "")
    # the bare chunk names give the time; the site comes from the data
    assert sorted(os.listdir(tmp_path / "out")) == ["TORD-20260811-225858.png", "index.html"]
    data = embedded((tmp_path / "out" / "index.html").read_text())
    assert data["sites"][0]["label"] == "TORD"
    assert data["sites"][0]["frames"][0]["label"] == "2026-08-11 22:58:58 UTC"



def test_the_viewer_demo(tmp_path):
    demo = pathlib.Path(__file__).resolve().parents[1] / "examples" / "viewer_demo.py"
    paths = [str(pathlib.Path(quilvane.__file__).parent), os.environ.get("PYTHONPATH")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))
    done = subprocess.run([sys.executable, "-P", str(demo), str(tmp_path / "view")], check=True,
                          capture_output=True, text=True, env=env)
    assert done.stdout == f"{tmp_path / 'view' / 'index.html'}\n"
    data = embedded((tmp_path / "view" / "index.html").read_text())
    shown = data["sites"][0]["frames"]
    assert [f["label"][11:16] for f in shown] == ["22:00", "22:05", "22:10", "22:15", "22:20",
                                                  "22:25"]
    assert {f["gate"] for f in shown} == {250}
    first, last = (read_png(tmp_path / "view" / shown[i]["name"]) for i in (0, -1))
    assert (first != last).any()  # the weather moves
