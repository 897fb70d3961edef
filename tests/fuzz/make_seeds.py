"""Writes the seed corpora of the fuzz targets into a build folder: well-formed, truncated,
multi-stream and padded chunks and records from the fixture builder (radials with their site,
times and volume data block among them), and, when the real data is there, the real chunks and
the first part of their records.

usage: make_seeds.py OUT_DIR [REAL_DATA_DIR]"""

import bz2
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import level2_builder as b  # noqa: E402

SEED_LIMIT = 65536  # the targets run with this -max_len; longer seeds are cut to it


def gates(n, base=20):
    return bytes((base + 3 * g) % 254 + 2 for g in range(n))


def records():
    sweep = b"".join(b.radial(i * 15.0, gates(600, i)) for i in range(24))
    short = b"".join(b.radial(i * 0.5, gates(60, i), scale=0.5, offset=-10.0) for i in range(40))
    bare = b"".join(b.message31(i * 7.5, [b.moment_block(gates(100, i))]) for i in range(10))
    odd_blocks = b.with_ctm(b.message31(
        45.0,
        [b.moment_block(gates(50), name=b"VEL"), b.moment_block(gates(80)),
         b.moment_block(gates(30), name=b"ZDR"), b.moment_block(gates(120, 7))],
        pointer_slots=12, block_count=12))
    zero_pointers = b.with_ctm(b.message31(90.0, [b.moment_block(gates(40))], pointers=[0, 0, 0]))
    oversized_count = b.with_ctm(b.message31(
        180.0, [b.moment_block(gates(10), gate_count=1000)]))
    azimuths = b"".join(b.radial(a, gates(30)) for a in
                        (math.nan, math.inf, -math.inf, -4000.0, 1e10, -0.05, 359.95, 360.0))
    scale_zero = b.radial(10.0, gates(40), scale=0.0, offset=66.0)
    elevations = b"".join(b.radial(20.0 * e, gates(40), elevation_number=e) for e in range(5))
    wide = b.radial(300.0, gates(700))
    framed = (b.framed_message(2) + b.framed_message(5, 200) + b.framed_message(13, 1000) +
              b.radial(5.0, gates(600)) + b.framed_message(18) + b.radial(6.0, gates(600)))
    padded = b.radial(1.0, gates(100)) + bytes(32) + b.radial(2.0, gates(100))
    described = b"".join(b.with_ctm(b.message31(
        a, [b.volume_block(35.25, -97.5, 370, 20, 212), b.moment_block(gates(300), first_gate_range=2125,
                                                                        gate_interval=250)],
        e, station=b"KABC", time_ms=82_738_000 + 1000 * a, date=20677, elevation_angle=0.5 * e))
        for a, e in ((10, 1), (20, 2), (30, 3)))
    found = {
        "sweep": sweep, "short_gates": short, "no_ctm": bare, "odd_blocks": odd_blocks,
        "zero_pointers": zero_pointers, "oversized_gate_count": oversized_count,
        "strange_azimuths": azimuths, "scale_zero": scale_zero, "elevations": elevations,
        "wide": wide, "framed": framed, "padded": padded, "described": described,
    }
    for cut in (27, 28, 100, 1001, len(sweep) // 3):
        found[f"sweep_cut_{cut}"] = sweep[:cut]
    return found


def chunks(recs):
    sweep, framed = recs["sweep"], recs["framed"]
    streams = [b.stream(r) for r in (recs["short_gates"], recs["no_ctm"], recs["strange_azimuths"])]
    whole = b.chunk([sweep, framed, recs["odd_blocks"]])
    corrupt = bytearray(b.chunk([sweep, recs["short_gates"]]))
    corrupt[len(corrupt) // 4] ^= 0x55
    found = {
        "chunk": whole,
        "no_header": b.chunk([sweep, recs["elevations"]], header=False),
        "bare_streams": b"".join(streams),
        "gaps": streams[0] + bytes(4) + streams[1] + b"x" * 50 + streams[2] + b"y" * 99 + streams[0],
        "false_magic": b"BZh9" + bytes(20) + b"BZhQ" + b.control_word(0) + b.stream(recs["wide"]),
        "empty_streams": b.chunk([b""] * 8 + [recs["padded"]]),
        "corrupt": bytes(corrupt),
        "short_header": b"AR2V0006." + bytes(5),
        "many_small": b.chunk([b.radial(i * 36.0, gates(600, i)) for i in range(10)]),
        "level1": b.volume_header() + b.control_word(0) + bz2.compress(sweep, 1),
    }
    for cut in (3, 11, 24, 35, 60, len(whole) // 2, len(whole) - 1):
        found[f"chunk_cut_{cut}"] = whole[:cut]
    # A magic cut off by the chunk's end: the search must not read past the last byte.
    for tail in (b"BZ", b"B"):
        name = tail.decode().lower()
        found[f"ends_in_{name}"] = whole + b"x" * 20 + tail
        found[f"junk_ends_in_{name}"] = b"x" * 20 + tail
    return found


def real_data(directory):
    """The real chunks, and the records inside them, cut to the seed limit."""
    found_chunks, found_records = {}, {}
    if not directory or not os.path.isdir(directory):
        return found_chunks, found_records
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        found_chunks[f"real_{name}"] = data
        at = 24 if data[:3] == b"AR2" else 0
        count = 0
        while at + 4 < len(data):
            decompressor = bz2.BZ2Decompressor()
            try:
                record = decompressor.decompress(data[at + 4:], SEED_LIMIT)
            except OSError:
                break
            found_records[f"real_{name}_{count}"] = record
            count += 1
            if not decompressor.eof:
                break
            at = len(data) - len(decompressor.unused_data)
    return found_chunks, found_records


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data[:SEED_LIMIT])


def main():
    out = sys.argv[1]
    recs = records()
    real_chunks, real_records = real_data(sys.argv[2] if len(sys.argv) > 2 else None)
    write(os.path.join(out, "chunk"), {**chunks(recs), **real_chunks})
    for target in ("record", "record_tail"):
        write(os.path.join(out, target), {**recs, **real_records})
    # A record that ends in a radial whose gate run reaches the very end of the buffer.
    tail = b.radial(123.4, gates(600))
    volume_at_end = b.with_ctm(b.message31(5.0, [b.moment_block(gates(50)), b.volume_block(1.0, 2.0, 3, 4, 5)]))
    write(os.path.join(out, "record_tail"), {"radial_at_end": tail, "header_only": tail[:60],
                                             "volume_block_at_end": volume_at_end})


if __name__ == "__main__":
    main()
