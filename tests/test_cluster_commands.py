"""The documented commands that start a Dask scheduler and its workers, run as they stand (the
cluster network's addresses and the ports moved onto free loopback ones): the command renders
on them what it renders on threads, and nothing of the cluster listens on any other address."""

import contextlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess

import pytest

import doc_blocks
from cli_support import command_on_path, direct
from s3_support import synthetic_volume

pytest.importorskip("distributed", reason="Dask's distributed is not installed")
psutil = pytest.importorskip("psutil", reason="psutil (which distributed needs) is not installed")

LOOPBACK = "127.0.0.1"
PRIVATE_ADDRESS = re.compile(r"\b10\.0\.0\.\d+\b")
DOCUMENTED_PORTS = ("8786", "8787")
RUN_SECONDS = 120
STOP_SECONDS = 15


def documented(keyword):
    (block,) = [block for block in doc_blocks.run_by(__file__) if keyword in block.text]
    return block.text


def commands(text):
    """The block's commands, continuation lines joined, with free loopback ports and addresses
    in place of the documented ones."""
    ports = {}
    for port in DOCUMENTED_PORTS:
        with socket.socket() as probe:
            probe.bind((LOOPBACK, 0))
            ports[port] = str(probe.getsockname()[1])
    text = PRIVATE_ADDRESS.sub(LOOPBACK, text.replace("\\\n", " "))
    text = re.sub(r"\b(" + "|".join(DOCUMENTED_PORTS) + r")\b", lambda m: ports[m[1]], text)
    return [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")]


def listening(process):
    """The addresses that process and its children listen on."""
    found = set()
    for each in [process, *process.children(recursive=True)]:
        try:
            found |= {
                c.laddr.ip for c in each.net_connections("inet") if c.status == psutil.CONN_LISTEN
            }
        except psutil.NoSuchProcess:
            pass
    return found


def run_cluster_block(text, folder):
    """Starts the block's dask commands and runs the rest in turn; returns the addresses the
    cluster listened on once the command had finished. The cluster is stopped before returning."""
    started, env = [], command_on_path(folder / "bin")
    try:
        for command in commands(text):
            if command.startswith("dask "):
                with open(folder / f"dask-{len(started)}.log", "w") as log:
                    started.append(
                        subprocess.Popen(
                            shlex.split(command),
                            cwd=folder,
                            env=env,
                            stdout=log,
                            stderr=subprocess.STDOUT,
                            start_new_session=True,
                        )
                    )
            else:
                done = subprocess.run(
                    ["bash", "-e", "-c", command],
                    cwd=folder,
                    env=env,
                    capture_output=True,
                    text=True,
                    timeout=RUN_SECONDS,
                )
                logs = "".join(
                    path.read_text()[-2000:] for path in sorted(folder.glob("dask-*.log"))
                )
                assert done.returncode == 0, f"{command}\n{done.stdout}{done.stderr}\n{logs}"
        assert all(process.poll() is None for process in started), "a dask command ended early"
        return set().union(*(listening(psutil.Process(process.pid)) for process in started))
    finally:
        for process in reversed(started):
            stop(process)


def stop(process):
    """Stops a dask command and the processes it started (its session's group)."""
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal_number)
        try:
            process.wait(STOP_SECONDS)
            return
        except subprocess.TimeoutExpired:
            pass


def chunks(folder):
    parts = synthetic_volume(5, 3)
    for number, data in enumerate(parts):
        (folder / "chunks").mkdir(exist_ok=True)
        (folder / "chunks" / f"c{number}").write_bytes(data)
    return parts


def pictures_are_the_threads(folder, parts):
    for number, data in enumerate(parts):
        assert (folder / "out" / f"c{number}.png").read_bytes() == direct(folder, data)


@pytest.fixture
def dask_command():
    if shutil.which("dask") is None:
        pytest.skip("the dask command (Dask's distributed) is not installed")


def test_a_cluster_on_the_loopback_address(tmp_path, dask_command):
    parts = chunks(tmp_path)
    assert run_cluster_block(documented("tcp://127.0.0.1"), tmp_path) == {LOOPBACK}
    pictures_are_the_threads(tmp_path, parts)


def test_a_cluster_on_the_private_network(tmp_path, dask_command):
    parts = chunks(tmp_path)
    assert run_cluster_block(documented("10.0.0.5"), tmp_path) == {LOOPBACK}
    pictures_are_the_threads(tmp_path, parts)
