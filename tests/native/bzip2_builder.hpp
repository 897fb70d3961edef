// bzip2 streams made field by field, for the decoder's tests: every field can be set to what no
// compressor would write (bad tables, too many selectors, an origin out of range, a text that
// ends inside a run), and valid blocks are made from a block's text with a transform of their
// own. Independent of the decoder under test: what these streams mean is libbz2's to say.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace quilvane::test {

using BzBytes = std::vector<unsigned char>;

class BitWriter {
public:
    // The low bits of value, most significant first.
    void put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bit(((value >> i) & 1) != 0);
    }
    void bit(bool b) {
        if (used_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<unsigned char>(0x80 >> (used_ % 8));
        ++used_;
    }
    std::size_t bits() const { return used_; }
    BzBytes bytes() const { return bytes_; }  // the last byte padded with zero bits

private:
    BzBytes bytes_;
    std::size_t used_ = 0;
};

// bzip2's CRC-32: not reflected, bit by bit.
inline std::uint32_t bz_crc(const BzBytes& data) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char byte : data) {
        c ^= std::uint32_t{byte} << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return ~c;
}

constexpr int kBzRunA = 0;
constexpr int kBzRunB = 1;

// One block, as its fields stand in the stream.
struct BzBlock {
    std::uint32_t crc = 0;
    bool randomised = false;
    std::uint32_t origin = 0;
    std::vector<unsigned char> used;  // the byte values in use, ascending
    int groups = 2;
    std::vector<int> selectors;             // each as its move-to-front place, written in unary
    std::vector<std::vector<int>> lengths;  // per table, per symbol; written as steps from the last
    int start_length = -1;                  // the 5-bit first length of every table; -1: the first symbol's
    std::vector<int> symbols;               // each coded by the table its selector picks
    std::vector<bool> after;                // raw bits after the symbols
    int alphabet() const { return static_cast<int>(used.size()) + 2; }
};

// The run-length stage of the compressor: four to 255 equal bytes become four and a count.
inline BzBytes rle1(const BzBytes& data) {
    BzBytes text;
    for (std::size_t i = 0; i < data.size();) {
        std::size_t run = 1;
        while (i + run < data.size() && run < 255 && data[i + run] == data[i]) ++run;
        if (run >= 4) {
            text.insert(text.end(), 4, data[i]);
            text.push_back(static_cast<unsigned char>(run - 4));
        } else {
            text.insert(text.end(), run, data[i]);
        }
        i += run;
    }
    return text;
}

// The transform of a text whose rotations all differ: the rotations sorted by prefix doubling
// (radix sorts by rank pairs), the last column and the row of the text itself.
inline std::pair<BzBytes, std::uint32_t> bwt(const BzBytes& text) {
    const std::size_t n = text.size();
    std::vector<std::uint32_t> rank(n), order(n), next(n), keyed(n);
    for (std::size_t i = 0; i < n; ++i) rank[i] = text[i];
    std::uint32_t ranks = 256;
    for (std::size_t k = 0;; k = k == 0 ? 1 : 2 * k) {
        // Sort by (rank[i], rank[i + k]): by the second key, then stably by the first.
        std::vector<std::uint32_t> count(ranks + 1);
        for (std::size_t i = 0; i < n; ++i) ++count[rank[(i + k) % n] + 1];
        std::partial_sum(count.begin(), count.end(), count.begin());
        for (std::size_t i = 0; i < n; ++i) keyed[count[rank[(i + k) % n]]++] = static_cast<std::uint32_t>(i);
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[rank[i] + 1];
        std::partial_sum(count.begin(), count.end(), count.begin());
        for (std::uint32_t i : keyed) order[count[rank[i]]++] = i;
        std::uint32_t r = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j > 0 &&
                (rank[order[j]] != rank[order[j - 1]] || rank[(order[j] + k) % n] != rank[(order[j - 1] + k) % n])) {
                ++r;
            }
            next[order[j]] = r;
        }
        rank.swap(next);
        ranks = r + 1;
        if (ranks == n) break;
        if (k >= n) throw std::invalid_argument("bwt: the text repeats itself");
    }
    BzBytes last(n);
    std::uint32_t origin = 0;
    for (std::size_t j = 0; j < n; ++j) {
        last[j] = text[(order[j] + n - 1) % n];
        if (order[j] == 0) origin = static_cast<std::uint32_t>(j);
    }
    return {last, origin};
}

// A zero run's length in bijective base 2: RUNA for digit 1, RUNB for 2, lowest first.
inline void put_run(std::vector<int>& symbols, std::size_t run) {
    while (run > 0) {
        --run;
        symbols.push_back((run & 1) ? kBzRunB : kBzRunA);
        run >>= 1;
    }
}

