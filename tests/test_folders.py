"""Folders on this machine as inputs: a path or a file:// URL, whatever its layout, stands for the
chunks it holds, in sequence order, and for its volumes; hidden files, the command's own
pictures and what is neither are passed over, and a folder that holds nothing fails."""

import gzip
import os
import pathlib

import pytest

import level2_builder as lb
from cli_support import P, direct, run, write
from s3_support import synthetic_volume

STAMP = "20260811-225858"
PARTS = synthetic_volume(5, 3)
BARE = [f"{STAMP}-{n:03d}-{kind}" for n, kind in enumerate("SIE", 1)]
SWEEP = b"".join(PARTS)


def bare_chunks(folder, order=(2, 0, 1)):
    """The volume's chunks under bare names in folder, written out of sequence order."""
    for index in order:
        write(pathlib.Path(folder) / BARE[index], PARTS[index])


def url(path):
    return f"file://{pathlib.Path(path).resolve()}"


@pytest.mark.parametrize(
    "given",
    [
        pytest.param("f", id="a path"),
        pytest.param("f/", id="a path ending in /"),
        pytest.param("file-url/", id="a file:// folder of bare chunk names"),
        pytest.param("file-url", id="a file:// folder without its /"),
    ],
)
def test_a_folder_sweep_is_its_chunks_in_sequence_order(tmp_path, monkeypatch, capsys, given):
    if given.startswith("file"):
        pytest.importorskip("fsspec")
    monkeypatch.chdir(tmp_path)
    bare_chunks("f")
    write("f/notes.txt", b"not a chunk")
    write("f/.s.png.k2j4x8aa.tmp", b"a run's temporary file")
    source = (url("f") + given.removeprefix("file-url")) if given.startswith("file") else given
    code, out, err = run(capsys, source, "--sweep", "s.png")
    assert code == 0, err
    assert err == f"{P}{source.rstrip('/')}/: passed over 1 object that is not a chunk: notes.txt\n"
    assert out.startswith("rendered 3 files into s.png")
    assert pathlib.Path("s.png").read_bytes() == direct(tmp_path, SWEEP)


def test_a_folder_is_a_picture_per_input_and_passes_over_them_next_time(
    tmp_path, monkeypatch, capsys
):
    monkeypatch.chdir(tmp_path)
    bare_chunks("f")
    pictures = [name + ".png" for name in BARE]
    for round in range(2):
        code, out, err = run(capsys, "f", "-v")
        assert code == 0
        # beside each chunk, in sequence order
        assert [line.split(":")[0] for line in out.splitlines()[:-1]] == [
            f"f/{picture}" for picture in pictures
        ]
        assert err == (
            f"{P}f/: passed over 3 objects that are pictures or their sidecars: "
            f"{', '.join(pictures)}\n"
            if round
            else ""
        )
    for name, data in zip(BARE, PARTS):
        assert pathlib.Path(f"f/{name}.png").read_bytes() == direct(tmp_path, data)
    assert sorted(os.listdir("f")) == sorted(BARE + pictures)


def test_a_folder_of_volumes_is_a_picture_per_volume(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    plain, packed = (b"".join(synthetic_volume(tag, 3, "KTLX")) for tag in (7, 8))
    write("day/KTLX20260811_225858_V06", plain)
    write("day/KTLX20260811_230456_V06.gz", gzip.compress(packed, mtime=0))
    # the archive holds some volumes twice: the uncompressed copy is read
    write("day/KTLX20260811_225858_V06.gz", gzip.compress(b"another copy", mtime=0))
    bare_chunks("day/KTLX/5")  # a subfolder is not among what the folder holds
    code, out, err = run(capsys, "day", "--sweep", "-o", "out")
    assert code == 0
    assert err == (
        f"{P}day/: passed over 1 gzip-compressed copy of a volume also listed "
        f"uncompressed: KTLX20260811_225858_V06.gz\n"
    )
    assert out.startswith("rendered 2 volumes into out")
    assert {p.name: p.read_bytes() for p in pathlib.Path("out").iterdir()} == {
        "KTLX-20260811-225858.png": direct(tmp_path, plain),
        "KTLX-20260811-230456.png": direct(tmp_path, packed),
    }


def test_a_folder_sweep_draws_its_newest_volume(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    bare_chunks("f")
    older = lb.sector(0, 90, 120)
    write("f/20260811-225300-001-S", older)
    write("f/20260811-225300-002-I", older)
    code, _, err = run(capsys, "f", "--sweep", "s.png")
    assert (code, err) == (0, f"{P}f: passed over 2 chunks of older volumes\n")
    assert pathlib.Path("s.png").read_bytes() == direct(tmp_path, SWEEP)


def test_a_folder_without_its_start_chunk_says_so(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    bare_chunks("f", order=(1, 2))  # the sequence begins at 1, whichever chunks are there
    code, _, err = run(capsys, "f", "--sweep", "s.png")
    assert (code, err) == (0, f"{P}f: chunks 1 of the sequence are missing\n")
    assert pathlib.Path("s.png").read_bytes() == direct(tmp_path, PARTS[1] + PARTS[2])


def test_the_real_volume_as_a_folder(tmp_path, capsys, real_data):
    whole = b"".join(path.read_bytes() for path in sorted(real_data.iterdir()))
    for given in (real_data, url(real_data) + "/"):
        code, _, err = run(capsys, given, "--sweep", tmp_path / "s.png")
        assert (code, err) == (0, "")
        assert (tmp_path / "s.png").read_bytes() == direct(tmp_path, whole)
