"""What is built and installed: the version written into the package, the type stub against
the module, the build's requirements, what the command imports for local work, and pip install
from a fresh copy of the source, with the package's data files and the page they make."""

import ast
import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tomllib

import pytest

import level2_builder as lb
import quilvane
import quilvane_render
from cli_support import direct, run, write

REPO = pathlib.Path(__file__).resolve().parents[1]
VERSION = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
CHUNK = lb.sector(0, 120, 120)


def test_version(capsys):
    code, out, _ = run(capsys, "--version")
    assert (code, out) == (0, f"quilvane-render {VERSION}\n")
    # the built package, which has the version written in, not the clone's own folder
    assert pathlib.Path(quilvane_render.__file__).parent.parent == pathlib.Path(
        quilvane.__file__).parent


OPTIONAL = {"fsspec", "s3fs", "botocore", "aiobotocore", "aiohttp", "dask", "distributed",
            "pyproj"}
IMPORTED = f"""
import sys, quilvane_render
try:
    quilvane_render.main(["--help"])
except SystemExit:
    pass
code = quilvane_render.main(sys.argv[1:])
print(code, sorted({{name.split(".")[0] for name in sys.modules}} & {OPTIONAL!r}))
"""


@pytest.mark.parametrize("argv", [
    ["chunk"], ["chunk", "--sweep", "sweep.png"], ["chunk.gz", "-o", "out"], ["chunk", "--geo"],
    ["chunk", "--sweep", "-o", "out"],
])
def test_help_and_local_renders_import_no_optional_package(tmp_path, argv):
    write(tmp_path / "chunk", CHUNK)
    write(tmp_path / "chunk.gz", gzip.compress(CHUNK))
    done = subprocess.run([sys.executable, "-P", "-c", IMPORTED, *argv], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.stdout.splitlines()[-1] == "0 []", done.stdout + done.stderr


# The docstring shows arg2 as str, as the binding derives it from its native type; the stub names
# every type that the call takes for it (test_binding calls with each of them).
ARG2_IN_STUB = "str | bytes | bytearray"


def test_stub_matches_the_module():
    tree = ast.parse((REPO / "module" / "quilvane.pyi").read_text())
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert sorted(f.name for f in functions) == [n for n in dir(quilvane) if not n.startswith("_")]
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
    done = subprocess.run([str(arg) for arg in argv], env=env, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# The README's pip route inside the build root, whose Debian Python refuses installs into the
# system: a virtual environment that sees the system's packages, which the build itself uses.
PIP_ROUTE = [
    "python3 -m venv --system-site-packages build/venv",
    "build/venv/bin/pip install --no-build-isolation .",
]


def package_files(folder):
    """The package's Python modules and data files, by their paths within it."""
    return {str(path.relative_to(folder)) for path in folder.rglob("*")
            if path.is_file() and "__pycache__" not in path.parts}


def test_pip_install_from_a_fresh_copy(tmp_path, capsys):
    source = tmp_path / "src"
    readme = (REPO / "README.md").read_text()
    assert [command for command in PIP_ROUTE if command not in readme] == []
    shutil.copytree(REPO, source, ignore=shutil.ignore_patterns(
        "build", ".git", "__pycache__", ".pytest_cache", "*.png"))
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
    assert package_files(target / "quilvane_render") == package_files(
        REPO / "quilvane_render") | {"_version.py", "_colour_scale.py"}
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
        tmp_path / "built" / "index.html").read_bytes()
    imported = check(env, venv / "bin" / "python", "-c", "import quilvane; print(quilvane.__file__)")
    assert imported.startswith(str(target))

