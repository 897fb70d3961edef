// The PNG writer's kernels for x86-64 CPUs with AVX2, BMI2, LZCNT and carry-less multiply:
// the same bytes as the portable kernels. Built with -march=x86-64-v3 -mpclmul and only on
// x86-64; nothing here may run before the CPU check (png/kernels_portable.cpp), so this unit holds these
// kernels and nothing else, all of it private but the four entry points.
#include <immintrin.h>

#include "png/kernels.inc"

namespace quilvane {
namespace {

constexpr std::size_t kStep = 32;
constexpr std::size_t kAdlerBlock = kAdlerRun / kStep * kStep;

std::uint64_t sum_lanes64(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

std::uint64_t sum_lanes32(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return sum_lanes64(_mm256_add_epi64(_mm256_unpacklo_epi32(v, zero), _mm256_unpackhi_epi32(v, zero)));
}

__m256i load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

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

std::uint32_t crc_bytes(std::uint32_t reg, const unsigned char* data, std::size_t size) {
    for (; size > 0; --size) reg = kCrcTables.slice[0][(reg ^ *data++) & 0xff] ^ (reg >> 8);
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

// ---- Adler-32 of whole 32-byte vectors: s1 gains the bytes, and s2 gains s1 for every byte,
// that is 32 times the vectors' running sum before each plus each byte weighted by its distance
// from the vector's end. Flushed into the sums before the next odd bytes; at most
// kAdlerVectors vectors between flushes, or the sums could overflow.
constexpr std::size_t kAdlerVectors = kAdlerBlock / kStep;

class VectorAdler {
public:
    explicit VectorAdler(AdlerSums& sums) : sums_(sums) {}

    void add(__m256i v) {
        before_ = _mm256_add_epi64(before_, total_);
        total_ = _mm256_add_epi64(total_, _mm256_sad_epu8(v, _mm256_setzero_si256()));
        const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                                 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
        weighted_ =
            _mm256_add_epi32(weighted_, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), _mm256_set1_epi16(1)));
    }

    void add_zero() { before_ = _mm256_add_epi64(before_, total_); }

    void flush(std::size_t vectors) {
        if (vectors == 0) return;
        std::uint64_t s1 = sums_.s1, s2 = sums_.s2;
        s2 += s1 * kStep * vectors + kStep * sum_lanes64(before_) + sum_lanes32(weighted_);
        s1 += sum_lanes64(total_);
        sums_.s1 = static_cast<std::uint32_t>(s1 % kAdlerModulus);
        sums_.s2 = static_cast<std::uint32_t>(s2 % kAdlerModulus);
        total_ = before_ = weighted_ = _mm256_setzero_si256();
    }

private:
    AdlerSums& sums_;
    __m256i total_ = _mm256_setzero_si256();     // bytes, in four 64-bit lanes
    __m256i before_ = _mm256_setzero_si256();    // running totals before each vector, likewise
    __m256i weighted_ = _mm256_setzero_si256();  // weighted bytes, in eight 32-bit lanes
};

std::uint32_t adler32_avx2(std::uint32_t adler, const unsigned char* data, std::size_t size) {
    AdlerSums sums{adler & 0xffff, adler >> 16};
    VectorAdler vectors(sums);
    while (size >= kStep) {
        const std::size_t run = min_size(size / kStep, kAdlerVectors);
        for (std::size_t k = 0; k < run; ++k, data += kStep) vectors.add(load(data));
        vectors.flush(run);
        size -= run * kStep;
    }
    sums.add(data, size);
    return sums.value();
}

// ---- Row filters, 32 bytes a step. A block whose bytes equal their left, upper and upper-left
// neighbours gives zero under every filter but the first, which is most blocks of a rendered
// picture; other blocks compute all five. The first block's left neighbours are its own bytes
// moved up by a pixel; a last partial block, or a row shorter than a block, is read from
// zero-padded copies, with the lanes past the row masked out.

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

// A block of a row and its three neighbours.
struct Neighbours {
    __m256i x, a, b, c;

