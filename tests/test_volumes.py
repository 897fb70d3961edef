"""The sweep of each volume (--sweep -o DIR) on threads: inputs grouped into volumes, pictures
named from the names or the data, the errors of one volume leaving the others written; and the
task functions under it, whose arguments and results pickle."""

import os
import pathlib
import pickle
import random
import sys

import pytest

import level2_builder
import quilvane
import quilvane_render
from cli_support import P, direct, run
from quilvane_render import sources, tasks
from volume_support import ARCHIVE, PICTURES, write_layout


def pictures(folder):
    return {path.name: path.read_bytes() for path in pathlib.Path(folder).iterdir()}


def test_each_volume_is_one_sweep(tmp_path, capsys):
    inputs, expected = write_layout(tmp_path / "in")
    random.Random(4).shuffle(inputs)
    code, out, err = run(capsys, *inputs, "--sweep", "-o", tmp_path / "out", "-j", "3")
    assert (code, err) == (0, "")
    assert out.startswith(f"rendered 5 volumes into {tmp_path / 'out'} in ")
    assert pictures(tmp_path / "out") == {
        name: direct(tmp_path, data) for name, data in expected.items()
    }


def test_the_same_picture_as_a_sweep_of_one_volume(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write_layout("in")
    chunks = [f"in/{name}" for name in PICTURES["KTLX-20260811-225858.png"]]
    assert run(capsys, *chunks, "--sweep", "one.png")[0] == 0
    assert run(capsys, *chunks[::-1], chunks[0], "--sweep", "-o", "out")[0] == 0  # given twice
    assert os.listdir("out") == ["KTLX-20260811-225858.png"]
    assert (
        pathlib.Path("out/KTLX-20260811-225858.png").read_bytes()
        == pathlib.Path("one.png").read_bytes()
    )


def bare(name, data):
    """A chunk in bare/ whose name gives the start time alone."""
    path = pathlib.Path("bare") / name
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(data)
    return str(path)


NO_SITE = level2_builder.chunk([level2_builder.framed_message(2)], header=False)
BAD_SITE = level2_builder.chunk([level2_builder.radial(0.0, [100] * 50, station=b"../x")])
THERE = level2_builder.chunk([level2_builder.radial(0.0, [100] * 50, station=b"KTLX")])
KEYED_ALL = [f"in/{name}" for name in PICTURES["KTLX-20260811-225858.png"]]
LATER_ALL = [f"in/{name}" for name in PICTURES["KTLX-20260811-230456.png"]]
KEPT = "out/KABR-20260811-225858.png"
NOTHING = "no radial drawn (no Level II data)"


def kept():
    """An input that lies where a volume's picture would go."""
    pathlib.Path(KEPT).write_bytes(b"an input, kept")
    return KEPT


# written: each picture, and the inputs whose sweep it is
@pytest.mark.parametrize(
    "make, code, lines, written",
    [
        # one line naming the file; the other volume is still drawn
        pytest.param(
            lambda: KEYED_ALL + ["in/KTLX/5/20260811-225858-004-I"] + LATER_ALL,
            1,
            [P + "in/KTLX/5/20260811-225858-004-I: cannot read: No such file or directory"],
            {"KTLX-20260811-230456.png": LATER_ALL},
            id="a chunk missing",
        ),
        # a gap is drawn as it is, and said
        pytest.param(
            lambda: KEYED_ALL[::2],
            0,
            [P + "KTLX/5: chunks 2 of the sequence are missing"],
            {"KTLX-20260811-225858.png": KEYED_ALL[::2]},
            id="a gap in the sequence",
        ),
        # the sequence begins at 1, whichever chunks are given
        pytest.param(
            lambda: KEYED_ALL[1:],
            0,
            [P + "KTLX/5: chunks 1 of the sequence are missing"],
            {"KTLX-20260811-225858.png": KEYED_ALL[1:]},
            id="no start chunk",
        ),
        # neither the name nor the data gives a site: the input's name
        pytest.param(
            lambda: [bare("20260811-231054-001-S", NO_SITE)] + LATER_ALL,
            0,
            [P + "out/20260811-231054-001-S.png: no radial drawn (no lowest-cut reflectivity)"],
            {
                "20260811-231054-001-S.png": ["bare/20260811-231054-001-S"],
                "KTLX-20260811-230456.png": LATER_ALL,
            },
            id="no site anywhere",
        ),
        # the data's site would become part of a file name
        pytest.param(
            lambda: [bare("20260811-231054-001-S", BAD_SITE)],
            0,
            [],
            {"20260811-231054-001-S.png": ["bare/20260811-231054-001-S"]},
            id="a site that is no site",
        ),
        pytest.param(
            lambda: KEYED_ALL + [bare("20260811-225858-001-S", THERE)],
            1,
            [
                P + "bare/20260811-225858-001-S: skipped: out/KTLX-20260811-225858.png is also "
                "the picture of in/KTLX/5/20260811-225858-001-S (+2)"
            ],
            {"KTLX-20260811-225858.png": KEYED_ALL},
            id="the data names another's picture",
        ),
        # a chunk's name of a date that is none says nothing of its volume: a volume of its own
        pytest.param(
            lambda: [bare("20261340-225858-002-I", THERE)],
            0,
            [],
            {"KTLX-20241003-000000.png": ["bare/20261340-225858-002-I"]},
            id="a chunk name of no real date",
        ),
        pytest.param(
            lambda: [f"in/{ARCHIVE}", f"in/{ARCHIVE}"],
            1,
            [
                P + f"in/{ARCHIVE}: skipped: out/KABR-20260811-225858.png is also the picture "
                f"of in/{ARCHIVE}"
            ],
            {"KABR-20260811-225858.png": [f"in/{ARCHIVE}"]},
            id="a whole volume given twice",
        ),
        pytest.param(
            lambda: [f"in/{ARCHIVE}", kept()],
            1,
            [
                P + f"in/{ARCHIVE}: skipped: its output {KEPT} is also an input",
                P + f"{KEPT}.png: {NOTHING}",
            ],
            {"KABR-20260811-225858.png.png": [KEPT]},
            id="a picture that is an input",
        ),
    ],
)
def test_the_errors_of_one_volume(tmp_path, monkeypatch, capsys, make, code, lines, written):
    monkeypatch.chdir(tmp_path)
    write_layout("in")
    os.mkdir("out")
    got, out, err = run(capsys, *make(), "--sweep", "-o", "out")
    assert (got, err.splitlines()) == (code, lines)
    assert sorted(os.listdir("out")) == sorted([*written, *([KEPT[4:]] if "input" in err else [])])
    for name, inputs in written.items():
        data = b"".join(pathlib.Path(i).read_bytes() for i in inputs)
        assert pathlib.Path("out", name).read_bytes() == direct(tmp_path, data)
    assert ("failed" in out) == (code == 1)


@pytest.mark.parametrize(
    "argv",
    [
        ["a", "--sweep"],
        ["--sweep", "a", "b", "-o", "out"],
        ["a", "--scheduler", "local:0"],
        ["a", "--scheduler", ""],
        ["--latest", "KTLX", "--scheduler", "local:2"],
        ["a", "--scheduler-timeout", "5"],
        ["a", "--scheduler", "local:2", "--scheduler-timeout", "0"],
    ],
)
def test_bad_arguments(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    code, _, err = run(capsys, *argv)
    assert code == 2 and err.startswith("usage: quilvane-render")
    assert os.listdir(tmp_path) == []


def test_a_missing_dask_is_named(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("chunk").write_bytes(level2_builder.sector(0, 90, 120))
    monkeypatch.setitem(sys.modules, "distributed", None)
    monkeypatch.delitem(sys.modules, "quilvane_render.distributed", raising=False)
    monkeypatch.delattr(quilvane_render, "distributed", raising=False)
    code, out, err = run(capsys, "chunk", "--scheduler", "local:2")
    assert (code, out) == (1, "")
    assert err == f"{P}--scheduler needs Dask's distributed: pip install 'quilvane[dask]'\n"
    assert os.listdir(tmp_path) == ["chunk"]


def test_tasks_return_small_results_that_pickle(tmp_path):
    inputs, expected = write_layout(tmp_path / "in")
    chunks = tuple(sorted(i for i in inputs if "/bare/" in i))
    data = expected["KTST-20260811-231054.png"]
    description = quilvane.describe_chunk(data, len(data))
    assert description["icao"] == "KTST" and description["radials_drawn"] == 360
    options = tasks.Options(geo=True)
    calls = [
        tasks.Call(chunks[0], tasks.describe_start, (chunks, options)),
        tasks.Call(chunks[0], tasks.render_volume, (chunks, str(tmp_path / "v.png"), options)),
        tasks.Call(chunks[1], tasks.render_input, (chunks[1], str(tmp_path / "one.png"))),
        tasks.Call(
            "nothing", tasks.render_input, (str(tmp_path / "nothing"), str(tmp_path / "no.png"))
        ),
    ]
    results = [call.function(*call.args) for call in pickle.loads(pickle.dumps(calls))]
    assert pickle.loads(pickle.dumps(results)) == results
    chunk = pathlib.Path(chunks[1]).read_bytes()
    first = pathlib.Path(chunks[0]).read_bytes()  # its radials and header settle site and time
    assert results == [
        tasks.Result(description=quilvane.describe_chunk(first, len(first))),
        tasks.Result(str(tmp_path / "v.png"), description),
        tasks.Result(str(tmp_path / "one.png"), quilvane.describe_chunk(chunk, len(chunk))),
        tasks.Result(errors=(f"{tmp_path / 'nothing'}: cannot read: No such file or directory",)),
    ]
    assert (tmp_path / "v.png").read_bytes() == direct(tmp_path, data)
    assert sorted(p.name for p in tmp_path.glob("v.*")) == ["v.json", "v.png"]  # no position


def radials(station, elevation=1, time_ms=0, date=0):
    return level2_builder.sector(
        0,
        40,
        120,
        gates=50,
        header=False,
        station=station,
        elevation_number=elevation,
        time_ms=time_ms,
        date=date,
    )


METADATA_START = level2_builder.chunk([level2_builder.framed_message(2)])  # header, no radial
DAY = 20675  # 2026-08-10


@pytest.mark.parametrize(
    "parts",
    [
        pytest.param([METADATA_START, radials(b"KAAA"), radials(b"KBBB")], id="site of the 2nd"),
        pytest.param([METADATA_START] * 5, id="no radial anywhere"),
        # no header: the time is the first drawn radial's, after radials that are not drawn
        pytest.param(
            [
                radials(b"KCCC", elevation=7, time_ms=1000, date=DAY),
                NO_SITE,
                radials(b"KDDD", time_ms=5000, date=DAY),
                radials(b"KEEE", time_ms=9000, date=DAY),
            ],
            id="no header",
        ),
        pytest.param([NO_SITE] * 6 + [radials(b"KFFF", time_ms=2000, date=DAY)], id="late radials"),
        pytest.param([b""], id="one empty input"),
    ],
)
def test_the_start_of_a_volume_names_it_as_the_whole_would(tmp_path, parts):
    from quilvane_render import plan

    paths = []
    for i, data in enumerate(parts):
        paths.append(str(tmp_path / f"part{i}"))
        pathlib.Path(paths[-1]).write_bytes(data)
    whole = b"".join(parts)
    group = sources.VolumeGroup(None, tuple(paths))
    start = tasks.describe_start(tuple(paths)).description
    assert plan.picture_name(group, start) == plan.picture_name(
        group, quilvane.describe_chunk(whole, len(whole))
    )


def test_the_real_volume_is_named_from_its_first_two_chunks(real_data):
    from quilvane_render import plan

    paths = tuple(str(p) for p in sorted(real_data.iterdir()))
    start = tasks.describe_start(paths).description
    two = b"".join(pathlib.Path(p).read_bytes() for p in paths[:2])
    assert start == quilvane.describe_chunk(two, len(two))
    assert plan.picture_name(sources.VolumeGroup(None, paths), start) == "TORD-20260811-225858.png"


def test_a_strict_task_writes_no_empty_picture(tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    result = tasks.render_input(str(empty), str(tmp_path / "e.png"), tasks.Options(strict=True))
    assert result.errors == (f"{tmp_path / 'e.png'}: not written: {NOTHING}",)
    assert not (tmp_path / "e.png").exists()