// The symbols of a last column: move-to-front places, zero runs, the end of the block.
inline std::vector<int> symbols_of(const BzBytes& last, const std::vector<unsigned char>& used) {
    std::vector<unsigned char> list(used);
    std::vector<int> symbols;
    std::size_t zeros = 0;
    for (unsigned char b : last) {
        const auto at = static_cast<std::size_t>(std::find(list.begin(), list.end(), b) - list.begin());
        if (at == 0) {
            ++zeros;
            continue;
        }
        put_run(symbols, zeros);
        zeros = 0;
        symbols.push_back(static_cast<int>(at) + 1);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        list.insert(list.begin(), b);
    }
    put_run(symbols, zeros);
    symbols.push_back(static_cast<int>(used.size()) + 1);
    return symbols;
}

// A valid block of the given text (what the run-length stage made): one code of equal lengths
// for both tables, every selector 0. crc is left for the caller to set.
inline BzBlock block_of_text(const BzBytes& text) {
    BzBlock b;
    const auto [last, origin] = bwt(text);
    b.origin = origin;
    std::array<bool, 256> seen{};
    for (unsigned char c : text) seen[c] = true;
    for (int v = 0; v < 256; ++v) {
        if (seen[v]) b.used.push_back(static_cast<unsigned char>(v));
    }
    b.symbols = symbols_of(last, b.used);
    int bits = 1;
    while ((1 << bits) < b.alphabet()) ++bits;
    b.lengths.assign(2, std::vector<int>(static_cast<std::size_t>(b.alphabet()), bits));
    b.selectors.assign((b.symbols.size() + 49) / 50, 0);
    return b;
}

// A valid block that decompresses to data.
inline BzBlock block_of(const BzBytes& data) {
    BzBlock b = block_of_text(rle1(data));
    b.crc = bz_crc(data);
    return b;
}

// Canonical codes of one table, in order of length and then of symbol.
inline std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
    std::vector<std::uint32_t> codes(lengths.size());
    std::uint32_t code = 0;
    for (int l = 1; l <= 20; ++l) {
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] == l) codes[s] = code++;
        }
        code <<= 1;
    }
    return codes;
}

inline void put_block(BitWriter& w, const BzBlock& b) {
    for (unsigned char c : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) w.put(c, 8);
    w.put(b.crc, 32);
    w.bit(b.randomised);
    w.put(b.origin, 24);
    std::array<bool, 256> in_use{};
    for (unsigned char c : b.used) in_use[c] = true;
    for (int i = 0; i < 16; ++i)
        w.bit(std::any_of(in_use.begin() + 16 * i, in_use.begin() + 16 * i + 16, [](bool x) { return x; }));
    for (int i = 0; i < 16; ++i) {
        if (!std::any_of(in_use.begin() + 16 * i, in_use.begin() + 16 * i + 16, [](bool x) { return x; })) continue;
        for (int j = 0; j < 16; ++j) w.bit(in_use[16 * i + j]);
    }
    w.put(static_cast<std::uint64_t>(b.groups), 3);
    w.put(b.selectors.size(), 15);
    for (int s : b.selectors) {
        for (int k = 0; k < s; ++k) w.bit(true);
        w.bit(false);
    }
    for (const std::vector<int>& table : b.lengths) {
        int length = b.start_length >= 0 ? b.start_length : table.at(0);
        w.put(static_cast<std::uint64_t>(length), 5);
        for (int target : table) {
            while (length < target) {
                w.put(0b10, 2);
                ++length;
            }
            while (length > target) {
                w.put(0b11, 2);
                --length;
            }
            w.bit(false);
        }
    }
    // The symbols by the tables that the selectors pick, undoing their move-to-front.
    std::vector<int> order(static_cast<std::size_t>(std::max(b.groups, 1)));
    std::iota(order.begin(), order.end(), 0);
    std::vector<int> tables;
    for (int s : b.selectors) {
        const auto at = static_cast<std::size_t>(s) < order.size() ? static_cast<std::size_t>(s) : 0;
        const int t = order[at];
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
        order.insert(order.begin(), t);
        tables.push_back(t);
    }
    std::vector<std::vector<std::uint32_t>> codes;
    for (const std::vector<int>& table : b.lengths) codes.push_back(canonical_codes(table));
    for (std::size_t i = 0; i < b.symbols.size(); ++i) {
        // Symbols past the selectors (which a decoder refuses) go by the first table.
        const auto t = i / 50 < tables.size() ? static_cast<std::size_t>(tables[i / 50]) : 0;
        const auto s = static_cast<std::size_t>(b.symbols[i]);
        w.put(codes.at(t).at(s), b.lengths[t][s]);
    }
    for (bool bit : b.after) w.bit(bit);
}

// A whole stream: header, blocks, end marker and combined CRC (by default the right one).
inline BzBytes bz_stream(int level, const std::vector<BzBlock>& blocks, const std::uint32_t* combined = nullptr) {
    BitWriter w;
    for (unsigned char c : {'B', 'Z', 'h'}) w.put(c, 8);
    w.put(static_cast<std::uint64_t>('0' + level), 8);
    std::uint32_t sum = 0;
    for (const BzBlock& b : blocks) {
        put_block(w, b);
        sum = ((sum << 1) | (sum >> 31)) ^ b.crc;
    }
    for (unsigned char c : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) w.put(c, 8);
    w.put(combined != nullptr ? *combined : sum, 32);
    return w.bytes();
}

}  // namespace quilvane::test
