"""Thousands of calls, most of them failing, must leave the process no bigger than before:
a leaked record buffer, grid, image, view, description, volume, array or exception would show
in its address space or resident memory."""

import gc

import pytest

import level2_builder as b
import quilvane
from hardening_support import memory_use, sanitized

pytestmark = pytest.mark.skipif(sanitized(), reason="the sanitizer's quarantine keeps freed memory")

ROUNDS = 25  # each round: every refused call REFUSED_REPEATS times, two whole calls
REFUSED_REPEATS = 15  # refused calls are cheap: many of them, so that small leaks add up
GROWTH_BOUND = 4 * 1024 * 1024  # bytes, address space and resident memory alike
FRESH_BYTES = 65_536  # so that one buffer kept per call of a kind passes the bound

CHUNK = bytearray(
    b.sweep(lambda azimuth: bytes([int(azimuth) % 250 + 2]) * 600, count=360, per_record=90)
)
# Radials that read_volume keeps apart (each its own time and azimuth number), of two moments.
VOLUME = bytearray(
    b.chunk(
        [
            b"".join(
                b.with_ctm(
                    b.message31(
                        a,
                        [
                            b.moment_block(bytes([a % 250 + 2]) * 600),
                            b.moment_block([a] * 300, name=b"ZDR", word_size=16),
                        ],
                        time_ms=1000 * a,
                        date=20677,
                        azimuth_number=a,
                    )
                )
                for a in range(r, r + 90)
            )
            for r in range(0, 360, 90)
        ]
    )
)

# The same with the gates placed, which render_sweep needs.
SWEEP = bytearray(
    b.chunk(
        [
            b"".join(
                b.with_ctm(
                    b.message31(
                        a,
                        [
                            b.moment_block(
                                bytes([a % 250 + 2]) * 600, first_gate_range=2125, gate_interval=250
                            ),
                            b.moment_block(
                                [a] * 300,
                                name=b"ZDR",
                                word_size=16,
                                first_gate_range=2125,
                                gate_interval=250,
                            ),
                        ],
                        time_ms=1000 * a,
                        date=20677,
                        azimuth_number=a,
                    )
                )
                for a in range(r, r + 90)
            )
            for r in range(0, 360, 90)
        ]
    )
)


def fresh():
    """A new buffer for every call: a reference or view left behind would keep it alive."""
    return bytearray(FRESH_BYTES)


def refused_calls(path, bad_palette):
    """Calls that fail before any work: TypeError from the binding, ValueError from the checks,
    and the buffer provider's own error for a released view."""
    released = memoryview(b"abc")
    released.release()
    return [
        (TypeError, lambda: quilvane.process_chunk(None, 0, path)),
        (TypeError, lambda: quilvane.process_chunk(fresh(), -1, path)),
        (TypeError, lambda: quilvane.process_chunk(fresh(), 5.0, path)),
        (TypeError, lambda: quilvane.process_chunk(fresh(), 0, None)),
        (TypeError, lambda: quilvane.process_chunk(fresh(), 0, "\udc80")),
        (TypeError, lambda: quilvane.process_chunk(fresh(), 0)),
        (TypeError, lambda: quilvane.process_chunk(data=fresh(), size=0, path=path)),
        (ValueError, lambda: quilvane.process_chunk(fresh(), FRESH_BYTES + 1, path)),
        (ValueError, lambda: quilvane.process_chunk(memoryview(fresh())[::2], 10, path)),
        (ValueError, lambda: quilvane.process_chunk(fresh(), 0, path + "\0x")),
        (ValueError, lambda: quilvane.process_chunk(released, 0, path)),
        (TypeError, lambda: quilvane.describe_chunk(None, 0)),
        (TypeError, lambda: quilvane.describe_chunk(data=fresh(), size=0)),
        (ValueError, lambda: quilvane.describe_chunk(fresh(), FRESH_BYTES + 1)),
        (ValueError, lambda: quilvane.describe_chunk(memoryview(fresh())[::2], 10)),
        (ValueError, lambda: quilvane.describe_chunk(released, 0)),
        (TypeError, lambda: quilvane.read_volume(None, 0)),
        (TypeError, lambda: quilvane.read_volume(fresh(), 0, moments=5)),
        (ValueError, lambda: quilvane.read_volume(fresh(), 0, moments=["REF", "X-Z"])),
        (ValueError, lambda: quilvane.read_volume(fresh(), FRESH_BYTES + 1)),
        (ValueError, lambda: quilvane.read_volume(memoryview(fresh())[::2], 10)),
        (ValueError, lambda: quilvane.read_volume(released, 0)),
    ]


def one_round(path, missing, bad_palette):
    for expected, call in refused_calls(path, bad_palette) * REFUSED_REPEATS:
        with pytest.raises(expected):
            call()
    # The whole pipeline, once to a file that cannot be opened, once to a real file.
    with pytest.raises(FileNotFoundError):
        quilvane.process_chunk(CHUNK + fresh(), len(CHUNK), missing)
    assert quilvane.process_chunk(CHUNK + fresh(), len(CHUNK), path) is None
    assert quilvane.describe_chunk(CHUNK + fresh(), len(CHUNK))["radials_drawn"] == 360
    # A volume, its arrays taken and dropped, and one whose arrays outlive it.
    volume = quilvane.read_volume(VOLUME + fresh(), len(VOLUME))
    (sweep,) = volume.sweeps
    assert sweep.moments["REF"].data.shape == (360, 600) and sweep.moments["ZDR"].raw.sum() > 0
    kept = quilvane.read_volume(VOLUME, len(VOLUME), moments="ZDR").sweeps[0].moments["ZDR"].data
    assert kept.shape == (360, 300)
    # Sweeps, once to a file that cannot be opened, once to a real file, and a palette read.
    with pytest.raises(FileNotFoundError):
        quilvane.render_sweep(SWEEP + fresh(), len(SWEEP), missing)
    assert (
        quilvane.render_sweep(SWEEP + fresh(), len(SWEEP), path, moment="ZDR")["radials_drawn"]
        == 360
    )
    assert quilvane.read_palette("VEL")["legend"]


def test_thousands_of_calls_leave_memory_as_it_was(tmp_path):
    path, missing = str(tmp_path / "out.png"), str(tmp_path / "missing" / "out.png")
    bad_palette = tmp_path / "bad.pal"
    bad_palette.write_text("Color: 1 2 3\n")
    for _ in range(3):  # the first calls set up what stays: caches, arenas, type objects
        one_round(path, missing, bad_palette)
    gc.collect()
    before = memory_use()
    for _ in range(ROUNDS):
        one_round(path, missing, bad_palette)
    gc.collect()
    after = memory_use()
    growth = [a - b for a, b in zip(after, before)]
    assert max(growth) <= GROWTH_BOUND, f"address space and resident memory grew by {growth} bytes"
