"""render_sweep's files, byte for byte, against hashes recorded before its pixels were sampled
through the geometry's sampler: volume 185 and generated volumes (irregular azimuths, gaps,
repeated radials, spacing given and not, 8- and 16-bit words, many scales in one moment) for
several moments, cuts, sizes, ranges, palettes and the map. `python tests/test_sweep_bytes.py`
records the hashes anew."""

import hashlib
import json
import random
import sys
from pathlib import Path

import pytest

import level2_builder as b
import quilvane
import shared_data

HASHES = Path(__file__).with_name("sweep_hashes.json")
DAY = 20677
SITE = (41.6, -88.08)  # near Chicago, so that the map has lines to burn in
# name -> (first gate range, gate interval, gates, word bits, scale, offset)
MOMENTS = {
    b"REF": (2125, 250, 460, 8, 2.0, 66.0),
    b"VEL": (2125, 250, 300, 8, 2.0, 129.0),
    b"ZDR": (2000, 250, 400, 16, 16.0, 128.0),
    b"PHI": (2125, 250, 380, 16, 2.8361, 2.0),
}
# number -> (angle, radials, spacing code: 0 unknown, 1 half a degree, 2 a degree)
CUTS = {1: (0.48, 720, 1), 2: (1.45, 360, 2), 3: (2.4, 353, 0)}


def generated(seed):
    """A volume of three cuts of four moments, every radial a little off its nominal azimuth,
    some missing, some repeated, and in cut 3 many scales of REF."""
    rng = random.Random(seed)
    messages = []
    for number, (angle, count, spacing) in CUTS.items():
        step = 360.0 / count
        for i in range(count):
            if rng.random() < 0.02:
                continue  # a gap
            azimuth = (i * step + rng.uniform(-0.3, 0.3) * step) % 360.0
            repeats = 2 if rng.random() < 0.01 else 1
            for k in range(repeats):
                blocks = []
                if i == 0:
                    blocks.append(b.volume_block(*SITE, 200, 20, 212))
                for name, (first, interval, gates, bits, scale, offset) in MOMENTS.items():
                    if name == b"VEL" and number == 3:
                        continue
                    length = gates - rng.randrange(0, 40)
                    top = 255 if bits == 8 else 1023
                    codes = [
                        rng.randrange(0, top) if rng.random() < 0.8 else 0 for _ in range(length)
                    ]
                    if name == b"REF" and number == 3:
                        scale = 2.0 + (i % 11) * 0.25
                    blocks.append(
                        b.moment_block(
                            codes,
                            scale=scale,
                            offset=offset,
                            name=name,
                            first_gate_range=first,
                            gate_interval=interval,
                            word_size=bits,
                        )
                    )
                messages.append(
                    b.with_ctm(
                        b.message31(
                            azimuth,
                            blocks,
                            number,
                            date=DAY,
                            time_ms=1000 * (number * 1000 + i) + k,
                            elevation_angle=angle + rng.uniform(-0.05, 0.05),
                            azimuth_number=i + 1,
                            azimuth_spacing=spacing,
                        )
                    )
                )
    records = [b"".join(messages[i : i + 120]) for i in range(0, len(messages), 120)]
    return b.chunk(records, header=b.volume_header(station=b"KGEN", date=DAY))


def real_volume():
    return b"".join(path.read_bytes() for path in sorted(shared_data.REAL_DATA.iterdir()))


