"""The module built with QUILVANE_LIBBZ2=ON, where libbz2 decompresses the records instead of our
decoder: the same picture, byte for byte, for generated, damaged and cut chunks and for every real
chunk; and the default module, which needs no libbz2 at all."""

import bz2
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import level2_builder as b
import quilvane
from shared_data import REAL_DATA, real_data_missing

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD_SECONDS = 600
# The sanitizer run preloads its runtime into the tests; the other build is not instrumented.
DROPPED_ENVIRONMENT = (
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
    "PYTHONMALLOC",
    "PYTHONPATH",
    "CXX",
    "CXXFLAGS",
    "LDFLAGS",
)
# Renders each chunk named on the command line to the picture path after it.
RENDER = """
import sys
import quilvane
for chunk, picture in zip(sys.argv[1::2], sys.argv[2::2]):
    data = open(chunk, "rb").read()
    quilvane.process_chunk(data, len(data), picture)
"""


def clean_environment():
    return {k: v for k, v in os.environ.items() if k not in DROPPED_ENVIRONMENT}


@pytest.fixture(scope="module")
def libbz2_module(tmp_path_factory):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    build = tmp_path_factory.mktemp("libbz2-build")
    env = clean_environment() | {"CMAKE_BUILD_PARALLEL_LEVEL": str(os.process_cpu_count() or 1)}
    for command in (
        ["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DQUILVANE_LIBBZ2=ON"],
        ["cmake", "--build", build, "--target", "quilvane"],
    ):
        done = subprocess.run(
            [str(arg) for arg in command],
            env=env,
            capture_output=True,
            text=True,
            timeout=BUILD_SECONDS,
        )
        assert done.returncode == 0, done.stdout + done.stderr
    return build / "python"


def storms(azimuth):
    return bytes(
        0 if (g // 9 + int(azimuth)) % 5 == 0 else (g * 7 + int(azimuth * 3)) % 200 + 40
        for g in range(600)
    )


def generated_chunks():
    sweep = b.sweep(storms)
    damaged = bytearray(sweep)
    damaged[len(damaged) // 3] ^= 0x10
    damaged[2 * len(damaged) // 3] ^= 0x01
    big = b.radial(10.0, bytes(range(40, 240)) * 3) + bytes(6_000_000)  # past the record buffer
    return {
        "sweep": sweep,
        "damaged": bytes(damaged),
        "cut": sweep[: len(sweep) // 2],
        "past the buffer": b.volume_header() + b.control_word(0) + bz2.compress(big, 9),
        "block size 1": b.volume_header()
        + b.control_word(0)
        + bz2.compress(b"".join(b.radial(a * 0.5, storms(a)) for a in range(200)), 1),
    }


def test_same_pictures_from_the_libbz2_build(libbz2_module, tmp_path):
    chunks = generated_chunks()
    if not real_data_missing():
        chunks |= {f"real {p.name}": p.read_bytes() for p in sorted(REAL_DATA.iterdir())}
    arguments = []
    for i, data in enumerate(chunks.values()):
        path = tmp_path / f"chunk-{i}"
        path.write_bytes(data)
        quilvane.process_chunk(data, len(data), str(tmp_path / f"ours-{i}.png"))
        arguments += [str(path), str(tmp_path / f"libbz2-{i}.png")]
    subprocess.run(
        [sys.executable, "-c", RENDER, *arguments],
        check=True,
        env=clean_environment() | {"PYTHONPATH": str(libbz2_module)},
    )
    for i, name in enumerate(chunks):
        assert (tmp_path / f"ours-{i}.png").read_bytes() == (
            tmp_path / f"libbz2-{i}.png"
        ).read_bytes(), name


def needed_libraries(module):
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed (Debian: binutils)")
    done = subprocess.run(
        ["readelf", "-d", str(module)], capture_output=True, text=True, check=True
    )
    return [
        line.split("[")[1].split("]")[0] for line in done.stdout.splitlines() if "(NEEDED)" in line
    ]


def test_only_the_libbz2_build_needs_libbz2(libbz2_module):
    if sys.platform != "linux":
        pytest.skip("the module's needed libraries are read from its ELF dynamic section")
    ours = needed_libraries(quilvane.__file__)
    theirs = needed_libraries(next(libbz2_module.glob("quilvane*.so")))
    assert not any(name.startswith("libbz2") for name in ours), ours
    assert any(name.startswith("libbz2") for name in theirs), theirs