    bool uniform() const {
        const __m256i d =
            _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(x, a), _mm256_xor_si256(x, b)), _mm256_xor_si256(x, c));
        return _mm256_testz_si256(d, d) != 0;
    }

    __m256i filtered(int type) const {
        switch (type) {
            case 0: return x;
            case 1: return _mm256_sub_epi8(x, a);
            case 2: return _mm256_sub_epi8(x, b);
            case 3: return _mm256_sub_epi8(x, average(a, b));
            default: return _mm256_sub_epi8(x, paeth(a, b, c));
        }
    }
};

__m256i magnitudes(__m256i f) { return _mm256_sad_epu8(_mm256_abs_epi8(f), _mm256_setzero_si256()); }

// The bytes moved up by n (1 to 4), zeros shifted in.
__m256i shifted_in(__m256i v, std::size_t n) {
    const __m256i low_up = _mm256_permute2x128_si256(v, v, 0x08);  // zero, then v's low half
    switch (n) {
        case 1: return _mm256_alignr_epi8(v, low_up, 15);
        case 2: return _mm256_alignr_epi8(v, low_up, 14);
        case 3: return _mm256_alignr_epi8(v, low_up, 13);
        default: return _mm256_alignr_epi8(v, low_up, 12);
    }
}

template <bool kUp>
Neighbours inside(const unsigned char* x, const unsigned char* up, std::size_t i, std::size_t n) {
    if constexpr (kUp) return {load(x + i), load(x + i - n), load(up + i), load(up + i - n)};
    const __m256i zero = _mm256_setzero_si256();
    return {load(x + i), load(x + i - n), zero, zero};
}

template <bool kUp>
Neighbours first_block(const unsigned char* x, const unsigned char* up, std::size_t n) {
    const __m256i v = load(x);
    const __m256i b = kUp ? load(up) : _mm256_setzero_si256();
    return {v, shifted_in(v, n), b, shifted_in(b, n)};
}

// The block at i (the first, or one reaching past the row) from zero-padded copies.
Neighbours padded(const unsigned char* x, const unsigned char* up, std::size_t i, std::size_t n,
                  std::size_t row_bytes) {
    alignas(32) unsigned char xs[2 * kStep] = {};
    alignas(32) unsigned char us[2 * kStep] = {};
    const std::size_t from = i >= n ? i - n : 0;
    const std::size_t to = min_size(row_bytes, i + kStep);
    std::memcpy(xs + kStep - (i - from), x + from, to - from);
    if (up != nullptr) std::memcpy(us + kStep - (i - from), up + from, to - from);
    return {load(xs + kStep), load(xs + kStep - n), load(us + kStep), load(us + kStep - n)};
}

