"""A run as a library call: the Request that the command's arguments make, flow.run on a Request
made without argparse (the same files, lines and exit status as the command), what a Request
refuses, the one rule of local:N, and the flow that imports no command line."""

import ast
import os
import pathlib
import re

import pytest

import level2_builder
from cli_support import P, run, write
from quilvane_render import cli, flow, request
from quilvane_render.request import Request

CHUNKS = {
    "s": level2_builder.sector(0, 120, 120, gates=400),
    "m": level2_builder.sector(120, 240, 160, gates=400, header=False),
    "l": level2_builder.sector(240, 360, 200, gates=400, header=False),
}
ELAPSED = re.compile(r"in \d+\.\d\d s(, \d+\.\d [a-z]+/s)?")

# argv, and the Request that the command makes of it.
RUNS = [
    (["s", "m", "-o", "out"], Request(inputs=("s", "m"), output="out")),
    (
        ["s", "m", "l", "--sweep", "all.png", "--strict"],
        Request(inputs=("s", "m", "l"), mode=request.ONE_SWEEP, output="all.png", strict=True),
    ),
    (
        ["s", "--moment", "vel", "--moment", "REF", "--pixels", "100", "-q", "-j", "2"],
        Request(inputs=("s",), moments=("VEL", "REF"), pixels=100, verbosity=request.QUIET, jobs=2),
    ),
    (
        ["s", "m", "--sweep", "-o", "volumes", "-v", "--elevation", "1", "--range", "50"],
        Request(
            inputs=("s", "m"),
            mode=request.PER_VOLUME,
            output="volumes",
            verbosity=request.VERBOSE,
            elevation=1,
            range_km=50.0,
        ),
    ),
    (
        ["s", "l", "--html", "page", "--geo"],
        Request(inputs=("s", "l"), mode=request.SHOWN, html="page", geo=True),
    ),
]

# argv of runs that need a bucket or a cluster, and their Requests.
PARSED = [
    (
        ["--latest", "ktlx", "-o", "x.png"],
        Request(mode=request.LATEST, site="KTLX", output="x.png"),
    ),
    (
        ["--follow", "KTLX", "--interval", "2", "--retries", "0", "--credentials"],
        Request(mode=request.FOLLOW, site="KTLX", interval=2.0, retries=0, credentials=True),
    ),
    (
        ["a", "--scheduler", "local:03", "--scheduler-timeout", "5", "--angle", "0.5"],
        Request(inputs=("a",), scheduler="local:3", scheduler_timeout=5.0, angle=0.5),
    ),
    (
        ["a", "--endpoint-url", "http://127.0.0.1:9", "--palette", "VEL", "--force"]
        + ["--sweep", "b.png"],
        Request(
            inputs=("a",),
            mode=request.ONE_SWEEP,
            output="b.png",
            endpoint_url="http://127.0.0.1:9",
            palette="VEL",
            force=True,
        ),
    ),
]


def named(cases):
    return [" ".join(argv) for argv, _ in cases]


@pytest.mark.parametrize("argv, asked", RUNS + PARSED, ids=named(RUNS + PARSED))
def test_the_command_makes_a_request(argv, asked):
    assert cli.parse_args(argv) == asked


def files(folder):
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file() and path.name not in CHUNKS
    }


@pytest.mark.parametrize("argv, asked", RUNS, ids=named(RUNS))
def test_a_request_runs_as_the_command_does(tmp_path, monkeypatch, capsys, argv, asked):
    said = {}
    for how in ("command", "library"):
        folder = tmp_path / how
        folder.mkdir()
        monkeypatch.chdir(folder)
        for name, data in CHUNKS.items():
            write(name, data)
        if how == "command":
            code, out, err = run(capsys, *argv)
        else:
            code = flow.run(asked)
            out, err = capsys.readouterr()
        said[how] = (code, ELAPSED.sub("in T", out), err, files(folder))
    assert said["command"][0] == 0 and said["command"][3]
    assert said["library"] == said["command"]


def test_the_package_offers_the_run():
    import quilvane_render

    assert quilvane_render.Request is Request and quilvane_render.run is flow.run


def test_a_request_that_cannot_be_drawn_is_refused_without_a_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write("s", CHUNKS["s"])
    assert flow.run(Request(inputs=["s"], palette="nope")) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"{P}--palette nope: palette: no built-in palette named 'nope'")
    assert sorted(os.listdir()) == ["s"]


@pytest.mark.parametrize(
    "given, message",
    [
        ({"inputs": ["a"], "mode": "each"}, "mode: 'each' is none of per-input, sweep"),
        ({"inputs": ["a"], "verbosity": "loud"}, "verbosity: 'loud' is none of quiet"),
        ({}, "mode 'per-input' needs inputs"),
        ({"inputs": ["a"], "mode": request.ONE_SWEEP}, "mode 'sweep' needs output"),
        ({"inputs": ["a"], "mode": request.PER_VOLUME}, "mode 'per-volume' needs output"),
        ({"mode": request.LATEST}, "mode 'latest' needs site"),
        ({"inputs": ["a"], "site": "KTLX", "mode": request.FOLLOW}, "mode 'follow' takes a site"),
        ({"inputs": ["a"], "mode": request.SHOWN}, "html and animate go with mode 'shown'"),
        ({"inputs": ["a"], "html": "page"}, "html and animate go with mode 'shown'"),
    ],
)
def test_a_request_refuses_what_does_not_go_together(given, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        Request(**given)


@pytest.mark.parametrize(
    "scheduler, local, workers",
    [
        (None, False, None),
        ("local:4", True, 4),
        ("tcp://127.0.0.1:8786", False, None),
        ("localhost:8786", False, None),
    ],
)
def test_the_local_scheduler_rule(scheduler, local, workers):
    assert request.is_local(scheduler) is local
    assert request.local_workers(scheduler) == workers
    assert Request(inputs=["a"], scheduler=scheduler).drawn_here() is (scheduler is None or local)


def test_only_the_entry_points_import_the_command_line():
    package = pathlib.Path(request.__file__).parent
    importers = []
    for path in sorted(package.glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                named = [node.module] if node.module else [a.name for a in node.names]
                if "cli" in named:
                    importers.append(path.name)
    assert importers == ["__init__.py", "__main__.py"]
