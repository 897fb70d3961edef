"""Writes the seed corpora of the fuzz targets into a build folder: well-formed, truncated,
multi-stream and padded chunks and records from the fixture builder (radials with their site,
times and volume data block among them, every moment in both word sizes, Message 1 radials,
uncompressed volumes), and, when the real data is there, the real chunks and
the first part of their records; for the PNG writer, inputs of the compressor and small images,
among them parts of a rendered picture, and the palette tables; for the bzip2 decoder, streams of every kind behind the
size of their output buffer.

usage: make_seeds.py OUT_DIR [REAL_DATA_DIR]"""

import bz2
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import level2_builder as b  # noqa: E402
import reference  # noqa: E402

SEED_LIMIT = 65536  # the targets run with this -max_len; longer seeds are cut to it


def gates(n, base=20):
    return bytes((base + 3 * g) % 254 + 2 for g in range(n))


def records():
    sweep = b"".join(b.radial(i * 15.0, gates(600, i)) for i in range(24))
    short = b"".join(b.radial(i * 0.5, gates(60, i), scale=0.5, offset=-10.0) for i in range(40))
    bare = b"".join(b.message31(i * 7.5, [b.moment_block(gates(100, i))]) for i in range(10))
    odd_blocks = b.with_ctm(
        b.message31(
            45.0,
            [
                b.moment_block(gates(50), name=b"VEL"),
                b.moment_block(gates(80)),
                b.moment_block(gates(30), name=b"ZDR"),
                b.moment_block(gates(120, 7)),
            ],
            pointer_slots=12,
            block_count=12,
        )
    )
    zero_pointers = b.with_ctm(b.message31(90.0, [b.moment_block(gates(40))], pointers=[0, 0, 0]))
    oversized_count = b.with_ctm(b.message31(180.0, [b.moment_block(gates(10), gate_count=1000)]))
    azimuths = b"".join(
        b.radial(a, gates(30))
        for a in (math.nan, math.inf, -math.inf, -4000.0, 1e10, -0.05, 359.95, 360.0)
    )
    scale_zero = b.radial(10.0, gates(40), scale=0.0, offset=66.0)
    elevations = b"".join(b.radial(20.0 * e, gates(40), elevation_number=e) for e in range(5))
    wide = b.radial(300.0, gates(700))
    framed = (
        b.framed_message(2)
        + b.framed_message(5, 200)
        + b.framed_message(13, 1000)
        + b.radial(5.0, gates(600))
        + b.framed_message(18)
        + b.radial(6.0, gates(600))
    )
    padded = b.radial(1.0, gates(100)) + bytes(32) + b.radial(2.0, gates(100))
    described = b"".join(
        b.with_ctm(
            b.message31(
                a,
                [
                    b.volume_block(35.25, -97.5, 370, 20, 212),
                    b.moment_block(gates(300), first_gate_range=2125, gate_interval=250),
                ],
                e,
                station=b"KABC",
                time_ms=82_738_000 + 1000 * a,
                date=20677,
                elevation_angle=0.5 * e,
            )
        )
        for a, e in ((10, 1), (20, 2), (30, 3))
    )
    every_moment = b"".join(
        b.with_ctm(
            b.message31(
                a,
                [
                    b.volume_block(35.25, -97.5, 370, 20, 212),
                    b"RELV" + bytes(8),
                    b.radial_block(1175, 2650),
                ]
                + [
                    b.moment_block(gates(40 + a, a), name=n, word_size=w, scale=2.0, offset=64.0)
                    for n, w in (
                        (b"REF", 8),
                        (b"VEL", 8),
                        (b"SW ", 8),
                        (b"ZDR", 16),
                        (b"PHI", 16),
                        (b"RHO", 8),
                        (b"CFP", 16),
                    )
                ],
                1 + a % 3,
                time_ms=1000 * a,
                date=20677,
                azimuth_number=a,
                radial_status=a % 6,
                azimuth_spacing=1,
            )
        )
        for a in range(6)
    )
    legacy = b"".join(
        b.message1(
            a * 1.0,
            ref=gates(460, a),
            vel=gates(920, a + 1),
            sw=gates(920, a + 2),
            azimuth_number=a,
            time_ms=1000 * a,
            date=12000,
            resolution=2 + 2 * (a % 2),
        )
        for a in range(3)
    )
    found = {
        "every_moment": every_moment,
        "legacy": legacy,
        "sweep": sweep,
        "short_gates": short,
        "no_ctm": bare,
        "odd_blocks": odd_blocks,
        "zero_pointers": zero_pointers,
        "oversized_gate_count": oversized_count,
        "strange_azimuths": azimuths,
        "scale_zero": scale_zero,
        "elevations": elevations,
        "wide": wide,
        "framed": framed,
        "padded": padded,
        "described": described,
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
        "gaps": streams[0]
        + bytes(4)
        + streams[1]
        + b"x" * 50
        + streams[2]
        + b"y" * 99
        + streams[0],
        "false_magic": b"BZh9" + bytes(20) + b"BZhQ" + b.control_word(0) + b.stream(recs["wide"]),
        "empty_streams": b.chunk([b""] * 8 + [recs["padded"]]),
        "corrupt": bytes(corrupt),
        "short_header": b"AR2V0006." + bytes(5),
        "many_small": b.chunk([b.radial(i * 36.0, gates(600, i)) for i in range(10)]),
        "level1": b.volume_header() + b.control_word(0) + bz2.compress(sweep, 1),
        "legacy": b.volume_header(version=b"AR2V0001.") + b.chunk([recs["legacy"]], header=False),
        "uncompressed_legacy": b.uncompressed([b.framed_message(2), recs["legacy"]]),
        "uncompressed_radials": b.uncompressed(
            [recs["every_moment"], b.framed_message(5)], version=b"AR2V0006."
        ),
        "uncompressed_archive2": b.uncompressed([recs["legacy"]], version=b"ARCHIVE2."),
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
                record = decompressor.decompress(data[at + 4 :], SEED_LIMIT)
            except OSError:
                break
            found_records[f"real_{name}_{count}"] = record
            count += 1
            if not decompressor.eof:
                break
            at = len(data) - len(decompressor.unused_data)
    return found_chunks, found_records


def noise(n, seed, levels=144):
    """Random bytes below 144, which stb keeps compressed (literals of eight bits)."""
    rng = random.Random(seed)
    return bytes(rng.randrange(levels) for _ in range(n))


def png_seeds():
    """The PNG target's inputs: a first byte even for the compressor alone, odd for an image
    (then two bytes of width - 1, one of channels - 1 plus four times the extra bytes between
    rows, and the pixels)."""
    streams = {
        "empty": b"",
        "one": b"a",
        "zeros": bytes(300),
        "few_symbols": noise(20000, 1, 4),
        "crowded_bucket": b"".join(b"abc" + bytes([i % 7, i % 3]) for i in range(3000)),
    }
    for n in (257, 258, 259):
        streams[f"run_{n}"] = noise(500, n) + bytes([7]) * n + b"x"
    for d in (32766, 32767, 32768):
        base = bytearray(noise(d + 400, d))
        base[d : d + 300] = base[:300]
        streams[f"repeat_{d}"] = bytes(base)
    seeds = {f"zlib_{name}": b"\0" + data for name, data in streams.items()}

    def image(width, channels, pixels, padding=0):
        return bytes([1, (width - 1) & 0xFF, (width - 1) >> 8, channels - 1 + 4 * padding]) + pixels

    seeds["png_gradient_rgba"] = image(
        64, 4, bytes((x * 3 + y * 5) % 256 for y in range(64) for x in range(256))
    )
    seeds["png_grey_noise"] = image(37, 1, noise(37 * 20, 2, 256), padding=3)
    seeds["png_rgb_odd"] = image(33, 3, bytes((i * 7) % 251 for i in range(33 * 3 * 17)), padding=1)
    # Where the no-data disc meets the transparent corner, and across the radar.
    disc = reference.no_data_image()
    for name, (y, x) in {"edge": (40, 300), "middle": (560, 560)}.items():
        seeds[f"png_disc_{name}"] = image(100, 4, disc[y : y + 100, x : x + 100].tobytes())
    # The inputs that parse as palette tables: the package's own.
    palettes = os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "quilvane_render", "palettes"
    )
    for name in sorted(os.listdir(palettes)):
        with open(os.path.join(palettes, name), "rb") as table:
            seeds[f"palette_{name.removesuffix('.pal')}"] = table.read()
    return seeds


