// The PNG writer's kernels for x86-64 CPUs with AVX2, BMI2, LZCNT and carry-less multiply:
// the same bytes as the portable kernels. Built with -march=x86-64-v3 -mpclmul and only on
// x86-64; nothing here may run before the CPU check (png_kernels.cpp), so this unit holds these
// kernels and nothing else, all of it private but the four entry points.
#include <immintrin.h>

#include "render/png_kernels.inc"

namespace quilvane {
namespace {

// ---- Adler-32, 32 bytes a step: per block, s1 gains the bytes' sum and s2 gains 32 times the
// sum of the s1 values before each step plus each byte weighted by its distance from the end.

constexpr std::size_t kAdlerStep = 32;
constexpr std::size_t kAdlerBlock = kAdlerRun / kAdlerStep * kAdlerStep;

std::uint64_t sum_lanes64(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

std::uint64_t sum_lanes32(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return sum_lanes64(_mm256_add_epi64(_mm256_unpacklo_epi32(v, zero), _mm256_unpackhi_epi32(v, zero)));
}

std::uint32_t adler32_avx2(std::uint32_t adler, const unsigned char* data, std::size_t size) {
    std::uint64_t s1 = adler & 0xffff;
    std::uint64_t s2 = adler >> 16;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                             15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (size >= kAdlerStep) {
        const std::size_t block = size < kAdlerBlock ? size / kAdlerStep * kAdlerStep : kAdlerBlock;
        __m256i sums = zero;      // bytes, in four 64-bit lanes
        __m256i before = zero;    // the running sums before each step, likewise
        __m256i weighted = zero;  // weighted bytes, in eight 32-bit lanes
        for (std::size_t k = 0; k < block; k += kAdlerStep) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + k));
            before = _mm256_add_epi64(before, sums);
            sums = _mm256_add_epi64(sums, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        s2 += s1 * block + kAdlerStep * sum_lanes64(before) + sum_lanes32(weighted);
        s1 += sum_lanes64(sums);
        s1 %= kAdlerModulus;
        s2 %= kAdlerModulus;
        data += block;
        size -= block;
    }
    for (; size > 0; --size) {
        s1 += *data++;
        s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
    return static_cast<std::uint32_t>(s2 << 16 | s1);
}

// ---- CRC-32 by carry-less multiply: four 128-bit lanes folded forward 512 bits at a time, then
// into one lane, which is folded 128 bits at a time; the last lane and the bytes after it go
// through the table. A lane's low half stands for x^64 times its high half, and folding by D
// bits multiplies the halves by x^(D+64) and x^D mod P; the constants are those remainders for
// bit-reflected halves, which carry one factor x of their own (hence x^(D+63) and x^(D-1)).

constexpr std::uint64_t kFold512Low = 0x653d982200000000;   // x^575 mod P, reflected
constexpr std::uint64_t kFold512High = 0xcad38e8f00000000;  // x^511 mod P, reflected
constexpr std::uint64_t kFold128Low = 0x65673b4600000000;   // x^191 mod P, reflected
constexpr std::uint64_t kFold128High = 0x9ba54c6f00000000;  // x^127 mod P, reflected
constexpr std::size_t kCrcLane = 16;
constexpr std::size_t kCrcLanes = 4;

struct CrcTable {
    std::uint32_t entry[256];
};

constexpr CrcTable make_crc_table() {
    CrcTable t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        t.entry[n] = c;
    }
    return t;
}

constexpr CrcTable kCrcTable = make_crc_table();

std::uint32_t crc_bytes(std::uint32_t reg, const unsigned char* data, std::size_t size) {
    for (; size > 0; --size) reg = kCrcTable.entry[(reg ^ *data++) & 0xff] ^ (reg >> 8);
    return reg;
}

__m128i fold(__m128i lane, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11));
}

