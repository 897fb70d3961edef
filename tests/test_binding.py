"""The Python face of the module: argument conversion, refusals, errors, the buffer view, the
interpreter lock, threads, the import and the exported symbols."""

import array
import ast
import concurrent.futures
import decimal
import fractions
import importlib
import inspect
import mmap
import os
import re
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest

import level2_builder as lb
import quilvane
from hardening_support import BufferProbe, lock_watched

SIGNATURE = ("process_chunk(arg0: collections.abc.Buffer, "
             "arg1: typing.SupportsInt | typing.SupportsIndex, arg2: str) -> None")


def ramp_radial(azimuth):
    return lb.radial(azimuth, [2 + (g % 254) for g in range(600)])


@pytest.fixture(scope="module")
def chunk():
    return lb.chunk([ramp_radial(45.0) + ramp_radial(200.0), ramp_radial(300.0)])


@pytest.fixture(scope="module")
def chunk_png(chunk, tmp_path_factory):
    path = tmp_path_factory.mktemp("expected") / "chunk.png"
    quilvane.process_chunk(chunk, len(chunk), str(path))
    return path.read_bytes()


@pytest.fixture(scope="module")
def empty_png(tmp_path_factory):
    path = tmp_path_factory.mktemp("expected") / "empty.png"
    quilvane.process_chunk(b"", 0, str(path))
    return path.read_bytes()


class Index:
    def __index__(self):
        return 7


class Int:
    def __int__(self):
        return 7


class Float(float):
    pass


class Str(str):
    pass


class Bytes(bytes):
    pass


def padded(data, multiple):
    return data + bytes(-len(data) % multiple)


def uint_array(data):
    # Items of 4 bytes: size still counts bytes.
    return array.array("I", padded(data, 4))