def bzip2_control(out_size):
    """The bzip2 target's first three bytes: the output buffer's size (0xFFFFFF: the record
    buffer's)."""
    return out_size.to_bytes(3, "big")


def bzip2_seeds(recs, real_chunks):
    """Streams at several block sizes, in several blocks, randomised, cut, with trailing bytes,
    filling the buffer inside a block and with small buffers; the real chunks' streams."""
    full = bzip2_control(0xFFFFFF)
    sweep = recs["sweep"]
    several = bz2.compress(sweep * 3 + noise(120000, 3, 256), 1)
    randomised = bytearray(bz2.compress(recs["short_gates"], 9))
    randomised[14] ^= 0x80  # the first block's randomised bit
    seeds = {f"sweep_{level}": full + bz2.compress(sweep, level) for level in (1, 5, 9)}
    seeds.update(
        {
            "several_blocks": full + several,
            "several_blocks_cut": full + several[: len(several) // 2],
            "several_blocks_small_output": bzip2_control(150000) + several,
            "randomised": full + bytes(randomised),
            "empty": full + bz2.compress(b""),
            "trailing": full + bz2.compress(b"x" * 1000 + sweep[:3000]) + b"trailing bytes",
            "past_the_buffer": full + bz2.compress(sweep[:5000] + bytes(6_000_000), 9),
            "runs": full
            + bz2.compress(b"".join(bytes([i % 7]) * (i % 300) for i in range(2000)), 2),
        }
    )
    for name, data in real_chunks.items():
        at = 24 if data[:3] == b"AR2" else 0
        seeds[name] = full + data[at + 4 :]
    return seeds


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
    volume_at_end = b.with_ctm(
        b.message31(5.0, [b.moment_block(gates(50)), b.volume_block(1.0, 2.0, 3, 4, 5)])
    )
    write(
        os.path.join(out, "record_tail"),
        {"radial_at_end": tail, "header_only": tail[:60], "volume_block_at_end": volume_at_end},
    )
    write(os.path.join(out, "png"), png_seeds())
    write(os.path.join(out, "bzip2"), bzip2_seeds(recs, real_chunks))


if __name__ == "__main__":
    main()