__m128i load_lane(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

std::uint32_t crc32_pclmul(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    std::uint32_t reg = ~crc;
    if (size < kCrcLane * kCrcLanes) return ~crc_bytes(reg, data, size);
    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
    // The register joins the first four bytes, as the table would take it.
    __m128i x0 = _mm_xor_si128(load_lane(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load_lane(data + kCrcLane);
    __m128i x2 = load_lane(data + 2 * kCrcLane);
    __m128i x3 = load_lane(data + 3 * kCrcLane);
    data += kCrcLane * kCrcLanes;
    size -= kCrcLane * kCrcLanes;
    for (; size >= kCrcLane * kCrcLanes; size -= kCrcLane * kCrcLanes, data += kCrcLane * kCrcLanes) {
        x0 = _mm_xor_si128(fold(x0, by512), load_lane(data));
        x1 = _mm_xor_si128(fold(x1, by512), load_lane(data + kCrcLane));
        x2 = _mm_xor_si128(fold(x2, by512), load_lane(data + 2 * kCrcLane));
        x3 = _mm_xor_si128(fold(x3, by512), load_lane(data + 3 * kCrcLane));
    }
    __m128i x = _mm_xor_si128(fold(x0, by128), x1);
    x = _mm_xor_si128(fold(x, by128), x2);
    x = _mm_xor_si128(fold(x, by128), x3);
    for (; size >= kCrcLane; size -= kCrcLane, data += kCrcLane) x = _mm_xor_si128(fold(x, by128), load_lane(data));
    alignas(16) unsigned char last[kCrcLane];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    return ~crc_bytes(crc_bytes(0, last, kCrcLane), data, size);
}

// ---- Row filters, 32 bytes a step. Each row and the row above it are first copied behind 32
// zero bytes (so the first pixel sees zero to its left) and before 32 more (so the last step may
// read past the row); lanes past the row are masked out of the estimates.

constexpr std::size_t kStep = kFilterPadding;
constexpr int kFilterTypes = 5;

// floor((a + b) / 2) in bytes: the rounding-up average less the odd bit.
__m256i average(__m256i a, __m256i b) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

__m256i distance(__m256i x, __m256i y) { return _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y)); }

__m256i at_most(__m256i x, __m256i y) { return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x); }  // unsigned x <= y

// Paeth's predictor, exact in bytes. With p = a + b - c: |p - a| = |b - c| and |p - b| = |a - c|
// fit a byte; |p - c| = |(a - c) + (b - c)| is their sum when a - c and b - c do not have
// opposite signs (then it is at least either, which a saturated sum keeps) and otherwise the
// distance between them.
__m256i paeth(__m256i a, __m256i b, __m256i c) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a_over = _mm256_subs_epu8(a, c), a_under = _mm256_subs_epu8(c, a);
    const __m256i b_over = _mm256_subs_epu8(b, c), b_under = _mm256_subs_epu8(c, b);
    const __m256i pa = _mm256_or_si256(b_over, b_under);
    const __m256i pb = _mm256_or_si256(a_over, a_under);
    const __m256i same_side = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(a_over, b_under), zero),
                                               _mm256_cmpeq_epi8(_mm256_min_epu8(a_under, b_over), zero));
    const __m256i pc = _mm256_blendv_epi8(distance(pa, pb), _mm256_adds_epu8(pa, pb), same_side);
    const __m256i take_a = _mm256_and_si256(at_most(pa, pb), at_most(pa, pc));
    const __m256i take_b = at_most(pb, pc);
    return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, take_b), a, take_a);
}

__m256i load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

__m256i filtered(int type, const unsigned char* x, const unsigned char* up, std::size_t i, std::size_t n) {
    const __m256i v = load(x + i);
    switch (type) {
        case 0: return v;
        case 1: return _mm256_sub_epi8(v, load(x + i - n));
        case 2: return _mm256_sub_epi8(v, load(up + i));
        case 3: return _mm256_sub_epi8(v, average(load(x + i - n), load(up + i)));
        default: return _mm256_sub_epi8(v, paeth(load(x + i - n), load(up + i), load(up + i - n)));
    }
}

__m256i magnitudes(__m256i f, __m256i keep) {
    return _mm256_sad_epu8(_mm256_and_si256(_mm256_abs_epi8(f), keep), _mm256_setzero_si256());
}

// A row with its padding: kStep zero bytes, the row, then kStep zero bytes or more.
void pad_row(unsigned char* padded, const unsigned char* row, std::size_t row_bytes) {
    std::memcpy(padded + kStep, row, row_bytes);
}

std::uint32_t filter_rows_avx2(const unsigned char* pixels, std::size_t stride, std::size_t row_bytes,
                               std::size_t rows, int channels, unsigned char* out, unsigned char* scratch) {
    const std::size_t n = static_cast<std::size_t>(channels);
    const std::size_t padded_bytes = filter_scratch_bytes(row_bytes) / 2;
    unsigned char* rows_padded[2] = {scratch, scratch + padded_bytes};
    std::memset(scratch, 0, 2 * padded_bytes);
    const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    std::uint32_t adler = 1;
    for (std::size_t y = 0; y < rows; ++y) {
        unsigned char* x = rows_padded[y & 1] + kStep;
        const unsigned char* up = rows_padded[(y & 1) ^ 1] + kStep;  // zero for the first row
        pad_row(x - kStep, pixels + y * stride, row_bytes);

        __m256i cost[kFilterTypes];
        for (__m256i& c : cost) c = _mm256_setzero_si256();
        for (std::size_t i = 0; i < row_bytes; i += kStep) {
            const std::size_t left = row_bytes - i;
            const __m256i keep = left >= kStep ? _mm256_set1_epi8(-1)
                                               : _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(left)), lane);
            const __m256i v = load(x + i), a = load(x + i - n), b = load(up + i), c = load(up + i - n);
            cost[0] = _mm256_add_epi64(cost[0], magnitudes(v, keep));
            cost[1] = _mm256_add_epi64(cost[1], magnitudes(_mm256_sub_epi8(v, a), keep));
            cost[2] = _mm256_add_epi64(cost[2], magnitudes(_mm256_sub_epi8(v, b), keep));
            cost[3] = _mm256_add_epi64(cost[3], magnitudes(_mm256_sub_epi8(v, average(a, b)), keep));
            cost[4] = _mm256_add_epi64(cost[4], magnitudes(_mm256_sub_epi8(v, paeth(a, b, c)), keep));
        }
        int best = 0;
        std::uint64_t best_cost = sum_lanes64(cost[0]);
        for (int type = 1; type < kFilterTypes; ++type) {
            const std::uint64_t c = sum_lanes64(cost[type]);
            if (c < best_cost) {
                best_cost = c;
                best = type;
            }
        }

        unsigned char* line = out + y * (row_bytes + 1);
        line[0] = static_cast<unsigned char>(best);
        std::size_t i = 0;
        for (; i + kStep <= row_bytes; i += kStep) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + 1 + i), filtered(best, x, up, i, n));
        }
        if (i < row_bytes) {
            alignas(32) unsigned char tail[kStep];
            _mm256_store_si256(reinterpret_cast<__m256i*>(tail), filtered(best, x, up, i, n));
            std::memcpy(line + 1 + i, tail, row_bytes - i);
        }
        adler = adler32_avx2(adler, line, row_bytes + 1);
    }
    return adler;
}

