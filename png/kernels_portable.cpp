// The portable build of the PNG writer's kernels, and the choice of a kernel set at run time.
// Plain C++ for any CPU; the compiler may vectorise it, nothing here asks for more.
#include "png/kernels.inc"

namespace quilvane {
namespace {

// ---- Checksums.

std::uint32_t adler32_portable(std::uint32_t adler, const unsigned char* data, std::size_t size) {
    AdlerSums sums{adler & 0xffff, adler >> 16};
    sums.add(data, size);
    return sums.value();
}

// Eight bytes a step (slicing by eight), the rest one at a time.
std::uint32_t crc32_portable(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    const auto& t = kCrcTables.slice;
    std::uint32_t c = ~crc;
    for (; size >= 8; size -= 8, data += 8) {
        const std::uint32_t lo = c ^ (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                      std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][data[4]] ^
            t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; size > 0; --size) c = t[0][(c ^ *data++) & 0xff] ^ (c >> 8);
    return ~c;
}

// ---- Row filters: the five PNG filters of a row, stb's estimate of each (the sum of the
// filtered bytes' magnitudes as signed bytes) and the lowest type among the smallest. The
// first row sees a zero row above it, and the first pixel zero to its left, which is what
// stb's special cases for them amount to.

inline unsigned char paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    if (pb <= pc) return static_cast<unsigned char>(b);
    return static_cast<unsigned char>(c);
}

inline unsigned char filtered(int type, int x, int a, int b, int c) {
    switch (type) {
        case 0: return static_cast<unsigned char>(x);
        case 1: return static_cast<unsigned char>(x - a);
        case 2: return static_cast<unsigned char>(x - b);
        case 3: return static_cast<unsigned char>(x - ((a + b) >> 1));
        default: return static_cast<unsigned char>(x - paeth(a, b, c));
    }
}

inline int magnitude(unsigned char v) { return v < 128 ? v : 256 - v; }

// ---- The bucket scan, one entry at a time from the newest: the first entry to reach a length
// is the newest of that length, which is the one that stb's later-replaces-earlier scan keeps;
// and no entry can beat a length unless it matches the byte at that length too. Past a floor
// of three only entries whose four bytes match can win; with a floor of two, the newest entry
// whose three bytes match wins if none matches four.

struct Portable {
    static int longest(const Bucket& bucket, int count, const unsigned char* here, int i, std::uint32_t quad, int limit,
                       int floor, int& from) {
        int best = floor;
        int newest_triple = -1;
        for (int k = count - 1; k >= 0; --k) {
            const int p = bucket.position[k];
            if (p <= i - kWindow) break;  // the entries before it are older still
            const std::uint32_t differ = bucket.quad[k] ^ quad;
            if (differ != 0) {
                if ((differ & kTriple) == 0 && newest_triple < 0) newest_triple = p;
                continue;
            }
            const unsigned char* there = here - (i - p);
            if (best >= 4 && there[best] != here[best]) continue;
            const int length = 4 + common_prefix_words(there + 4, here + 4, limit - 4);
            if (length > best) {
                best = length;
                from = p;
                if (best == limit) break;
            }
        }
        if (best > floor) return best;
        if (floor < kMinMatch && newest_triple >= 0) {
            from = newest_triple;
            return kMinMatch;
        }
        return 0;
    }

    static void filter_row(const unsigned char* x, const unsigned char* up, std::size_t row_bytes, std::size_t n,
                           unsigned char* line, AdlerSums& adler) {
        auto neighbours = [&](std::size_t i, int& a, int& b, int& c) {
            a = i >= n ? x[i - n] : 0;
            b = up != nullptr ? up[i] : 0;
            c = up != nullptr && i >= n ? up[i - n] : 0;
        };
        long long cost[kFilterTypes] = {};
        for (std::size_t i = 0; i < row_bytes; ++i) {
            int a, b, c;
            neighbours(i, a, b, c);
            if (x[i] == a && a == b && b == c) {  // every filter but the first gives zero
                cost[0] += magnitude(x[i]);
                continue;
            }
            for (int type = 0; type < kFilterTypes; ++type) cost[type] += magnitude(filtered(type, x[i], a, b, c));
        }
        int best = 0;
        for (int type = 1; type < kFilterTypes; ++type) {
            if (cost[type] < cost[best]) best = type;
        }
        line[0] = static_cast<unsigned char>(best);
        for (std::size_t i = 0; i < row_bytes; ++i) {
            int a, b, c;
            neighbours(i, a, b, c);
            line[i + 1] = filtered(best, x[i], a, b, c);
        }
        adler.add(line, row_bytes + 1);
    }
};

std::size_t deflate_portable(const unsigned char* data, std::size_t size, unsigned char* out,
                             const DeflateTables& tables) {
    return deflate_buffer<Portable>(data, size, out, tables);
}

std::size_t deflate_scanlines_portable(const ScanlineRows& image, unsigned char* window, unsigned char* out,
                                       const DeflateTables& tables, std::uint32_t& adler) {
    return deflate_image<Portable>(image, window, out, tables, adler);
}

constexpr KernelTables<PngKernels> kTables = {
    {adler32_portable, crc32_portable, deflate_portable, deflate_scanlines_portable},
#if QUILVANE_X86_64_KERNELS
    {x86_64_v3::adler32, x86_64_v3::crc32, x86_64_v3::deflate, x86_64_v3::deflate_scanlines},
#endif
};

}  // namespace

std::size_t deflate_capacity(std::size_t size) { return stored_limit(size) + 16; }

std::size_t scanline_window_bytes(std::size_t row_bytes) {
    const std::size_t needed = static_cast<std::size_t>(kWindow + kLookahead) + 2 * (row_bytes + 1);
    return needed > kMinScanlineWindow ? needed : kMinScanlineWindow;
}

const PngKernels& png_kernels(KernelSet set) { return kernels_of(kTables, set); }

}  // namespace quilvane
