"""Files are written atomically: a full disk, a kill or Ctrl-C never leaves part of a picture
under its final name, and an interrupted run says how many pictures it wrote; pictures, sidecars,
the page and the animation all go through one writer, with a hidden temporary name beside the
file, flushed to disk before it is renamed, and removed when anything fails."""

import datetime
import errno
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

import level2_builder as lb
import quilvane
import quilvane_render
from cli_support import WAIT_SECONDS, P, direct, run
from geo_support import site_chunk
from quilvane_render import geo, viewer, writing

DISK_LIMIT = 64 << 10  # bytes a child may write to any one file: a small, full disk
# Each picture of these is larger than the limit; the old one is another picture.
NEW = lb.sector(0, 120, 120)
OLD = lb.sector(120, 240, 160)


def child(script, *argv, **options):
    """python -c script in a child process of its own, with this test's module and package."""
    return subprocess.Popen(
        [sys.executable, "-P", "-c", script, *map(str, argv)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **options,
    )


FULL_DISK = """
import resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))
import quilvane_render
sys.exit(quilvane_render.main(sys.argv[2:]))
"""

# The drawing writes its whole picture, cuts it to half as a kill in mid-write would leave it,
# says so and waits to be killed.
KILLED = """
import os, sys, time
import quilvane, quilvane_render
real = quilvane.process_and_describe
def cut_short(data, size, path):
    real(data, size, path)
    os.truncate(path, os.path.getsize(path) // 2)
    print("cut", flush=True)
    time.sleep(600)
quilvane.process_and_describe = cut_short
sys.exit(quilvane_render.main(sys.argv[1:]))
"""

MODES = [
    pytest.param(["in", "-o", "out"], id="a picture per input"),
    pytest.param(["in", "--sweep", "out/in.png"], id="a sweep"),
]


def setup(tmp_path):
    (tmp_path / "in").write_bytes(NEW)
    (tmp_path / "out").mkdir()
    old = direct(tmp_path, OLD)
    (tmp_path / "out/in.png").write_bytes(old)
    return old


@pytest.mark.parametrize("argv", MODES)
def test_a_full_disk_leaves_the_old_picture(tmp_path, argv):
    old = setup(tmp_path)
    assert len(direct(tmp_path, NEW)) > DISK_LIMIT
    process = child(FULL_DISK, DISK_LIMIT, *argv, cwd=tmp_path)
    _, stderr = process.communicate(timeout=WAIT_SECONDS)
    assert process.returncode == 1
    assert stderr == f"{P}out/in.png: cannot write: File too large\n"
    assert os.listdir(tmp_path / "out") == ["in.png"]  # nothing left behind
    assert (tmp_path / "out/in.png").read_bytes() == old


@pytest.mark.parametrize("argv", MODES)
def test_a_kill_in_mid_write_leaves_the_old_picture(tmp_path, argv):
    old = setup(tmp_path)
    process = child(KILLED, *argv, cwd=tmp_path)
    try:
        assert process.stdout.readline() == "cut\n"
    finally:
        process.kill()
        process.communicate()
    assert (tmp_path / "out/in.png").read_bytes() == old
    # what is left of the new picture has a hidden name of its own
    left = sorted(set(os.listdir(tmp_path / "out")) - {"in.png"})
    assert len(left) == 1 and re.fullmatch(r"\.in\.png\.\w+\.tmp", left[0]), left


def failing_fsync(descriptor):
    raise OSError(errno.EIO, os.strerror(errno.EIO))


@pytest.mark.parametrize("argv", MODES)
def test_a_picture_is_on_disk_before_it_is_renamed_into_place(tmp_path, monkeypatch, capsys, argv):
    """After a power cut a picture renamed before its bytes reached the disk can be empty: the
    rename waits for fsync, whose failure is the picture's."""
    old = setup(tmp_path)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(os, "fsync", failing_fsync)
    code, _, err = run(capsys, *argv)
    assert (code, err) == (1, f"{P}out/in.png: cannot write: Input/output error\n")
    assert os.listdir("out") == ["in.png"]  # no temporary file
    assert Path("out/in.png").read_bytes() == old


def test_a_sidecar_that_cannot_be_written_leaves_no_temporary_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    Path("c").write_bytes(PLACED)
    flush = writing.flush

    def full_for_world_files(path):
        if b".pgw." in os.fsencode(path):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        flush(path)

    monkeypatch.setattr(writing, "flush", full_for_world_files)
    code, _, err = run(capsys, "c", "--geo")
    assert (code, err) == (
        1,
        f"{P}c.png: cannot write its --geo sidecars: No space left on device\n",
    )
    # those written before the world file, and nothing of it
    assert sorted(os.listdir()) == ["c", "c.png", "c.png.aux.xml", "c.prj"]


def test_ctrl_c_says_how_many_pictures_were_written(tmp_path):
    names = [f"c{i:02d}" for i in range(40)]
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(lb.sector(3 * i, 3 * i + 90, 30 + i))
    process = subprocess.Popen(
        [sys.executable, "-P", "-m", "quilvane_render", *names, "-o", "out", "-j", "2"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out = tmp_path / "out"
    deadline = time.monotonic() + WAIT_SECONDS
    while not (
        out.is_dir()
        and any(p.suffix == ".png" and not p.name.startswith(".") for p in out.iterdir())
    ):
        assert process.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=WAIT_SECONDS)
    assert process.returncode == 130, stderr
    found = re.fullmatch(rf"{P}interrupted: (\d+) of 40 pictures written", stderr.splitlines()[-1])
    assert found, stderr
    written = sorted(out.iterdir())
    assert len(written) == int(found[1]) < 40
    for path in written:  # whole pictures under final names, and nothing else
        source = tmp_path / path.name.removesuffix(".png")
        assert path.read_bytes() == direct(tmp_path, source.read_bytes())


def test_pictures_get_the_mode_of_a_new_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    Path("in").write_bytes(NEW)
    Path("plain").write_bytes(b"")
    assert quilvane_render.main(["in"]) == 0
    assert stat.S_IMODE(os.stat("in.png").st_mode) == stat.S_IMODE(os.stat("plain").st_mode)


def frame(folder):
    """A picture of NEW in folder, as a frame."""
    path = folder / "frame.png"
    direct(folder, NEW, path.name)
    return viewer.Frame(str(path), "KTST", datetime.datetime(2026, 8, 11, tzinfo=datetime.UTC), 250)


PLACED = site_chunk(35.0, -97.0, 250)


def placed(folder):
    """A picture that --geo can place, drawn in folder once."""
    path = folder / "placed.png"
    if not path.exists():
        quilvane.process_chunk(PLACED, len(PLACED), str(path))
    return str(path)


# Each user of the writer: what it writes in folder, and the file it replaces.
WRITERS = {
    "picture": (lambda folder: writing.PictureWriter().write(NEW, str(folder / "x.png")), "x.png"),
    "sidecar": (
        lambda folder: geo.write_sidecars(
            str(folder / "x.png"), quilvane.describe_chunk(NEW, len(NEW))
        ),
        "x.json",
    ),
    "geotiff": (
        lambda folder: geo.write_sidecars(
            placed(folder), quilvane.describe_chunk(PLACED, len(PLACED)), geotiff=True
        ),
        "placed.tif",
    ),
    "page": (lambda folder: viewer.write_page(folder, [frame(folder)]), viewer.PAGE_NAME),
    "animation": (
        lambda folder: viewer.write_animation(folder / "a.gif", [frame(folder)]),
        "a.gif",
    ),
}


@pytest.fixture
def flushed(monkeypatch):
    """The files flushed so far, with the names in their folder at the time."""
    seen, flush = [], writing.flush

    def watched(path):
        flush(path)
        names = os.listdir(os.path.dirname(path))
        seen.append((os.fsdecode(path), sorted(map(os.fsdecode, names))))

    monkeypatch.setattr(writing, "flush", watched)
    return seen


@pytest.mark.parametrize("writer", WRITERS)
def test_each_file_is_flushed_under_a_hidden_name_then_renamed(tmp_path, flushed, writer):
    write, name = WRITERS[writer]
    target = tmp_path / name
    target.write_bytes(b"old")
    write(tmp_path)
    # flushed beside the old file, before the rename that replaced it
    temporary, names = next(
        entry for entry in flushed if os.path.basename(entry[0]).startswith(f".{name}.")
    )
    assert os.path.dirname(temporary) == str(tmp_path)
    assert re.fullmatch(rf"\.{re.escape(name)}\.\w+\.tmp", os.path.basename(temporary))
    assert {os.path.basename(temporary), name} <= set(names)
    assert target.read_bytes() != b"old" and not os.path.exists(temporary)
    assert stat.S_IMODE(os.stat(target).st_mode) == writing.FILE_MODE


@pytest.mark.parametrize("writer", WRITERS)
def test_a_file_that_cannot_be_flushed_leaves_the_old_one(tmp_path, monkeypatch, writer):
    write, name = WRITERS[writer]
    (tmp_path / name).write_bytes(b"old")
    frame(tmp_path)
    placed(tmp_path)
    before = sorted(os.listdir(tmp_path))

    def full(path):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(writing, "flush", full)
    with pytest.raises(OSError, match="No space left"):
        write(tmp_path)
    assert (tmp_path / name).read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == before


def canvas_of(data):
    canvas = quilvane.Canvas()
    canvas.add(data, len(data))
    return canvas


@pytest.mark.parametrize("chunk_of", [bytes, canvas_of], ids=["buffer", "canvas"])
def test_a_picture_comes_with_what_the_decode_that_drew_it_says(tmp_path, chunk_of):
    target, expected = tmp_path / "x.png", tmp_path / "expected.png"
    quilvane.process_chunk(NEW, len(NEW), str(expected))
    written = writing.PictureWriter().write(chunk_of(NEW), str(target))
    assert written == (str(target), quilvane.describe_chunk(NEW, len(NEW)))
    assert target.read_bytes() == expected.read_bytes()


def test_a_drawing_names_its_picture_once_drawn_and_a_refused_one_leaves_none(tmp_path):
    said = {"verdict": "drawn"}

    def elsewhere(chunk, path):
        quilvane.process_chunk(chunk, len(chunk), os.fsencode(path))
        return str(tmp_path / "named.png"), said

    writer = writing.PictureWriter()
    assert writer.write(NEW, str(tmp_path / "x.png"), elsewhere) == (
        str(tmp_path / "named.png"),
        said,
    )
    kept = (tmp_path / "named.png").read_bytes()
    with pytest.raises(writing.Refused) as refused:
        writer.write(OLD, str(tmp_path / "y.png"), elsewhere, refuse=lambda described: "no")
    assert (refused.value.description, refused.value.complaint) == (said, "no")
    assert os.listdir(tmp_path) == ["named.png"]
    assert (tmp_path / "named.png").read_bytes() == kept
    assert writer.written == [str(tmp_path / "named.png")]
