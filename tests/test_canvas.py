"""Canvas: after every add, its picture is the file that process_chunk writes of all the chunks
added so far, concatenated, and its description describe_chunk's of them: chunk by chunk through a real volume, with the bytes cut anywhere
(inside the volume header, a control word or a bzip2 stream, just before or after a magic), and
with damaged data at the end of what was added or before more chunks."""

import random
import threading

import pytest

import level2_builder as b
import quilvane


class Check:
    """Feeds pieces to a canvas and holds its picture against process_chunk of their
    concatenation after each one."""

    def __init__(self, folder):
        self.folder = folder
        self.canvas = quilvane.Canvas()

    def picture(self, data):
        path = self.folder / "alone.png"
        quilvane.process_chunk(data, len(data), str(path))
        return path.read_bytes()

    def __call__(self, pieces, check_every=1):
        self.canvas.clear()
        added = b""
        for number, piece in enumerate(pieces, 1):
            self.canvas.add(piece, len(piece))
            added += piece
            if number % check_every and number != len(pieces):
                continue
            path = self.folder / "canvas.png"
            self.canvas.write(str(path))
            assert path.read_bytes() == self.picture(added), (
                f"after piece {number} of {len(pieces)}"
            )
            assert self.canvas.describe() == quilvane.describe_chunk(added, len(added))
        assert len(self.canvas) == len(pieces) and self.canvas.size == len(added)


@pytest.fixture
def check(tmp_path):
    return Check(tmp_path)


@pytest.fixture(scope="module")
def real_chunks(real_data):
    return [path.read_bytes() for path in sorted(real_data.iterdir())]


def cut(data, offsets):
    """data in pieces ending at the offsets (sorted, inside data), and the rest."""
    bounds = [0, *sorted(set(offsets)), len(data)]
    return [data[start:end] for start, end in zip(bounds, bounds[1:])]


def stream_starts(data):
    at, found = data.find(b"BZh"), []
    while at >= 0:
        found.append(at)
        at = data.find(b"BZh", at + 1)
    return found


def test_every_prefix_of_a_real_volume(check, real_chunks):
    check(real_chunks)


def test_a_real_volume_cut_at_and_around_its_stream_boundaries(check, real_chunks):
    data = b"".join(real_chunks[:6])
    offsets = [n for n in range(1, 30)]
    for start in stream_starts(data)[:8]:
        offsets += [start - 5, start - 4, start - 1, start + 1, start + 2, start + 3, start + 11]
    rng = random.Random(185)
    offsets += rng.sample(range(30, len(data)), 12)
    check(cut(data, [n for n in offsets if 0 < n < len(data)]))


def test_a_real_volume_in_random_pieces(check, real_chunks):
    data = b"".join(real_chunks)
    rng = random.Random(23)
    check(cut(data, rng.sample(range(1, len(data)), 40)))


def synthetic():
    records = [
        b"".join(
            b.radial(float(a) + 0.3 * k, bytes([2 + (a * 7 + k) % 250]) * 400)
            for a in range(k * 40, k * 40 + 60)
        )
        for k in range(3)
    ]
    return b.chunk(records)


def test_a_synthetic_chunk_cut_at_every_byte_near_its_boundaries(check):
    data = synthetic()
    starts = stream_starts(data)
    ends = starts[1:] + [len(data)]
    near = set(range(1, 34))
    for at in starts + [end - 4 for end in ends[:-1]] + ends[:-1]:
        near |= set(range(at - 3, at + 4))
    for offset in sorted(near):
        if 0 < offset < len(data):
            check([data[:offset], data[offset:]])