# (volume, moment, cut, pixels, range_km, palette, map)
GENERATED_CASES = [
    ("gen1", "REF", {}, 1200, None, None, False),
    ("gen1", "REF", {"elevation": 3}, 1200, None, None, False),
    ("gen1", "REF", {"elevation": 3}, 301, 80.0, None, True),
    ("gen1", "VEL", {"elevation": 2}, 1200, None, None, True),
    ("gen1", "VEL", {}, 64, None, "REF", False),
    ("gen1", "ZDR", {"angle": 1.5}, 999, 150.0, None, False),
    ("gen1", "PHI", {"angle": 2.2}, 1200, 30.0, None, False),
    ("gen1", "PHI", {"elevation": 1}, 2048, None, "VEL", False),
    ("gen1", "SW", {}, 200, None, None, False),
    ("gen2", "REF", {"elevation": 2}, 777, None, None, False),
    ("gen2", "ZDR", {"elevation": 3}, 1200, 500.0, None, True),
    ("gen2", "REF", {"angle": 0.5}, 4000, 60.0, None, False),
]
REAL_CASES = [
    ("real", "REF", {}, 1200, None, None, False),
    ("real", "REF", {}, 1200, None, None, True),
    ("real", "REF", {"elevation": 3}, 500, 100.0, None, False),
    ("real", "VEL", {}, 1200, None, None, False),
    ("real", "VEL", {"angle": 1.5}, 801, None, "REF", False),
    ("real", "SW", {"elevation": 2}, 1200, 230.0, None, False),
    ("real", "REF", {"elevation": 2}, 1200, None, None, False),
    ("real", "PHI", {"angle": 0.9}, 640, None, None, True),
    ("real", "REF", {"elevation": 1}, 1201, 50.0, None, False),
    ("real", "SW", {"angle": 45.0}, 1200, None, "SW", True),
    ("real", "ZDR", {}, 1200, None, None, False),  # not in the data: the transparent picture
    ("real", "REF", {"angle": 19.5}, 3000, None, "ZDR", False),
    ("real", "VEL", {"elevation": 6}, 64, 20.0, None, False),
]


def case_id(case):
    volume, moment, cut, pixels, range_km, palette, drawn_map = case
    where = ",".join(f"{k}={v}" for k, v in cut.items()) or "lowest"
    return (
        f"{volume}-{moment}-{where}-{pixels}-{range_km}-{palette}-{'map' if drawn_map else 'plain'}"
    )


VOLUMES = {"gen1": lambda: generated(1), "gen2": lambda: generated(2), "real": real_volume}


def has_map():
    try:
        quilvane.map_lines(*SITE, 100.0, 64)
    except ValueError:
        return False
    return True


def picture(case, folder, cache):
    volume, moment, cut, pixels, range_km, palette, drawn_map = case
    if drawn_map and not has_map():
        pytest.skip("this build has no map data")
    if volume not in cache:
        cache[volume] = VOLUMES[volume]()
    data = cache[volume]
    path = Path(folder) / (case_id(case) + ".png")
    result = quilvane.render_sweep(
        data,
        len(data),
        str(path),
        moment=moment,
        pixels=pixels,
        range_km=range_km,
        palette=palette,
        map=drawn_map,
        **cut,
    )
    return hashlib.sha256(path.read_bytes()).hexdigest(), result["radials_drawn"]


@pytest.fixture(scope="module")
def volumes():
    return {}


@pytest.fixture(scope="module")
def recorded():
    return json.loads(HASHES.read_text())


@pytest.mark.parametrize("case", GENERATED_CASES, ids=case_id)
def test_generated_volumes_draw_the_bytes_they_drew(case, recorded, volumes, tmp_path):
    assert list(picture(case, tmp_path, volumes)) == recorded[case_id(case)]


@pytest.mark.parametrize("case", REAL_CASES, ids=case_id)
def test_volume_185_draws_the_bytes_it_drew(case, recorded, volumes, tmp_path):
    missing = shared_data.real_data_missing()
    if missing:
        fail, why = missing
        (pytest.fail if fail else pytest.skip)(why)
    assert list(picture(case, tmp_path, volumes)) == recorded[case_id(case)]


def test_the_generated_volumes_draw_something(recorded):
    # A guard that draws nothing would guard nothing.
    assert all(recorded[case_id(c)][1] > 300 for c in GENERATED_CASES if c[1] != "SW")


if __name__ == "__main__":
    import tempfile

    cache = {}
    with tempfile.TemporaryDirectory() as folder:
        out = {case_id(c): list(picture(c, folder, cache)) for c in GENERATED_CASES + REAL_CASES}
    HASHES.write_text(json.dumps(out, indent=1, sort_keys=True) + "\n")
    sys.stdout.write(f"{len(out)} hashes recorded in {HASHES.name}\n")
