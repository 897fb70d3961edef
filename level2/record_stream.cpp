// A step of the record loop is settled when more bytes could not change it: a search that found
// its magic or looked at its whole span, and a decode that stopped before the end of the bytes.
// A decode is tried with one byte more than the bytes so far: a decoder that leaves that byte
// untaken stopped for a reason of the stream's own, which later bytes cannot change.
#include "level2/record_stream.hpp"

#include <algorithm>
#include <limits>

#include "bzip2/bzip2.hpp"
#include "quilvane/page_buffer.hpp"

namespace quilvane {
namespace {

constexpr unsigned char kProbeByte = 0;  // never taken by a decode that counts as settled
constexpr std::uint64_t kFullSearch = kMagicSearchSpan + kStreamMagic.size();  // bytes a fruitless search must see
constexpr std::uint64_t kMaxStreamInput = std::numeric_limits<unsigned>::max();

struct Decoded {
    PageBuffer record{kRecordBufferSize, PageSize::huge};
    StreamCounts counts{};
};

void decode_stream(const unsigned char* in, std::uint64_t size, Decoded& out) {
    out.counts = decompress_stream(in, static_cast<std::size_t>(std::min(size, kMaxStreamInput)), out.record.data(),
                                   kRecordBufferSize);
}

}  // namespace

void RecordStream::append(const unsigned char* data, std::uint64_t size) {
    // Once the loop has ended, later bytes are never read: none is kept.
    if (!ended_) tail_.insert(tail_.end(), data, data + size);
}

void RecordStream::decode(RecordVisitor& settled, RecordVisitor& provisional) {
    if (ended_) return;
    std::uint64_t start = 0;  // of the bytes not yet settled
    // Drops the settled bytes also when a decode throws, so that no record is handed over twice.
    struct Drop {
        std::vector<unsigned char>& tail;
        std::uint64_t& start;
        ~Drop() { tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(start)); }
    } drop{tail_, start};

    if (!header_passed_) {
        const std::uint64_t n = tail_.size();
        const bool header =
            n >= kVolumeMagic.size() && std::equal(kVolumeMagic.begin(), kVolumeMagic.end(), tail_.data());
        // Too few bytes to tell, or a header not yet whole: the loop so far decodes nothing.
        if (n < kVolumeMagic.size() || (header && n < kVolumeHeaderSize)) return;
        header_passed_ = true;
        if (header) {
            std::copy_n(tail_.begin(), kVolumeHeaderSize, header_.begin());
            has_header_ = true;
            start = kVolumeHeaderSize;
        }
    }
    while (true) {
        const std::uint64_t remaining = tail_.size() - start;
        if (remaining <= kMinRemaining) return;
        const std::uint64_t skip = next_stream(tail_.data() + start, remaining);
        if (skip == remaining) {
            if (remaining >= kFullSearch) {
                ended_ = true;
                start = tail_.size();
            }
            return;
        }
        const std::uint64_t available = remaining - skip;
        const std::uint64_t stream = start + skip;
        tail_.push_back(kProbeByte);
        Decoded decoded;
        try {
            decode_stream(tail_.data() + stream, available + 1, decoded);
        } catch (...) {
            tail_.pop_back();
            throw;
        }
        tail_.pop_back();
        if (decoded.counts.consumed <= available) {
            settled.record({decoded.record.data(), kRecordBufferSize}, decoded.counts.produced);
            start = stream + decoded.counts.consumed;
            if (decoded.counts.consumed == 0) {
                ended_ = true;
                start = tail_.size();
                return;
            }
            continue;
        }
        // The stream runs on past the bytes so far: what they alone give is on show until then.
        Decoded cut;
        decode_stream(tail_.data() + stream, available, cut);
        provisional.record({cut.record.data(), kRecordBufferSize}, cut.counts.produced);
        start = stream;
        return;
    }
}

void RecordStream::clear() noexcept {
    tail_.clear();
    tail_.shrink_to_fit();
    header_passed_ = false;
    has_header_ = false;
    ended_ = false;
}

}  // namespace quilvane
