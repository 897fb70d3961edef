"""--follow's Follower draws its volume on a canvas: after every update the live picture is
process_chunk's of the volume's chunks so far in sequence order, also when a chunk comes below
those already drawn (a gap filled late), when the volume changes, and when an update brings
nothing new."""

import datetime

import pytest

import level2_builder as lb
import quilvane
from quilvane_render import follow, live, report, sources, tasks, writing

SITE = "KCAN"
START = datetime.datetime(2026, 8, 11, 22, 58, 58, tzinfo=datetime.UTC)


def volume_chunks(number, count):
    """Chunks whose radials overlap, so that the order they are drawn in shows."""
    return [
        lb.sector(10 * i, 10 * i + 40, 60 + 25 * i + number, header=i == 0) for i in range(count)
    ]


def chunk(number, sequence, count):
    kind = "START" if sequence == 1 else "END" if sequence == count else "INTERMEDIATE"
    start = START + datetime.timedelta(minutes=6 * number)
    return sources.Chunk(
        f"s3://bucket/{SITE}/{number}/{start:%Y%m%d-%H%M%S}-{sequence:03d}-{kind[0]}",
        SITE,
        number,
        start,
        sequence,
        kind,
    )


def update(number, parts, present, new):
    """The Update of volume number with the chunks of the given sequence numbers present."""
    chunks = [chunk(number, s, len(parts) + 1) for s in sorted(present)]
    return live.Update(
        sources.VolumeListing(SITE, number, tuple(chunks)),
        tuple(c for c in chunks if c.sequence in new),
        tuple(parts[s - 1] for s in sorted(present)),
        False,
    )


# (volume number, chunks present, chunks new) in the order the updates come.
SEQUENCES = {
    "in order": [(1, {1, 2}, {1, 2}), (1, {1, 2, 3}, {3}), (1, {1, 2, 3, 4}, {4})],
    "a gap filled late": [(1, {1, 3}, {1, 3}), (1, {1, 3, 4}, {4}), (1, {1, 2, 3, 4}, {2})],
    "nothing new": [(1, {1, 2}, {1, 2}), (1, {1, 2}, set()), (1, {1, 2, 3}, {3})],
    "the next volume": [(1, {1, 2, 3}, {1, 2, 3}), (2, {1, 2}, {1, 2}), (2, {1, 2, 4}, {4})],
}


@pytest.mark.parametrize("steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_the_live_picture_is_the_volume_so_far_in_sequence_order(tmp_path, steps):
    parts = {number: volume_chunks(number, 5) for number in (1, 2)}
    follower = follow.Follower(
        SITE, str(tmp_path), tasks.Options(), writing.PictureWriter(), report.Reporter(quiet=True)
    )
    latest = tmp_path / f"{SITE}-latest.png"
    for number, present, new in steps:
        assert follower.show(update(number, parts[number], present, new)) is None
        data = b"".join(parts[number][s - 1] for s in sorted(present))
        expected = tmp_path / "expected.png"
        quilvane.process_chunk(data, len(data), str(expected))
        assert latest.read_bytes() == expected.read_bytes(), (number, present)
        assert follower.canvas.describe() == quilvane.describe_chunk(data, len(data))
