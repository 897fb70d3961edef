"""Where radar data comes from, without a server: key names, safe names, site names, gzip, gaps
in a sequence, and what the names say of the volumes they belong to."""

import datetime
import gzip
import importlib
import mmap
import random

import pytest

import quilvane_render
from quilvane_render import sources

UTC = datetime.UTC
T0 = datetime.datetime(2026, 8, 11, 22, 58, 58, tzinfo=UTC)
ROOT = "s3://unidata-nexrad-level2-chunks"


@pytest.mark.parametrize(
    "url, expected",
    [
        (f"{ROOT}/KTLX/185/20260811-225858-001-S", ("KTLX", 185, T0, 1, "S")),
        (f"{ROOT}/KTLX/999/20260811-225858-049-E", ("KTLX", 999, T0, 49, "E")),
        ("http://127.0.0.1:5000/bucket/KABR/1/20260811-225858-010-I", ("KABR", 1, T0, 10, "I")),
        (f"{ROOT}/KTLX/185/20260811-225858-001-X", None),  # no such kind
        (f"{ROOT}/KTLX/185/20261340-225858-001-S", None),  # no such date
        (f"{ROOT}/KTLX/0/20260811-225858-001-S", None),  # volumes are 1..999
        (f"{ROOT}/KTLX/1000/20260811-225858-001-S", None),
        (f"{ROOT}/ktlx/185/20260811-225858-001-S", None),  # the buckets' sites are upper case
        (f"{ROOT}/KTLX/185/", None),
        (f"{ROOT}/KTLX/185/20260811-225858-001-S.png", None),
        ("20260811-225858-001-S", None),
    ],
)
def test_chunk_keys(url, expected):
    chunk = sources.parse_chunk(url)
    got = (
        None
        if chunk is None
        else (chunk.site, chunk.volume, chunk.time, chunk.sequence, chunk.kind)
    )
    assert got == expected


@pytest.mark.parametrize(
    "name, expected",
    [
        ("KTLX20260811_225858_V06", ("KTLX", T0, False)),
        ("KTLX20260811_225858_V06.gz", ("KTLX", T0, True)),
        ("KTLX20260811_225858.gz", ("KTLX", T0, True)),  # older files have no version
        ("KTLX20260811_225858_V06_MDM", None),  # not a volume
        ("KTLX20260811_225858_V06.tar", None),
        ("NOP320260811_225858_V06", ("NOP3", T0, False)),
    ],
)
def test_archive_keys(name, expected):
    volume = sources.parse_archive_volume(f"s3://unidata-nexrad-level2/2026/08/11/KTLX/{name}")
    got = None if volume is None else (volume.site, volume.time, volume.compressed)
    assert got == expected


@pytest.mark.parametrize(
    "key, name",
    [
        ("KTLX/185/20260811-225858-001-S", "20260811-225858-001-S"),
        ("s3://b/KTLX/185/x", "x"),
        ("...", "..."),
        ("KTLX/185/", None),
        ("KTLX/185/.", None),
        ("KTLX/185/..", None),
        ("..", None),
        ("KTLX/185/a\0b", None),
    ],
)
def test_names_from_listings_stay_in_the_folder(key, name):
    if name is None:
        with pytest.raises(sources.UnsafeName, match="refused"):
            sources.safe_name(key)
    else:
        assert sources.safe_name(key) == name


@pytest.mark.parametrize("text, site", [("KTLX", "KTLX"), ("ktlx", "KTLX"), ("NOP3", "NOP3")])
def test_site_names(text, site):
    assert sources.site_name(text) == site


@pytest.mark.parametrize("text", ["KTL", "KTLXX", "../x", "KT/X", ""])
def test_site_names_refused(text):
    with pytest.raises(ValueError, match="not a radar site"):
        sources.site_name(text)


VOLUME = bytes(random.Random(5).randrange(256) for _ in range(100_000))


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(VOLUME, VOLUME, id="not compressed"),
        pytest.param(b"", b"", id="empty"),
        pytest.param(gzip.compress(VOLUME), VOLUME, id="one member"),
        pytest.param(
            gzip.compress(VOLUME[:500]) + gzip.compress(VOLUME[500:]), VOLUME, id="two members"
        ),
        pytest.param(gzip.compress(b""), b"", id="empty member"),
    ],
)
def test_gunzip(data, expected):
    assert sources.gunzip(data) == expected


@pytest.mark.parametrize(
    "data, message",
    [
        pytest.param(gzip.compress(VOLUME)[:-20], "cut short", id="cut short"),
        pytest.param(gzip.compress(VOLUME)[:10] + b"\xff" * 50, "damaged", id="damaged"),
    ],
)
def test_gunzip_refuses(data, message):
    with pytest.raises(ValueError, match=message):
        sources.gunzip(data)


