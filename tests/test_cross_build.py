"""Cross builds of the static core: for aarch64 with Debian's cross compiler, where the renderer's
azimuth table is made by a generator built and run on the build host, and through a target
emulator, which runs the generator built for the target. Each table must be the native build's."""

import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys

import pytest

import doc_blocks
import quilvane

REPO = pathlib.Path(__file__).resolve().parents[1]
CROSS_COMPILER = "aarch64-linux-gnu-g++"
# The documented cross build, run here in a temporary folder instead of build/aarch64.
DOCUMENTED_CONFIGURE = "cmake -S . -B build/aarch64"
CROSS_DEFINITIONS = [
    "-DCMAKE_SYSTEM_NAME=Linux",
    "-DCMAKE_SYSTEM_PROCESSOR=aarch64",
    f"-DCMAKE_CXX_COMPILER={CROSS_COMPILER}",
    "-DQUILVANE_CORE_ONLY=ON",
    "-DCMAKE_BUILD_TYPE=Release",
]
TOOLCHAIN = f"""set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER {CROSS_COMPILER})
"""
# The sanitizer run preloads its runtime into the tests; the compilers are not under test.
DROPPED_ENVIRONMENT = (
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
    "PYTHONMALLOC",
    "CMAKE_TOOLCHAIN_FILE",
    "CXX",
    "CXXFLAGS",
    "LDFLAGS",
)
BUILD_SECONDS = 600
PACKAGES = {
    CROSS_COMPILER: "g++-aarch64-linux-gnu",
    "readelf": "binutils",
    "ar": "binutils",
    "c++": "g++",
}
TABLE = pathlib.Path("generated") / "azimuth_rows.cpp"


def tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed (Debian: {PACKAGES.get(name, name)})")
    return found


@pytest.fixture(scope="module")
def native_table():
    """The table of the build that made the module under test."""
    table = pathlib.Path(quilvane.__file__).resolve().parent.parent / TABLE
    if not table.is_file():
        pytest.skip(f"no build folder beside the module (./dev builds one): {table}")
    return table.read_bytes()


def build(source_dir, build_dir, definitions, env):
    env = {k: v for k, v in os.environ.items() if k not in DROPPED_ENVIRONMENT} | env
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(os.process_cpu_count() or 1)
    for command in (
        ["cmake", "-S", source_dir, "-B", build_dir, *definitions],
        ["cmake", "--build", build_dir],
    ):
        done = subprocess.run(
            [str(arg) for arg in command],
            env=env,
            capture_output=True,
            text=True,
            timeout=BUILD_SECONDS,
        )
        assert done.returncode == 0, done.stdout + done.stderr


def machines(path):
    """The machine of each ELF file in path (an archive's members, or the file itself)."""
    done = subprocess.run(["readelf", "-h", str(path)], capture_output=True, text=True, check=True)
    return re.findall(r"^\s*Machine:\s*(.+?)\s*$", done.stdout, re.MULTILINE)


def members(archive):
    done = subprocess.run(["ar", "t", str(archive)], capture_output=True, text=True, check=True)
    return done.stdout.split()


def test_the_documented_cross_build_is_this_one():
    documented = "".join(block.text for block in doc_blocks.run_by(__file__)).replace("\\\n", " ")
    assert re.search(
        re.escape(DOCUMENTED_CONFIGURE) + r"\s+" + r"\s+".join(map(re.escape, CROSS_DEFINITIONS)),
        documented,
    ), "the documented cross build is not the one tested here"


@pytest.mark.parametrize("route", ["definitions", "toolchain file"])
def test_aarch64_core_with_the_table_made_on_the_host(tmp_path, route, native_table):
    tool(CROSS_COMPILER)
    tool("readelf")
    tool("ar")
    if route == "definitions":
        definitions, env = CROSS_DEFINITIONS, {}
    else:
        # As a cross build's environment often is: the toolchain and target flags that the
        # host's compiler must never see.
        (tmp_path / "aarch64.cmake").write_text(TOOLCHAIN)
        definitions = ["-DQUILVANE_CORE_ONLY=ON", "-DCMAKE_BUILD_TYPE=Release"]
        env = {
            "CMAKE_TOOLCHAIN_FILE": str(tmp_path / "aarch64.cmake"),
            "CXXFLAGS": "-mcpu=cortex-a53",
        }
    build(REPO, tmp_path / "build", definitions, env)

    archive = tmp_path / "build" / "libquilvane_core.a"
    names = members(archive)
    assert "render.cpp.o" in names and "azimuth_rows.cpp.o" in names
    assert [name for name in names if "x86_64" in name] == []
    assert machines(archive) == ["AArch64"] * len(names)
    (generator,) = (tmp_path / "build" / "host").rglob("make_azimuth_rows")
    assert machines(generator) == machines(os.path.realpath(sys.executable))
    assert (tmp_path / "build" / TABLE).read_bytes() == native_table


def test_emulator_runs_the_generator_built_for_the_target(tmp_path, native_table):
    tool("c++")
    log = tmp_path / "emulator.log"
    emulator = tmp_path / "emulator"
    emulator.write_text(f'#!/bin/sh\necho "$*" >>"{log}"\nexec "$@"\n')
    emulator.chmod(0o755)
    build(
        REPO,
        tmp_path / "build",
        [
            "-DCMAKE_SYSTEM_NAME=Linux",
            f"-DCMAKE_SYSTEM_PROCESSOR={platform.machine()}",
            f"-DCMAKE_CROSSCOMPILING_EMULATOR={emulator}",
            "-DQUILVANE_CORE_ONLY=ON",
            "-DCMAKE_BUILD_TYPE=Release",
        ],
        {},
    )

    generator = tmp_path / "build" / "make_azimuth_rows"
    assert log.read_text().split() == [str(generator), str(tmp_path / "build" / TABLE)]
    assert not (tmp_path / "build" / "host").exists()
    assert (tmp_path / "build" / TABLE).read_bytes() == native_table
