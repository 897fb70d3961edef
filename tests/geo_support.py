"""Shared by the --geo tests: chunks of radials of a site at a given position and gate interval,
with chosen gates marked at the top of the colour scale."""

import numpy as np

import level2_builder as lb

DAY, MS = 20677, 82_738_000  # 2026-08-11 22:58:58 UTC
MARK = 200  # raw gate value of 67 dBZ: the top band
MAGENTA = (255, 0, 255, 255)  # its colour


def float32(value):
    """value at the precision that the data carries it."""
    return float(np.float32(value))


def site_radial(
    azimuth,
    gates,
    latitude,
    longitude,
    interval,
    station=b"KGEO",
    volume=True,
    first_gate_range=0,
    elevation_number=1,
):
    blocks = [lb.volume_block(latitude, longitude, 300, 20, 212)] if volume else []
    blocks.append(lb.moment_block(gates, first_gate_range=first_gate_range, gate_interval=interval))
    return lb.with_ctm(
        lb.message31(
            azimuth,
            blocks,
            elevation_number,
            station=station,
            time_ms=MS,
            date=DAY,
            elevation_angle=0.5,
        )
    )


def site_chunk(latitude, longitude, interval, marks=((10.0, 100),), **kw):
    """A chunk of one radial per mark (azimuth, gate), that gate at the top of the scale."""
    radials = []
    for azimuth, gate in marks:
        gates = [0] * 600
        gates[gate] = MARK
        radials.append(site_radial(azimuth, gates, latitude, longitude, interval, **kw))
    return lb.chunk([b"".join(radials)])
