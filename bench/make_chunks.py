"""Writes the synthetic benchmark chunks into a folder, one file each.

usage: python3 bench/make_chunks.py FOLDER"""

import math
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import level2_builder as lb  # noqa: E402

GATES = 600
SEED = 185


def weather(azimuth, rng):
    """Two storm cells and a stratiform ring, with gaps of no data (gate value 0)."""
    gates = bytearray(GATES)
    for g in range(GATES):
        cell = 55.0 * math.exp(-(((azimuth - 120.0) / 9.0) ** 2) - ((g - 300.0) / 45.0) ** 2)
        cell += 45.0 * math.exp(-(((azimuth - 250.0) / 5.0) ** 2) - ((g - 420.0) / 25.0) ** 2)
        ring = 25.0 * math.exp(-(((g - 150.0) / 70.0) ** 2))
        dbz = cell + ring - 12.0 + rng.gauss(0.0, 3.0)
        if dbz > -15.0 and g > 4:
            gates[g] = max(2, min(255, round(dbz * 2.0 + 66.0)))
    return gates


def chunks():
    rng = random.Random(SEED)
    yield "empty", b""
    # A whole lowest sweep at half-degree spacing: a full disc, more than any one real chunk.
    yield "sweep-weather", lb.sweep(lambda az: weather(az, rng))
    # Random gate values everywhere: the encoder's worst case.
    yield "sweep-noise", lb.sweep(lambda az: bytes(rng.randrange(2, 256) for _ in range(GATES)))


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in chunks():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
