"""What the command says besides its pictures: pictures with no radial drawn, --strict, sweeps of
chunks from different sites or volumes and --force, inputs that are its own earlier pictures and
sidecars, and --quiet and --verbose in every runner."""

import datetime
import functools
import os
import pathlib
import signal
import threading

import pytest

import level2_builder as lb
import quilvane
from cli_support import WAIT_SECONDS, P, direct, follow, run, run_s3, wait_for, write
from s3_support import (  # noqa: F401
    CHUNKS_BUCKET,
    REAL_TIME,
    chunk_key,
    s3_environment,
    s3_server,
    synthetic_volume,
)

DAY, MS = 20677, 82_738_000  # 2026-08-11 22:58:58 UTC
# Chunks of radials of KAAA over a sector, one second apart from 22:58:58.
sector = functools.partial(lb.sector, raw=150, station=b"KAAA", date=DAY, time_ms=MS, step_ms=1000)
DRAWN = sector(0, 90)
OF_KTLX = sector(0, 90, station=b"KTLX")  # of the site that keys and archive names give
HIGH_CUT = sector(0, 90, elevation_number=5)  # radials, but none of the lowest cuts
PNG = b"\x89PNG\r\n\x1a\n" + bytes(40)


@pytest.fixture
def mixed_inputs(tmp_path, monkeypatch):
    """One chunk that draws, then three that draw nothing, each for its own reason."""
    monkeypatch.chdir(tmp_path)
    for name, data in [("drawn", DRAWN), ("empty", b""), ("text", b"hello\n"), ("high", HIGH_CUT)]:
        write(name, data)
    return ["drawn", "empty", "text", "high"]


NO_RADIAL = [
    f"{P}empty.png: no radial drawn (no Level II data)",
    f"{P}text.png: no radial drawn (no Level II data)",
    f"{P}high.png: no radial drawn (no lowest-cut reflectivity)",
]


def test_pictures_with_no_radial_drawn_are_written_with_a_warning(mixed_inputs, capsys):
    code, out, err = run(capsys, *mixed_inputs)
    assert code == 0
    # one line for them all; -v lists them (test_verbose_says_each_verdict_site_and_time)
    assert err.splitlines() == [
        f"{P}3 of 4 pictures drew no radial (start chunks carry only metadata; -v lists them)"
    ]
    assert out.startswith("rendered 4 files in ")
    for name in mixed_inputs:
        assert pathlib.Path(f"{name}.png").is_file()


def test_strict_makes_them_errors(mixed_inputs, capsys):
    code, out, err = run(capsys, *mixed_inputs, "--strict")
    assert code == 1
    assert err.splitlines() == [
        line.replace(": no radial", ": not written: no radial") for line in NO_RADIAL
    ]
    assert out.startswith("rendered 1 of 4 files in ") and out.endswith("; 3 failed\n")
    assert sorted(p.name for p in pathlib.Path().glob("*.png")) == ["drawn.png"]


@pytest.mark.parametrize(
    "options, code, errors",
    [
        (["--quiet"], 0, []),
        (
            ["--quiet", "--strict"],
            1,
            [line.replace(": no radial", ": not written: no radial") for line in NO_RADIAL],
        ),
    ],
)
def test_quiet_keeps_only_the_errors(mixed_inputs, capsys, options, code, errors):
    write("earlier.png", PNG)  # passed over, which would be a note
    got, out, err = run(capsys, *mixed_inputs, "earlier.png", "missing", *options)
    assert got == 1  # the missing input fails either way
    assert out == ""
    assert err.splitlines() == errors + [f"{P}missing: cannot read: No such file or directory"]


def test_verbose_says_each_verdict_site_and_time(mixed_inputs, capsys):
    code, out, err = run(capsys, *mixed_inputs, "-v")
    assert code == 0 and err.splitlines() == NO_RADIAL
    assert out.splitlines()[:-1] == [
        "drawn.png: drawn (90 radials), KAAA, 2026-08-11 22:58:58 to 23:00:27 UTC",
        "empty.png: no Level II data, site unknown, time unknown",
        "text.png: no Level II data, site unknown, time unknown",
        "high.png: no lowest-cut reflectivity, KAAA, volume of 2024-10-03 00:00:00 UTC",
    ]


