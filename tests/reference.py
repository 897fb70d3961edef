"""A slow, independent model of the whole pipeline, for tests only: decodes a chunk into the
3600 x 600 polar grid and renders the grid into the 1200 x 1200 RGBA picture, with every
rounding step done the way the module must do it, so that pictures compare pixel for pixel.

The decompression goes through libbz2 itself (by ctypes), one BZ2_bzDecompress call per
stream, because the record loop is defined by that call's byte counters: Python's bz2 module
hides how much of a corrupt or oversized stream was consumed."""

import ctypes
import ctypes.util
import struct

import numpy as np

# Chunk framing.
VOLUME_MAGIC = b"AR2"
VOLUME_HEADER_SIZE = 24
MIN_REMAINING = 10  # a further stream is sought only while more bytes remain
STREAM_MAGIC = b"BZh"
SEARCH_SPAN = 100  # offsets 0..99 from the cursor
RECORD_BUFFER_SIZE = 5_242_880
UINT32_MAX = 2**32 - 1

# Message walk.
MIN_MESSAGE_BYTES = 28
CTM_HEADER_SIZE = 12
FRAME_SIZE = 2432  # fixed frame of every message other than type 31
PADDING_PROBE = 16
MESSAGE_HEADER_SIZE = 16
RADIAL_TYPE = 31
HIGHEST_ELEVATION = 2
MAX_POINTERS = 9
MOMENT_HEAD_SIZE = 28
FIRST_DATA_VALUE = 2

# Grid.
ROWS = 3600
GATES = 600
NO_DATA = np.float32(-999.0)
ROWS_PER_RADIAL = 7
ROW_BIAS = 3597
INT32_MAX = 2**31 - 1

# Picture.
IMAGE_SIZE = 1200
RADAR = 600
DISC_RADIUS = np.float32(600.0)
NO_DATA_THRESHOLD = np.float32(-900.0)
NO_DATA_COLOUR = (15, 23, 42, 40)
THRESHOLDS = np.array([-20.0, 5.0, 15.0, 30.0, 40.0, 50.0, 60.0], dtype=np.float32)
BAND_COLOURS = np.array(
    [
        (0, 0, 0, 0),  # below -20
        (100, 120, 150, 100),  # -20 to 5
        (0, 255, 255, 255),  # 5 to 15
        (0, 255, 0, 255),  # 15 to 30
        (255, 255, 0, 255),  # 30 to 40
        (255, 127, 0, 255),  # 40 to 50
        (255, 0, 0, 255),  # 50 to 60
        (255, 0, 255, 255),  # 60 and above
    ],
    dtype=np.uint8,
)


class _BzStream(ctypes.Structure):
    _fields_ = [
        ("next_in", ctypes.c_void_p),
        ("avail_in", ctypes.c_uint),
        ("total_in_lo32", ctypes.c_uint),
        ("total_in_hi32", ctypes.c_uint),
        ("next_out", ctypes.c_void_p),
        ("avail_out", ctypes.c_uint),
        ("total_out_lo32", ctypes.c_uint),
        ("total_out_hi32", ctypes.c_uint),
        ("state", ctypes.c_void_p),
        ("bzalloc", ctypes.c_void_p),
        ("bzfree", ctypes.c_void_p),
        ("opaque", ctypes.c_void_p),
    ]


_bz2 = ctypes.CDLL(ctypes.util.find_library("bz2") or "libbz2.so.1.0")
for _name in ("BZ2_bzDecompressInit", "BZ2_bzDecompress", "BZ2_bzDecompressEnd"):
    getattr(_bz2, _name).restype = ctypes.c_int
_bz2.BZ2_bzDecompressInit.argtypes = [ctypes.POINTER(_BzStream), ctypes.c_int, ctypes.c_int]
_bz2.BZ2_bzDecompress.argtypes = [ctypes.POINTER(_BzStream)]
_bz2.BZ2_bzDecompressEnd.argtypes = [ctypes.POINTER(_BzStream)]


