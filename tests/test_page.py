"""The page's text: the legend of the renderer's own colours, frames from descriptions, each
site's frames in time order, range rings, pictures named safely from the page, hostile sites
kept inert, and the page written atomically."""

import datetime
import html
import os
import pathlib
import re

import pytest

import level2_builder
from quilvane_render import viewer
from viewer_support import HOSTILE, START, byte, embedded, frames  # noqa: F401

BAND_VALUES = [
    (lowest + offset, rgba)
    for index, (lowest, rgba) in enumerate(viewer.COLOUR_SCALE)
    for offset in (
        0.0,
        2.5,
        (viewer.COLOUR_SCALE[index + 1][0] - lowest - 0.5)
        if index + 1 < len(viewer.COLOUR_SCALE)
        else 34.5,
    )
]


@pytest.mark.parametrize("dbz, rgba", BAND_VALUES + [(-20.5, (0, 0, 0, 0))])
def test_the_legends_colours_are_the_renderers(run, dbz, rgba):
    # each band's lowest value, one inside it, and its highest value at this gate encoding
    picture = run(level2_builder.sweep(lambda azimuth: [byte(dbz)] * 600))
    assert tuple(picture[600, 700]) == rgba


def test_the_no_data_colour_is_the_renderers(run):
    picture = run(level2_builder.sweep(lambda azimuth: [0] * 600))
    assert tuple(picture[600, 700]) == viewer.NO_DATA_COLOUR


@pytest.mark.parametrize(
    "description, expected",
    [
        (
            {
                "icao": "KTLX",
                "first_radial_time": START,
                "volume_header_time": None,
                "gate_interval_m": 250,
            },
            ("KTLX", START, 250),
        ),
        # nothing drawn: the volume header's time; a gate interval of 0 says nothing
        (
            {
                "icao": "KTLX",
                "first_radial_time": None,
                "volume_header_time": START,
                "gate_interval_m": 0,
            },
            ("KTLX", START, None),
        ),
        (
            {
                "icao": None,
                "first_radial_time": None,
                "volume_header_time": None,
                "gate_interval_m": None,
            },
            (None, None, None),
        ),
    ],
)
def test_a_frame_from_a_description(description, expected):
    frame = viewer.Frame.of(pathlib.Path("a.png"), description)
    assert (frame.picture, frame.site, frame.time, frame.gate_interval_m) == ("a.png", *expected)


def test_the_page_lists_each_sites_frames_in_time_order(tmp_path):
    at = [START + datetime.timedelta(minutes=m) for m in range(4)]
    frames = [
        viewer.Frame("b3.png", "KBBB", at[3], 250),
        viewer.Frame("a1.png", "KAAA", at[1], 1000),
        viewer.Frame("x.png", None, at[0], None),
        viewer.Frame("b0.png", "KBBB", at[0].replace(tzinfo=None), 150),  # naive: UTC
        # aware, of another zone: the same moment, labelled in UTC
        viewer.Frame(
            "b1.png", "KBBB", at[1].astimezone(datetime.timezone(datetime.timedelta(hours=-5))), 250
        ),
        viewer.Frame("a-untimed.png", "KAAA", None, 250),
        viewer.Frame("a0.png", "KAAA", at[0], 300),
    ]
    data = embedded((pathlib.Path(viewer.write_page(tmp_path, frames))).read_text())
    listed = [
        (site["label"], [(f["name"], f["label"], f["gate"], f["ringKm"]) for f in site["frames"]])
        for site in data["sites"]
    ]
    assert listed == [
        (
            "KAAA",
            [
                ("a0.png", "2026-08-10 22:00:00 UTC", 300, 50),
                ("a1.png", "2026-08-10 22:01:00 UTC", 1000, 100),
                ("a-untimed.png", "time unknown", 250, 25),
            ],
        ),
        (
            "KBBB",
            [
                ("b0.png", "2026-08-10 22:00:00 UTC", 150, 20),
                ("b1.png", "2026-08-10 22:01:00 UTC", 250, 25),
                ("b3.png", "2026-08-10 22:03:00 UTC", 250, 25),
            ],
        ),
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


@pytest.mark.parametrize(
    "picture, name, src",
    [
        ("KTST-20260811-225858.png", "KTST-20260811-225858.png", "KTST-20260811-225858.png"),
        ("sub/a b.png", "sub/a b.png", "sub/a%20b.png"),
        # nothing of a name can become a scheme, a query, a fragment or markup
        ("javascript:alert(1).png", "javascript:alert(1).png", "javascript%3Aalert%281%29.png"),
        ("a#b?c%d\"e'<f>&.png", "a#b?c%d\"e'<f>&.png", "a%23b%3Fc%25d%22e%27%3Cf%3E%26.png"),
        ("{{script}}.png", "{{script}}.png", "%7B%7Bscript%7D%7D.png"),
        (os.fsdecode(b"caf\xe9.png"), os.fsdecode(b"caf\xe9.png"), "caf%E9.png"),
    ],
)
def test_pictures_are_named_from_the_page(tmp_path, picture, name, src):
    path = tmp_path / picture if "/" in picture else picture
    data = embedded(
        pathlib.Path(
            viewer.write_page(tmp_path, [viewer.Frame(str(path), "KTST", START, 250)])
        ).read_text()
    )
    entry = data["sites"][0]["frames"][0]
    assert (entry["name"], entry["src"]) == (name, src)


def test_a_picture_outside_the_folder_is_refused(tmp_path):
    (tmp_path / "page").mkdir()
    with pytest.raises(ValueError, match="not in"):
        viewer.write_page(tmp_path / "page", [viewer.Frame(str(tmp_path / "x.png"), "K", START, 1)])
    with pytest.raises(ValueError, match="no frames"):
        viewer.write_page(tmp_path / "page", [])
    assert os.listdir(tmp_path / "page") == []


@pytest.mark.parametrize("site", HOSTILE)
def test_hostile_sites_stay_inert_in_the_file(tmp_path, site):
    text = pathlib.Path(
        viewer.write_page(tmp_path, [viewer.Frame("a.png", site, START, 250)])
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
