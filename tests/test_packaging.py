"""What is built and installed: the version written into the package, the type stub against
the module, the build's requirements, what the command imports for local work, and pip install
from a fresh copy of the source, with the package's data files and the page they make."""

import ast
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib

import pytest

import doc_blocks
import level2_builder as lb
import quilvane
import quilvane_render
from cli_support import direct, run, write
from quilvane_render import viewer

REPO = pathlib.Path(__file__).resolve().parents[1]
VERSION = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
CHUNK = lb.sector(0, 120, 120)


def test_version(capsys):
    code, out, _ = run(capsys, "--version")
    assert (code, out) == (0, f"quilvane-render {VERSION}\n")
    # the built package, which has the version written in, not the clone's own folder
    assert (
        pathlib.Path(quilvane_render.__file__).parent.parent
        == pathlib.Path(quilvane.__file__).parent
    )


OPTIONAL = {
    "fsspec",
    "s3fs",
    "botocore",
    "aiobotocore",
    "aiohttp",
    "dask",
    "distributed",
    "pyproj",
    "rasterio",
}
IMPORTED = f"""
import sys, quilvane_render
try:
    quilvane_render.main(["--help"])
except SystemExit:
    pass
code = quilvane_render.main(sys.argv[1:])
print(code, sorted({{name.split(".")[0] for name in sys.modules}} & {OPTIONAL!r}))
"""


@pytest.mark.parametrize(
    "argv",
    [
        ["chunk"],
        ["chunk", "--sweep", "sweep.png"],
        ["chunk.gz", "-o", "out"],
        ["chunk", "--geo"],
        ["chunk", "--sweep", "-o", "out"],
    ],
)
def test_help_and_local_renders_import_no_optional_package(tmp_path, argv):
    write(tmp_path / "chunk", CHUNK)
    write(tmp_path / "chunk.gz", gzip.compress(CHUNK))
    done = subprocess.run(
        [sys.executable, "-P", "-c", IMPORTED, *argv], cwd=tmp_path, capture_output=True, text=True
    )
    assert done.stdout.splitlines()[-1] == "0 []", done.stdout + done.stderr


# The docstring shows arg2 as str, as the binding derives it from its native type; the stub names
# every type that the call takes for it (test_binding calls with each of them).
ARG2_IN_STUB = "str | bytes | bytearray"


def test_stub_matches_the_module():
    tree = ast.parse((REPO / "module" / "quilvane.pyi").read_text())
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    # The types read_volume returns; those that only type checkers see are not in the module.
    classes = [
        node
        for node in tree.body
        if isinstance(node, ast.ClassDef)
        and "typing.type_check_only" not in map(ast.unparse, node.decorator_list)
    ]
    constants = [
        node.target.id
        for node in tree.body
        if isinstance(node, ast.AnnAssign) and not node.target.id.startswith("_")
    ]
    assert sorted([n.name for n in functions + classes] + constants) == [
        n for n in dir(quilvane) if not n.startswith("_")
    ]
    (stub,) = [f for f in functions if f.name == "process_chunk"]
    parameters = stub.args
    assert not (parameters.args or parameters.kwonlyargs or parameters.vararg or parameters.kwarg)
    annotations = {a.arg: ast.unparse(a.annotation) for a in parameters.posonlyargs}
    assert annotations["arg2"] == ARG2_IN_STUB
    annotations["arg2"] = "str"
    shown = ", ".join(f"{name}: {annotation}" for name, annotation in annotations.items())
    signature = f"{stub.name}({shown}) -> {ast.unparse(stub.returns)}"
    assert quilvane.process_chunk.__doc__ == f"{signature}\n\n{ast.get_docstring(stub)}\n"


def test_build_requirements_are_installed():
    """pip install --no-build-isolation builds with what the system has."""
    from importlib.metadata import version

    from packaging.requirements import Requirement

    for text in tomllib.loads((REPO / "pyproject.toml").read_text())["build-system"]["requires"]:
        requirement = Requirement(text)
        assert requirement.specifier.contains(version(requirement.name)), text