def test_gunzip_refuses_a_bomb(monkeypatch):
    monkeypatch.setattr(sources, "MAX_GUNZIPPED", 1 << 20)
    monkeypatch.setattr(sources, "GUNZIP_STEP", 1 << 16)
    with pytest.raises(ValueError, match="expands beyond"):
        sources.gunzip(gzip.compress(bytes(10 << 20)))


def test_gunzip_of_a_mapped_file_lets_it_close(tmp_path):
    path = tmp_path / "volume.gz"
    path.write_bytes(gzip.compress(VOLUME)[:-20])
    with sources.mapped(path) as data:
        assert isinstance(data, mmap.mmap)
        with pytest.raises(ValueError):
            sources.gunzip(data)
    # leaving the block closed the map: no view of it was left behind


@pytest.mark.parametrize(
    "numbers, text",
    [
        ([], ""),
        ([3], "3"),
        ([1, 2, 3, 5, 7, 8], "1-3, 5, 7-8"),
    ],
)
def test_ranges(numbers, text):
    assert sources.ranges(numbers) == text


def test_missing_chunks():
    chunks = tuple(sources.Chunk(f"x/K/1/{n}", "KTLX", 1, T0, n, "I") for n in (2, 3, 6))
    assert sources.VolumeListing("KTLX", 1, chunks).missing() == [1, 4, 5]


CHUNK_KEY = f"{ROOT}/KTLX/185/20260811-225858-{{:03d}}-{{}}"


@pytest.mark.parametrize(
    "source, expected",
    [
        (CHUNK_KEY.format(1, "S"), ("KTLX", 185, T0)),
        ("data/KTLX/185/20260811-225858-002-I", ("KTLX", 185, T0)),  # a local copy of the layout
        ("volume-185/20260811-225858-002-I", (None, None, T0)),  # a bare chunk name
        (
            "s3://unidata-nexrad-level2/2026/08/11/KTLX/KTLX20260811_225858_V06.gz",
            ("KTLX", None, T0),
        ),
        ("volume-185/20261340-225858-002-I", None),  # no such date
        ("sweep.png", None),
    ],
)
def test_volume_ids(source, expected):
    volume = sources.volume_id(source)
    assert (None if volume is None else (volume.site, volume.number, volume.time)) == expected


def test_volume_picture_names():
    assert sources.picture_name("KTLX", T0) == "KTLX-20260811-225858.png"
    day = sources.parse_archive_volume("s3://b/2026/08/11/KABR/KABR20260811_225858_V06.gz")
    assert day.picture_name == "KABR-20260811-225858.png"


def test_group_volumes():
    later = f"{ROOT}/KTLX/186/20260811-230415-{{:03d}}-{{}}"
    archive = "s3://unidata-nexrad-level2/2026/08/11/KTLX/KTLX20260811_225858_V06"
    inputs = [
        CHUNK_KEY.format(3, "I"),
        later.format(1, "S"),
        "odd-file",
        CHUNK_KEY.format(1, "S"),
        archive,
        "local/20260811-225858-002-I",
        CHUNK_KEY.format(2, "I"),
        archive,
        "odd-file",
    ]
    groups = sources.group_volumes(inputs)
    assert [group.sources for group in groups] == [
        (CHUNK_KEY.format(1, "S"), CHUNK_KEY.format(2, "I"), CHUNK_KEY.format(3, "I")),
        (later.format(1, "S"),),
        ("odd-file",),
        (archive,),
        # the same start time, but the name gives no site or number: not known to be KTLX/185
        ("local/20260811-225858-002-I",),
        (archive,),
        ("odd-file",),
    ]
    assert [group.volume and group.volume.number for group in groups] == [
        185,
        186,
        None,
        None,
        None,
        None,
        None,
    ]


@pytest.mark.parametrize("module", ["quilvane_render", "quilvane_render.sources"])
def test_volume_is_the_listings_old_name_and_warns(module):
    namespace = importlib.import_module(module)
    with pytest.warns(DeprecationWarning, match="^Volume is now VolumeListing"):
        old = namespace.Volume
    assert old is sources.VolumeListing
    with pytest.warns(DeprecationWarning):
        exec(f"from {module} import Volume", {})
    assert "Volume" not in quilvane_render.__all__ and "VolumeListing" in quilvane_render.__all__
    with pytest.raises(AttributeError):
        namespace.Volumes  # noqa: B018
