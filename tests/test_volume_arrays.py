"""Every array read_volume gives, byte for byte: the digests of volume 185 read whole and of
generated volumes (every moment in both word sizes, short and missing blocks, blocks without
values, several cuts; Message 1; a subset of the moments) were taken from the reader that
carved all grids from one buffer and made every value at once, and how the moments hold their
arrays must not change one byte of them."""

import hashlib
import struct

import pytest

import level2_builder as lb
import quilvane
from hardening_support import MOMENT_ARRAYS, SWEEP_ARRAYS

DAY, MS = 20677, 82_738_000
# name, block name, scale, offset, word size
MOMENTS = [
    ("REF", b"REF", 2.0, 66.0, 8),
    ("VEL", b"VEL", 2.0, 129.0, 8),
    ("SW", b"SW ", 2.0, 129.0, 8),
    ("ZDR", b"ZDR", 16.0, 128.0, 16),
    ("PHI", b"PHI", 2.8361, 2.0, 16),
    ("RHO", b"RHO", 300.0, -60.5, 8),
    ("CFP", b"CFP", 1.0, 8.0, 8),
]


def digest(volume):
    """One hash over the metadata and every array, in the order the volume gives them."""
    h = hashlib.sha256()

    def add(*parts):
        for part in parts:
            h.update(repr(part).encode())

    def add_array(array):
        add(array.dtype.str, array.shape)
        h.update(array.tobytes())

    add(volume.icao, volume.volume_header_time, volume.volume_number, volume.vcp)
    add(volume.latitude, volume.longitude, volume.site_height_m, volume.feedhorn_height_m)
    for sweep in volume.sweeps:
        add(sweep.number, struct.pack("<d", sweep.fixed_angle), sweep.complete)
        add(sweep.azimuth_spacing)
        for name in SWEEP_ARRAYS:
            add_array(getattr(sweep, name))
        for name, moment in sweep.moments.items():
            add(name, moment.name)
            for field in MOMENT_ARRAYS:
                add_array(getattr(moment, field))
    return h.hexdigest()


def codes(n, seed, top):
    """n codes that run over the whole range, 0 and 1 among them."""
    return [(seed * 7919 + g * 104729 + g * g * 13) % (top + 1) for g in range(n)]


def generated_volume():
    """Three cuts of 40 radials: the moments' gate counts differ from radial to radial, some
    radials lack some moments, ZDR and PHI are 16-bit, one cut's SW has no values (scale 0),
    and a radial arrives twice."""
    radials = []
    for cut in range(3):
        for r in range(40):
            blocks = []
            for k, (_, block_name, scale, offset, bits) in enumerate(MOMENTS):
                if (r + k + cut) % 9 == 0:
                    continue  # this radial lacks the moment
                gates = 30 + (r * 17 + k * 5 + cut * 3) % 50
                if block_name == b"SW " and cut == 2:
                    scale = 0.0
                top = 255 if bits == 8 else 65535
                blocks.append(
                    lb.moment_block(
                        codes(gates, r * 31 + k + cut * 101, top),
                        scale=scale,
                        offset=offset,
                        name=block_name,
                        first_gate_range=2125 if k < 3 else 250,
                        gate_interval=250,
                        word_size=bits,
                    )
                )
            blocks.append(lb.radial_block(1175 + r, 2650 + cut))
            if r == 0 and cut == 0:
                blocks.insert(0, lb.volume_block(35.333, -97.278, 370, 20, 212))
            message = lb.message31(
                (r * 9.0 + cut * 0.25) % 360.0,
                blocks,
                cut + 1,
                date=DAY,
                time_ms=MS + 1000 * (cut * 40 + r),
                azimuth_number=r + 1,
                elevation_angle=0.5 + cut * 0.9 + r * 0.001,
                radial_status=2 if r == 39 else (0 if r == 0 else 1),
                azimuth_spacing=1,
            )
            radials.append(lb.with_ctm(message))
    radials.append(radials[5])
    records = [b"".join(radials[i : i + 25]) for i in range(0, len(radials), 25)]
    return lb.chunk(records)


def legacy_volume():
    radials = [
        lb.message1(
            float(a),
            time_ms=MS + 1000 * a,
            date=DAY,
            elevation_number=1 + a // 6,
            azimuth_number=a + 1,
            elevation=0.5,
            radial_status=1,
            ref=codes(60 + a, a, 255),
            vel=codes(140 - a, a + 3, 255),
            sw=codes(140 - a, a + 5, 255),
            vcp=11,
            nyquist=2389,
            unambiguous_range=4660,
        )
        for a in range(12)
    ]
    return lb.uncompressed(radials, station=b"KFTG", date=DAY, time_ms=MS)


GENERATED = {
    "every moment": (generated_volume, None),
    "VEL and PHI only": (generated_volume, ["VEL", "PHI"]),
    "Message 1": (legacy_volume, None),
}
# Taken before moments held their own arrays.
EXPECTED = {
    "every moment": "7628814211c7e896de05fb7a43cab55bac7a133672b1cbc8762ab10640742037",
    "VEL and PHI only": "286492cf5c41da29074457d2fc278ac51b06293e6cd6a946064bf82d458c6f96",
    "Message 1": "8f46ebaa75c075017182adb1ef41950973fdc32bc5f37dd3d4adb49b375d2e77",
    "volume 185": "224299dbfc38e7a4aa06761272a17a7ba9407fb6e1f358b44ab47574a959481e",
}


@pytest.mark.parametrize("name", GENERATED)
def test_generated_volumes(name):
    make, moments = GENERATED[name]
    data = make()
    assert digest(quilvane.read_volume(data, len(data), moments=moments)) == EXPECTED[name]


def test_volume_185(real_data):
    data = b"".join(p.read_bytes() for p in sorted(real_data.iterdir()) if p.is_file())
    assert digest(quilvane.read_volume(data, len(data))) == EXPECTED["volume 185"]
