"""The PNG file: its pixels, its chunk layout and header, and its scanlines."""

import struct
import zlib

import numpy as np
import pytest

import level2_builder as lb
import quilvane
import reference

SIGNATURE = b"\x89PNG\r\n\x1a\n"
ROW_BYTES = 1200 * 4


def storm_gates(azimuth):
    # Bands that drift with azimuth and range, so that rows pick different filters.
    return [
        2 + (int(azimuth) * 3 + g // 4) % 250 if (g + int(azimuth)) % 97 > 10 else 0
        for g in range(600)
    ]


CHUNKS = {
    "no-records": lambda: b"",
    "storms": lambda: lb.sweep(storm_gates, count=720),
}


@pytest.fixture(scope="module", params=sorted(CHUNKS))
def written(request, tmp_path_factory):
    """(chunk, file bytes) for each sample chunk."""
    data = CHUNKS[request.param]()
    path = tmp_path_factory.mktemp("png") / "out.png"
    quilvane.process_chunk(data, len(data), str(path))
    return data, path


def chunks_of(png):
    assert png[:8] == SIGNATURE
    at, chunks = 8, []
    while at < len(png):
        length, kind = struct.unpack_from(">I4s", png, at)
        body = png[at + 8 : at + 8 + length]
        (crc,) = struct.unpack_from(">I", png, at + 8 + length)
        assert crc == zlib.crc32(kind + body), kind
        chunks.append((kind, body))
        at += 12 + length
    assert at == len(png)
    return chunks


def test_pixels_equal_the_reference(written, read_png):
    data, path = written
    picture = read_png(path)
    want = reference.render_chunk(data)
    assert np.array_equal(picture, want), reference.difference(picture, want)


def test_layout_and_header(written):
    _, path = written
    png = path.read_bytes()
    chunks = chunks_of(png)
    assert [kind for kind, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1]
    )
    assert (width, height, depth, colour, compression, filtering, interlace) == (
        1200,
        1200,
        8,
        6,
        0,
        0,
        0,
    )
    assert chunks[2][1] == b""
    assert len(png) == len(chunks[1][1]) + 57


def _filtered(raw, previous):
    """The five PNG filters of one image's rows at once: array (5, rows, 4800)."""
    x = raw.astype(np.int32)
    b = previous.astype(np.int32)
    a = np.zeros_like(x)
    a[:, 4:] = x[:, :-4]
    c = np.zeros_like(x)
    c[:, 4:] = b[:, :-4]
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    paeth = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    return np.stack([x, x - a, x - b, x - (a + b) // 2, x - paeth]) % 256


def test_scanlines_hold_the_image_with_the_default_filter_choice(written):
    data, path = written
    image = reference.render_chunk(data).reshape(1200, ROW_BYTES)
    lines = np.frombuffer(zlib.decompress(chunks_of(path.read_bytes())[1][1]), np.uint8)
    assert lines.size == 1200 * (1 + ROW_BYTES)
    lines = lines.reshape(1200, 1 + ROW_BYTES)
    previous = np.vstack([np.zeros((1, ROW_BYTES), np.uint8), image[:-1]])
    candidates = _filtered(image, previous)
    # Smallest sum of the filtered bytes' absolute values as signed bytes; lowest type on ties.
    cost = np.abs(candidates.astype(np.uint8).view(np.int8).astype(np.int64)).sum(axis=2)
    chosen = np.argmin(cost, axis=0)
    assert np.array_equal(lines[:, 0], chosen)
    assert np.array_equal(lines[:, 1:], candidates[chosen, np.arange(1200)])


def test_file_is_stbs_file_of_its_pixels(written, read_png, stb_png):
    _, path = written
    assert path.read_bytes() == stb_png(read_png(path).tobytes())


def test_same_chunk_same_file(written, tmp_path):
    data, path = written
    again = tmp_path / "again.png"
    quilvane.process_chunk(data, len(data), str(again))
    assert again.read_bytes() == path.read_bytes()