def decompress_once(source, cursor, remaining):
    """One decompression call on the bytes of source from cursor: (record buffer, produced,
    consumed). The buffer is the whole zero-filled record buffer."""
    stream = _BzStream()
    if _bz2.BZ2_bzDecompressInit(ctypes.byref(stream), 0, 0) != 0:
        raise MemoryError("BZ2_bzDecompressInit")
    out = ctypes.create_string_buffer(RECORD_BUFFER_SIZE)
    stream.next_in = ctypes.addressof(source) + cursor
    stream.avail_in = min(remaining, UINT32_MAX)
    stream.next_out = ctypes.addressof(out)
    stream.avail_out = RECORD_BUFFER_SIZE
    _bz2.BZ2_bzDecompress(ctypes.byref(stream))
    produced, consumed = stream.total_out_lo32, stream.total_in_lo32
    _bz2.BZ2_bzDecompressEnd(ctypes.byref(stream))
    return out.raw, produced, consumed


def _u16(b, at):
    return struct.unpack_from(">H", b, at)[0]


def _u32(b, at):
    return struct.unpack_from(">I", b, at)[0]


def _f32(b, at):
    return np.float32(struct.unpack_from(">f", b, at)[0])


def radial_rows(azimuth):
    """The seven grid rows of a radial, or None when its azimuth gives no valid row."""
    product = np.float32(azimuth) * np.float32(10.0)
    if not (product > np.float32(-3598.0) and product < np.float32(2.0**31)):
        return None
    t = int(product)  # toward zero
    if t + ROW_BIAS + ROWS_PER_RADIAL - 1 > INT32_MAX:
        return None
    return [(t + ROW_BIAS + i) % ROWS for i in range(ROWS_PER_RADIAL)]


def _write_radial(record, h, grid, written):
    end = len(record)
    d = h + MESSAGE_HEADER_SIZE
    if d + 32 > end or record[d + 22] > HIGHEST_ELEVATION:
        return
    count = _u16(record, d + 30)
    pointers = min(count, MAX_POINTERS)
    if count == 0 or d + 32 + 4 * pointers > end:
        return
    azimuth = _f32(record, d + 12)
    rows = radial_rows(azimuth)
    if rows is None:
        return
    for k in range(pointers):
        pointer = _u32(record, d + 32 + 4 * k)
        b = d + pointer
        if pointer == 0 or b + MOMENT_HEAD_SIZE > end or record[b + 1 : b + 4] != b"REF":
            continue
        gates = min(_u16(record, b + 8), GATES)
        if gates == 0 or b + MOMENT_HEAD_SIZE + gates > end:
            continue
        scale, offset = _f32(record, b + 20), _f32(record, b + 24)
        raw = np.frombuffer(record, np.uint8, gates, b + MOMENT_HEAD_SIZE)
        values = (raw.astype(np.float32) - offset) / scale
        keep = np.flatnonzero(raw >= FIRST_DATA_VALUE)
        for row in rows:
            grid[row, keep] = values[keep]
        if written is not None:
            written.append((float(azimuth), record[d + 22], gates))


def extract_reflectivity(record, length, grid, written=None):
    """Walks one record buffer (bytes past length are zero) and writes its radials."""
    position, remaining = 0, length
    while remaining >= MIN_MESSAGE_BYTES:
        ctm = 1 <= record[position + 15] <= 31
        h = position + (CTM_HEADER_SIZE if ctm else 0)
        halfwords = _u16(record, h)
        if halfwords == 0:
            return
        size = 2 * halfwords + (CTM_HEADER_SIZE if ctm else 0)
        if size > remaining:
            return
        radial = record[h + 3] == RADIAL_TYPE
        if radial:
            _write_radial(record, h, grid, written)
        step = size
        # A non-31 message fills a zero-padded frame of fixed size.
        padding = record[position + size : position + size + PADDING_PROBE]
        if (
            not radial
            and ctm
            and size < FRAME_SIZE
            and position + FRAME_SIZE <= length
            and padding == bytes(PADDING_PROBE)
        ):
            step = FRAME_SIZE
        position += step
        remaining -= step


