"""Real chunks of one radar volume (volume 185 of a 2026 volume scan), beside the repository.
Skipped when the data is absent; failed when ../shared is there but the data cannot be read."""

import bz2
import math
import struct

import numpy as np
import pytest

import quilvane
import reference
from shared_data import real_data_missing

# (file, reflectivity blocks the chunk draws)
CHUNKS = [
    # The start chunk: volume header and one record of metadata messages, no radials. Only the
    # no-data disc may show.
    pytest.param("20260811-225858-001-S", 0, id="start-chunk"),
    # Its record opens with one radial, then a type-2 message zero-padded to its 2432-byte frame,
    # then the other 119 radials: all 120 must be drawn, not only the first.
    pytest.param("20260811-225858-002-I", 120, id="radials-behind-a-padded-frame"),
    # A middle chunk of the lowest cuts: 120 radials, every message a Message 31.
    pytest.param("20260811-225858-005-I", 120, id="middle-of-the-lowest-cuts"),
    # A middle chunk of a higher cut: every radial has an elevation number above 2.
    pytest.param("20260811-225858-025-I", 0, id="higher-cut"),
    # The end chunk, whose control word is negative: radials of the highest cut, none drawn.
    pytest.param("20260811-225858-049-E", 0, id="end-chunk"),
]


@pytest.mark.parametrize("name, blocks", CHUNKS)
def test_real_chunk(run, real_data, name, blocks):
    data = (real_data / name).read_bytes()
    picture = run(data)
    written = []
    want = reference.render(reference.decode_chunk(data, written=written))
    assert np.array_equal(picture, want), reference.difference(picture, want)
    assert len(written) == blocks
    if blocks == 0:
        assert np.array_equal(picture, reference.no_data_image())
    rows = reference.rows_with_data(picture)
    missing = [az for az, _, _ in written if reference.radial_rows(az)[3] not in rows]
    assert missing == []


def test_every_real_chunk_equals_the_reference(run, real_data, real_chunk_name):
    data = (real_data / real_chunk_name).read_bytes()
    picture = run(data)
    want = reference.render_chunk(data)
    assert np.array_equal(picture, want), reference.difference(picture, want)


def test_every_real_file_is_stbs_file_of_its_pixels(
    real_data, real_chunk_name, tmp_path, read_png, stb_png
):
    data = (real_data / real_chunk_name).read_bytes()
    path = tmp_path / "out.png"
    quilvane.process_chunk(data, len(data), str(path))
    written = path.read_bytes()
    assert written == stb_png(read_png(path).tobytes())


def test_whole_volume_concatenated(run, real_data):
    data = b"".join(p.read_bytes() for p in sorted(real_data.iterdir()))
    picture = run(data)
    want = reference.render_chunk(data)
    assert np.array_equal(picture, want), reference.difference(picture, want)
    # The lowest sweep has a radial every degree: no one-degree sector may be empty.
    rows = reference.rows_with_data(picture)
    assert [d for d in range(360) if not rows & set(range(10 * d, 10 * d + 10))] == []


def _radials(record):
    """(azimuth, scale, offset, gate bytes) of every Message 31 of a record, decoded here with
    struct alone: the record holds nothing but Message 31s behind CTM headers."""
    at, found = 0, []
    while at + 28 <= len(record):
        halfwords, kind = struct.unpack_from(">H", record, at + 12)[0], record[at + 15]
        assert kind == 31 and halfwords > 0
        d = at + 12 + 16
        (azimuth,) = struct.unpack_from(">f", record, d + 12)
        (count,) = struct.unpack_from(">H", record, d + 30)
        for pointer in struct.unpack_from(f">{count}I", record, d + 32):
            b = d + pointer
            if record[b + 1 : b + 4] == b"REF":
                (gates,) = struct.unpack_from(">H", record, b + 8)
                scale, offset = struct.unpack_from(">ff", record, b + 20)
                found.append((azimuth, scale, offset, record[b + 28 : b + 28 + min(gates, 600)]))
        at += 12 + 2 * halfwords
    return found


def _colour(value):
    return tuple(reference.BAND_COLOURS[sum(value >= t for t in reference.THRESHOLDS)])


def test_pixels_along_radials_match_an_independent_decoding(run, real_data):
    data = (real_data / "20260811-225858-005-I").read_bytes()
    picture = run(data)
    radials = _radials(bz2.decompress(data[4:]))
    checked = 0
    for i, (azimuth, scale, offset, gates) in enumerate(radials):
        # Only radials whose rows no later radial of the chunk writes again.
        if any(abs(later[0] - azimuth) < 1.0 for later in radials[i + 1 :]):
            continue
        centre = (math.floor(azimuth * 10) + 0.5) / 10
        for distance in range(150, 600, 7):
            dx = round(distance * math.sin(math.radians(centre)))
            dy = round(distance * math.cos(math.radians(centre)))
            gate = math.isqrt(dx * dx + dy * dy)
            if gate >= len(gates) or gates[gate] < 2 or dx * dx + dy * dy >= 600 * 600:
                continue
            value = np.float32(np.float32(gates[gate]) - np.float32(offset)) / np.float32(scale)
            assert tuple(picture[600 - dy, 600 + dx]) == _colour(value), (azimuth, distance)
            checked += 1
    assert checked > 1000


@pytest.mark.parametrize(
    "link, folder, chunk, outcome",
    [
        (False, False, False, "skip"),
        (False, True, True, "use"),
        (True, True, True, "use"),
        # There, but its data unseen: a broken set-up, which must not pass for an absent one.
        (True, False, False, "fail"),
        (True, True, False, "fail"),
        (False, True, False, "fail"),
    ],
    ids=["absent", "folder", "link", "dangling-link", "link-to-no-chunks", "folder-of-no-chunks"],
)
def test_shared_folder_that_hides_its_data_fails(tmp_path, link, folder, chunk, outcome):
    shared = tmp_path / "shared"
    target = tmp_path / "elsewhere" if link else shared
    if folder:
        (target / "data" / "volume-185").mkdir(parents=True)
    if chunk:
        (target / "data" / "volume-185" / "chunk").write_bytes(b"AR2")
    if link:
        shared.symlink_to(target, target_is_directory=True)
    missing = real_data_missing(shared)
    assert {None: "use", False: "skip", True: "fail"}[missing and missing[0]] == outcome
    if missing:
        assert str(shared) in missing[1]
