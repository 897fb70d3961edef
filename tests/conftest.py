"""Shared fixtures: running the module on a chunk and reading its picture back, stb_image_write's
own file for a picture, and the real radar chunks that live beside the repository (tests that
need them skip when they are absent, and fail when ../shared is there but they cannot be read)."""

import itertools
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import quilvane
from shared_data import REAL_DATA, real_data_missing


def read_png(path):
    """The decoded pixels of a PNG file, as a 1200 x 1200 x 4 array of bytes."""
    with Image.open(path) as image:
        assert image.mode == "RGBA"
        return np.asarray(image).copy()


@pytest.fixture(name="read_png")
def read_png_fixture():
    return read_png


@pytest.fixture(scope="session")
def stb_png():
    """stb_png(pixels) is the PNG file that stb_image_write's own writer makes of a 1200 x 1200
    RGBA picture, from the test build's helper beside the module's folder."""
    tool = Path(quilvane.__file__).resolve().parent.parent / "stb_png_reference"
    if not tool.is_file():
        pytest.skip(f"no stb_png_reference beside the module (a test build makes it): {tool}")

    def stb_png(pixels):
        return subprocess.run(
            [str(tool), "1200", "1200", "4"], input=bytes(pixels), capture_output=True, check=True
        ).stdout

    return stb_png


@pytest.fixture
def out_path(tmp_path):
    return tmp_path / "out.png"


@pytest.fixture
def run(tmp_path):
    """run(data, size=None) renders a chunk with the module and returns the picture's pixels."""
    names = itertools.count()

    def run(data, size=None):
        path = tmp_path / f"picture-{next(names)}.png"
        assert quilvane.process_chunk(data, len(data) if size is None else size, str(path)) is None
        return read_png(path)

    return run


@pytest.fixture(scope="session")
def real_data():
    missing = real_data_missing()
    if missing:
        fail, why = missing
        if fail:
            pytest.fail(why)
        pytest.skip(why)
    return REAL_DATA


def pytest_generate_tests(metafunc):
    # Every real chunk, for tests that take a real_chunk_name; without them one case, which the
    # real_data fixture skips or fails.
    if "real_chunk_name" in metafunc.fixturenames:
        missing = real_data_missing()
        names = [None] if missing else sorted(p.name for p in REAL_DATA.iterdir())
        metafunc.parametrize("real_chunk_name", names)
