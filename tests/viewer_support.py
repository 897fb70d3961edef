"""Shared by the viewer's tests: frames of a made-up site whose sectors tell them apart, their
chunks, the frame list read back from a page, and the sites and names that must stay inert."""

import datetime
import json
import re

import pytest

import level2_builder
import quilvane
from quilvane_render import viewer

GATE_M = 250
DAY = 20676  # 2026-08-10, day 1 being 1970-01-01
START = datetime.datetime(2026, 8, 10, 22, 0, tzinfo=datetime.UTC)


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
        block = level2_builder.moment_block(
            sector_gates(azimuth, east_dbz), gate_interval=gate_interval
        )
        radials.append(
            level2_builder.with_ctm(
                level2_builder.message31(
                    azimuth, [SITE_BLOCK, block], 1, station=site, time_ms=time_ms, date=DAY
                )
            )
        )
    records = [b"".join(radials[i : i + 120]) for i in range(0, 720, 120)]
    return level2_builder.chunk(
        records, level2_builder.volume_header(site, DAY, time_ms) if header else False
    )


EAST = [35, 55, 65]  # yellow, red, magenta: the east sector of frames 1, 2 and 3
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
    match = re.search(
        r'<script type="application/json" id="frames">(.*?)</script>', page_text, re.S
    )
    return json.loads(match[1])


HOSTILE = [
    "</script><script>alert(1)</script>",
    "</SCRIPT ><script>window.pwned = 1</script>",
    "<!--<script>",
    "<img src=x onerror=\"window.pwned = 1\">",
    "&lt;b&gt; \u2028 \u2029 '\"",
    "{{data}} {{script}} {{style}}",
]
