"""Shared by the hostile-input, thread, leak, memory-limit, binding, buffer and description tests:
a small chunk of every gate value, reading the written pictures back, looking at the test process
itself, a buffer that watches its view, a call watched for letting go of the interpreter lock,
and a read volume laid out as plain values to compare."""

import os
import sys
import threading
import time
from pathlib import Path

from PIL import Image

import level2_builder

IMAGE_SIZE = (1200, 1200)
REAL_DATA = Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "volume-185"


def ramp_radial(azimuth):
    """A radial whose 600 gates climb through every gate value that draws."""
    return level2_builder.radial(azimuth, [2 + (g % 254) for g in range(600)])


# Three ramps in two records.
RAMP_CHUNK = level2_builder.chunk([ramp_radial(45.0) + ramp_radial(200.0), ramp_radial(300.0)])


def png_pixels(path):
    """The RGBA bytes of a written picture, after checking that it is the one kind we write."""
    with Image.open(path) as image:
        assert image.format == "PNG"
        assert image.size == IMAGE_SIZE
        assert image.mode == "RGBA"
        return image.tobytes()


def sanitized():
    """True inside the AddressSanitizer run: its runtime is mapped into the process."""
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return "libasan" in text or "clang_rt.asan" in text


def memory_use():
    """(address space, resident memory) of this process, in bytes."""
    with open("/proc/self/statm") as statm:
        fields = statm.read().split()
    page = os.sysconf("SC_PAGE_SIZE")
    return int(fields[0]) * page, int(fields[1]) * page


def real_chunks():
    """The real chunks, sorted by name; empty when the real data is absent."""
    if not REAL_DATA.is_dir():
        return []
    return [path.read_bytes() for path in sorted(REAL_DATA.iterdir())]


class BufferProbe:
    """A buffer exporter that notes the flags it is asked for, and a tick count when its view is
    taken and when it is given back."""

    def __init__(self, data, ticks):
        self.data, self.ticks = data, ticks
        self.flags = self.taken = self.returned = None

    def __buffer__(self, flags):
        self.flags, self.taken = flags, self.ticks[0]
        return memoryview(self.data)

    def __release_buffer__(self, view):
        self.returned = self.ticks[0]
        view.release()


def lock_watched(data, call):
    """call(probe) with probe a BufferProbe of data, while another thread ticks; returns the
    probe and what call returned. With no forced hand-over the ticker runs only while this
    thread waits or the module has let go of the interpreter lock, so probe.returned >
    probe.taken says that the call released it between taking the view and giving it back."""
    ticks, stop = [0], threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0002)  # gives the lock back

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    ticker = threading.Thread(target=tick)
    try:
        ticker.start()
        probe = BufferProbe(data, ticks)
        result = call(probe)
    finally:
        stop.set()
        ticker.join()
        sys.setswitchinterval(interval)
    return probe, result


VOLUME_FIELDS = (
    "icao",
    "volume_header_time",
    "volume_number",
    "vcp",
    "latitude",
    "longitude",
    "site_height_m",
    "feedhorn_height_m",
)
SWEEP_FIELDS = ("number", "fixed_angle", "complete", "azimuth_spacing")
SWEEP_ARRAYS = (
    "azimuth",
    "elevation",
    "time",
    "azimuth_number",
    "radial_status",
    "nyquist_velocity_m_s",
    "unambiguous_range_km",
)
MOMENT_ARRAYS = ("data", "flags", "raw", "scale", "offset", "first_gate_range_m", "gate_interval_m")


def volume_values(volume):
    """Everything read_volume returned, as values that compare with == (arrays as their dtype,
    shape and bytes, so that NaN equals NaN)."""

    def array(a):
        return (str(a.dtype), a.shape, a.tobytes())

    return (
        [getattr(volume, f) for f in VOLUME_FIELDS],
        [
            (
                [repr(getattr(s, f)) for f in SWEEP_FIELDS],
                [array(getattr(s, f)) for f in SWEEP_ARRAYS],
                [
                    (name, [array(getattr(m, f)) for f in MOMENT_ARRAYS])
                    for name, m in s.moments.items()
                ],
            )
            for s in volume.sweeps
        ],
    )
