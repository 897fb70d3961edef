"""What a user meets running the command on whole real volumes, one row each: --latest -o as a
file or a folder, one line for the pictures that drew no radial, chunks cut short inside a
record, names as long as the file system takes, inputs of no Level II data on the page and in
the animation, names of another site than the data's, and gzip-compressed volumes' picture
names."""

import dataclasses
import gzip
import os
import pathlib
import random

import pytest

import level2_builder as lb
from cli_support import P, direct, run
from s3_support import s3_environment, s3_server  # noqa: F401
from viewer_support import embedded

DAY, MS = 20677, 82_738_000  # 2026-08-11 22:58:58 UTC
TIME = "2026-08-11 22:58:58"
# Radials of noisy gates, which bzip2 cannot squeeze, so that a record is long enough to cut.
NOISE = random.Random(22)


def radials(first, last, station=b"KLOT"):
    return b"".join(
        lb.radial(
            float(azimuth),
            [NOISE.randrange(80, 200) for _ in range(600)],
            station=station,
            date=DAY,
            time_ms=MS,
        )
        for azimuth in range(first, last)
    )


DRAWN = lb.chunk([radials(0, 30)])
METADATA = lb.chunk([lb.framed_message(2)], header=False)  # an intermediate chunk's kind
START = lb.chunk([lb.framed_message(2)], header=lb.volume_header(b"KLOT", DAY, MS))
CUT = 1009
ONE_RECORD = lb.chunk([radials(0, 30)], header=False)
TWO_RECORDS = lb.chunk([radials(30, 60), radials(60, 90)], header=False)
assert len(ONE_RECORD) > 2 * CUT and len(TWO_RECORDS) // 2 > 2 * CUT
LONG = "x" * 251  # with .png, 255 bytes: the longest name most file systems take
BLANK = "pictures drew no radial (start chunks carry only metadata; -v lists them)"


@dataclasses.dataclass
class Row:
    files: dict  # name -> bytes, written before the run
    argv: list
    err: list  # the lines on stderr
    pictures: dict  # picture -> the bytes it is the picture of
    code: int = 0
    out: str | None = None  # a line that stdout holds
    server: bool = False  # against the test S3 server (its bucket layout)


