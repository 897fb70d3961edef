"""What process_chunk, describe_chunk, read_volume, render_sweep, process_and_describe and
Canvas.add all promise of the buffer they are given: every kind of contiguous buffer gives what
bytes give, size bounds what is read, a size past the buffer, a buffer that is not contiguous
and a released view are refused with the same errors, the view is asked for read-only and given
back whatever happens, and the interpreter lock is let go while the chunk is read. One table
over the functions."""

import array
import inspect
import itertools
import mmap

import numpy as np
import pytest

import level2_builder as lb
import quilvane
from hardening_support import RAMP_CHUNK, BufferProbe, lock_watched, volume_values

CHUNK = RAMP_CHUNK
# 40 records of 120 radials each: long enough to read that the other thread gets turns.
LARGE = lb.sweep(
    lambda azimuth: [2 + (int(azimuth * 7) + 3 * g) % 250 for g in range(600)],
    count=4800,
    per_record=120,
)
FUNCTIONS = [
    "process_chunk",
    "describe_chunk",
    "read_volume",
    "render_sweep",
    "process_and_describe",
    "Canvas.add",
]


@pytest.fixture(params=FUNCTIONS)
def call(request, tmp_path):
    """call(data, size): what the function gives, the picture's bytes, the description or the
    volume's values. Its pictures go to call.folder, which a refused call leaves empty."""
    folder = tmp_path / "out"
    folder.mkdir()
    names = itertools.count()

    def picture(data, size):
        path = folder / f"picture-{next(names)}.png"
        assert quilvane.process_chunk(data, size, str(path)) is None
        return path.read_bytes()

    def sweep(data, size):
        path = folder / f"sweep-{next(names)}.png"
        result = quilvane.render_sweep(data, size, str(path), pixels=256)
        return result, path.read_bytes()

    def description(data, size):
        return quilvane.describe_chunk(data, size)

    def volume(data, size):
        return volume_values(quilvane.read_volume(data, size))

    def drawn_and_described(data, size):
        path = folder / f"picture-{next(names)}.png"
        described = quilvane.process_and_describe(data, size, str(path))
        return path.read_bytes(), described

    def canvas(data, size):
        path = folder / f"picture-{next(names)}.png"
        made = quilvane.Canvas()
        made.add(data, size)
        made.write(str(path))
        return path.read_bytes(), made.describe()

    function = {
        "process_chunk": picture,
        "describe_chunk": description,
        "read_volume": volume,
        "render_sweep": sweep,
        "process_and_describe": drawn_and_described,
        "Canvas.add": canvas,
    }[request.param]
    function.folder = folder
    return function


def padded(data, multiple):
    return data + bytes(-len(data) % multiple)


def anonymous_mmap(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(Bytes, id="bytes-subclass"),
        pytest.param(bytearray, id="bytearray"),
        pytest.param(memoryview, id="memoryview"),
        pytest.param(lambda c: memoryview(b"xyz" + c)[3:], id="memoryview-slice"),
        # items of 4 and 8 bytes: size still counts bytes
        pytest.param(lambda c: array.array("I", padded(c, 4)), id="array-of-uint32"),
        pytest.param(lambda c: np.frombuffer(padded(c, 8), np.uint64), id="array-of-uint64"),
        pytest.param(anonymous_mmap, id="mmap"),
        pytest.param(
            lambda c: np.frombuffer(padded(c, 16), np.uint8).reshape(-1, 16), id="2d-numpy-array"
        ),
    ],
)
def test_every_kind_of_buffer_gives_what_bytes_give(call, make):
    assert call(make(CHUNK), len(CHUNK)) == call(CHUNK, len(CHUNK))


def test_size_bounds_what_is_read(call):
    assert call(CHUNK + b"tail", len(CHUNK)) == call(CHUNK, len(CHUNK))
    assert call(CHUNK, 24) == call(CHUNK[:24], 24)
    assert call(CHUNK, 0) == call(b"", 0)


@pytest.mark.parametrize(
    "data, size",
    [
        pytest.param(CHUNK, len(CHUNK) + 1, id="one-past-bytes"),
        pytest.param(b"BZh9", 5, id="one-past-four-bytes"),
        pytest.param(memoryview(CHUNK)[:10], 11, id="one-past-a-view-of-a-longer-object"),
        pytest.param(bytes(10), 2**64 - 1, id="largest-size"),
        pytest.param(b"", 2**64 - 1, id="largest-size-of-nothing"),
    ],
)
def test_size_beyond_the_buffer(call, data, size):
    length = len(memoryview(data).cast("B"))
    with pytest.raises(
        ValueError,
        match=rf"^size {size} exceeds the buffer's length of "
        rf"{length} bytes$",
    ):
        call(data, size)
    assert list(call.folder.iterdir()) == []


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda c: memoryview(padded(c, 2))[::2], id="every-second-byte"),
        pytest.param(
            lambda c: np.asfortranarray(np.frombuffer(padded(c, 16), np.uint8).reshape(-1, 16)),
            id="fortran-order",
        ),
        pytest.param(
            lambda c: np.frombuffer(padded(c, 16), np.uint8).reshape(-1, 16).T, id="transposed"
        ),
    ],
)
def test_non_contiguous_buffer_refused(call, make):
    data = make(CHUNK)
    with pytest.raises(ValueError, match="^the buffer is not C-contiguous$"):
        call(data, memoryview(data).nbytes // 2)
    assert list(call.folder.iterdir()) == []


def test_released_memoryview_raises_its_own_error(call):
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError) as own:
        view.tobytes()
    with pytest.raises(ValueError) as raised:
        call(view, 0)
    assert type(raised.value) is type(own.value) and str(raised.value) == str(own.value)
    assert list(call.folder.iterdir()) == []


def given_back(function, size, *rest):
    """Calls function on a BufferProbe of CHUNK; the probe, after the view's release."""
    probe = BufferProbe(CHUNK, [0])
    try:
        function(probe, size, *rest)
    except ValueError, OSError:
        pass
    return probe


@pytest.mark.parametrize("size", [len(CHUNK), len(CHUNK) + 1], ids=["whole", "too-long"])
def test_view_requested_read_only_and_given_back(call, size):
    probe = given_back(call, size)
    assert probe.flags == inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT
    assert probe.returned is not None


@pytest.mark.parametrize(
    "function",
    [quilvane.process_chunk, quilvane.render_sweep],
    ids=["process_chunk", "render_sweep"],
)
@pytest.mark.parametrize("path", ["missing/out.png", "a\0b"], ids=["missing-folder", "nul"])
def test_view_given_back_when_the_picture_cannot_be_written(tmp_path, function, path):
    probe = given_back(function, len(CHUNK), str(tmp_path / path))
    assert probe.flags == inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT
    assert probe.returned is not None


def test_lock_released_while_the_chunk_is_read(call):
    probe, result = lock_watched(LARGE, lambda probe: call(probe, len(LARGE)))
    assert probe.returned > probe.taken
    assert result == call(LARGE, len(LARGE))
