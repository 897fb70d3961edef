"""Writes the viewer for generated radar data: python3 examples/viewer_demo.py DIR [SHOT.png]

Six volumes of demo.py's made-up weather, five minutes apart, drifting north-east, each rendered
as DIR/KTST-YYYYMMDD-HHMMSS.png with 250 m gates, then DIR/index.html that plays them. Given
SHOT.png, headless Chromium takes a screenshot of the page at its last frame (the picture in the
viewer's documentation page)."""

import datetime
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

import demo  # noqa: E402

import level2_builder  # noqa: E402
import quilvane  # noqa: E402
from quilvane_render import viewer  # noqa: E402

SITE = b"KTST"
VOLUMES = 6
MINUTES_APART = 5
DRIFT = (6.0, 4.0)  # gates east and north the weather moves between volumes
GATE_INTERVAL_M = 250
START = datetime.datetime(2026, 8, 11, 22, 0, tzinfo=datetime.UTC)
WINDOW = (1400, 900)


def volume_chunk(number):
    """The chunk of one volume: a sweep of demo.py's weather, moved number times DRIFT."""
    seen = START + datetime.timedelta(minutes=MINUTES_APART * number)
    day = (seen.date() - datetime.date(1970, 1, 1)).days + 1
    time_ms = (seen.hour * 3600 + seen.minute * 60) * 1000
    azimuths = 360.0 * np.arange(demo.RADIALS) / demo.RADIALS
    drift = (DRIFT[0] * number, DRIFT[1] * number)
    dbz = demo.reflectivity(azimuths, np.random.default_rng(185), drift)
    gates = np.where(
        dbz >= demo.NO_ECHO, np.clip(np.round(dbz * demo.SCALE + demo.OFFSET), 2, 255), 0
    ).astype(np.uint8)
    radials = [
        level2_builder.with_ctm(
            level2_builder.message31(
                float(azimuth),
                [
                    level2_builder.moment_block(
                        row.tobytes(), demo.SCALE, demo.OFFSET, gate_interval=GATE_INTERVAL_M
                    )
                ],
                station=SITE,
                time_ms=time_ms,
                date=day,
            )
        )
        for azimuth, row in zip(azimuths, gates)
    ]
    per = demo.RADIALS_PER_RECORD
    records = [b"".join(radials[i : i + per]) for i in range(0, len(radials), per)]
    return level2_builder.chunk(records, level2_builder.volume_header(SITE, day, time_ms)), seen


def write_viewer(folder):
    folder.mkdir(parents=True, exist_ok=True)
    frames = []
    for number in range(VOLUMES):
        chunk, seen = volume_chunk(number)
        picture = folder / f"{SITE.decode()}-{seen:%Y%m%d-%H%M%S}.png"
        quilvane.process_chunk(chunk, len(chunk), str(picture))
        frames.append(viewer.Frame.of(picture, quilvane.describe_chunk(chunk, len(chunk))))
    return viewer.write_page(folder, frames)


def screenshot(page, shot):
    import tempfile

    from browser_support import Browser, find_chromium

    binary = find_chromium()
    if binary is None:
        sys.exit("viewer_demo.py: no chromium for the screenshot")
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(binary, profile)
        try:
            tab = browser.open(Path(page).resolve().as_uri() + f"#frame={VOLUMES}", *WINDOW)
            tab.wait(f"document.getElementById('map').dataset.frame === '{VOLUMES}'")
            tab.save_screenshot(shot)
        finally:
            browser.close()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: viewer_demo.py DIR [SHOT.png]")
    page = write_viewer(Path(sys.argv[1]))
    print(page)
    if len(sys.argv) == 3:
        screenshot(page, sys.argv[2])
        print(sys.argv[2])


if __name__ == "__main__":
    main()
