"""Builds synthetic Archive II chunks: volume header, control words, bzip2 records of
Message 31 radials behind CTM headers (with their site, time, elevation, azimuth number,
status, spacing, volume and radial data blocks and moment blocks of 8- or 16-bit words when
asked), Message 1 radials and other message types in fixed frames, bare streams, and
uncompressed volumes whose messages follow the volume header; and the usual shapes of test
chunk: a sector of uniform radials, a sweep of the whole circle."""

import bz2
import struct

CTM_HEADER = bytes(12)
FRAME_SIZE = 2432  # fixed frame of every message type other than 31
MESSAGE_HEADER_SIZE = 16
DATA_HEADER_SIZE = 32  # Message 31 data header block up to its first block pointer
MOMENT_HEADER_SIZE = 28
VOLUME_BLOCK_SIZE = 44
RADIAL_BLOCK_SIZE = 28
MESSAGE1_HALFWORDS = 1208  # message header and the 2400-byte body
MESSAGE1_GATES_AT = 100  # the body's fields come first, then the gates


def volume_header(station=b"KTST", date=20000, time_ms=0, version=b"AR2V0006.", number=b"185"):
    """The 24-byte Archive II volume header; date is a day number, day 1 being 1970-01-01."""
    return version + number + struct.pack(">II", date, time_ms) + station


def moment_block(
    gates,
    scale=2.0,
    offset=66.0,
    name=b"REF",
    gate_count=None,
    first_gate_range=0,
    gate_interval=0,
    word_size=8,
    block_type=b"D",
):
    """A generic data moment block: 28-byte head, then the gates, one byte each or, with
    word_size 16, one big-endian 16-bit word each."""
    gates = bytes(gates) if word_size == 8 else b"".join(struct.pack(">H", g) for g in gates)
    count = len(gates) * 8 // word_size if gate_count is None else gate_count
    head = bytearray(MOMENT_HEADER_SIZE)
    head[0:1] = block_type
    head[1:4] = name
    struct.pack_into(">HHH", head, 8, count, first_gate_range, gate_interval)
    head[19] = word_size
    struct.pack_into(">f", head, 20, scale)
    struct.pack_into(">f", head, 24, offset)
    return bytes(head) + gates


def radial_block(unambiguous_range, nyquist, size=RADIAL_BLOCK_SIZE):
    """The radial data block ("R" then "RAD"): unambiguous range in 0.1 km, Nyquist velocity
    in 0.01 m/s; size is the block size it declares."""
    block = bytearray(RADIAL_BLOCK_SIZE)
    block[0:4] = b"RRAD"
    struct.pack_into(">HH", block, 4, size, unambiguous_range)
    struct.pack_into(">H", block, 16, nyquist)
    return bytes(block)


def volume_block(latitude, longitude, site_height, feedhorn_height, vcp, size=VOLUME_BLOCK_SIZE):
    """The volume data block ("R" then "VOL"); size is the block size it declares."""
    block = bytearray(VOLUME_BLOCK_SIZE)
    block[0:4] = b"RVOL"
    struct.pack_into(">HxxffhH", block, 4, size, latitude, longitude, site_height, feedhorn_height)
    struct.pack_into(">H", block, 40, vcp)
    return bytes(block)


def message_header(halfwords, message_type):
    head = bytearray(MESSAGE_HEADER_SIZE)
    struct.pack_into(">H", head, 0, halfwords)
    head[2] = 0
    head[3] = message_type
    return head


def message31(
    azimuth,
    blocks=(),
    elevation_number=1,
    block_count=None,
    pointers=None,
    pointer_slots=None,
    station=b"KTST",
    time_ms=0,
    date=0,
    elevation_angle=0.0,
    azimuth_number=0,
    radial_status=0,
    azimuth_spacing=0,
    halfwords=None,
):
    """A Message 31 radial: message header, data header block, pointers, then the blocks.

    pointers, when given, replaces the computed pointer list (0 means no block); pointer_slots
    is how many pointer fields to lay out (default: as many as there are pointers). time_ms and
    date (a day number, day 1 being 1970-01-01) are the radial's collection time;
    azimuth_spacing is the code (1: 0.5 degrees, 2: 1 degree). halfwords replaces the message
    size that the header declares. The fields that only read_volume reads are 0 unless given."""
    blocks = [bytes(b) for b in blocks]
    if pointers is None:
        slots = len(blocks) if pointer_slots is None else pointer_slots
        pointers, at = [], DATA_HEADER_SIZE + 4 * slots
        for block in blocks:
            pointers.append(at)
            at += len(block)
        pointers += [0] * (slots - len(pointers))
    data_header = bytearray(DATA_HEADER_SIZE)
    data_header[0:4] = station
    struct.pack_into(">IHH", data_header, 4, time_ms, date, azimuth_number)
    struct.pack_into(">f", data_header, 12, azimuth)
    data_header[20] = azimuth_spacing
    data_header[21] = radial_status
    data_header[22] = elevation_number
    struct.pack_into(">f", data_header, 24, elevation_angle)
    struct.pack_into(">H", data_header, 30, len(blocks) if block_count is None else block_count)
    body = bytes(data_header) + b"".join(struct.pack(">I", p) for p in pointers) + b"".join(blocks)
    if len(body) % 2:
        body += b"\0"
    if halfwords is None:
        halfwords = (MESSAGE_HEADER_SIZE + len(body)) // 2
    return bytes(message_header(halfwords, 31)) + body


