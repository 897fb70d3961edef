"""MemoryError for real: a child process lowers its address-space limit step by step above what
it already uses. Wherever the grid, a record buffer, the image or the encoder's memory no
longer fits, the call raises MemoryError and writes nothing; with enough room it writes the
picture, and the caller's buffer is let go either way. With the limit raised back, the same
process then renders normally. describe_chunk, short of room for a record buffer or for the
decompressor's working memory, raises MemoryError the same way rather than describe less."""

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import level2_builder as b
import quilvane
from hardening_support import png_pixels, sanitized

pytestmark = pytest.mark.skipif(
    sanitized(), reason="the sanitizer reserves terabytes of address space"
)

MIB = 1 << 20
# Headroom above the address space in use, tried in steps until a few calls in a row succeed.
# A call needs about 20 MiB at its peak: grid, record buffer, image, encoder.
FIRST_HEADROOM, LAST_HEADROOM, STEP = 1 * MIB, 64 * MIB, MIB // 2
SUCCESSES_TO_STOP = 3

# What both children share: call() under an address-space limit of headroom above what the
# process uses, giving its outcome or "MemoryError", the limit raised back afterwards.
LIMITED = r"""
import json, os, resource, sys
import quilvane

page = os.sysconf("SC_PAGE_SIZE")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def limited(headroom, data, call):
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * page
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, hard))
    try:
        outcome = call()
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    data.append(0)  # BufferError if the call still held the buffer's view
    data.pop()
    return outcome
"""

CHILD = (
    LIMITED
    + r"""
folder, names = sys.argv[1], sys.argv[2:]
first, last, step, successes_to_stop = (int(v) for v in os.environ["SWEEP"].split(","))

def draw(data, path):
    quilvane.process_chunk(data, len(data), path)
    return "written"

outcomes = []
for name in names:
    with open(os.path.join(folder, name), "rb") as f:
        data = bytearray(f.read())
    in_a_row = 0
    for headroom in range(first, last, step):
        path = os.path.join(folder, f"{name}-{headroom}.png")
        outcome = limited(headroom, data, lambda: draw(data, path))
        outcomes.append([name, headroom, outcome, path, os.path.exists(path)])
        in_a_row = in_a_row + 1 if outcome == "written" else 0
        if in_a_row == successes_to_stop:
            break
    quilvane.process_chunk(data, len(data), os.path.join(folder, f"{name}-after.png"))
print(json.dumps(outcomes))
"""
)


def noisy_chunk():
    """Random gate values all round: a picture that compresses badly, so the encoder's output
    buffer has to grow through several megabytes."""
    rng = random.Random(185)
    radials = [b.radial(row / 10.0, rng.randbytes(600)) for row in range(0, 3600, 7)]
    return b.chunk([b"".join(radials[i : i + 100]) for i in range(0, len(radials), 100)])


CHUNKS = {
    # No record: only the grid, the image and the encoder need memory.
    "no-record": b"",
    # One record: its buffer and the decompressor's memory come between grid and image.
    "one-record": b.chunk(
        [b"".join(b.radial(a * 1.0, bytes([a % 250 + 2]) * 600) for a in range(0, 360, 4))]
    ),
    "noisy": noisy_chunk(),
}


def test_calls_that_cannot_get_memory_raise_and_write_nothing(tmp_path):
    for name, chunk in CHUNKS.items():
        (tmp_path / name).write_bytes(chunk)
    sweep = ",".join(str(v) for v in (FIRST_HEADROOM, LAST_HEADROOM, STEP, SUCCESSES_TO_STOP))
    for name, chunk in CHUNKS.items():
        # A process of its own for each chunk, so that no chunk's sweep inherits another's heap.
        child = subprocess.run(
            [sys.executable, "-c", CHILD, str(tmp_path), name],
            capture_output=True,
            text=True,
            check=True,
            timeout=600,
            env={**os.environ, "SWEEP": sweep},
        )
        mine = json.loads(child.stdout)
        kinds = [outcome for _, _, outcome, _, _ in mine]
        assert "MemoryError" in kinds, name
        assert kinds[-SUCCESSES_TO_STOP:] == ["written"] * SUCCESSES_TO_STOP, name
        alone = tmp_path / f"{name}-alone.png"
        quilvane.process_chunk(chunk, len(chunk), str(alone))
        for _, headroom, outcome, path, exists in mine:
            assert exists == (outcome == "written"), (name, headroom)
            if exists:
                png_pixels(path)
                # short of memory anywhere, a call must fail rather than draw less
                assert Path(path).read_bytes() == alone.read_bytes(), (name, headroom)
        assert (tmp_path / f"{name}-after.png").read_bytes() == alone.read_bytes()


DESCRIBE_CHILD = (
    LIMITED
    + r"""
first, last, step = (int(v) for v in sys.argv[2:5])
with open(sys.argv[1], "rb") as f:
    data = bytearray(f.read())
normal = quilvane.describe_chunk(data, len(data))

def same():
    return "same" if quilvane.describe_chunk(data, len(data)) == normal else "different"

outcomes = []
for headroom in range(first, last, step):
    outcomes.append([headroom, limited(headroom, data, same)])
print(json.dumps([outcomes, quilvane.describe_chunk(data, len(data)) == normal]))
"""
)
# From less than a record buffer to room for it and the decompressor's own working memory, which
# it takes once the stream's block size is read.
DESCRIBE_SWEEP = (2 * MIB, 16 * MIB, MIB // 4)


def test_describe_short_of_memory_raises_rather_than_describes_less(tmp_path):
    chunk = tmp_path / "one-record"
    chunk.write_bytes(CHUNKS["one-record"])
    child = subprocess.run(
        [sys.executable, "-c", DESCRIBE_CHILD, str(chunk), *(str(v) for v in DESCRIBE_SWEEP)],
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    )
    outcomes, after = json.loads(child.stdout)
    kinds = [outcome for _, outcome in outcomes]
    assert kinds[0] == "MemoryError" and kinds[-1] == "same" and after
    assert set(kinds) == {"MemoryError", "same"}, outcomes
