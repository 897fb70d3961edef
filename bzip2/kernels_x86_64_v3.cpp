// The bzip2 block decoder built for x86-64-v3 CPUs with carry-less multiply: the same bytes and
// counts as the portable build. Only on x86-64, and nothing here may run before the CPU check
// (bzip2/decoder.cpp).
#include <immintrin.h>

#include "bzip2/kernels.inc"

namespace quilvane {
namespace {

// ---- CRC-32, most significant bit first, by carry-less multiply. A lane holds 16 bytes as one
// polynomial, the first bit highest (the bytes reversed into a register). Moving a lane D bits
// further along the stream multiplies it by x^D: its high half by x^(D+64) and its low half by
// x^D, each taken mod P to 32 bits, so that both products fit a lane. Four lanes move 512 bits
// at a time; at the end they are joined into one, which moves 128 bits at a time, and the table
// finishes the last lane and the bytes after it.

constexpr std::size_t kLane = 16;
constexpr std::size_t kLanes = 4;

// x^k mod P.
constexpr std::uint64_t x_power_mod(int k) {
    std::uint64_t r = 1;
    for (int i = 0; i < k; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) r ^= (std::uint64_t{1} << 32) | kCrcPolynomial;
    }
    return r;
}

constexpr std::uint64_t kBy512High = x_power_mod(512 + 64);
constexpr std::uint64_t kBy512Low = x_power_mod(512);
constexpr std::uint64_t kBy128High = x_power_mod(128 + 64);
constexpr std::uint64_t kBy128Low = x_power_mod(128);

__m128i load_lane(const unsigned char* p) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The lane moved along by the distance that by (high constant high, low constant low) stands for.
__m128i move(__m128i lane, __m128i by) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, by, 0x11), _mm_clmulepi64_si128(lane, by, 0x00));
}

// ---- The move-to-front list with its first two vectors in registers: the byte at an index
// within them is picked out by a byte shuffle, and nothing waits on memory from one symbol to
// the next. The rest of the list lies in memory; there the first 32 bytes are stale.

Vector to_vector(__m128i m) {
    Vector v;
    std::memcpy(&v, &m, sizeof v);
    return v;
}

struct ListInRegisters {
    __m128i v0;
    __m128i v1;
    alignas(kVectorBytes) unsigned char list[kListBytes];

    void start(const unsigned char* values) {
        std::memcpy(list, values, sizeof list);
        v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
        v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + kVectorBytes));
    }

    unsigned char take(unsigned index, Vector& fill) {
        const __m128i at = _mm_set1_epi8(static_cast<char>(index));
        __m128i f;
        __m128i m0;
        __m128i m1;
        if (index >= kMaskedBytes) [[unlikely]] {
            f = _mm_set1_epi8(static_cast<char>(list[index]));
            shift_unmasked(list, index, to_vector(v1));
            m0 = m1 = _mm_set1_epi8(-1);
        } else {
            // Indices below 32 as signed bytes: the places at or before index.
            const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i next = _mm_add_epi8(at, _mm_set1_epi8(1));
            m0 = _mm_cmpgt_epi8(next, places);
            m1 = _mm_cmpgt_epi8(next, _mm_add_epi8(places, _mm_set1_epi8(kVectorBytes)));
            const __m128i second = _mm_cmpgt_epi8(at, _mm_set1_epi8(kVectorBytes - 1));
            f = _mm_blendv_epi8(_mm_shuffle_epi8(v0, at), _mm_shuffle_epi8(v1, at), second);
        }
        v1 = _mm_blendv_epi8(v1, _mm_alignr_epi8(v1, v0, kVectorBytes - 1), m1);
        v0 = _mm_blendv_epi8(v0, _mm_alignr_epi8(v0, f, kVectorBytes - 1), m0);
        fill = to_vector(f);
        return static_cast<unsigned char>(_mm_cvtsi128_si32(f));
    }
};

struct X86_64_v3 {
    using List = ListInRegisters;

    static std::uint32_t crc(std::uint32_t reg, const unsigned char* data, std::size_t size) {
        if (size < kLane * kLanes) return crc_table(reg, data, size);
        const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kBy512High), static_cast<long long>(kBy512Low));
        const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kBy128High), static_cast<long long>(kBy128Low));
        // The register joins the first four bytes, as the table would take it.
        __m128i x0 = _mm_xor_si128(load_lane(data), _mm_set_epi32(static_cast<int>(reg), 0, 0, 0));
        __m128i x1 = load_lane(data + kLane);
        __m128i x2 = load_lane(data + 2 * kLane);
        __m128i x3 = load_lane(data + 3 * kLane);
        data += kLane * kLanes;
        size -= kLane * kLanes;
        for (; size >= kLane * kLanes; size -= kLane * kLanes, data += kLane * kLanes) {
            x0 = _mm_xor_si128(move(x0, by512), load_lane(data));
            x1 = _mm_xor_si128(move(x1, by512), load_lane(data + kLane));
            x2 = _mm_xor_si128(move(x2, by512), load_lane(data + 2 * kLane));
            x3 = _mm_xor_si128(move(x3, by512), load_lane(data + 3 * kLane));
        }
        __m128i x = _mm_xor_si128(move(x0, by128), x1);
        x = _mm_xor_si128(move(x, by128), x2);
        x = _mm_xor_si128(move(x, by128), x3);
        for (; size >= kLane; size -= kLane, data += kLane) x = _mm_xor_si128(move(x, by128), load_lane(data));
        // The lane's bytes in stream order, through the table from a zero register.
        alignas(kLane) unsigned char last[kLane];
        const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(x, reverse));
        return crc_table(crc_table(0, last, kLane), data, size);
    }
};

}  // namespace

StreamCounts x86_64_v3::bzip2_blocks(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                     std::size_t out_size, int level, const Bzip2Workspace& workspace) {
    return decode_blocks<X86_64_v3>(in, in_size, out, out_size, level, workspace);
}

}  // namespace quilvane
