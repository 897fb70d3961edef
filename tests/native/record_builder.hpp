// Hand-built Level II messages and records for the native tests.
#pragma once

#include <bzlib.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quilvane::test {

using Bytes = std::vector<unsigned char>;

inline void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline void put_f32(Bytes& b, std::size_t at, float v) { put_u32(b, at, std::bit_cast<std::uint32_t>(v)); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Block {
    Bytes gates{};
    float scale = 2.0f;
    float offset = 66.0f;
    std::string name = "REF";
    std::optional<std::uint16_t> gate_count{};  // default: gates.size() / (word_bits / 8)
    unsigned char word_bits = 8;                // 16: gates holds big-endian words
    std::uint16_t first_gate_range = 0;
    std::uint16_t gate_interval = 0;
};

inline Bytes moment_block(const Block& block) {
    Bytes b(28);
    b[0] = 'D';
    for (int i = 0; i < 3; ++i) b[1 + i] = static_cast<unsigned char>(block.name[i]);
    put_u16(b, 8, block.gate_count.value_or(static_cast<std::uint16_t>(block.gates.size() / (block.word_bits / 8))));
    put_u16(b, 10, block.first_gate_range);
    put_u16(b, 12, block.gate_interval);
    b[19] = block.word_bits;
    put_f32(b, 20, block.scale);
    put_f32(b, 24, block.offset);
    return b + block.gates;
}

struct Radial {
    float azimuth = 0.0f;
    std::vector<Block> blocks;
    unsigned char elevation_number = 1;
    std::optional<std::uint16_t> block_count{};            // default: blocks.size()
    std::optional<std::vector<std::uint32_t>> pointers{};  // default: one per block, in order
    std::uint32_t millisecond = 0;
    std::uint16_t day = 0;
    std::uint16_t azimuth_number = 0;
    float elevation_angle = 0.0f;
    std::optional<std::uint16_t> halfwords{};  // default: what the message holds
};

// Message header + data header block + pointers + blocks; no CTM header.
inline Bytes message31(const Radial& r) {
    std::vector<std::uint32_t> pointers;
    Bytes blocks;
    const std::size_t slots = r.pointers ? r.pointers->size() : r.blocks.size();
    std::uint32_t at = static_cast<std::uint32_t>(32 + 4 * slots);
    for (const Block& block : r.blocks) {
        Bytes encoded = moment_block(block);
        pointers.push_back(at);
        at += static_cast<std::uint32_t>(encoded.size());
        blocks = blocks + encoded;
    }
    if (r.pointers) pointers = *r.pointers;
    Bytes data(32 + 4 * pointers.size());
    put_u32(data, 4, r.millisecond);
    put_u16(data, 8, r.day);
    put_u16(data, 10, r.azimuth_number);
    put_f32(data, 12, r.azimuth);
    data[22] = r.elevation_number;
    put_f32(data, 24, r.elevation_angle);
    put_u16(data, 30, r.block_count.value_or(static_cast<std::uint16_t>(r.blocks.size())));
    for (std::size_t k = 0; k < pointers.size(); ++k) put_u32(data, 32 + 4 * k, pointers[k]);
    Bytes body = data + blocks;
    if (body.size() % 2) body.push_back(0);
    Bytes header(16);
    put_u16(header, 0, r.halfwords.value_or(static_cast<std::uint16_t>((16 + body.size()) / 2)));
    header[3] = 31;
    return header + body;
}

inline Bytes with_ctm(const Bytes& message) { return Bytes(12) + message; }

// A message of another type behind a CTM header, padded with zeros to its 2432-byte frame.
inline Bytes framed_message(unsigned char type, std::uint16_t payload_halfwords = 40, bool pad = true) {
    Bytes message(16 + 2 * payload_halfwords);
    put_u16(message, 0, static_cast<std::uint16_t>(8 + payload_halfwords));
    message[3] = type;
    Bytes framed = with_ctm(message);
    if (pad) framed.resize(2432);
    return framed;
}

inline Block ref_block(std::size_t gates, unsigned char value) { return Block{Bytes(gates, value)}; }

inline Bytes radial(float azimuth, unsigned char value, std::size_t gates = 600) {
    return with_ctm(message31(Radial{azimuth, {ref_block(gates, value)}}));
}

// A bzip2 stream of the record, as a chunk carries it.
inline Bytes compress(const Bytes& record) {
    unsigned int size = static_cast<unsigned int>(record.size() + record.size() / 100 + 700);
    Bytes out(size);
    Bytes in = record;
    in.reserve(1);  // the library refuses a null source, even for no bytes
    const int rc =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                                 static_cast<unsigned int>(in.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(size);
    return out;
}

// A volume header: "AR2", the rest zero.
inline Bytes volume_header() {
    Bytes header(24);
    header[0] = 'A';
    header[1] = 'R';
    header[2] = '2';
    return header;
}

// The control word in front of a record's stream: its length, big-endian.
inline Bytes control_word(std::size_t length) {
    Bytes b(4);
    put_u32(b, 0, static_cast<std::uint32_t>(length));
    return b;
}

}  // namespace quilvane::test
