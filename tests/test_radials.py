"""Whole chunks through the module, for what decides which radials reach the picture and with
which colours: message layouts as real records have them, radial selection, overwriting, odd
values. Each picture must equal the reference's pixel for pixel."""

import numpy as np
import pytest

import level2_builder as lb
import reference

GREEN = 100  # 17 dBZ with scale 2 and offset 66


def radial(azimuth, gates=(GREEN,) * 600, **kw):
    return lb.radial(azimuth, gates, **kw)


def info_block(name):
    """A data block that is not a moment: volume, elevation or radial constants."""
    return b"R" + name + bytes(40)


def real_layout_radial(azimuth):
    # As the radar writes them: three constant blocks, then REF, then other moments.
    blocks = [
        info_block(b"VOL"),
        info_block(b"ELV"),
        info_block(b"RAD"),
        lb.moment_block([GREEN] * 700),
        lb.moment_block([200] * 600, name=b"VEL"),
        lb.moment_block([200] * 600, name=b"ZDR"),
    ]
    return lb.with_ctm(lb.message31(azimuth, blocks))


def other_message(message_type, payload_halfwords=40):
    """A message other than 31 behind a CTM header, with no frame padding after it."""
    return (
        lb.CTM_HEADER
        + bytes(lb.message_header(8 + payload_halfwords, message_type))
        + bytes(2 * payload_halfwords)
    )


def storm_gates(azimuth):
    cells = [(40, 120, 30, 230), (150, 300, 20, 200), (250, 450, 45, 180)]
    out = []
    for g in range(600):
        b = 0
        for centre_az, centre_gate, width, peak in cells:
            d = ((azimuth - centre_az) / width) ** 2 + ((g - centre_gate) / 60) ** 2
            b = max(b, int(peak * np.exp(-d)))
        out.append(b)
    return out


RAMP = [2 + g % 254 for g in range(600)]

# (chunk, azimuths whose radial must show, azimuths whose radial must not).
CASES = [
    pytest.param(
        lambda: lb.sweep(storm_gates, count=720), [40, 150, 250], [], id="sweep-of-storms"
    ),
    pytest.param(
        lambda: lb.chunk(
            [
                b"".join(
                    radial(a, elevation_number=e)
                    for a, e in [(20, 0), (60, 1), (100, 2), (140, 3), (180, 255)]
                )
            ]
        ),
        [20, 60, 100],
        [140, 180],
        id="elevation-numbers",
    ),
    pytest.param(
        lambda: lb.chunk([b"".join(real_layout_radial(a) for a in (30, 120, 210))]),
        [30, 120, 210],
        [],
        id="reflectivity-found-by-name",
    ),
    pytest.param(
        lambda: lb.chunk([radial(45, [200] * 600), radial(45, [0, 1, 150] * 200)]),
        [45],
        [],
        id="later-record-overwrites-but-0-and-1-keep",
    ),
    pytest.param(
        lambda: lb.chunk(
            [
                radial(45, [200] * 600, elevation_number=1)
                + radial(45.4, [120] * 300, elevation_number=2)
            ]
        ),
        [45],
        [],
        id="overlapping-radials-of-two-cuts",
    ),
    pytest.param(
        lambda: lb.chunk(
            [
                radial(10)
                + lb.framed_message(2)
                + radial(100)
                + lb.framed_message(5)
                + lb.framed_message(15, payload_halfwords=1000)
                + radial(200)
            ]
        ),
        [10, 100, 200],
        [],
        id="radials-behind-padded-frames",
    ),
    pytest.param(
        lambda: lb.chunk([radial(10) + other_message(2) + other_message(13) + radial(100)]),
        [10, 100],
        [],
        id="unpadded-messages-stepped-by-size",
    ),
    pytest.param(
        lambda: lb.chunk([radial(10) + bytes(100) + radial(100), radial(200)]),
        [10, 200],
        [100],
        id="padding-after-a-radial-ends-the-record",
    ),
    # A radial is never stepped over as a whole frame, even when zeros fill one behind it.
    pytest.param(
        lambda: lb.chunk([radial(10).ljust(lb.FRAME_SIZE, b"\0") + radial(100)]),
        [10],
        [100],
        id="radial-padded-to-a-frame-ends-the-record",
    ),
    pytest.param(
        lambda: lb.chunk(
            [b"".join(lb.message31(a, [lb.moment_block([GREEN] * 600)]) for a in (10, 100, 200))]
        ),
        [10, 100, 200],
        [],
        id="radials-without-ctm-headers",
    ),
    pytest.param(
        lambda: lb.chunk(
            [
                b"".join(
                    radial(a)
                    for a in (
                        360.0,
                        -0.05,
                        359.9,
                        359.95,
                        180.04,
                        float("nan"),
                        float("inf"),
                        float("-inf"),
                        1e9,
                        -400.0,
                        3e38,
                    )
                )
            ]
        ),
        [0, 359.9, 180],
        [90, 270],
        id="odd-azimuths",
    ),
    pytest.param(
        lambda: lb.chunk(
            [
                radial(30, [GREEN] * 700)
                + radial(120, [GREEN] * 100)
                + lb.with_ctm(lb.message31(210, [lb.moment_block([GREEN] * 600, gate_count=0)]))
            ]
        ),
        [30, 120],
        [210],
        id="gate-counts",
    ),
    # The gate count says 600 but the block holds 50: the bytes that follow are read as gates.
    pytest.param(
        lambda: lb.chunk(
            [
                lb.with_ctm(lb.message31(30, [lb.moment_block([GREEN] * 50, gate_count=600)]))
                + radial(32, RAMP)
            ]
        ),
        [30, 32],
        [],
        id="gate-count-beyond-the-block",
    ),
]


