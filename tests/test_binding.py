"""The Python face of process_chunk: argument conversion, refusals, errors of the output file,
the import and the exported symbols. What it promises of its buffer is test_buffer_contract's,
of threads test_threads'."""

import ast
import decimal
import errno
import fractions
import importlib
import os
import re
import shutil
import subprocess
import sys
import threading
import tomllib
from pathlib import Path

import numpy as np
import pytest

import quilvane
from hardening_support import RAMP_CHUNK

SIGNATURE = (
    "process_chunk(arg0: collections.abc.Buffer, "
    "arg1: typing.SupportsInt | typing.SupportsIndex, arg2: str) -> None"
)


@pytest.fixture(scope="module")
def chunk():
    return RAMP_CHUNK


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


NAME = "écho-雷达.png"  # a non-ASCII name: its UTF-8 bytes must name the same file

# (argument, make(chunk, folder) -> value, outcome). Outcome TypeError: refused. Otherwise, for
# arg1 the int it converts to, seen against an empty buffer (0 renders, more is refused by
# ValueError naming that int); for arg2 the name of the file that appears in the folder. The
# buffers that arg0 takes are test_buffer_contract's.
ARGUMENTS = [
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
    pytest.param(
        2, lambda c, d: memoryview(str(d / NAME).encode()), TypeError, id="arg2-memoryview"
    ),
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
    elif position == 1 and outcome == 0:
        assert quilvane.process_chunk(*args) is None
        assert out.read_bytes() == empty_png
    elif position == 1:
        with pytest.raises(ValueError) as raised:
            quilvane.process_chunk(*args)
        assert re.search(rf"\b{outcome}\b", str(raised.value)) and re.search(
            r"\b0\b", str(raised.value)
        )
        assert list(tmp_path.iterdir()) == []
    else:
        assert quilvane.process_chunk(*args) is None
        assert [p.name for p in tmp_path.iterdir()] == [outcome]
        assert (tmp_path / outcome).read_bytes() == chunk_png


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="none"),
        pytest.param((b"", 0), {}, id="two"),
        pytest.param((b"", 0, "{out}", 0), {}, id="four"),
        pytest.param((), {"data": b"", "size": 0, "path": "{out}"}, id="all-by-keyword"),
        pytest.param((b"", 0), {"path": "{out}"}, id="path-by-keyword"),
        pytest.param((b"", 0), {"arg2": "{out}"}, id="arg2-by-keyword"),
        pytest.param((b"", 0, "{out}"), {"extra": 1}, id="extra-keyword"),
    ],
)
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
    assert [
        ast.unparse(node.annotation)
        for node in stub.body
        if isinstance(node, ast.AnnAssign) and node.target.id == "__version__"
    ] == ["str"]


def test_reimport_gives_the_same_module():
    module, function = quilvane, quilvane.process_chunk
    del sys.modules["quilvane"]
    try:
        again = importlib.import_module("quilvane")
    finally:
        sys.modules["quilvane"] = module
    assert again is module
    assert again.process_chunk is function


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


@pytest.mark.parametrize(
    "make, error",
    [
        pytest.param(
            lambda d: str(d / "missing" / "out.png"), FileNotFoundError, id="missing-directory"
        ),
        pytest.param(
            lambda d: os.fsencode(d / "missing") + b"/\xff.png",
            FileNotFoundError,
            id="undecodable-bytes-path",
        ),
        pytest.param(lambda d: "", FileNotFoundError, id="empty-path"),
        pytest.param(lambda d: str(d), IsADirectoryError, id="directory"),
        pytest.param(
            lambda d: str(d / "file.txt" / "out.png"), NotADirectoryError, id="below-a-file"
        ),
        pytest.param(
            _read_only_file,
            PermissionError,
            id="read-only-file",
            marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes read-only files"),
        ),
    ],
)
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


def test_longer_file_cut_to_the_picture(chunk, chunk_png, tmp_path):
    out = tmp_path / "out.png"
    out.write_bytes(chunk_png + b"tail of an older, longer file" * 1000)
    quilvane.process_chunk(chunk, len(chunk), str(out))
    assert out.read_bytes() == chunk_png


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_full_device_raises_no_space(chunk):
    with pytest.raises(OSError) as raised:
        quilvane.process_chunk(chunk, len(chunk), "/dev/full")
    assert raised.value.errno == errno.ENOSPC
    assert raised.value.filename == "/dev/full"


def test_pipe_gets_the_whole_file(chunk, chunk_png, tmp_path):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    quilvane.process_chunk(chunk, len(chunk), str(fifo))
    reader.join(timeout=30)
    assert received == [chunk_png]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_init_function_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", quilvane.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == [
        "PyInit_quilvane"
    ]


def test_subinterpreters_refused():
    from concurrent import interpreters

    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            interpreter.exec("import quilvane")
    finally:
        interpreter.close()