DAMAGE = {
    "a chunk cut short, then the next": lambda c: [c[0], c[1], c[2][: len(c[2]) // 2], c[3], c[4]],
    "a chunk cut short at the end": lambda c: [c[0], c[1], c[2][: len(c[2]) - 7]],
    "random bytes between chunks": lambda c: [c[0], random.Random(1).randbytes(5_000), c[1], c[2]],
    "random bytes at the end": lambda c: [c[0], c[1], random.Random(2).randbytes(300)],
    "few zeros between chunks": lambda c: [c[0], bytes(40), c[1], c[2]],
    "zeros that end the search": lambda c: [c[0], bytes(200), c[1], c[2]],
    "zeros split across the search": lambda c: [c[0], bytes(60), bytes(60), c[1]],
    "a false magic at a chunk's end": lambda c: [c[0], b"BZh9", c[1], c[2]],
    "a stream's start alone, then chunks": lambda c: [c[0], c[1][:40], c[2], c[3]],
    "a stream's bits flipped": lambda c: [
        c[0],
        c[1][:200] + bytes(x ^ 0x55 for x in c[1][200:260]) + c[1][260:],
        c[2],
    ],
    "tiny pieces": lambda c: [c[0], b"B", b"Z", b"h", b"9", c[1][28:]],
    "the start chunk last": lambda c: [c[3], c[1], c[0]],
    "the header in two pieces": lambda c: [c[0][:2], c[0][2:13], c[0][13:], c[1]],
    "a header cut short, then records": lambda c: [c[0][:20], c[1], c[2]],
    "empty pieces": lambda c: [b"", c[0], b"", c[1], b""],
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_damaged_data_in_a_real_volume(check, real_chunks, damage):
    check(damage(real_chunks[:6]))


def test_clear_and_counts(tmp_path, real_chunks):
    canvas = quilvane.Canvas()
    empty, after = tmp_path / "empty.png", tmp_path / "after.png"
    quilvane.process_chunk(b"", 0, str(empty))
    canvas.add(real_chunks[1][:1000], 1000)
    assert (len(canvas), canvas.size) == (1, 1000)
    assert 0 < canvas.held <= 1000
    assert repr(canvas) == f"<quilvane.Canvas: 1 chunks, 1000 bytes, {canvas.held} held>"
    canvas.clear()
    assert (len(canvas), canvas.size, canvas.held) == (0, 0, 0)
    canvas.write(str(after))
    assert after.read_bytes() == empty.read_bytes()


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda c: c.add(b"BZh", 4), ValueError, id="size past the buffer"),
        pytest.param(lambda c: c.add("text", 4), TypeError, id="str data"),
        pytest.param(lambda c: c.add(b"", -1), TypeError, id="negative size"),
        pytest.param(lambda c: c.add(data=b"", size=0), TypeError, id="by keyword"),
        pytest.param(lambda c: c.write("x\0.png"), ValueError, id="embedded null byte"),
        pytest.param(lambda c: c.write(None), TypeError, id="no path"),
        pytest.param(
            lambda c: c.write("no-such-folder/x.png"), FileNotFoundError, id="missing folder"
        ),
    ],
)
def test_bad_call_raises_and_changes_nothing(call, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    canvas = quilvane.Canvas()
    canvas.add(b"AR2", 3)
    with pytest.raises(error):
        call(canvas)
    assert (len(canvas), canvas.size) == (1, 3)
    assert list(tmp_path.iterdir()) == []


def test_threads_share_one_canvas(tmp_path):
    """Adds of whole chunks from several threads, in whatever order, and writes between them:
    every picture written is that of some number of the chunks, the last of all of them."""
    chunk = synthetic()
    threads, adds = 4, 3
    pictures = []
    for count in range(threads * adds + 1):
        path = tmp_path / f"reference-{count}.png"
        quilvane.process_chunk(chunk * count, len(chunk) * count, str(path))
        pictures.append(path.read_bytes())
    canvas, written = quilvane.Canvas(), []
    start = threading.Barrier(threads + 1)

    def adding():
        start.wait()
        for _ in range(adds):
            canvas.add(chunk, len(chunk))

    def writing():
        start.wait()
        for number in range(6):
            path = tmp_path / f"written-{number}.png"
            canvas.write(str(path))
            written.append(path.read_bytes())

    workers = [threading.Thread(target=adding) for _ in range(threads)] + [
        threading.Thread(target=writing)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(picture in pictures for picture in written)
    final = tmp_path / "final.png"
    canvas.write(str(final))
    assert final.read_bytes() == pictures[-1]
    assert len(canvas) == threads * adds