@pytest.mark.parametrize(
    "options, code, out, err, written",
    [
        pytest.param(
            [],
            0,
            "rendered 1 file into s.png",
            [f"{P}s.png: no radial drawn (no lowest-cut reflectivity)"],
            True,
            id="warned",
        ),
        pytest.param(
            ["--strict"],
            1,
            "",
            [f"{P}s.png: not written: no radial drawn (no lowest-cut reflectivity)"],
            False,
            id="strict",
        ),
        pytest.param(["-q"], 0, "", [], True, id="quiet"),
        pytest.param(
            ["-v"],
            0,
            "s.png: no lowest-cut reflectivity, KAAA, volume of 2024-10-03 "
            "00:00:00 UTC\nrendered 1 file into s.png",
            [f"{P}s.png: no radial drawn (no lowest-cut reflectivity)"],
            True,
            id="verbose",
        ),
    ],
)
def test_a_sweep_with_no_radial_drawn(
    tmp_path, monkeypatch, capsys, options, code, out, err, written
):
    monkeypatch.chdir(tmp_path)
    write("high", HIGH_CUT)
    got, stdout, stderr = run(capsys, "high", "--sweep", "s.png", *options)
    assert (got, stderr.splitlines()) == (code, err)
    assert stdout.startswith(out) and (stdout == "") == (out == "")
    assert pathlib.Path("s.png").exists() == written


S1, S2 = "20260811-225858", "20260811-230456"
REFUSED = (
    f"{P}s.png: not written: its chunks come from {{}}, which would be drawn over each "
    f"other; --force draws them anyway"
)


@pytest.mark.parametrize(
    "files, mixture",
    [
        pytest.param(
            {f"KTLX/585/{S1}-001-S": OF_KTLX, f"KTLX/586/{S2}-001-S": OF_KTLX},
            f"2 volumes (KTLX/585 {S1}, KTLX/586 {S2})",
            id="two volumes by their keys",
        ),
        pytest.param(
            {f"KTLX/585/{S1}-001-S": OF_KTLX, f"KTLX/585/{S2}-002-I": OF_KTLX},
            f"2 volumes (KTLX/585 {S1}, KTLX/585 {S2})",
            id="a volume number reused",
        ),
        pytest.param(
            {f"{S1}-001-S": DRAWN, f"{S2}-002-I": DRAWN},
            f"2 volumes ({S1}, {S2})",
            id="two volumes by chunk names",
        ),
        pytest.param(
            {"KTLX20260811_225858_V06": OF_KTLX, "KTLX20260811_230456_V06": OF_KTLX},
            f"2 volumes (KTLX {S1}, KTLX {S2})",
            id="two archive volumes",
        ),
        pytest.param(
            {
                "a": sector(0, 90, station=b"KAAA"),
                "b": sector(90, 180, station=b"KBBB", header=False),
            },
            "2 sites (KAAA, KBBB)",
            id="two sites by their radials",
        ),
        pytest.param(
            {
                f"KTLX/585/{S1}-001-S": DRAWN,
                f"{S1}-002-I": sector(90, 180, header=False),
                "no-name": sector(180, 270, header=False),
            },
            None,
            id="one volume, named in different ways",
        ),
    ],
)
def test_a_sweep_of_mixed_chunks_is_refused_unless_forced(
    tmp_path, monkeypatch, capsys, files, mixture
):
    monkeypatch.chdir(tmp_path)
    for name, data in files.items():
        write(name, data)
    code, out, err = run(capsys, *files, "--sweep", "s.png")
    if mixture is None:
        assert (code, err) == (0, "")
    else:
        assert (code, out, err) == (1, "", REFUSED.format(mixture) + "\n")
        assert not pathlib.Path("s.png").exists()
        code, out, err = run(capsys, *files, "--sweep", "s.png", "--force")
        assert code == 0
        assert err == f"{P}s.png: drawing chunks of {mixture} over each other, as --force asks\n"
    assert pathlib.Path("s.png").read_bytes() == direct(tmp_path, b"".join(files.values()))