def check(env, *argv, cwd=None):
    done = subprocess.run(
        [str(arg) for arg in argv], env=env, cwd=cwd, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# The documented pip route inside the build root, whose Debian Python refuses installs into the
# system: a virtual environment that sees the system's packages, which the build itself uses.
PIP_ROUTE = [
    "python3 -m venv --system-site-packages build/venv",
    "build/venv/bin/pip install --no-build-isolation .",
]


def package_files(folder):
    """The package's Python modules and data files, by their paths within it."""
    return {
        str(path.relative_to(folder))
        for path in folder.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts
    }


def test_pip_install_from_a_fresh_copy(tmp_path, capsys):
    source = tmp_path / "src"
    documented = "".join(block.text for block in doc_blocks.run_by(__file__))
    assert [command for command in PIP_ROUTE if command not in documented] == []
    shutil.copytree(
        REPO,
        source,
        ignore=shutil.ignore_patterns("build", ".git", "__pycache__", ".pytest_cache", "*.png"),
    )
    if not (source / "README.md").exists():  # pyproject names it as the long description
        (source / "README.md").write_text("quilvane\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(os.process_cpu_count() or 1)
    # Nothing may come from a package index, nor may pip ask one about its own version.
    env["PIP_NO_INDEX"] = env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    for command in PIP_ROUTE:
        check(env, "bash", "-c", command, cwd=source)

    venv = source / "build" / "venv"
    (target,) = venv.glob("lib/python3.*/site-packages")
    installed = sorted(p.name for p in target.iterdir() if p.is_file())
    assert installed == ["quilvane" + sysconfig.get_config_var("EXT_SUFFIX"), "quilvane.pyi"]
    assert package_files(target / "quilvane_render") == package_files(REPO / "quilvane_render") | {
        "_version.py",
        "_colour_scale.py",
    }
    command = venv / "bin" / "quilvane-render"
    assert "--sweep [OUT.png]" in check(env, command, "--help")
    assert check(env, command, "--version") == f"quilvane-render {VERSION}\n"
    write(tmp_path / "chunk", CHUNK)
    check(env, command, tmp_path / "chunk")
    assert (tmp_path / "chunk.png").read_bytes() == direct(tmp_path, CHUNK)
    # the page's files and the colour scale came along: the page is the built package's
    check(env, command, tmp_path / "chunk", "--html", tmp_path / "installed")
    assert run(capsys, tmp_path / "chunk", "--html", tmp_path / "built")[0] == 0
    assert (tmp_path / "installed" / "index.html").read_bytes() == (
        tmp_path / "built" / "index.html"
    ).read_bytes()
    imported = check(
        env, venv / "bin" / "python", "-c", "import quilvane; print(quilvane.__file__)"
    )
    assert imported.startswith(str(target))
    # what the package is and its licence, as an installer or an index shows them
    (dist_info,) = target.glob("quilvane-*.dist-info")
    metadata = (dist_info / "METADATA").read_text()
    assert "License-Expression: MIT" in metadata.splitlines()
    assert "Summary: Fast, exact decoding of Level II weather-radar data" in metadata
    assert (dist_info / "licenses" / "LICENSE").read_bytes() == (REPO / "LICENSE").read_bytes()


def colour_scale_header():
    """The renderer's header that the build reads the colour scale from, as CMakeLists.txt
    names it."""
    found = re.search(
        r'set\(QUILVANE_COLOUR_SCALE_HEADER "\$\{CMAKE_CURRENT_SOURCE_DIR\}/'
        r'([^"]+)"\)',
        (REPO / "CMakeLists.txt").read_text(),
    )
    assert found, "CMakeLists.txt sets no QUILVANE_COLOUR_SCALE_HEADER"
    return REPO / found[1]


def read_colour_scale(tmp_path, text):
    """What the build's step makes of a header of text: (its exit status, stderr, the module)."""
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    header, module, driver = (tmp_path / name for name in ("scale.hpp", "scale.py", "run.cmake"))
    header.write_text(text)
    driver.write_text(
        f'include("{REPO / "cmake" / "colour_scale.cmake"}")\n'
        'quilvane_colour_scale("${HEADER}" "${MODULE}")\n'
    )
    done = subprocess.run(
        ["cmake", f"-DHEADER={header}", f"-DMODULE={module}", "-P", str(driver)],
        capture_output=True,
        text=True,
    )
    return done.returncode, done.stderr, module.read_text() if module.exists() else None


def test_the_colour_scale_is_the_renderers_header(tmp_path):
    code, err, module = read_colour_scale(tmp_path, colour_scale_header().read_text())
    assert code == 0, err
    built = pathlib.Path(quilvane_render.__file__).parent / "_colour_scale.py"
    assert module == built.read_text()


def constants(module):
    found = {}
    exec(module, found)
    return found["COLOUR_SCALE"], found["NO_DATA_COLOUR"]


# (the header's kBands and kNoDataColour lines changed, and what the build makes of them: the same
# scale written another way, or a refusal)
EDITS = [
    pytest.param(
        {
            "{5.0f,": "{ 5 ,",
            "{40.0f,": "{4e1f,",
            "{50.0f,": "{/* half */ 50.f,",
            "{15.0f, {0, 255, 0, 255}},": "{15.0f,\n     {0, 255, 0, 255}},  // green",
        },
        None,
        id="written another way",
    ),
    pytest.param(
        {"{30.0f, {255, 255, 0, 255}}": "{30.0f, {255, 255, 0, 255, 9}}"},
        "declares 7 bands; read 6",
        id="a colour of five bytes",
    ),
    pytest.param(
        {"    {5.0f, {0, 255, 255, 255}},\n": ""}, "declares 7 bands; read 6", id="a band missing"
    ),
    pytest.param(
        {"{0, 255, 0, 255}": "{0, 256, 0, 255}"}, "256 is no colour byte", id="not a byte"
    ),
    pytest.param(
        {"kNoDataColour = {15, 23, 42, 40}": "kNoDataColour = {15, 23, 42}"},
        "no kNoDataColour",
        id="a no-data colour of three bytes",
    ),
    pytest.param({"kBands": "kBandList"}, "no std::array<Band, N> kBands", id="no bands"),
]


@pytest.mark.parametrize("edits, refusal", EDITS)
def test_a_header_the_build_cannot_read_stops_it(tmp_path, edits, refusal):
    text = colour_scale_header().read_text()
    for old, new in edits.items():
        assert old in text, old
        text = text.replace(old, new)
    code, err, module = read_colour_scale(tmp_path, text)
    if refusal is None:
        assert code == 0, err
        assert constants(module) == (viewer.COLOUR_SCALE, viewer.NO_DATA_COLOUR)
    else:
        assert code != 0 and module is None
        assert "Cannot read the colour scale" in err and refusal in " ".join(err.split()), err
