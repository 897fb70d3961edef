"""--html and --animate on the command line: a picture per volume and the page that plays them,
an animation with or without the pictures kept, the errors of options, of one volume, of two
pictures of one name and of several sites, warnings and --strict, a second run over its own
outputs, --quiet and --verbose, the real volume, and the viewer's demo."""

import datetime
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from PIL import Image

import level2_builder
import quilvane
from cli_support import P, direct
from cli_support import run as run_cli
from conftest import read_png
from viewer_support import DAY, START, embedded, frame_chunk


def volume_chunks(minutes, east_dbz, site=b"KTST"):
    """One volume as a start chunk and two intermediate chunks (the sweep split in three)."""
    whole = frame_chunk(east_dbz, minutes, site, header=False)
    # split at record boundaries: records are control word + stream
    records, at = [], 0
    while at < len(whole):
        length = int.from_bytes(whole[at : at + 4], "big", signed=True)
        records.append(whole[at : at + 4 + length])
        at += 4 + length
    time_ms = (22 * 3600 + minutes * 60) * 1000
    header = level2_builder.volume_header(site, DAY, time_ms)
    return [header + b"".join(records[:2]), b"".join(records[2:4]), b"".join(records[4:])]


def write_volume(folder, number, minutes, east_dbz, site=b"KTST"):
    """The chunks of a volume laid out as SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-T."""
    stamp = (START + datetime.timedelta(minutes=minutes)).strftime("%Y%m%d-%H%M%S")
    paths = []
    for sequence, (kind, data) in enumerate(zip("SIE", volume_chunks(minutes, east_dbz, site)), 1):
        path = folder / site.decode() / str(number) / f"{stamp}-{sequence:03d}-{kind}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        paths.append(path)
    return paths


@pytest.fixture
def volumes(tmp_path):
    """Two volumes of chunks, a whole volume under an archive name, and one under a name that
    says nothing, whose site and time come from its data."""
    inputs = tmp_path / "in"
    later = write_volume(inputs, 12, 5, 55)
    earlier = write_volume(inputs, 11, 0, 35)
    archive = inputs / "KTST20260810_221000_V06"
    archive.write_bytes(frame_chunk(65, 10))
    mystery = inputs / "mystery.ar2"
    mystery.write_bytes(frame_chunk(45, 15))
    return [*later, archive, *earlier, mystery]


NAMES = [
    "KTST-20260810-220000.png",
    "KTST-20260810-220500.png",
    "KTST-20260810-221000.png",
    "KTST-20260810-221500.png",
]


def test_html_renders_a_picture_per_volume_and_the_page(tmp_path, capsys, volumes):
    code, out, err = run_cli(capsys, *volumes, "--html", tmp_path / "out")
    assert (code, err) == (0, "")
    assert out.startswith(f"rendered 4 volumes into {tmp_path / 'out'} in ")
    assert out.rstrip().endswith(f"; wrote {tmp_path / 'out' / 'index.html'}")
    assert sorted(os.listdir(tmp_path / "out")) == sorted(NAMES + ["index.html"])
    groups = [volumes[4:7], volumes[:3], volumes[3:4], volumes[7:]]
    for name, group in zip(NAMES, groups):
        data = b"".join(path.read_bytes() for path in group)
        assert (tmp_path / "out" / name).read_bytes() == direct(tmp_path, data), name
    data = embedded((tmp_path / "out" / "index.html").read_text())
    assert [(f["name"], f["label"]) for f in data["sites"][0]["frames"]] == [
        (name, f"2026-08-10 22:{5 * k:02d}:00 UTC") for k, name in enumerate(NAMES)
    ]


def test_animate_alone_keeps_no_picture(tmp_path, capsys, volumes, monkeypatch):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(scratch))
    code, out, err = run_cli(capsys, *volumes, "--animate", tmp_path / "loop.gif")
    assert (code, err) == (0, "")
    assert out.rstrip().endswith(f"; wrote {tmp_path / 'loop.gif'} (4 frames)")
    assert sorted(os.listdir(tmp_path)) == ["in", "loop.gif", "scratch"]
    assert os.listdir(scratch) == []
    with Image.open(tmp_path / "loop.gif") as animation:
        assert animation.n_frames == 4


