"""process_and_describe: the file that process_chunk writes and the dict that describe_chunk
returns, from one call, on the real chunks, the hostile ones and bad calls."""

import ast
from pathlib import Path

import pytest

import quilvane
from test_hostile import CASES

REPO = Path(__file__).resolve().parents[1]


def both(data, size, folder):
    """(process_and_describe's file and dict, process_chunk's file and describe_chunk's dict)."""
    together, alone = folder / "together.png", folder / "alone.png"
    described = quilvane.process_and_describe(data, size, str(together))
    quilvane.process_chunk(data, size, str(alone))
    return (together.read_bytes(), described), (
        alone.read_bytes(),
        quilvane.describe_chunk(data, size),
    )


@pytest.mark.parametrize("make, size, expected", CASES)
def test_hostile_chunk_drawn_and_described_as_apart(make, size, expected, tmp_path):
    data = make()
    size = len(data) if size is None else size
    path = tmp_path / "out.png"
    if isinstance(expected, type):
        with pytest.raises(expected):
            quilvane.process_and_describe(data, size, str(path))
        assert not path.exists()
        return
    together, apart = both(data, size, tmp_path)
    assert together == apart


def test_real_chunk_drawn_and_described_as_apart(real_data, real_chunk_name, tmp_path):
    data = (real_data / real_chunk_name).read_bytes()
    together, apart = both(data, len(data), tmp_path)
    assert together == apart


def test_real_volume_drawn_and_described_as_apart(real_data, tmp_path):
    data = b"".join(path.read_bytes() for path in sorted(real_data.iterdir()))
    together, apart = both(data, len(data), tmp_path)
    assert together == apart
    assert together[1]["verdict"] == "drawn"


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        pytest.param((b"", 0), {}, TypeError, id="two arguments"),
        pytest.param((b"", 0, "x.png", 1), {}, TypeError, id="four arguments"),
        pytest.param((), {"data": b"", "size": 0, "path": "x.png"}, TypeError, id="by keyword"),
        pytest.param(("", 0, "x.png"), {}, TypeError, id="str data"),
        pytest.param((b"", 0.0, "x.png"), {}, TypeError, id="float size"),
        pytest.param((b"", 0, None), {}, TypeError, id="no path"),
        pytest.param((b"BZh", 4, "x.png"), {}, ValueError, id="size past the buffer"),
        pytest.param((b"", 0, "x\0.png"), {}, ValueError, id="embedded null byte"),
        pytest.param((b"", 0, "no-such-folder/x.png"), {}, FileNotFoundError, id="missing folder"),
    ],
)
def test_bad_call_raises_and_writes_nothing(args, kwargs, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        quilvane.process_and_describe(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_missing_folder_names_the_path(tmp_path):
    path = tmp_path / "missing" / "x.png"
    with pytest.raises(FileNotFoundError) as raised:
        quilvane.process_and_describe(b"", 0, bytes(path))
    assert raised.value.filename == str(path)


def test_docstring_is_the_stubs():
    tree = ast.parse((REPO / "module" / "quilvane.pyi").read_text())
    (stub,) = [
        n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "process_and_describe"
    ]
    assert [a.arg for a in stub.args.posonlyargs] == ["data", "size", "path"]
    assert not (stub.args.args or stub.args.kwonlyargs)
    signature, docstring = quilvane.process_and_describe.__doc__.split("\n\n", 1)
    assert signature.startswith("process_and_describe(data: collections.abc.Buffer, size: ")
    assert signature.endswith(", path: str, /) -> dict[str, object]")
    assert docstring == ast.get_docstring(stub) + "\n"