// ---- The compressor's bucket scans: one vector compare per half bucket picks the entries in
// the window whose three bytes match, then they are tried from the newest as in the portable
// scan; match lengths are compared 32 bytes at a time.

int common_prefix_avx2(const unsigned char* a, const unsigned char* b, int limit) {
    int n = 0;
    for (; n + static_cast<int>(kStep) <= limit; n += static_cast<int>(kStep)) {
        const unsigned equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(a + n), load(b + n))));
        if (equal != 0xffffffffu) return n + static_cast<int>(_tzcnt_u32(~equal));
    }
    return n + common_prefix_words(a + n, b + n, limit - n);
}

// Entries k < count with a position after oldest and the given head, one bit each.
unsigned candidates(const Bucket& bucket, int count, int oldest, std::uint32_t head) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    const __m256i filled = _mm256_set1_epi32(count);
    const __m256i after = _mm256_set1_epi32(oldest);
    const __m256i wanted = _mm256_set1_epi32(static_cast<int>(head));
    auto half = [&](int from, __m256i lane_numbers) {
        const __m256i positions = _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.position + from));
        const __m256i heads = _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.head + from));
        const __m256i ok = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(filled, lane_numbers),
                                                             _mm256_cmpgt_epi32(positions, after)),
                                            _mm256_cmpeq_epi32(heads, wanted));
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    };
    return half(0, lanes) | half(8, _mm256_add_epi32(lanes, eight)) << 8;
}

struct Avx2Search {
    static int longest(const Bucket& bucket, int count, const unsigned char* data, int i, std::uint32_t head,
                       int limit, int& from) {
        const unsigned char* here = data + i;
        int best = kMinMatch - 1;
        for (unsigned m = candidates(bucket, count, i - kWindow, head); m != 0;) {
            const int k = 31 - static_cast<int>(_lzcnt_u32(m));
            m ^= 1u << k;
            const int p = bucket.position[k];
            const unsigned char* there = data + p;
            if (there[best] != here[best]) continue;
            const int length = kMinMatch + common_prefix_avx2(there + kMinMatch, here + kMinMatch, limit - kMinMatch);
            if (length > best) {
                best = length;
                from = p;
                if (best == limit) break;
            }
        }
        return best >= kMinMatch ? best : 0;
    }

    static bool longer(const Bucket& bucket, int count, const unsigned char* data, int j, std::uint32_t head,
                       int length) {
        const unsigned char* here = data + j;
        for (unsigned m = candidates(bucket, count, j - kWindow, head); m != 0;) {
            const int k = 31 - static_cast<int>(_lzcnt_u32(m));
            m ^= 1u << k;
            const unsigned char* there = data + bucket.position[k];
            if (there[length] != here[length]) continue;
            if (common_prefix_avx2(there + kMinMatch, here + kMinMatch, length - kMinMatch) == length - kMinMatch) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

namespace x86_64_v3 {

std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t size) {
    return adler32_avx2(adler, data, size);
}

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    return crc32_pclmul(crc, data, size);
}

std::uint32_t filter_rows(const unsigned char* pixels, std::size_t stride, std::size_t row_bytes, std::size_t rows,
                          int channels, unsigned char* out, unsigned char* scratch) {
    return filter_rows_avx2(pixels, stride, row_bytes, rows, channels, out, scratch);
}

std::size_t deflate(const unsigned char* data, std::size_t size, unsigned char* out, const DeflateTables& tables) {
    return deflate_with<Avx2Search>(data, size, out, tables);
}

}  // namespace x86_64_v3
}  // namespace quilvane