template <bool kUp>
void filter_row_avx2(const unsigned char* x, const unsigned char* up, std::size_t row_bytes, std::size_t n,
                     unsigned char* line, AdlerSums& adler) {
    const std::size_t whole = row_bytes / kStep * kStep;  // blocks [kStep, whole) are read in place
    const bool partial = whole != row_bytes;
    auto edge = [&](std::size_t i) {
        return i == 0 && whole != 0 ? first_block<kUp>(x, up, n) : padded(x, up, i, n, row_bytes);
    };
    const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i tail_keep = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(row_bytes - whole)), lane);

    __m256i cost[kFilterTypes];
    for (__m256i& c : cost) c = _mm256_setzero_si256();
    auto add_costs = [&](const Neighbours& v) {
        cost[0] = _mm256_add_epi64(cost[0], magnitudes(v.x));
        if (v.uniform()) return;
        for (int type = 1; type < kFilterTypes; ++type)
            cost[type] = _mm256_add_epi64(cost[type], magnitudes(v.filtered(type)));
    };
    auto add_masked_costs = [&](const Neighbours& v) {
        for (int type = 0; type < kFilterTypes; ++type) {
            cost[type] = _mm256_add_epi64(cost[type], magnitudes(_mm256_and_si256(v.filtered(type), tail_keep)));
        }
    };
    if (whole != 0) add_costs(edge(0));
    for (std::size_t i = kStep; i < whole; i += kStep) add_costs(inside<kUp>(x, up, i, n));
    if (partial) add_masked_costs(edge(whole));

    int best = 0;
    std::uint64_t best_cost = sum_lanes64(cost[0]);
    for (int type = 1; type < kFilterTypes; ++type) {
        const std::uint64_t c = sum_lanes64(cost[type]);
        if (c < best_cost) {
            best_cost = c;
            best = type;
        }
    }

    line[0] = static_cast<unsigned char>(best);
    adler.add(line, 1);
    unsigned char* out = line + 1;
    auto put = [&](std::size_t i, __m256i f) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), f); };
    if (whole != 0) {
        const __m256i f = edge(0).filtered(best);
        put(0, f);
        VectorAdler sums(adler);
        sums.add(f);
        std::size_t vectors = 1;
        for (std::size_t i = kStep; i < whole; i += kStep) {
            const Neighbours v = inside<kUp>(x, up, i, n);
            if (best != 0 && v.uniform()) {
                put(i, _mm256_setzero_si256());
                sums.add_zero();
            } else {
                const __m256i g = v.filtered(best);
                put(i, g);
                sums.add(g);
            }
            if (++vectors == kAdlerVectors) {
                sums.flush(vectors);
                vectors = 0;
            }
        }
        sums.flush(vectors);
    }
    if (partial) {
        alignas(32) unsigned char bytes[kStep];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), edge(whole).filtered(best));
        std::memcpy(out + whole, bytes, row_bytes - whole);
        adler.add(bytes, row_bytes - whole);
    }
}

struct Avx2 {
    static void filter_row(const unsigned char* x, const unsigned char* up, std::size_t row_bytes, std::size_t n,
                           unsigned char* line, AdlerSums& adler) {
        if (up != nullptr) {
            filter_row_avx2<true>(x, up, row_bytes, n, line, adler);
        } else {
            filter_row_avx2<false>(x, up, row_bytes, n, line, adler);
        }
    }

    static int longest(const Bucket& bucket, int count, const unsigned char* here, int i, std::uint32_t quad, int limit,
                       int floor, int& from);
};

// ---- The compressor's bucket scan: one vector compare per half bucket picks the entries in
// the window whose four bytes match, and those whose first three do; then as in the portable
// scan, the first from the newest. Match lengths are compared 32 bytes at a time.

int common_prefix_avx2(const unsigned char* a, const unsigned char* b, int limit) {
    int n = 0;
    for (; n + static_cast<int>(kStep) <= limit; n += static_cast<int>(kStep)) {
        const unsigned equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(a + n), load(b + n))));
        if (equal != 0xffffffffu) return n + static_cast<int>(_tzcnt_u32(~equal));
    }
    if (limit >= static_cast<int>(kStep)) {
        // The last 32 bytes up to limit, overlapping those already found equal.
        const int last = limit - static_cast<int>(kStep);
        const unsigned equal =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load(a + last), load(b + last))));
        return equal == 0xffffffffu ? limit : last + static_cast<int>(_tzcnt_u32(~equal));
    }
    return common_prefix_words(a, b, limit);
}

struct Candidates {
    unsigned quads;    // entries whose four bytes match, one bit each
    unsigned triples;  // entries whose first three bytes match
};