def test_animate_with_a_folder_keeps_the_pictures(tmp_path, capsys, volumes):
    code, _, err = run_cli(
        capsys, *volumes, "--animate", tmp_path / "loop.png", "-o", tmp_path / "frames"
    )
    assert (code, err) == (0, "")
    assert sorted(os.listdir(tmp_path / "frames")) == NAMES
    code, _, err = run_cli(
        capsys, *volumes, "--animate", tmp_path / "loop.gif", "--html", tmp_path / "page"
    )
    assert (code, err) == (0, "")
    assert sorted(os.listdir(tmp_path / "page")) == sorted(NAMES + ["index.html"])


@pytest.mark.parametrize(
    "argv, message",
    [
        (["c", "--html", "d", "--sweep", "s.png"], "--html cannot be used with --sweep"),
        (["--latest", "KTLX", "--animate", "a.gif"], "--animate cannot be used with --latest"),
        (["c", "--html", "d", "-o", "e"], "-o cannot be used with --html"),
        (["c", "--html", "s3://bucket/page/"], "--html writes local files, not URLs"),
        (["c", "--animate", "loop.mp4"], "--animate writes OUT.png or OUT.gif, not loop.mp4"),
        (["c", "--animate", "a.gif", "-o", "s3://bucket/frames/"], "-o with --animate is a local"),
    ],
)
def test_viewer_option_errors(tmp_path, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    code, _, err = run_cli(capsys, *argv)
    assert code == 2 and message in err, err
    assert os.listdir(tmp_path) == []


def test_a_volume_that_fails_leaves_the_others_on_the_page(tmp_path, capsys, volumes):
    code, out, err = run_cli(capsys, *volumes, tmp_path / "gone", "--html", tmp_path / "out")
    assert code == 1
    assert err == f"quilvane-render: {tmp_path / 'gone'}: cannot read: No such file or directory\n"
    assert out.startswith("rendered 4 of 5 volumes")
    assert len(embedded((tmp_path / "out" / "index.html").read_text())["sites"][0]["frames"]) == 4


def test_two_pictures_of_one_name_are_not_made(tmp_path, capsys, volumes):
    # the volume of 22:00 once more, whole, under its archive name
    again = tmp_path / "in" / "KTST20260810_220000_V06"
    again.write_bytes(frame_chunk(45, 0))
    code, _, err = run_cli(capsys, *volumes, again, "--html", tmp_path / "out")
    assert code == 1
    assert err == (
        f"quilvane-render: {again}: skipped: {tmp_path / 'out' / NAMES[0]} is also the "
        f"picture of {volumes[4]} (+2)\n"
    )


def test_several_sites_make_one_page_and_no_animation(tmp_path, capsys, volumes):
    other = write_volume(tmp_path / "in", 3, 0, 35, b"KOTH")
    code, _, err = run_cli(
        capsys, *volumes, *other, "--html", tmp_path / "out", "--animate", tmp_path / "loop.gif"
    )
    assert code == 1
    assert err == (
        f"quilvane-render: {tmp_path / 'loop.gif'}: the frames are of 2 sites "
        f"(KOTH, KTST); an animation shows one\n"
    )
    labels = [
        site["label"] for site in embedded((tmp_path / "out" / "index.html").read_text())["sites"]
    ]
    assert labels == ["KOTH", "KTST"] and not (tmp_path / "loop.gif").exists()


def test_animate_without_pillow_renders_nothing(tmp_path, capsys, volumes, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)
    code, out, err = run_cli(
        capsys, *volumes, "--animate", tmp_path / "a.gif", "-o", tmp_path / "frames"
    )
    assert (code, out) == (1, "")
    assert err == "quilvane-render: an animation needs Pillow: pip install 'quilvane[animate]'\n"
    assert not (tmp_path / "frames").exists()


def test_empty_volumes_are_warned_of_and_strict_leaves_them_out(tmp_path, capsys, volumes):
    empty = tmp_path / "in" / "KTST20260810_222000_V06"
    empty.write_bytes(level2_builder.volume_header(b"KTST", DAY, (22 * 3600 + 20 * 60) * 1000))
    out = tmp_path / "out"
    code, _, err = run_cli(capsys, *volumes, empty, "--html", out, "--geo")
    assert code == 0
    picture = out / "KTST-20260810-222000.png"
    assert err == (
        f"{P}{picture}: no radial drawn (no lowest-cut reflectivity); not "
        f"georeferenced: no site position in the data, so no .pgw, .prj or .aux.xml\n"
    )
    # each picture has its --geo sidecars, and the empty one is a frame like the others
    assert sorted(os.listdir(out)) == sorted(
        ["index.html", picture.name, picture.name[:-4] + ".json"]
        + [
            name[:-4] + suffix
            for name in NAMES
            for suffix in (".png", ".pgw", ".prj", ".png.aux.xml", ".json")
        ]
    )
    assert len(embedded((out / "index.html").read_text())["sites"][0]["frames"]) == 5
    shutil.rmtree(out)
    code, out_text, err = run_cli(capsys, *volumes, empty, "--html", out, "--strict")
    assert code == 1
    assert err == f"{P}{picture}: not written: no radial drawn (no lowest-cut reflectivity)\n"
    assert out_text.startswith("rendered 4 of 5 volumes")
    assert sorted(os.listdir(out)) == sorted(NAMES + ["index.html"])


def test_a_second_run_over_its_folder_passes_over_its_outputs(tmp_path, capsys, volumes):
    out = tmp_path / "out"
    argv = ["--html", out, "--animate", out / "loop.gif"]
    assert run_cli(capsys, *volumes, *argv)[0] == 0
    first = {path.name: path.read_bytes() for path in out.iterdir()}
    code, _, err = run_cli(capsys, *volumes, *sorted(out.iterdir()), *argv)
    assert code == 0
    assert err == (
        f"{P}passed over 6 inputs that are pictures or their sidecars: "
        f"{NAMES[0]}, {NAMES[1]}, {NAMES[2]}, ...\n"
    )
    assert {path.name: path.read_bytes() for path in out.iterdir()} == first


@pytest.mark.parametrize("option, lines", [("-q", 0), ("-v", 5)])
def test_quiet_and_verbose(tmp_path, capsys, volumes, option, lines):
    code, out, err = run_cli(capsys, *volumes, "--html", tmp_path / "out", option)
    assert (code, err) == (0, "")
    assert len(out.splitlines()) == lines
    if option == "-v":
        assert out.splitlines()[0] == (
            f"{tmp_path / 'out' / NAMES[1]}: drawn (720 radials), KTST, "
            f"2026-08-10 22:05:00 to 22:05:00 UTC"
        )


def test_html_imports_no_pillow(tmp_path, volumes):
    script = (
        "import sys, quilvane_render\n"
        "code = quilvane_render.main(sys.argv[1:])\n"
        "print(code, 'PIL' in sys.modules)\n"
    )
    done = subprocess.run(
        [sys.executable, "-P", "-c", script, *map(str, volumes), "--html", str(tmp_path / "out")],
        capture_output=True,
        text=True,
    )
    assert done.stdout.splitlines()[-1] == "0 False", done.stdout + done.stderr


def test_html_of_the_real_volume(tmp_path, capsys, real_data):
    code, _, err = run_cli(capsys, *sorted(real_data.iterdir()), "--html", tmp_path / "out")
    assert (code, err) == (0, "")
    # the bare chunk names give the time; the site comes from the data
    assert sorted(os.listdir(tmp_path / "out")) == ["TORD-20260811-225858.png", "index.html"]
    data = embedded((tmp_path / "out" / "index.html").read_text())
    assert data["sites"][0]["label"] == "TORD"
    assert data["sites"][0]["frames"][0]["label"] == "2026-08-11 22:58:58 UTC"


def test_the_viewer_demo(tmp_path):
    demo = pathlib.Path(__file__).resolve().parents[1] / "examples" / "viewer_demo.py"
    paths = [str(pathlib.Path(quilvane.__file__).parent), os.environ.get("PYTHONPATH")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))
    done = subprocess.run(
        [sys.executable, "-P", str(demo), str(tmp_path / "view")],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    assert done.stdout == f"{tmp_path / 'view' / 'index.html'}\n"
    data = embedded((tmp_path / "view" / "index.html").read_text())
    shown = data["sites"][0]["frames"]
    assert [f["label"][11:16] for f in shown] == [
        "22:00",
        "22:05",
        "22:10",
        "22:15",
        "22:20",
        "22:25",
    ]
    assert {f["gate"] for f in shown} == {250}
    first, last = (read_png(tmp_path / "view" / shown[i]["name"]) for i in (0, -1))
    assert (first != last).any()  # the weather moves