def anonymous_mmap(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


NAME = "écho-雷达.png"  # a non-ASCII name: its UTF-8 bytes must name the same file

# (argument, make(chunk, folder) -> value, outcome). Outcome TypeError: refused. Otherwise, for
# arg0 "same picture" (the picture of the chunk's bytes); for arg1 the int it converts to, seen
# against an empty buffer (0 renders, more is refused by ValueError naming that int); for arg2 the
# name of the file that appears in the folder.
SAME = "same picture"
ARGUMENTS = [
    pytest.param(0, lambda c, d: c, SAME, id="arg0-bytes"),
    pytest.param(0, lambda c, d: Bytes(c), SAME, id="arg0-bytes-subclass"),
    pytest.param(0, lambda c, d: bytearray(c), SAME, id="arg0-bytearray"),
    pytest.param(0, lambda c, d: memoryview(c), SAME, id="arg0-memoryview"),
    pytest.param(0, lambda c, d: memoryview(b"xyz" + c)[3:], SAME, id="arg0-memoryview-slice"),
    pytest.param(0, lambda c, d: uint_array(c), SAME, id="arg0-array-of-uint32"),
    pytest.param(0, lambda c, d: anonymous_mmap(c), SAME, id="arg0-mmap"),
    pytest.param(0, lambda c, d: np.frombuffer(padded(c, 16), np.uint8).reshape(-1, 16), SAME,
                 id="arg0-2d-numpy-array"),
    pytest.param(0, lambda c, d: None, TypeError, id="arg0-None"),
    pytest.param(0, lambda c, d: c.decode("latin-1"), TypeError, id="arg0-str"),
    pytest.param(0, lambda c, d: list(c), TypeError, id="arg0-list"),
    pytest.param(0, lambda c, d: 0, TypeError, id="arg0-int"),
    pytest.param(1, lambda c, d: 0, 0, id="arg1-0"),
    pytest.param(1, lambda c, d: False, 0, id="arg1-False"),
    pytest.param(1, lambda c, d: True, 1, id="arg1-True"),
    pytest.param(1, lambda c, d: 7, 7, id="arg1-7"),
    pytest.param(1, lambda c, d: 2**64 - 1, 2**64 - 1, id="arg1-2**64-1"),
    pytest.param(1, lambda c, d: np.uint64(2**64 - 1), 2**64 - 1, id="arg1-numpy-uint64"),
    pytest.param(1, lambda c, d: decimal.Decimal(7), 7, id="arg1-Decimal-7"),
    pytest.param(1, lambda c, d: decimal.Decimal("7.9"), 7, id="arg1-Decimal-7.9"),
    pytest.param(1, lambda c, d: fractions.Fraction(15, 2), 7, id="arg1-Fraction-15/2"),
    pytest.param(1, lambda c, d: Index(), 7, id="arg1-__index__"),
    pytest.param(1, lambda c, d: Int(), 7, id="arg1-__int__"),
    pytest.param(1, lambda c, d: -1, TypeError, id="arg1--1"),
    pytest.param(1, lambda c, d: 2**64, TypeError, id="arg1-2**64"),
    pytest.param(1, lambda c, d: 5.0, TypeError, id="arg1-float-5.0"),
    pytest.param(1, lambda c, d: Float(5.0), TypeError, id="arg1-float-subclass"),
    pytest.param(1, lambda c, d: np.float64(5.0), TypeError, id="arg1-numpy-float64"),
    pytest.param(1, lambda c, d: decimal.Decimal(-1), TypeError, id="arg1-Decimal--1"),
    pytest.param(1, lambda c, d: decimal.Decimal("NaN"), TypeError, id="arg1-Decimal-NaN"),
    pytest.param(1, lambda c, d: 5 + 0j, TypeError, id="arg1-complex"),
    pytest.param(1, lambda c, d: "5", TypeError, id="arg1-str"),
    pytest.param(1, lambda c, d: None, TypeError, id="arg1-None"),
    pytest.param(2, lambda c, d: str(d / NAME), NAME, id="arg2-str"),
    pytest.param(2, lambda c, d: Str(d / NAME), NAME, id="arg2-str-subclass"),
    pytest.param(2, lambda c, d: str(d / NAME).encode(), NAME, id="arg2-utf8-bytes"),
    pytest.param(2, lambda c, d: Bytes(str(d / NAME).encode()), NAME, id="arg2-bytes-subclass"),
    pytest.param(2, lambda c, d: bytearray(str(d / NAME).encode()), NAME, id="arg2-bytearray"),
    pytest.param(2, lambda c, d: d / NAME, TypeError, id="arg2-pathlib.Path"),
    pytest.param(2, lambda c, d: None, TypeError, id="arg2-None"),
    pytest.param(2, lambda c, d: str(d / "\udcff.png"), TypeError, id="arg2-lone-surrogate"),
    pytest.param(2, lambda c, d: memoryview(str(d / NAME).encode()), TypeError, id="arg2-memoryview"),
    pytest.param(2, lambda c, d: 5, TypeError, id="arg2-int"),
]


@pytest.mark.parametrize("position, make, outcome", ARGUMENTS)
def test_argument_conversion(chunk, chunk_png, empty_png, tmp_path, position, make, outcome):
    out = tmp_path / "out.png"
    args = [chunk, len(chunk), str(out)]
    if position == 1:
        args[0] = b""
    args[position] = make(chunk, tmp_path)
    if outcome is TypeError:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            quilvane.process_chunk(*args)
        assert list(tmp_path.iterdir()) == []
    elif position == 0:
        assert quilvane.process_chunk(*args) is None
        assert out.read_bytes() == chunk_png
    elif position == 1 and outcome == 0:
        assert quilvane.process_chunk(*args) is None
        assert out.read_bytes() == empty_png
    elif position == 1:
        with pytest.raises(ValueError) as raised:
            quilvane.process_chunk(*args)
        assert re.search(rf"\b{outcome}\b", str(raised.value)) and re.search(r"\b0\b", str(raised.value))
        assert list(tmp_path.iterdir()) == []
    else:
        assert quilvane.process_chunk(*args) is None
        assert [p.name for p in tmp_path.iterdir()] == [outcome]
        assert (tmp_path / outcome).read_bytes() == chunk_png


@pytest.mark.parametrize("args, kwargs", [
    pytest.param((), {}, id="none"),
    pytest.param((b"", 0), {}, id="two"),
    pytest.param((b"", 0, "{out}", 0), {}, id="four"),
    pytest.param((), {"data": b"", "size": 0, "path": "{out}"}, id="all-by-keyword"),
    pytest.param((b"", 0), {"path": "{out}"}, id="path-by-keyword"),
    pytest.param((b"", 0), {"arg2": "{out}"}, id="arg2-by-keyword"),
    pytest.param((b"", 0, "{out}"), {"extra": 1}, id="extra-keyword"),
])
def test_call_shape_refused(tmp_path, args, kwargs):
    out = str(tmp_path / "out.png")
    args = tuple(out if a == "{out}" else a for a in args)
    kwargs = {k: out if v == "{out}" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quilvane.process_chunk(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_docstrings():
    assert quilvane.process_chunk.__doc__ == SIGNATURE + "\n\nRender AWS Weather Data to PNG\n"
    assert quilvane.__doc__ is None


def test_version_is_the_projects_and_in_the_stub():
    repo = Path(__file__).resolve().parents[1]
    version = tomllib.loads((repo / "pyproject.toml").read_text())["project"]["version"]
    assert quilvane.__version__ == version
    stub = ast.parse((repo / "module" / "quilvane.pyi").read_text())
    assert [ast.unparse(node.annotation) for node in stub.body
            if isinstance(node, ast.AnnAssign) and node.target.id == "__version__"] == ["str"]


def test_reimport_gives_the_same_module():
    module, function = quilvane, quilvane.process_chunk
    del sys.modules["quilvane"]
    try:
        again = importlib.import_module("quilvane")
    finally:
        sys.modules["quilvane"] = module
    assert again is module
    assert again.process_chunk is function


def test_released_memoryview_raises_its_own_error(out_path):
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError) as own:
        view.tobytes()
    with pytest.raises(ValueError) as raised:
        quilvane.process_chunk(view, 0, str(out_path))
    assert type(raised.value) is type(own.value) and str(raised.value) == str(own.value)
    assert not out_path.exists()


@pytest.mark.parametrize("make, size", [
    pytest.param(lambda c: c, lambda c: len(c) + 1, id="one-past-bytes"),
    pytest.param(lambda c: memoryview(c)[:10], lambda c: 11, id="one-past-a-view-of-a-longer-object"),
    pytest.param(lambda c: bytes(10), lambda c: 2**64 - 1, id="largest-size"),
])
def test_size_beyond_the_buffer(chunk, out_path, make, size):
    data, n = make(chunk), size(chunk)
    with pytest.raises(ValueError) as raised:
        quilvane.process_chunk(data, n, str(out_path))
    numbers = re.findall(r"\d+", str(raised.value))
    assert str(n) in numbers and str(len(memoryview(data).cast("B"))) in numbers
    assert not out_path.exists()


@pytest.mark.parametrize("make", [
    pytest.param(lambda c: memoryview(padded(c, 2))[::2], id="every-second-byte"),
    pytest.param(lambda c: np.asfortranarray(np.frombuffer(padded(c, 16), np.uint8).reshape(-1, 16)),
                 id="fortran-order"),
    pytest.param(lambda c: np.frombuffer(padded(c, 16), np.uint8).reshape(-1, 16).T, id="transposed"),
])
def test_non_contiguous_buffer_refused(chunk, out_path, make):
    data = make(chunk)
    with pytest.raises(ValueError, match="contiguous"):
        quilvane.process_chunk(data, memoryview(data).nbytes // 2, str(out_path))
    assert not out_path.exists()


@pytest.mark.parametrize("path", ["a\0b.png", b"a\0b.png"], ids=["str", "bytes"])
def test_embedded_nul_refused(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        quilvane.process_chunk(b"", 0, path)
    assert list(tmp_path.iterdir()) == []


def _read_only_file(folder):
    path = folder / "read-only.png"
    path.write_bytes(b"old")
    path.chmod(0o444)
    return str(path)


@pytest.mark.parametrize("make, error", [
    pytest.param(lambda d: str(d / "missing" / "out.png"), FileNotFoundError, id="missing-directory"),
    pytest.param(lambda d: os.fsencode(d / "missing") + b"/\xff.png", FileNotFoundError,
                 id="undecodable-bytes-path"),
    pytest.param(lambda d: "", FileNotFoundError, id="empty-path"),
    pytest.param(lambda d: str(d), IsADirectoryError, id="directory"),
    pytest.param(lambda d: str(d / "file.txt" / "out.png"), NotADirectoryError, id="below-a-file"),
    pytest.param(_read_only_file, PermissionError, id="read-only-file",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes read-only files")),
])
def test_unwritable_output_raises_os_error(chunk, tmp_path, make, error):
    (tmp_path / "file.txt").write_bytes(b"")
    before = sorted(tmp_path.iterdir())
    path = make(tmp_path)
    with pytest.raises(error) as raised:
        quilvane.process_chunk(chunk, len(chunk), path)
    assert raised.value.filename in (path, os.fsdecode(path))
    # The same error, word for word, as Python's own open gives for that path.
    with pytest.raises(error) as own:
        open(raised.value.filename, "wb")
    assert str(raised.value) == str(own.value)
    assert sorted(tmp_path.iterdir()) == before


def test_existing_file_replaced_in_place(chunk, chunk_png, tmp_path):
    out = tmp_path / "out.png"
    out.write_bytes(b"\xff" * 10_000_000)
    os.link(out, tmp_path / "other-name.png")
    inode = out.stat().st_ino
    quilvane.process_chunk(chunk, len(chunk), str(out))
    assert out.stat().st_ino == inode
    assert out.read_bytes() == chunk_png
    assert (tmp_path / "other-name.png").read_bytes() == chunk_png


@pytest.fixture(scope="module")
def large_chunk():
    # 40 records of 120 radials each: long enough to decode that the other thread gets turns.
    def gates(azimuth):
        return [2 + (int(azimuth * 7) + 3 * g) % 250 for g in range(600)]
    return lb.sweep(gates, count=4800, per_record=120)


def test_lock_released_during_the_call(large_chunk, out_path):
    probe, _ = lock_watched(large_chunk,
                            lambda probe: quilvane.process_chunk(probe, len(large_chunk), str(out_path)))
    assert probe.returned > probe.taken
    assert out_path.stat().st_size > 0


def test_view_requested_read_only_and_given_back(chunk, tmp_path):
    outcomes = [
        (len(chunk), str(tmp_path / "ok.png"), None),
        (len(chunk) + 1, str(tmp_path / "too-long.png"), ValueError),
        (len(chunk), str(tmp_path / "missing" / "out.png"), FileNotFoundError),
        (len(chunk), "a\0b", ValueError),
    ]
    for size, path, error in outcomes:
        probe = BufferProbe(chunk, [0])
        if error is None:
            quilvane.process_chunk(probe, size, path)
        else:
            with pytest.raises(error):
                quilvane.process_chunk(probe, size, path)
        assert probe.flags == inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT
        assert probe.returned is not None, (size, path)


def test_threads_at_once_match_one_at_a_time(tmp_path):
    def gates(seed):
        return lambda az: [2 + (seed * 37 + int(az) * 5 + g) % 250 for g in range(600)]
    chunks = [lb.sweep(gates(seed), count=360, per_record=60) for seed in range(16)]
    alone = []
    for i, data in enumerate(chunks):
        quilvane.process_chunk(data, len(data), str(tmp_path / f"alone-{i}.png"))
        alone.append((tmp_path / f"alone-{i}.png").read_bytes())

    def render(i):
        quilvane.process_chunk(chunks[i], len(chunks[i]), str(tmp_path / f"together-{i}.png"))
        return (tmp_path / f"together-{i}.png").read_bytes()

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(render, range(len(chunks))))
    assert together == alone
    assert len(set(alone)) == len(alone)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_init_function_is_exported():
    listing = subprocess.run(["nm", "-D", "--defined-only", quilvane.__file__],
                             check=True, capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_quilvane"]


def test_subinterpreters_refused():
    from concurrent import interpreters
    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            interpreter.exec("import quilvane")
    finally:
        interpreter.close()