@pytest.mark.parametrize("make, shown, hidden", CASES)
def test_radials_in_the_picture(run, make, shown, hidden):
    data = make()
    picture = run(data)
    want = reference.render_chunk(data)
    assert np.array_equal(picture, want), reference.difference(picture, want)
    rows = reference.rows_with_data(picture)
    assert [a for a in shown if int(a * 10) not in rows] == []
    assert [a for a in hidden if int(a * 10) in rows] == []


def colours(picture):
    return set(map(tuple, picture.reshape(-1, 4).tolist()))


def test_every_colour_band_appears(run):
    # Gate bytes 2 to 255 run from -32 to 94.5 dBZ, through every threshold exactly.
    data = lb.chunk([b"".join(radial(a, RAMP) for a in range(0, 360, 10))])
    picture = run(data)
    assert np.array_equal(picture, reference.render_chunk(data))
    seen = colours(picture)
    assert {tuple(c) for c in reference.BAND_COLOURS.tolist()} | {reference.NO_DATA_COLOUR} == seen


def test_infinities_and_nan_from_a_zero_scale(run):
    # Below the offset: minus infinity, at it: NaN, both shown as no data; above: plus infinity.
    data = lb.chunk([radial(90, [10] * 200 + [66] * 200 + [100] * 200, scale=0.0)])
    picture = run(data)
    assert np.array_equal(picture, reference.render_chunk(data))
    assert colours(picture) == {(0, 0, 0, 0), reference.NO_DATA_COLOUR, (255, 0, 255, 255)}


BAND_BYTES = [10, 40, 86, 110, 136, 156, 176, 200]  # one gate byte inside each colour band


def test_every_row_and_gate_boundary(run):
    # A radial every 0.1 degree, each overwriting its neighbours: the radial at t is the last to
    # write row t - 3 (t runs past 3599 to wrap round). Cell (r, g) gets band (r + g) % 8, so a
    # pixel that reads a neighbouring row or gate shows another colour. At the seam the last radial
    # also writes rows 0 to 5 last, with the values of row 3599.
    radials = [
        radial(np.float32(t / 10 + 0.05), [BAND_BYTES[(t - 3 + g) % 8] for g in range(600)])
        for t in range(3, 3603)
    ]
    data = lb.chunk([b"".join(radials[i : i + 600]) for i in range(0, 3600, 600)])
    picture = run(data)
    grid = reference.decode_chunk(data)
    values = (np.array(BAND_BYTES, np.float32) - np.float32(66.0)) / np.float32(2.0)
    rows, gates = np.meshgrid(np.arange(3600), np.arange(600), indexing="ij")
    want_rows = np.where(rows < 6, 3599, rows)
    assert np.array_equal(grid, values[(want_rows + gates) % 8])
    want = reference.render(grid)
    assert np.array_equal(picture, want), reference.difference(picture, want)
