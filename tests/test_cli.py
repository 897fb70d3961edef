"""The quilvane-render command: output names, sweeps, threads, progress, errors and exit codes,
and a missing optional package named."""

import gzip
import io
import os
import pathlib
import sys

import pytest

import level2_builder
import quilvane_render
from cli_support import P, direct, run, write

# A volume's start chunk (with the volume header) and two intermediate chunks (without), each
# covering its own third of the circle at its own reflectivity.
START = level2_builder.sector(0, 120, 120, gates=400)
MIDDLE = level2_builder.sector(120, 240, 160, gates=400, header=False)
LAST = level2_builder.sector(240, 360, 200, gates=400, header=False)


@pytest.mark.parametrize(
    "inputs, options, outputs, warnings",
    [
        # the input's whole name with .png appended
        pytest.param(
            ["d1/start", "d2/middle.ar2"],
            [],
            ["d1/start.png", "d2/middle.ar2.png"],
            "",
            id="beside each input",
        ),
        pytest.param(["start"], [], ["start.png"], "", id="in the working directory"),
        pytest.param(
            ["d1/start", "d2/middle.ar2"],
            ["-o", "d1"],
            ["d1/start.png", "d1/middle.ar2.png"],
            "",
            id="into an existing directory",
        ),
        pytest.param(
            ["d1/start", "d2/middle.ar2"],
            ["-o", "new"],
            ["new/start.png", "new/middle.ar2.png"],
            "",
            id="into a new directory",
        ),
        # an empty file cannot be mapped and still gives the empty disc
        pytest.param(
            ["d1/empty"],
            ["-o", "out"],
            ["out/empty.png"],
            "quilvane-render: out/empty.png: no radial drawn (no Level II data)\n",
            id="empty input",
        ),
        # the name reaches the file system byte for byte
        pytest.param(
            [os.fsdecode(b"caf\xe9")], [], [os.fsdecode(b"caf\xe9.png")], "", id="name not UTF-8"
        ),
    ],
)
def test_one_picture_per_input(tmp_path, monkeypatch, capsys, inputs, options, outputs, warnings):
    monkeypatch.chdir(tmp_path)
    contents = {"start": START, "middle.ar2": MIDDLE, "empty": b""}
    for name in inputs:
        write(name, contents.get(os.path.basename(name), LAST))
    code, out, err = run(capsys, *inputs, *options)
    assert (code, err) == (0, warnings)
    assert out.startswith(f"rendered {len(inputs)} file")
    for name, output in zip(inputs, outputs):
        assert pathlib.Path(output).read_bytes() == direct(
            tmp_path, pathlib.Path(name).read_bytes()
        )


