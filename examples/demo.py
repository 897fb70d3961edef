"""Renders a generated radar chunk to a PNG: python3 examples/demo.py OUT.png

The chunk is made with the test suite's fixture builder: one sweep of 720 radials, half a degree
apart, in six records behind a volume header, as a radar sends them. The weather in it is made
up: clear-air echo around the radar, a stratiform rain shield, a squall line with intense cores
and a few isolated storm cells, so that every colour band of the scale shows."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import level2_builder  # noqa: E402
import quilvane  # noqa: E402

RADIALS = 720
RADIALS_PER_RECORD = 120
GATES = 600
SCALE, OFFSET = 2.0, 66.0  # gate byte = 2 * dBZ + 66
NO_ECHO = -25.0  # weaker returns are sent as gate byte 0
EXTENT = GATES + 100  # the noise covers the disc and what warping adds to it

# Storm cells: centre (east, north) in gates, radius in gates, peak dBZ.
CELLS = [
    ((-310, -190), 24, 66),
    ((-262, -258), 17, 56),
    ((-352, -118), 13, 47),
    ((215, 360), 28, 62),
    ((256, 318), 15, 52),
    ((-55, -425), 19, 44),
]
# The squall line: a gently curved band through these points, and its strongest cores.
LINE = [(60, -440), (165, -310), (245, -170), (292, -20), (312, 130), (290, 250)]
LINE_CORES = [((180, -290), 22, 63), ((286, -70), 20, 59), ((312, 110), 17, 55)]


class ValueNoise:
    """Smooth noise in -1..1: random values on a square lattice, blended between its points."""

    def __init__(self, rng, spacing):
        self.spacing = spacing
        self.cells = int(2 * EXTENT / spacing) + 2
        self.values = rng.uniform(-1.0, 1.0, (self.cells + 1, self.cells + 1))
        # A turned lattice, so that no two noises share the grid's axes.
        turn = rng.uniform(0.0, np.pi / 2)
        self.cos, self.sin = np.cos(turn), np.sin(turn)

    def __call__(self, x, y):
        x, y = 0.7 * (x * self.cos - y * self.sin), 0.7 * (x * self.sin + y * self.cos)
        fx, fy = (x + EXTENT) / self.spacing, (y + EXTENT) / self.spacing
        i, j = np.floor(fx).astype(int), np.floor(fy).astype(int)
        u, v = fx - i, fy - j
        u, v = u * u * (3 - 2 * u), v * v * (3 - 2 * v)
        top = self.values[i, j] * (1 - u) + self.values[i + 1, j] * u
        bottom = self.values[i, j + 1] * (1 - u) + self.values[i + 1, j + 1] * u
        return top * (1 - v) + bottom * v


def distance_to_line(x, y):
    best = np.full(x.shape, np.inf)
    for (ax, ay), (bx, by) in zip(LINE, LINE[1:]):
        dx, dy = bx - ax, by - ay
        t = np.clip(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0)
        best = np.minimum(best, np.hypot(x - ax - t * dx, y - ay - t * dy))
    return best


def reflectivity(azimuths, rng, drift=(0.0, 0.0)):
    """Made-up dBZ for every (radial, gate); drift (east and north, in gates) moves the weather,
    while the clear air around the radar stays where it is."""
    gate = np.arange(GATES, dtype=float)[None, :]
    angle = np.radians(azimuths)[:, None]
    x, y = gate * np.sin(angle), gate * np.cos(angle)  # east and north, in gates
    x, y = x - drift[0], y - drift[1]
    # Ragged outlines: every feature is drawn in slightly warped coordinates.
    wx = x + 40 * ValueNoise(rng, 90)(x, y)
    wy = y + 40 * ValueNoise(rng, 90)(x, y)
    texture = sum(a * ValueNoise(rng, s)(x, y) for s, a in ((120, 0.5), (40, 0.3), (12, 0.2)))
    speckle = rng.normal(0.0, 1.6, x.shape)
    # Clear air and insects close to the radar, fading out within about 50 km.
    dbz = -40.0 + 52.0 * np.exp(-gate / 120.0) + 8.0 * texture + 2.5 * speckle
    # The stratiform rain shield to the north-west.
    r = np.hypot(wx + 175, wy - 235) / 165.0
    dbz = np.maximum(dbz, 33.0 * (1.0 - r * r) + 10.0 * texture + speckle)
    # The squall line: a narrow convective band, lighter rain trailing behind it.
    d = distance_to_line(wx, wy)
    dbz = np.maximum(dbz, -40.0 + (87.0 + 8.0 * texture) * np.exp(-((d / 20.0) ** 2)) + speckle)
    trailing = distance_to_line(wx + 55, wy + 10)
    dbz = np.maximum(
        dbz, -45.0 + 71.0 * np.exp(-((trailing / 65.0) ** 2)) + 10.0 * texture + speckle
    )
    for (cx, cy), radius, peak in CELLS + LINE_CORES:
        d2 = ((wx - cx) ** 2 + (wy - cy) ** 2) / (2 * radius * radius)
        dbz = np.maximum(dbz, -40.0 + (peak + 40.0) * np.exp(-0.3 * d2) + 4.0 * texture + speckle)
    return dbz


def sample_chunk():
    azimuths = 360.0 * np.arange(RADIALS) / RADIALS
    dbz = reflectivity(azimuths, np.random.default_rng(185))
    gates = np.where(dbz >= NO_ECHO, np.clip(np.round(dbz * SCALE + OFFSET), 2, 255), 0).astype(
        np.uint8
    )
    radials = [
        level2_builder.radial(float(a), g.tobytes(), SCALE, OFFSET) for a, g in zip(azimuths, gates)
    ]
    records = [
        b"".join(radials[i : i + RADIALS_PER_RECORD]) for i in range(0, RADIALS, RADIALS_PER_RECORD)
    ]
    return level2_builder.chunk(records)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo.py OUT.png")
    out = sys.argv[1]
    chunk = sample_chunk()
    # Positional arguments only: the call takes no keywords.
    quilvane.process_chunk(chunk, len(chunk), out)
    print(out)


if __name__ == "__main__":
    main()
