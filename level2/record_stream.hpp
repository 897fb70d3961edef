// The record loop run over a chunk that arrives in pieces: the records that a loop over all the
// pieces so far would decode, each decoded once, however the bytes were cut. The volume header is
// sought only at the very start, the search for a stream runs on across the end of a piece, and
// a stream cut by the end of a piece is decoded again, whole, once the next piece brings the rest.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "level2/records.hpp"

namespace quilvane {

class RecordStream {
public:
    // Appends size bytes to the pieces so far; throws std::bad_alloc, leaving them as they were.
    void append(const unsigned char* data, std::uint64_t size);

    // Decodes what the bytes so far settle. settled is handed, in order, each record whose
    // decode no later byte can change; provisional, at most once, the last record that the bytes
    // so far give but later bytes may change (a stream cut by the end). Throws std::bad_alloc; a
    // record handed to settled before the throw is not handed over again.
    void decode(RecordVisitor& settled, RecordVisitor& provisional);

    // Back to no bytes at all.
    void clear() noexcept;

    // The bytes kept because later bytes may still change what they decode to: a cut stream, or
    // fewer than the loop needs to decide on the next step.
    std::uint64_t held() const noexcept { return tail_.size(); }

    // The volume header at the start of the bytes, once they hold a whole one; null otherwise.
    const unsigned char* volume_header() const noexcept { return has_header_ ? header_.data() : nullptr; }

    // Whether the loop has ended for good: later bytes are never looked at.
    bool ended() const noexcept { return ended_; }

private:
    std::vector<unsigned char> tail_;
    std::array<unsigned char, kVolumeHeaderSize> header_{};
    bool has_header_ = false;
    bool header_passed_ = false;
    bool ended_ = false;
};

}  // namespace quilvane