def test_sweep_is_one_call_on_the_chunks_in_order(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    for name, data in [("s", START), ("m", MIDDLE), ("l", LAST)]:
        write(name, data)
    code, out, err = run(capsys, "s", "m", "l", "--sweep", "sweep.png")
    assert (code, err) == (0, "")
    assert out.startswith("rendered 3 files into sweep.png")
    picture = pathlib.Path("sweep.png").read_bytes()
    assert picture == direct(tmp_path, START + MIDDLE + LAST)
    assert picture != direct(tmp_path, START)


def test_real_volume_threads_and_sweep(tmp_path, capsys, real_data):
    chunks = sorted(real_data.iterdir())
    pictures = {}
    for threads in (1, 8):
        out_dir = tmp_path / f"j{threads}"
        assert run(capsys, *chunks, "-o", out_dir, "-j", threads)[0] == 0
        pictures[threads] = {p.name: p.read_bytes() for p in out_dir.iterdir()}
    assert sorted(pictures[1]) == [c.name + ".png" for c in chunks]
    assert pictures[1] == pictures[8]
    assert len(set(pictures[1].values())) > 1
    # the mapped file gives what the file's bytes give
    assert pictures[1][chunks[4].name + ".png"] == direct(tmp_path, chunks[4].read_bytes())

    assert run(capsys, *chunks, "--sweep", tmp_path / "sweep.png")[0] == 0
    whole = b"".join(c.read_bytes() for c in chunks)
    assert (tmp_path / "sweep.png").read_bytes() == direct(tmp_path, whole)


def setup_errors(tmp_path):
    write(tmp_path / "a", START)
    write(tmp_path / "b", MIDDLE)
    write(tmp_path / "d1/a", START)
    write(tmp_path / "d2/a", MIDDLE)
    write(tmp_path / "a.png", LAST)  # a chunk whose name is a's output
    (tmp_path / "dir").mkdir()
    (tmp_path / "blocked/b.png").mkdir(parents=True)  # an output that cannot be written


# Should a bad argument get through, the command fails at once, reaching for no real server.
NOWHERE = ["--endpoint-url", "http://127.0.0.1:9", "--retries", "0"]


@pytest.mark.parametrize(
    "argv, code, errors, written, absent",
    [
        pytest.param(
            ["a", "missing", "-o", "out"],
            1,
            [P + "missing: cannot read: No such file or directory"],
            ["out/a.png"],
            [],
            id="missing input",
        ),
        pytest.param(
            ["dir", "a", "-o", "out"],
            1,
            [P + "dir: no chunks or volumes"],
            ["out/a.png"],
            [],
            id="a folder that holds nothing",
        ),
        pytest.param(
            ["a", "b", "-o", "blocked"],
            1,
            [P + "blocked/b.png: cannot write: Is a directory"],
            ["blocked/a.png"],
            [],
            id="unwritable output",
        ),
        pytest.param(
            ["a", "-o", "nope/out"],
            1,
            [P + "nope/out: cannot create output directory: directory nope does not exist"],
            [],
            ["nope"],
            id="output directory missing",
        ),
        pytest.param(
            ["b", "-o", "a"],
            1,
            [P + "a: not a directory"],
            [],
            ["b.png"],
            id="output directory a file",
        ),
        pytest.param(
            ["a", "--sweep", "nope/s.png"],
            1,
            [P + "nope/s.png: cannot write: directory nope does not exist"],
            [],
            ["nope"],
            id="sweep directory missing",
        ),
        # a sweep with a chunk missing would be another picture: nothing is written
        pytest.param(
            ["a", "missing", "b", "--sweep", "s.png"],
            1,
            [P + "missing: cannot read: No such file or directory"],
            [],
            ["s.png"],
            id="sweep input missing",
        ),
        # two inputs of one name would race for one output
        pytest.param(
            ["d1/a", "d2/a", "-o", "out"],
            1,
            [P + "d2/a: skipped: out/a.png is also the output of d1/a"],
            ["out/a.png"],
            [],
            id="outputs collide",
        ),
        # writing a.png would truncate it while another thread maps it
        pytest.param(
            ["a", "a.png"],
            1,
            [P + "a: skipped: its output a.png is also an input"],
            ["a.png.png"],
            [],
            id="output is an input",
        ),
        pytest.param([], 2, None, [], [], id="no input"),
        pytest.param(["a", "-j", "0"], 2, None, [], ["a.png.png"], id="no threads"),
        pytest.param(["a", "-j", "many"], 2, None, [], [], id="threads not a number"),
        pytest.param(
            ["--follow", "KTLX", "--interval", "1e300", *NOWHERE],
            2,
            None,
            [],
            [],
            id="interval too long to sleep",
        ),
        pytest.param(
            ["--follow", "KTLX", "--interval", "inf", *NOWHERE],
            2,
            None,
            [],
            [],
            id="interval infinite",
        ),
        pytest.param(
            ["a", "-o", "out", "--sweep", "s.png"],
            2,
            None,
            [],
            ["out", "s.png"],
            id="sweep and outdir",
        ),
    ],
)
def test_errors(tmp_path, monkeypatch, capsys, argv, code, errors, written, absent):
    setup_errors(tmp_path)
    monkeypatch.chdir(tmp_path)
    before = pathlib.Path("a.png").read_bytes()
    got, out, err = run(capsys, *argv)
    assert got == code
    if errors is None:
        assert err.startswith("usage: quilvane-render")
    else:
        assert err.splitlines() == errors
        assert ("; 1 failed" in out) == bool(written)
    for name in written:
        assert pathlib.Path(name).is_file()
    for name in absent:
        assert not pathlib.Path(name).exists()
    assert pathlib.Path("a.png").read_bytes() == before


def test_a_folder_that_holds_nothing_to_draw_fails(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write("empty/notes.txt", b"not a chunk")
    folder, missing = f"file://{tmp_path}/empty/", f"file://{tmp_path}/missing/"
    code, out, err = run(capsys, folder, missing, "-o", "out")
    assert code == 1
    assert err.splitlines()[-2:] == [
        f"{P}{folder}: no chunks or volumes",
        f"{P}{missing}: no chunks or volumes",
    ]
    assert out.startswith("rendered 0 of 2 files ") and out.endswith("; 2 failed\n")


@pytest.mark.parametrize(
    "mode",
    [["--sweep", "-o", "out"], ["--html", "out"]],
    ids=["the sweep of each volume", "the page"],
)
def test_a_folder_that_holds_nothing_fails_a_picture_per_volume(
    tmp_path, monkeypatch, capsys, mode
):
    monkeypatch.chdir(tmp_path)
    write("empty/notes.txt", b"not a chunk")
    write("chunks/20260811-225858-001-S", START)
    os.mkdir("bare")
    folders = ["empty", f"file://{tmp_path}/bare/", "chunks"]
    code, _, err = run(capsys, *folders, *mode)
    assert code == 1
    lines = err.splitlines()
    for folder in folders[:2]:
        assert f"{P}{folder}: no chunks or volumes" in lines, lines
    # the folder that holds a chunk is drawn
    assert [name for name in os.listdir("out") if name.endswith(".png")] == [
        "KTST-20260811-225858.png"
    ]


@pytest.mark.parametrize(
    "mode, picture",
    [
        (["-o", "out"], "out/KTST20260811_225858_V06.png"),
        (["--sweep", "out/s.png"], "out/s.png"),
        (["--sweep", "-o", "out"], "out/KTST-20260811-225858.png"),
        (["--html", "out"], "out/KTST-20260811-225858.png"),
    ],
    ids=["a picture per input", "a sweep", "the sweep of each volume", "the page"],
)
def test_a_gzip_volume_on_disk_is_read_uncompressed_in_every_mode(
    tmp_path, monkeypatch, capsys, mode, picture
):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    volume = START + MIDDLE + LAST
    write("KTST20260811_225858_V06.gz", gzip.compress(volume, mtime=0))
    code, _, err = run(capsys, "KTST20260811_225858_V06.gz", *mode)
    assert (code, err) == (0, "")
    assert pathlib.Path(picture).read_bytes() == direct(tmp_path, volume)


def test_a_sweep_reads_urls_by_their_literal_names(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write("c[1]", START)
    write("c1", LAST)  # what c[1] would match as a pattern
    write("d", MIDDLE)
    code, _, err = run(
        capsys, f"file://{tmp_path}/c[1]", f"file://{tmp_path}/d", "--sweep", "s.png"
    )
    assert (code, err) == (0, "")
    assert pathlib.Path("s.png").read_bytes() == direct(tmp_path, START + MIDDLE)


# "--sweep chunks/*" takes the first chunk for OUT.png: replacing it would lose it.
@pytest.mark.parametrize(
    "argv",
    [["--sweep", "a", "b"], ["a", "b", "--sweep", "b"]],
    ids=["the first input", "an input named twice"],
)
def test_a_sweep_replaces_no_file_that_is_not_a_picture(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    write("a", START)
    write("b", MIDDLE)
    target = argv[argv.index("--sweep") + 1]
    assert run(capsys, *argv) == (
        1,
        "",
        f"{P}{target}: not written: it exists and is not a "
        f"picture (an input given right after --sweep?)\n",
    )
    assert (pathlib.Path("a").read_bytes(), pathlib.Path("b").read_bytes()) == (START, MIDDLE)
    assert run(capsys, "a", "b", "--sweep", "s.png")[0] == 0
    assert run(capsys, "a", "b", "--sweep", "s.png")[0] == 0  # a picture is replaced


def test_help_shows_examples(capsys):
    code, out, _ = run(capsys, "--help")
    assert code == 0
    assert "quilvane-render chunks/* --sweep sweep.png" in out
    assert "-j N" in out


@pytest.mark.parametrize("missing", ["fsspec", "s3fs"])
@pytest.mark.parametrize(
    "argv",
    [
        ["s3://bucket/KTLX/1/20260811-225858-001-S"],
        ["s3://bucket/KTLX/1/", "--sweep", "s.png"],
        ["--latest", "KTLX"],
    ],
)
def test_a_missing_optional_package_is_named(tmp_path, monkeypatch, capsys, missing, argv):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, missing, None)
    code, _, err = run(capsys, *argv)
    assert code == 1
    assert err.count("\n") == 1 and "pip install 'quilvane[cloud]'" in err, err
    assert os.listdir(tmp_path) == []


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "files, terminal, tqdm_installed, bar",
    [
        (5, True, True, "5/5"),
        (5, True, False, "] 5/5 files"),
        (5, False, True, None),
        (2, True, True, None),
    ],
)
def test_progress_bar(tmp_path, monkeypatch, files, terminal, tqdm_installed, bar):
    monkeypatch.chdir(tmp_path)
    names = [f"c{i}" for i in range(files)]
    for name in names:
        write(name, START)
    if not tqdm_installed:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    stderr = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", stderr)
    assert quilvane_render.main(names) == 0
    if bar is None:
        assert stderr.getvalue() == ""
    else:
        assert bar in stderr.getvalue()