def decode_chunk(data, size=None, written=None):
    """The grid that a chunk (its first size bytes) decodes to. written, when given, collects
    (azimuth, elevation number, gates written) for every reflectivity block drawn."""
    data = bytes(data)
    size = len(data) if size is None else size
    assert size <= len(data)
    grid = np.full((ROWS, GATES), NO_DATA, dtype=np.float32)
    cursor = 0
    if size >= len(VOLUME_MAGIC) and data.startswith(VOLUME_MAGIC):
        skip = min(size, VOLUME_HEADER_SIZE)
        cursor, size = skip, size - skip
    if size <= MIN_REMAINING:
        return grid
    source = (ctypes.c_char * len(data)).from_buffer_copy(data)
    remaining = size
    with np.errstate(all="ignore"):
        while remaining > MIN_REMAINING:
            offsets = min(SEARCH_SPAN, remaining - len(STREAM_MAGIC))
            found = data.find(STREAM_MAGIC, cursor, cursor + offsets + len(STREAM_MAGIC) - 1)
            if found < 0:
                break
            remaining -= found - cursor
            cursor = found
            record, produced, consumed = decompress_once(source, cursor, remaining)
            extract_reflectivity(record, produced, grid, written)
            if consumed == 0:
                break
            cursor += consumed
            remaining -= consumed
    return grid


def _pixel_cells():
    """For every pixel: inside the disc?, its grid row and its gate, by the exact float chain."""
    j, k = np.mgrid[0:IMAGE_SIZE, 0:IMAGE_SIZE]
    dx = (k - RADAR).astype(np.float32)
    dy = (RADAR - j).astype(np.float32)
    r = np.sqrt(dx * dx + dy * dy)
    inside = r < DISC_RADIUS
    # The double arc tangent rounded to float is the correctly rounded atan2f but for
    # astronomically rare arguments.
    a = np.arctan2(dx.astype(np.float64), dy.astype(np.float64)).astype(np.float32)
    t = a * np.float32(180.0)
    b = (t.astype(np.float64) / 3.141592653589793).astype(np.float32)
    b = np.where(b < np.float32(0.0), b + np.float32(360.0), b)
    rows = (b * np.float32(10.0)).astype(np.int64) % ROWS
    gates = r.astype(np.int64)
    return inside, rows, gates


_cells = None


def pixel_cells():
    global _cells
    if _cells is None:
        _cells = _pixel_cells()
    return _cells


def render(grid):
    """The 1200 x 1200 x 4 picture of a grid."""
    inside, rows, gates = pixel_cells()
    image = np.zeros((IMAGE_SIZE, IMAGE_SIZE, 4), dtype=np.uint8)
    v = grid[rows[inside], gates[inside]]
    data = v > NO_DATA_THRESHOLD
    colours = np.empty((v.size, 4), dtype=np.uint8)
    colours[:] = NO_DATA_COLOUR
    colours[data] = BAND_COLOURS[np.searchsorted(THRESHOLDS, v[data], side="right")]
    image[inside] = colours
    return image


def render_chunk(data, size=None):
    return render(decode_chunk(data, size))


def no_data_image():
    return render(np.full((ROWS, GATES), NO_DATA, dtype=np.float32))


def rows_with_data(image):
    """The grid rows that some pixel of the picture shows as data (not the no-data colour)."""
    inside, rows, _ = pixel_cells()
    shown = inside & np.any(image != np.array(NO_DATA_COLOUR, dtype=np.uint8), axis=2)
    return set(np.unique(rows[shown]).tolist())


def difference(got, want):
    """A short account of where two pictures differ, for assertion messages."""
    if got.shape != want.shape:
        return f"shape {got.shape} != {want.shape}"
    bad = np.argwhere(np.any(got != want, axis=2))
    lines = [f"{len(bad)} pixels differ"]
    for y, x in bad[:8]:
        lines.append(f"  (x={x}, y={y}): got {tuple(got[y, x])}, want {tuple(want[y, x])}")
    return "\n".join(lines)
