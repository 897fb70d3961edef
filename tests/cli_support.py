"""Shared by the command-line tests: running quilvane-render in the test process (also against a
test S3 server) and as a --follow process of its own, the prefix of its lines, writing inputs,
and the picture that one process_chunk call makes of the same bytes."""

import os
import pathlib
import subprocess
import sys
import time

import quilvane
import quilvane_render

P = "quilvane-render: "  # what every line on stderr begins with
WAIT_SECONDS = 90  # for the live tests, generous for the sanitizer run
FOLLOW_INTERVAL = "0.2"  # seconds between --follow's polls in the tests


def run(capsys, *argv):
    """quilvane-render with argv: its exit status, stdout and stderr."""
    try:
        code = quilvane_render.main([str(arg) for arg in argv])
    except SystemExit as exit:
        code = exit.code
    out, err = capsys.readouterr()
    return code, out, err


def run_s3(capsys, server, *argv):
    """run() with s3:// URLs served by server, a test S3 server."""
    return run(capsys, *argv, "--endpoint-url", server.url)


COMMAND = """#!/bin/sh
exec "{python}" -P -m quilvane_render "$@" {extra}
"""


def command_on_path(folder, options=""):
    """The environment with quilvane-render on its PATH, as pip installs it, from a script in
    folder that adds options to every run; python3 is this interpreter there too."""
    folder.mkdir(parents=True, exist_ok=True)
    command = folder / "quilvane-render"
    command.write_text(COMMAND.format(python=sys.executable, extra=options))
    command.chmod(0o755)
    if not (folder / "python3").exists():
        (folder / "python3").symlink_to(sys.executable)
    paths = [str(pathlib.Path(quilvane.__file__).parent), os.environ.get("PYTHONPATH")]
    return dict(
        os.environ,
        PATH=f"{folder}{os.pathsep}{os.environ['PATH']}",
        PYTHONPATH=os.pathsep.join(filter(None, paths)),
    )


def write(path, data):
    """Writes data as path, making its folder; returns the path."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def direct(tmp_path, data, name="direct.png"):
    """The picture of one process_chunk call on data."""
    target = tmp_path / name
    quilvane.process_chunk(data, len(data), str(target))
    return target.read_bytes()


def follow(server, site, folder, *options):
    """quilvane-render --follow site -o folder against server, as a process of its own."""
    return subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-m",
            "quilvane_render",
            "--follow",
            site,
            "-o",
            str(folder),
            "--endpoint-url",
            server.url,
            "--interval",
            FOLLOW_INTERVAL,
            *options,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_for(what, condition, process=None):
    """Waits until condition() holds; fails if process ends first or it takes too long."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if condition():
            return
        if process is not None and process.poll() is not None:
            raise AssertionError(f"follow ended while waiting for {what}: {process.communicate()}")
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")
