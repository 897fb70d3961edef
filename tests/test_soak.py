"""--follow under faults and load: a short soak through the fault-injecting proxy while a
volume's chunks are uploaded (the benchmark runs the long one). Every read of the live picture
decodes whole, it ends as process_chunk's picture of all the chunks, every fault gives one line
and the run goes on, and memory and descriptors hold still after warm-up. A dropped connection
may give none: the HTTP client sends an idempotent request again by itself on a kept-alive
connection that closed, as it must for a server that closes idle ones."""

import level2_builder
from hardening_support import sanitized
from s3_support import own_s3_server, real_chunks, s3_environment  # noqa: F401  (fixtures)
from soak_support import soak

POLLS = 150
GROWTH_LIMIT = 1.10
# Descriptors are few (about ten), so a ratio would fail on one HTTP connection opened again
# beside one still closing; a leak of one a poll goes past this within a few polls.
DESCRIPTOR_SLACK = 2


def volume():
    real = real_chunks()
    if real is not None:
        return [data for _, data in real]
    return [
        level2_builder.sector(i * 15, i * 15 + 15, 80 + i * 5, header=i == 0) for i in range(24)
    ]


def test_follow_rides_out_faults(own_s3_server, tmp_path):
    run = soak(own_s3_server, volume(), tmp_path, POLLS, every=12)
    assert run.alive, "\n".join(run.other_lines + run.retry_lines)
    assert run.polls >= POLLS
    kinds = {fault for fault, _, _ in run.faults}
    assert kinds == {"500", "503", "drop", "slow", "gone", "cut"}, run.faults
    drops = sum(1 for fault, _, _ in run.faults if fault == "drop")
    assert len(run.faults) - drops <= len(run.retry_lines) <= len(run.faults), (
        run.retry_lines,
        run.faults,
    )
    assert not [line for line in run.other_lines if "gave up" in line], run.other_lines
    assert run.pictures_checked > 0 and run.broken_reads == 0
    assert run.settled
    rss, _ = run.growth()
    warm = [fds for polls, _, fds in run.samples if polls >= run.warm_polls]
    assert max(warm) - warm[0] <= DESCRIPTOR_SLACK, run.samples
    # The sanitizer's quarantine keeps freed memory, in the command as in the tests.
    assert sanitized() or rss <= GROWTH_LIMIT, run.samples