def with_ctm(message):
    """A message behind its 12-byte CTM header, as Archive II records carry them."""
    return CTM_HEADER + message


def framed_message(message_type, payload_halfwords=40):
    """A non-31 message behind a CTM header, zero-padded to its fixed 2432-byte frame."""
    halfwords = MESSAGE_HEADER_SIZE // 2 + payload_halfwords
    message = bytes(message_header(halfwords, message_type)) + bytes(2 * payload_halfwords)
    framed = CTM_HEADER + message
    assert len(framed) <= FRAME_SIZE
    return framed + bytes(FRAME_SIZE - len(framed))


def binary_angle(degrees):
    """An angle as Message 1 codes it: 65536 steps a turn."""
    return round(degrees * 65536 / 360) % 65536


def message1(
    azimuth,
    elevation=0.5,
    ref=None,
    vel=None,
    sw=None,
    elevation_number=1,
    azimuth_number=1,
    radial_status=1,
    time_ms=0,
    date=0,
    unambiguous_range=1000,
    surveillance_first_gate=0,
    doppler_first_gate=0,
    surveillance_interval=1000,
    doppler_interval=250,
    resolution=2,
    vcp=21,
    nyquist=2650,
    pointers=None,
    gate_counts=None,
):
    """A Message 1 radial in its 2432-byte frame behind a CTM header. ref, vel and sw are gate
    codes (one byte each) or None for an absent moment; azimuth and elevation are degrees,
    coded as binary angles. pointers (REF, VEL, SW offsets from the body's start) and
    gate_counts (surveillance, Doppler) replace the computed ones."""
    body = bytearray(FRAME_SIZE - len(CTM_HEADER) - MESSAGE_HEADER_SIZE)
    gates, at, computed = bytearray(), MESSAGE1_GATES_AT, []
    for moment in (ref, vel, sw):
        if moment is None:
            computed.append(0)
            continue
        computed.append(at)
        gates += bytes(moment)
        at += len(moment)
    body[MESSAGE1_GATES_AT : MESSAGE1_GATES_AT + len(gates)] = gates
    counts = gate_counts or (len(ref or b""), len(vel or sw or b""))
    struct.pack_into(
        ">IHHHHHHHhhHHHH",
        body,
        0,
        time_ms,
        date,
        unambiguous_range,
        binary_angle(azimuth),
        azimuth_number,
        radial_status,
        binary_angle(elevation),
        elevation_number,
        surveillance_first_gate,
        doppler_first_gate,
        surveillance_interval,
        doppler_interval,
        *counts,
    )
    struct.pack_into(">HHHHH", body, 36, *(pointers or computed), resolution, vcp)
    struct.pack_into(">H", body, 60, nyquist)
    return CTM_HEADER + bytes(message_header(MESSAGE1_HALFWORDS, 1)) + bytes(body)


def uncompressed(messages, version=b"AR2V0001.", **header):
    """An uncompressed volume: the volume header, then the messages as they stand."""
    return volume_header(version=version, **header) + b"".join(messages)


def radial(azimuth, gates, scale=2.0, offset=66.0, elevation_number=1, **fields):
    """The usual case: one REF block, behind a CTM header. fields go to message31."""
    return with_ctm(
        message31(azimuth, [moment_block(gates, scale, offset)], elevation_number, **fields)
    )


def stream(record, level=9):
    """One bzip2 stream of a record."""
    return bz2.compress(bytes(record), level)


def control_word(length):
    return struct.pack(">i", length)


def chunk(records, header=True):
    """A chunk: a volume header (header: True for the default one, or its bytes; False for
    none), then each record as control word + bzip2 stream."""
    out = bytearray(volume_header() if header is True else header or b"")
    for record in records:
        compressed = stream(record)
        out += control_word(len(compressed)) + compressed
    return bytes(out)


def sector(first, last, raw, gates=300, header=True, step_ms=0, time_ms=0, **fields):
    """A chunk of one record of radials a degree apart over azimuths first..last (not last),
    each gate the byte raw, radial k seen at time_ms + k * step_ms. fields go to message31."""
    radials = b"".join(
        radial(
            float(azimuth), [raw] * gates, time_ms=time_ms + (azimuth - first) * step_ms, **fields
        )
        for azimuth in range(first, last)
    )
    return chunk([radials], header=header)


def sweep(gates_for_azimuth, count=720, elevation_number=1, per_record=120, **kw):
    """A chunk of radials at azimuths 360*i/count, gates given by a function of the azimuth."""
    radials = [
        radial(
            360.0 * i / count,
            gates_for_azimuth(360.0 * i / count),
            elevation_number=elevation_number,
            **kw,
        )
        for i in range(count)
    ]
    records = [b"".join(radials[i : i + per_record]) for i in range(0, count, per_record)]
    return chunk(records)
