"""read_framing and Volume.framing: the form of Level II bytes (bzip2 records, uncompressed,
gzip, or none) and the bytes a truncated last record lacks, seen without decoding. A table of
forms; the shortfall against a walk of the control words written here, over every cut of
multi-record chunks; the first bytes of a file as the xarray backend reads them."""

import gzip
import struct

import pytest

import level2_builder as lb
import quilvane

RADIALS = b"".join(lb.radial(a * 1.0, [100] * 40) for a in range(30))
CHUNK = lb.chunk([RADIALS, RADIALS[: len(RADIALS) // 2], RADIALS])
BARE = lb.chunk([RADIALS, RADIALS], header=False)
UNCOMPRESSED = lb.uncompressed([RADIALS])


def reference_shortfall(data):
    """The control words followed one after another, as the records' lengths."""
    at = 24 if data[:3] == b"AR2" else 0
    while at < len(data):
        if at + 4 > len(data):
            return None
        length = abs(struct.unpack_from(">i", data, at)[0])
        start = at + 4
        magic = data[start : start + 3]
        if length == 0 or not magic or magic != b"BZh"[: len(magic)]:
            return None
        if start + length > len(data):
            return start + length - len(data)
        at = start + length
    return 0


def framing(data):
    return quilvane.read_framing(data, len(data))


FORMS = [
    pytest.param(b"", None, 0, id="nothing"),
    pytest.param(b"AR2", "bzip2", 0, id="a header's magic alone"),
    pytest.param(lb.volume_header(), "uncompressed", 0, id="a header alone"),
    pytest.param(CHUNK, "bzip2", 0, id="header and records"),
    pytest.param(CHUNK[:-100], "bzip2", 100, id="cut in its last record"),
    pytest.param(BARE, "bzip2", 0, id="records without a header"),
    pytest.param(lb.stream(RADIALS), "bzip2", None, id="a bare stream"),
    pytest.param(UNCOMPRESSED, "uncompressed", None, id="uncompressed"),
    pytest.param(
        lb.uncompressed([RADIALS], version=b"ARCHIVE2."), "uncompressed", None, id="ARCHIVE2"
    ),
    pytest.param(gzip.compress(CHUNK), "gzip", None, id="gzip"),
    pytest.param(b"\0\0\x10\0BZh9", "bzip2", 4092, id="a first control word and magic"),
    pytest.param(b"\0\0\x10\0BZ", None, 4094, id="a magic cut short"),
    pytest.param(b"\xff\xff\xf0\0BZh9", "bzip2", 4092, id="a negative control word"),
    pytest.param(b"\0\0\0\0BZh9" + bytes(20), "bzip2", None, id="a control word of 0"),
    pytest.param(b"not radar data at all", None, None, id="other bytes"),
]


@pytest.mark.parametrize("data, form, shortfall", FORMS)
def test_forms(data, form, shortfall):
    got = framing(data)
    assert (got.form, got.shortfall) == (form, shortfall)
    assert got.shortfall == (None if form == "gzip" else reference_shortfall(data))
    assert quilvane.read_volume(data, len(data)).framing == got


@pytest.mark.parametrize("data", [CHUNK, BARE], ids=["header", "no header"])
def test_shortfall_of_every_cut(data):
    for end in range(len(data) + 1):
        assert framing(data[:end]).shortfall == reference_shortfall(data[:end]), end


def test_size_bounds_what_is_read():
    assert quilvane.read_framing(CHUNK, len(CHUNK) - 7).shortfall == 7
    with pytest.raises(ValueError, match="exceeds the buffer's length"):
        quilvane.read_framing(b"AR2", 4)


def test_read_volume_leaves_gzip_compressed():
    volume = quilvane.read_volume(gzip.compress(CHUNK), len(gzip.compress(CHUNK)))
    assert volume.framing.form == "gzip" and volume.sweeps == []


def old_head_rule(head):
    return head.startswith((b"AR2", b"ARCHIVE2")) or head[4:7] == b"BZh"


@pytest.mark.parametrize(
    "head",
    [CHUNK[:8], BARE[:8], UNCOMPRESSED[:8], lb.stream(RADIALS)[:8], gzip.compress(CHUNK)[:8]]
    + [
        b"",
        b"AR",
        b"AR2",
        b"ARCHIVE",
        b"ARCHIVE2",
        b"\0\0\0\0BZ",
        b"\0\0\0\0BZh",
        b"PNG\r\n\x1a\n\0",
    ],
)
def test_the_first_bytes_of_a_file(head):
    """Eight bytes are too few for the record loop's search: only a header or a first record opens
    Level II data, so a bare bzip2 file is not taken for it."""
    assert (framing(head).form in ("bzip2", "uncompressed")) == old_head_rule(head)


def test_repr():
    assert repr(framing(CHUNK[:-3])) == "<quilvane.Framing 'bzip2', shortfall=3>"
    assert repr(framing(b"")) == "<quilvane.Framing None, shortfall=0>"