ROWS = {
    "--latest -o FILE is the picture": Row(
        {}, ["--latest", "KONE", "-o", "kone.png"], [], {"kone.png": "KONE/7"}, server=True
    ),
    "--latest -o DIR holds SITE-latest.png": Row(
        {"out/.keep": b""},
        ["--latest", "KONE", "-o", "out"],
        [],
        {"out/KONE-latest.png": "KONE/7"},
        server=True,
    ),
    "--latest -o DIR/ is a folder, made": Row(
        {}, ["--latest", "KONE", "-o", "new/"], [], {"new/KONE-latest.png": "KONE/7"}, server=True
    ),
    "pictures with no radial drawn: one line": Row(
        {"s": START, "m1": METADATA, "m2": METADATA, "d": DRAWN},
        ["s", "m1", "m2", "d"],
        [f"{P}3 of 4 {BLANK}"],
        {"s.png": START, "d.png": DRAWN},
    ),
    "one picture with no radial drawn: its own line": Row(
        {"s": START, "d": DRAWN},
        ["s", "d"],
        [f"{P}s.png: no radial drawn (no lowest-cut reflectivity)"],
        {"s.png": START},
    ),
    "-v lists them": Row(
        {"s": START, "m1": METADATA, "d": DRAWN},
        ["s", "m1", "d", "-v"],
        [
            f"{P}s.png: no radial drawn (no lowest-cut reflectivity)",
            f"{P}m1.png: no radial drawn (no lowest-cut reflectivity)",
        ],
        {"m1.png": METADATA},
        out="m1.png: no lowest-cut reflectivity, site unknown, time unknown",
    ),
    "--strict makes each an error": Row(
        {"s": START, "m1": METADATA, "d": DRAWN},
        ["s", "m1", "d", "--strict"],
        [
            f"{P}s.png: not written: no radial drawn (no lowest-cut reflectivity)",
            f"{P}m1.png: not written: no radial drawn (no lowest-cut reflectivity)",
        ],
        {"d.png": DRAWN},
        code=1,
    ),
    "a chunk cut short in its one record": Row(
        {"c": ONE_RECORD[:-CUT]},
        ["c"],
        [f"{P}c.png: no radial drawn (truncated: its last record lacks 1,009 bytes)"],
        {"c.png": ONE_RECORD[:-CUT]},
    ),
    "a sweep's chunk cut short after a whole record": Row(
        {"a": DRAWN, "b": TWO_RECORDS[:-CUT]},
        ["a", "b", "--sweep", "s.png", "-v"],
        [],
        {"s.png": DRAWN + TWO_RECORDS[:-CUT]},
        out=f"s.png: drawn (60 radials; truncated: b lacks 1,009 bytes of its last record), "
        f"KLOT, {TIME} to 22:58:58 UTC",
    ),
    "a chunk that ends where its record ends": Row(
        {"c": ONE_RECORD},
        ["c", "-v"],
        [],
        {"c.png": ONE_RECORD},
        out=f"c.png: drawn (30 radials), KLOT, {TIME} to 22:58:58 UTC",
    ),
    "a name of 255 bytes with .png": Row(
        {LONG: DRAWN}, [LONG, "-o", "out"], [], {f"out/{LONG}.png": DRAWN}
    ),
    "--html leaves out inputs of no Level II data": Row(
        {"KLOT20260811_225858_V06": DRAWN, "empty": b"", "notes.txt": b"hello\n"},
        ["KLOT20260811_225858_V06", "empty", "notes.txt", "--html", "page"],
        [
            f"{P}2 of 3 {BLANK}",
            f"{P}left 2 pictures of no Level II data out of page/index.html: empty.png, "
            f"notes.txt.png",
        ],
        {"page/KLOT-20260811-225858.png": DRAWN, "page/empty.png": b""},
        out="rendered 3 volumes into page in ",
    ),
    "--animate leaves them out too": Row(
        {"KLOT20260811_225858_V06": DRAWN, "empty": b"", "notes.txt": b"hello\n"},
        ["KLOT20260811_225858_V06", "empty", "notes.txt", "--animate", "a.png"],
        [
            f"{P}2 of 3 {BLANK}",
            f"{P}left 2 pictures of no Level II data out of a.png: empty.png, notes.txt.png",
        ],
        {},
        out="; wrote a.png (1 frame)",
    ),
    "inputs of no Level II data alone: nothing to show": Row(
        {"empty": b"", "notes.txt": b"hello\n"},
        ["empty", "notes.txt", "--html", "page"],
        [
            f"{P}2 of 2 {BLANK}",
            f"{P}left 2 pictures of no Level II data out of page/index.html: empty.png, "
            f"notes.txt.png",
            f"{P}no picture to show",
        ],
        {"page/empty.png": b""},
        code=1,
    ),
    "a key of another site than its data": Row(
        {"KTLX/585/20260811-225858-001-S": DRAWN},
        ["KTLX/585/20260811-225858-001-S"],
        [f"{P}KTLX/585/20260811-225858-001-S: named for site KTLX, but its data is of KLOT"],
        {"KTLX/585/20260811-225858-001-S.png": DRAWN},
    ),
    "an archive name of another site than its data": Row(
        {"KTLX20260811_225858_V06": DRAWN, "KLOT20260811_225858_V06": DRAWN},
        ["KTLX20260811_225858_V06", "KLOT20260811_225858_V06", "--sweep", "-o", "out"],
        [f"{P}KTLX20260811_225858_V06: named for site KTLX, but its data is of KLOT"],
        {"out/KTLX-20260811-225858.png": DRAWN, "out/KLOT-20260811-225858.png": DRAWN},
    ),
    ".gz is left out of a picture's name": Row(
        {"KLOT20260811_225858_V06.gz": gzip.compress(DRAWN, mtime=0)},
        ["KLOT20260811_225858_V06.gz"],
        [],
        {"KLOT20260811_225858_V06.png": DRAWN},
    ),
}


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS)
def test_what_a_user_meets(request, tmp_path, monkeypatch, capsys, row):
    monkeypatch.chdir(tmp_path)
    for name, data in row.files.items():
        os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
        pathlib.Path(name).write_bytes(data)
    argv = row.argv
    if row.server:
        server = request.getfixturevalue("s3_server")
        argv = [*argv, "--endpoint-url", server.url]
    code, out, err = run(capsys, *argv)
    assert (code, err.splitlines()) == (row.code, row.err)
    if row.out is not None:
        assert row.out in out, out
    for picture, data in row.pictures.items():
        if isinstance(data, str):  # a volume of the server's layout
            site, number = data.split("/")
            data = b"".join(part for _, part in server.layout.volumes[(site, int(number))])
        assert pathlib.Path(picture).read_bytes() == direct(tmp_path, data), picture
    left = [name for _, _, names in os.walk(".") for name in names if name.endswith(".tmp")]
    assert left == []


def test_the_page_shows_only_what_holds_level_ii_data(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("KLOT20260811_225858_V06").write_bytes(DRAWN)
    pathlib.Path("empty").write_bytes(b"")
    code, out, _ = run(capsys, "KLOT20260811_225858_V06", "empty", "--html", "page")
    assert code == 0 and out.rstrip().endswith("; wrote page/index.html")
    frames = embedded(pathlib.Path("page/index.html").read_text())["sites"]
    assert [(site["label"], [f["name"] for f in site["frames"]]) for site in frames] == [
        ("KLOT", ["KLOT-20260811-225858.png"])
    ]
