"""quilvane-render on a Dask cluster: a LocalCluster of two worker processes, shared by these
tests, draws what the threads draw, byte for byte, the viewer's and --geo's files too; a worker
killed in mid-write is replaced and its task run again; failures are one line each; pictures go
to a bucket; the archive example renders a day from the local S3 server; local:N starts a
cluster of its own, and Ctrl-C stops it."""

import contextlib
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import level2_builder as lb
import quilvane_render
from cli_support import P, direct, run
from s3_support import CHUNKS_BUCKET, hermetic, other_site, s3_environment, s3_server  # noqa: F401
from volume_support import write_layout

pytest.importorskip("distributed", reason="Dask's distributed is not installed")

REPO = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = REPO / "examples" / "archive_day.py"
WAIT_SECONDS = 120


def make_hermetic(patch, folder):
    """The environment of worker processes started from now on: botocore reaches nothing but
    the test's own server."""
    environment = hermetic(os.environ, folder)
    for key in set(os.environ) - set(environment):
        patch.delenv(key)
    for key, value in environment.items():
        patch.setenv(key, value)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A client of a LocalCluster of two worker processes of one thread each."""
    from quilvane_render import distributed as ours

    with contextlib.ExitStack() as stack:
        with pytest.MonkeyPatch.context() as patch:
            make_hermetic(patch, tmp_path_factory.mktemp("aws"))
            client = stack.enter_context(ours.connected("local:2"))
        yield client


def address(client):
    return client.scheduler.address


def pictures(folder):
    """The pictures in folder by name; hidden temporary files are left out."""
    return {
        p.name: p.read_bytes() for p in pathlib.Path(folder).iterdir() if not p.name.startswith(".")
    }


@pytest.mark.parametrize("kind", ["real", "synthetic"])
@pytest.mark.parametrize(
    "form", [[], ["--sweep"]], ids=["a picture per input", "the sweep of each volume"]
)
def test_the_cluster_draws_what_the_threads_draw(cluster, request, tmp_path, capsys, kind, form):
    if kind == "real":
        inputs = sorted(request.getfixturevalue("real_data").iterdir())
    else:
        inputs = write_layout(tmp_path / "in")[0]
    code, out, err = run(
        capsys, *inputs, *form, "-o", tmp_path / "dask", "--scheduler", address(cluster)
    )
    assert code == 0
    threads = run(capsys, *inputs, *form, "-o", tmp_path / "threads", "-j", "2")
    # the same warnings, of pictures with no radial drawn
    assert threads[0] == 0 and threads[2] == err.replace(
        str(tmp_path / "dask"), str(tmp_path / "threads")
    )
    drawn = pictures(tmp_path / "dask")
    assert drawn == pictures(tmp_path / "threads")
    assert sorted(os.listdir(tmp_path / "dask")) == sorted(drawn)
    if not form:
        assert len(drawn) == len(inputs)
    elif kind == "real":  # the chunks' names give no site: it is the data's
        assert list(drawn) == ["TORD-20260811-225858.png"]
    else:
        assert len(drawn) == 5


def test_the_viewer_and_geo_on_the_cluster(cluster, tmp_path, capsys):
    inputs = write_layout(tmp_path / "in")[0]
    for where, how in (("dask", ["--scheduler", address(cluster)]), ("threads", ["-j", "2"])):
        code, _, err = run(capsys, *inputs, "--html", tmp_path / where, "--geo", *how)
        assert code == 0, err
    made = {p.name: p.read_bytes() for p in (tmp_path / "dask").iterdir()}
    assert made == {p.name: p.read_bytes() for p in (tmp_path / "threads").iterdir()}
    # five pictures, each with its .json (the synthetic radials carry no site position, so no
    # .pgw or .prj), and the page
    assert sorted(name.rsplit(".", 1)[1] for name in made) == ["html"] + ["json"] * 5 + ["png"] * 5


def arm(marker):
    """In a worker: the second picture it draws is cut short and the worker killed, once in the
    whole cluster (by the first to create the marker)."""
    import os
    import signal

    import quilvane

    real = quilvane.process_and_describe
    drawn = []

    def cut_short(data, size, path):
        description = real(data, size, path)
        drawn.append(path)
        if len(drawn) == 2:
            try:
                descriptor = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return description
            os.write(descriptor, str(os.getpid()).encode())
            os.close(descriptor)
            os.truncate(path, os.path.getsize(path) // 2)
            os.kill(os.getpid(), signal.SIGKILL)
        return description

    cut_short.real = real
    quilvane.process_and_describe = cut_short
    return os.getpid()


def disarm():
    import quilvane

    quilvane.process_and_describe = getattr(
        quilvane.process_and_describe, "real", quilvane.process_and_describe
    )


def test_a_killed_worker_is_replaced_and_its_task_run_again(cluster, tmp_path, monkeypatch, capsys):
    make_hermetic(monkeypatch, tmp_path)  # for the worker that replaces the killed one
    names = [f"c{i:02d}" for i in range(12)]
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(lb.sector(20 * i, 20 * i + 120, 40 + 5 * i))
    marker = tmp_path / "killed"
    armed = set(cluster.run(arm, str(marker)).values())
    try:
        code, out, err = run(
            capsys,
            *(tmp_path / n for n in names),
            "-o",
            tmp_path / "out",
            "--scheduler",
            address(cluster),
        )
        cluster.wait_for_workers(2, timeout=WAIT_SECONDS)  # the nanny starts a new one
    finally:
        cluster.run(disarm)
    assert (code, err) == (0, "")
    assert out.startswith("rendered 12 files")
    killed = int(marker.read_text())
    assert killed in armed and killed not in set(cluster.run(os.getpid).values())
    # every picture whole, under its name
    drawn = pictures(tmp_path / "out")
    assert drawn == {
        f"{name}.png": direct(tmp_path, (tmp_path / name).read_bytes()) for name in names
    }
    # what the killed worker left is a hidden temporary file, never a picture's name
    left = set(os.listdir(tmp_path / "out")) - set(drawn)
    assert len(left) == 1 and all(
        name.startswith(".c") and name.endswith(".tmp") for name in left
    ), left


@pytest.mark.parametrize(
    "form, argv, line, written",
    [
        pytest.param(
            [],
            ["a", "missing", "b"],
            "missing: cannot read: No such file or directory",
            ["a.png", "b.png"],
            id="a picture per input",
        ),
        pytest.param(
            ["--sweep"],
            [
                "KTST/1/20260811-225858-001-S",
                "KTST/1/20260811-225858-002-E",
                "KTST/2/20260811-230456-001-S",
            ],
            "KTST/1/20260811-225858-002-E: cannot read: No such file or directory",
            ["KTST-20260811-230456.png"],
            id="the sweep of each volume",
        ),
    ],
)
def test_a_missing_input_is_one_line(
    cluster, tmp_path, monkeypatch, capsys, form, argv, line, written
):
    # The workers' working folder is not this one: relative paths are the command's.
    monkeypatch.chdir(tmp_path)
    for name in argv:
        if "missing" not in name and not name.endswith("-002-E"):
            os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
            pathlib.Path(name).write_bytes(lb.sector(0, 90, 120))
    code, out, err = run(capsys, *argv, *form, "-o", "out", "--scheduler", address(cluster))
    assert (code, err) == (1, P + line + "\n")
    assert "; 1 failed" in out
    assert sorted(os.listdir("out")) == written


class Terminal:
    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text

    def flush(self):
        pass

    def isatty(self):
        return True


def test_a_progress_bar_shows_the_tasks_as_they_finish(cluster, tmp_path, monkeypatch):
    names = [tmp_path / f"c{i}" for i in range(5)]
    for name in names:
        name.write_bytes(b"")
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain bar, whose text is known
    stderr = Terminal()
    monkeypatch.setattr(sys, "stderr", stderr)
    assert (
        quilvane_render.main(
            [*map(str, names), "-o", str(tmp_path / "out"), "--scheduler", address(cluster)]
        )
        == 0
    )
    shown = stderr.text.split("\r")
    assert [part.rsplit("] ", 1)[1].split()[0] for part in shown if part] == [
        f"{n}/5" for n in range(6)
    ]


def set_environment(values):
    """In a worker: sets the variables, or removes those whose value is None."""
    import os

    for key, value in values.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


def test_sweeps_from_the_bucket_to_the_bucket(cluster, s3_server, tmp_path, monkeypatch, capsys):
    # the command and the workers sign with the test server's key
    keys = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing"}
    for key, value in keys.items():
        monkeypatch.setenv(key, value)
    cluster.run(set_environment, keys)
    client = s3_server.client()
    client.create_bucket(Bucket="sweeps")
    layout = s3_server.layout
    try:
        code, out, err = run(
            capsys,
            f"s3://{CHUNKS_BUCKET}/KTLX/185/",
            f"s3://{CHUNKS_BUCKET}/KONE/7/",
            "--sweep",
            "-o",
            "s3://sweeps/day/",
            "--endpoint-url",
            s3_server.url,
            "--credentials",
            "--scheduler",
            address(cluster),
        )
    finally:
        cluster.run(set_environment, dict.fromkeys(keys))
    first = layout.volumes[("KTLX", 185)]
    assert (code, err) == (
        0,
        other_site(f"s3://{CHUNKS_BUCKET}/{first[0][0]} (+{len(first) - 1})") + "\n",
    )
    assert out.startswith("rendered 2 volumes into s3://sweeps/day/")
    expected = {
        f"day/{site}-{layout.times[(site, number)]:%Y%m%d-%H%M%S}.png": direct(
            tmp_path, b"".join(part for _, part in layout.volumes[(site, number)])
        )
        for site, number in [("KTLX", 185), ("KONE", 7)]
    }
    listing = client.list_objects_v2(Bucket="sweeps")["Contents"]
    assert {
        item["Key"]: client.get_object(Bucket="sweeps", Key=item["Key"])["Body"].read()
        for item in listing
    } == expected


def test_the_archive_example_renders_a_day(cluster, s3_server, tmp_path):
    done = subprocess.run(
        [
            sys.executable,
            str(EXAMPLE),
            "KTLX",
            "2026-08-11",
            "-o",
            str(tmp_path / "day"),
            "--endpoint-url",
            s3_server.url,
            "--scheduler",
            address(cluster),
        ],
        capture_output=True,
        text=True,
        timeout=WAIT_SECONDS,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    layout = s3_server.layout
    assert pictures(tmp_path / "day") == {
        "KTLX-20260811-225858.png": direct(tmp_path, layout.archive_plain),
        "KTLX-20260811-230456.png": direct(tmp_path, layout.archive_packed),
    }
    assert done.stdout.splitlines()[-1] == (
        f"2 of 2 volumes of KTLX on 2026-08-11 rendered into {tmp_path / 'day'}"
    )


def test_local_n_starts_a_cluster_of_its_own(tmp_path):
    inputs, expected = write_layout(tmp_path / "in")
    done = subprocess.run(
        [
            sys.executable,
            "-P",
            "-m",
            "quilvane_render",
            *inputs,
            "--sweep",
            "-o",
            str(tmp_path / "out"),
            "--scheduler",
            "local:2",
        ],
        capture_output=True,
        text=True,
        timeout=WAIT_SECONDS,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert pictures(tmp_path / "out") == {
        name: direct(tmp_path, data) for name, data in expected.items()
    }


def test_a_task_that_raises_is_one_line(cluster):
    from quilvane_render import distributed as ours
    from quilvane_render import tasks

    def broken(name):
        raise RuntimeError(f"{name} is broken")

    got = {}
    ours.run(address(cluster), [tasks.Call("input", broken, ("it",))], got.__setitem__)
    assert got == {
        0: tasks.Result(errors=("input: failed on the cluster: RuntimeError: it is broken",))
    }


def test_ctrl_c_stops_the_command_and_its_local_cluster(tmp_path):
    names = [f"c{i:02d}" for i in range(40)]
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(lb.sector(3 * i, 3 * i + 90, 30 + i))
    out = tmp_path / "out"
    # Ctrl-C from a terminal reaches the whole process group, the workers too.
    process = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-m",
            "quilvane_render",
            *names,
            "-o",
            out,
            "--scheduler",
            "local:2",
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    deadline = time.monotonic() + WAIT_SECONDS
    while not (out.is_dir() and any(not p.name.startswith(".") for p in out.iterdir())):
        assert process.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    os.killpg(process.pid, signal.SIGINT)
    _, stderr = process.communicate(timeout=WAIT_SECONDS)
    assert process.returncode == 130, stderr
    found = re.fullmatch(
        rf"{P}interrupted: (\d+) of 40 pictures written; tasks already running "
        rf"on the cluster may still write theirs\n",
        stderr,
    )
    assert found, stderr  # and nothing from the workers
    written = pictures(out)
    assert int(found[1]) <= len(written) < 40
    for name, data in written.items():
        assert data == direct(tmp_path, (tmp_path / name.removesuffix(".png")).read_bytes())


def test_an_unreachable_scheduler_is_one_line(tmp_path, monkeypatch, capsys):
    from quilvane_render import distributed as ours

    monkeypatch.setattr(ours, "CONNECT_SECONDS", 1)
    (tmp_path / "a").write_bytes(b"")
    code, out, err = run(
        capsys, tmp_path / "a", "--scheduler", "tcp://127.0.0.1:1", "-o", tmp_path / "out"
    )
    assert (code, out) == (1, "")
    assert err.startswith(f"{P}tcp://127.0.0.1:1: cannot reach the scheduler: ")
    assert err.count("\n") == 1
    assert os.listdir(tmp_path / "out") == []


@contextlib.contextmanager
def peer(kind):
    """The address of a scheduler that cannot be reached: a port that refuses, one that accepts
    and never answers, and one that answers as no Dask scheduler does."""
    if kind == "refused":
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        yield f"tcp://127.0.0.1:{port}"
        return
    server = socket.create_server(("127.0.0.1", 0))
    accepted, stop = [], threading.Event()

    def serve():
        server.settimeout(0.1)
        while not stop.is_set():
            try:
                connection, _ = server.accept()
            except TimeoutError:
                continue
            accepted.append(connection)
            if kind == "no scheduler":
                connection.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n" * 4)

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{server.getsockname()[1]}"
    finally:
        stop.set()
        thread.join()
        for connection in accepted:
            connection.close()
        server.close()


BOUNDED = """
import sys
from quilvane_render import distributed
distributed.CONNECT_SECONDS = float(sys.argv[1])
import quilvane_render
sys.exit(quilvane_render.main(sys.argv[2:]))
"""
BOUND_SECONDS = 1.0
# The sanitizers' run says so when what answers makes Dask ask for an impossible allocation.
REFUSED_ALLOCATION = re.compile(
    r"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes"
)
# What a process of its own takes besides: Python, Dask's import, a loaded machine.
PROCESS_SECONDS = 10.0


@pytest.mark.parametrize("kind", ["refused", "silent", "no scheduler"])
def test_an_unreachable_scheduler_fails_within_the_bound(tmp_path, kind):
    (tmp_path / "a").write_bytes(lb.sector(0, 90, 120))
    with peer(kind) as scheduler:
        started = time.monotonic()
        done = subprocess.run(
            [
                sys.executable,
                "-P",
                "-c",
                BOUNDED,
                str(BOUND_SECONDS),
                str(tmp_path / "a"),
                "--scheduler",
                scheduler,
                "-o",
                str(tmp_path / "out"),
            ],
            capture_output=True,
            text=True,
            timeout=WAIT_SECONDS,
        )
        elapsed = time.monotonic() - started
    assert (done.returncode, done.stdout) == (1, "")
    # one line, and nothing from Dask on the way out
    lines = [line for line in done.stderr.splitlines() if not REFUSED_ALLOCATION.fullmatch(line)]
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"{P}{scheduler}: cannot reach the scheduler: ")
    assert elapsed < BOUND_SECONDS + PROCESS_SECONDS
    assert os.listdir(tmp_path / "out") == []


@pytest.fixture
def no_workers():
    """The address of a scheduler without workers, in this process."""
    import distributed

    with distributed.LocalCluster(
        n_workers=0,
        processes=False,
        protocol="tcp://",
        host="127.0.0.1",
        dashboard_address=None,
        scheduler_kwargs={"dashboard": False},
    ) as cluster:
        yield cluster.scheduler_address


def test_a_cluster_without_a_live_worker_fails_naming_its_scheduler(no_workers, tmp_path, capsys):
    for name in ("a", "b"):
        (tmp_path / name).write_bytes(lb.sector(0, 90, 120))
    code, out, err = run(
        capsys,
        tmp_path / "a",
        tmp_path / "b",
        "-o",
        tmp_path / "out",
        "--scheduler",
        no_workers,
        "--scheduler-timeout",
        "1",
    )
    assert (code, out) == (1, "")
    assert err == f"{P}{no_workers}: no live worker for 1 s; 0 of 2 pictures written\n"
    assert os.listdir(tmp_path / "out") == []


def pause(seconds):
    time.sleep(seconds)
    from quilvane_render import tasks

    return tasks.Result()


def test_a_run_whose_workers_all_go_ends(tmp_path):
    import distributed

    from quilvane_render import distributed as ours
    from quilvane_render import tasks

    calls = [tasks.Call(f"task {i}", pause, (0.3,)) for i in range(4)]
    got = {}
    with (
        distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=False,
            protocol="tcp://",
            host="127.0.0.1",
            dashboard_address=None,
            scheduler_kwargs={"dashboard": False},
        ) as cluster,
        distributed.Client(cluster, set_as_default=False) as client,
    ):

        def done(index, result):
            got[index] = result
            if len(got) == 1:  # the only worker goes, and none comes
                cluster.scale(0)

        with pytest.raises(ours.NoWorkers, match="no live worker for 1 s"):
            ours.run_on(client, calls, done, no_worker_seconds=1)
    assert 1 <= len(got) < len(calls)


def test_the_cluster_draws_moments_as_the_threads_do(cluster, tmp_path, monkeypatch, capsys):
    # relative paths, the palette's too, are the command's own on the workers
    monkeypatch.chdir(tmp_path)
    inputs = [os.path.relpath(path) for path in write_layout(tmp_path / "in")[0]]
    (tmp_path / "red.pal").write_text("Units: dBZ\nSolidColor: -40 255 0 0\n")
    options = [
        "--moment",
        "REF",
        "--moment",
        "VEL",
        "--pixels",
        "128",
        "--palette",
        "red.pal",
        "--sweep",
        "--geo",
    ]
    code, _, err = run(capsys, *inputs, *options, "-o", "dask", "--scheduler", address(cluster))
    assert code == 0
    threads = run(capsys, *inputs, *options, "-o", "threads", "-j", "2")
    assert threads[0] == 0 and threads[2] == err.replace("dask", "threads")
    drawn = pictures("dask")
    assert drawn == pictures("threads")
    assert any(name.endswith("-REF-e1.png") for name in drawn)