def test_a_refused_sweep_reads_nothing_when_the_names_tell(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write(f"{S1}-001-S", DRAWN)
    code, _, err = run(capsys, f"{S1}-001-S", f"{S2}-002-I", "--sweep", "s.png")
    assert code == 1 and err.startswith(f"{P}s.png: not written: its chunks come from 2 volumes")


def earlier_run(folder):
    """A folder after a run with --geo: a chunk, its picture and sidecars, and other files."""
    write(folder / "x", DRAWN)
    quilvane.process_chunk(DRAWN, len(DRAWN), str(folder / "x.png"))
    for suffix in (".pgw", ".prj", ".png.aux.xml", ".json"):
        write(folder / f"x{suffix}", b"sidecar\n")
    write(folder / "x.tif", b"II*\0" + bytes(40))  # a GeoTIFF by its bytes
    write(folder / "snapshot", PNG)  # a picture by its bytes, whatever its name
    write(folder / "data.png", sector(90, 180))  # named like a picture, but radar data
    write(folder / "notes.json", b"{}\n")  # no picture of its name beside it


def test_a_folder_of_earlier_pictures_is_passed_over(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    earlier_run(pathlib.Path("f"))
    for round in range(2):  # and again, over what the first round wrote
        inputs = sorted(str(p) for p in pathlib.Path("f").iterdir())
        code, out, err = run(capsys, *inputs)
        assert code == 0
        pictures = "data.png.png, notes.json.png, snapshot" if round else "snapshot, x.json, x.pgw"
        count = 9 if round else 7
        lines = err.splitlines()
        assert lines[0] == (
            f"{P}passed over {count} inputs that are pictures or their sidecars: {pictures}, ..."
        )
        assert lines[1:] == [f"{P}f/notes.json.png: no radial drawn (no Level II data)"]
        assert out.startswith("rendered 3 files in ")
        assert pathlib.Path("f/x.png").read_bytes() == direct(tmp_path, DRAWN)
        assert pathlib.Path("f/data.png.png").read_bytes() == direct(tmp_path, sector(90, 180))
    assert sorted(os.listdir("f")) == sorted(
        [
            "x",
            "x.png",
            "x.pgw",
            "x.prj",
            "x.png.aux.xml",
            "x.tif",
            "x.json",
            "snapshot",
            "data.png",
            "data.png.png",
            "notes.json",
            "notes.json.png",
        ]
    )


def test_a_sweep_passes_over_its_own_picture(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write("f/a", DRAWN)
    write("f/b", sector(90, 180, header=False))
    for round in range(2):
        code, _, err = run(
            capsys, *sorted(map(str, pathlib.Path("f").iterdir())), "--sweep", "f/s.png", "--geo"
        )
        assert code == 0
        passed = "2 inputs that are pictures or their sidecars: s.json, s.png"
        assert err == (f"{P}passed over {passed}\n" if round else "") + (
            f"{P}f/s.png: not georeferenced: no site position in the data, so no .pgw, .prj or "
            f".aux.xml\n"
        )
        assert pathlib.Path("f/s.png").read_bytes() == direct(
            tmp_path, DRAWN + sector(90, 180, header=False)
        )


def test_urls_named_like_pictures_are_passed_over(tmp_path, monkeypatch, capsys):
    pytest.importorskip("fsspec")
    monkeypatch.chdir(tmp_path)
    write("in/x", DRAWN)
    write("in/x.png", DRAWN)  # by its name: a URL's bytes are not read to tell
    code, out, err = run(capsys, f"file://{tmp_path}/in/x", f"file://{tmp_path}/in/x.png")
    assert (code, err) == (
        0,
        f"{P}passed over 1 input that is a picture or a picture's sidecar: x.png\n",
    )
    assert sorted(os.listdir()) == ["in", "x.png"]


@pytest.mark.parametrize(
    "argv",
    [
        ["a", "--force"],
        ["a", "-q", "-v"],
        ["--latest", "KTLX", "--force"],
    ],
)
def test_options_that_do_not_go_together(capsys, argv):
    code, _, err = run(capsys, *argv)
    assert code == 2 and err.startswith("usage: quilvane-render")


@pytest.mark.parametrize(
    "option, lines",
    [
        ("-q", 0),
        ("", 2),
        ("-v", 3),
    ],
)
def test_latest_quiet_and_verbose(s3_server, tmp_path, capsys, option, lines):
    target = tmp_path / "latest.png"
    code, out, err = run_s3(
        capsys, s3_server, "--latest", "KONE", "-o", target, *([option] if option else [])
    )
    assert (code, err) == (0, "")
    said = out.splitlines()
    assert len(said) == lines
    if option == "-v":
        assert said[1].startswith(f"{target}: drawn (") and ", KONE, " in said[1]
    assert target.is_file()


def stop(process):
    process.send_signal(signal.SIGINT)
    return process.communicate(timeout=WAIT_SECONDS)


@pytest.mark.parametrize("site, options", [("KQUI", ["-q"]), ("KVRB", ["-v", "--geo"])])
def test_follow_quiet_and_verbose(s3_server, tmp_path, site, options):
    client = s3_server.client()
    start = REAL_TIME + datetime.timedelta(days=3)
    parts = synthetic_volume(7, 3)
    for sequence, (kind, data) in enumerate(zip("SIE", parts), 1):
        client.put_object(
            Bucket=CHUNKS_BUCKET, Key=chunk_key(site, 7, start, sequence, kind), Body=data
        )
    out = tmp_path / "live"
    latest, kept = out / f"{site}-latest.png", out / f"{site}-{start:%Y%m%d-%H%M%S}.png"
    process = follow(s3_server, site, out, *options)
    # The kept picture is in place a moment before its lines are printed: a stop in between
    # would cut them off, so the verbose run waits for its last line.
    said = []
    reader = threading.Thread(target=lambda: said.extend(process.stdout), daemon=True)
    reader.start()
    try:
        wait_for("the finished volume", kept.exists, process)
        if "-v" in options:
            wait_for(
                "the kept picture's line",
                lambda: any(line.startswith(f"{kept}: ") for line in said),
                process,
            )
    finally:
        process.send_signal(signal.SIGINT)
        stderr = process.stderr.read()
        process.wait(timeout=WAIT_SECONDS)
        reader.join(timeout=WAIT_SECONDS)
        process.stdout.close()
        process.stderr.close()
    stdout = "".join(said)
    assert process.returncode == 130, stderr
    stopped = f"{P}stopped: 2 pictures written: {latest} 1 time, 1 finished volume, the last {kept}"
    if "-q" in options:
        assert (stdout, stderr.splitlines()) == ("", [stopped])
        return
    lines = stdout.splitlines()
    verdict = "drawn (360 radials), KTST, "
    assert lines[1] == f"{site}/7 {start:%Y%m%d-%H%M%S}: 3 chunks (+3) -> {latest}"
    assert lines[2].startswith(f"{latest}: {verdict}")
    assert lines[3] == f"{site}/7: finished (its E chunk has come) -> {kept}"
    assert lines[4].startswith(f"{kept}: {verdict}")
    # the warning is for the kept picture only: the latest one is a volume in the making
    assert stderr.splitlines() == [
        f"{P}{kept}: not georeferenced: no site position in the data, so no .pgw, .prj or .aux.xml",
        stopped,
    ]
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [latest.name, kept.name, f"{site}-latest.json", kept.with_suffix(".json").name]
    )


def test_follow_strict_ends_at_a_finished_volume_with_no_radial(s3_server, tmp_path):
    client, site = s3_server.client(), "KSTR"
    start = REAL_TIME + datetime.timedelta(days=4)
    for sequence, kind in enumerate("SE", 1):
        client.put_object(
            Bucket=CHUNKS_BUCKET,
            Key=chunk_key(site, 3, start, sequence, kind),
            Body=HIGH_CUT if kind == "S" else b"",
        )
    process = follow(s3_server, site, tmp_path, "--strict")
    try:
        stdout, stderr = process.communicate(timeout=WAIT_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    kept = tmp_path / f"{site}-{start:%Y%m%d-%H%M%S}.png"
    assert process.returncode == 1
    assert stderr == f"{P}{kept}: not written: no radial drawn (no lowest-cut reflectivity)\n"
    assert sorted(os.listdir(tmp_path)) == [f"{site}-latest.png"]