// Among the entries k < count with a position after oldest.
Candidates candidates(const Bucket& bucket, int count, int oldest, std::uint32_t quad) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i filled = _mm256_set1_epi32(count);
    const __m256i after = _mm256_set1_epi32(oldest);
    const __m256i wanted = _mm256_set1_epi32(static_cast<int>(quad));
    const __m256i triple = _mm256_set1_epi32(static_cast<int>(kTriple));
    Candidates found{0, 0};
    for (int half = 0; half < 2; ++half) {
        const int from = half * 8;
        const __m256i positions = _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.position + from));
        const __m256i quads = _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.quad + from));
        const __m256i live =
            _mm256_and_si256(_mm256_cmpgt_epi32(filled, _mm256_add_epi32(lanes, _mm256_set1_epi32(from))),
                             _mm256_cmpgt_epi32(positions, after));
        const __m256i differ = _mm256_xor_si256(quads, wanted);
        const __m256i same4 = _mm256_and_si256(live, _mm256_cmpeq_epi32(differ, _mm256_setzero_si256()));
        const __m256i same3 =
            _mm256_and_si256(live, _mm256_cmpeq_epi32(_mm256_and_si256(differ, triple), _mm256_setzero_si256()));
        found.quads |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same4))) << from;
        found.triples |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same3))) << from;
    }
    return found;
}

int newest(unsigned mask) { return 31 - static_cast<int>(_lzcnt_u32(mask)); }

// Of the entries in mask, those whose four bytes up to offset length agree with here's: the
// others cannot match more than length bytes. One gather per half bucket.
unsigned agreeing_at(const Bucket& bucket, unsigned mask, const unsigned char* here, int i, int length) {
    const auto* base = reinterpret_cast<const int*>(here + length - 3);
    const __m256i wanted = _mm256_set1_epi32(static_cast<int>(load_quad(here + length - 3)));
    const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    unsigned agree = 0;
    for (int half = 0; half < 2; ++half) {
        const int from = half * 8;
        const __m256i take =
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask >> from)), bits), bits);
        if (_mm256_testz_si256(take, take)) continue;
        const __m256i offsets = _mm256_sub_epi32(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(bucket.position + from)), _mm256_set1_epi32(i));
        const __m256i got = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, offsets, take, 1);
        const __m256i same = _mm256_and_si256(take, _mm256_cmpeq_epi32(got, wanted));
        agree |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same))) << from;
    }
    return agree;
}

int Avx2::longest(const Bucket& bucket, int count, const unsigned char* here, int i, std::uint32_t quad, int limit,
                  int floor, int& from) {
    const Candidates found = candidates(bucket, count, i - kWindow, quad);
    int best = floor;
    int sifted = 0;  // the length that the entries left in m were last sifted for
    for (unsigned m = found.quads; m != 0;) {
        if (best >= 4 && sifted != best) {
            m = agreeing_at(bucket, m, here, i, best);
            sifted = best;
            if (m == 0) break;
        }
        const int k = newest(m);
        m ^= 1u << k;
        const int p = bucket.position[k];
        const unsigned char* there = here - (i - p);
        const int length = 4 + common_prefix_avx2(there + 4, here + 4, limit - 4);
        if (length > best) {
            best = length;
            from = p;
            if (best == limit) break;
        }
    }
    if (best > floor) return best;
    if (floor < kMinMatch && found.triples != 0) {
        from = bucket.position[newest(found.triples)];
        return kMinMatch;
    }
    return 0;
}

}  // namespace

namespace x86_64_v3 {

std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t size) {
    return adler32_avx2(adler, data, size);
}

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    return crc32_pclmul(crc, data, size);
}

std::size_t deflate(const unsigned char* data, std::size_t size, unsigned char* out, const DeflateTables& tables) {
    return deflate_buffer<Avx2>(data, size, out, tables);
}

std::size_t deflate_scanlines(const ScanlineRows& image, unsigned char* window, unsigned char* out,
                              const DeflateTables& tables, std::uint32_t& adler) {
    return deflate_image<Avx2>(image, window, out, tables, adler);
}

}  // namespace x86_64_v3
}  // namespace quilvane
