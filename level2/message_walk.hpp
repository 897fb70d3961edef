// The drawing walk of one decompressed record, and the choice of the radials and reflectivity
// blocks that get drawn. What is done with them is the visitor's business: the drawing in
// messages.cpp, the description in describe.cpp. Both walk with this one template, so they see the
// same messages and the same decisions. read_volume walks by the reading walk instead
// (volume_reader.cpp), which takes every radial this one announces, and more.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "level2/format.hpp"
#include "quilvane/polar_grid.hpp"

namespace quilvane {

namespace walk {

// The drawing walk's policy. process_chunk's pictures and describe_chunk's dict are fixed byte for
// byte, so its rules stay as they are, quirks included: read_volume's walk may read more, not this.
inline constexpr std::uint64_t kMinMessageBytes = format::kCtmHeaderSize + format::kMessageHeaderSize;
inline constexpr std::uint64_t kPaddingProbe = 16;  // zero bytes that show frame padding
inline constexpr unsigned kHighestElevationNumber = 2;
inline constexpr std::uint64_t kMaxBlockPointers = 9;
// Rows.
inline constexpr float kRowsPerDegree = 10.0f;
inline constexpr int kRowsPerRadial = 7;
inline constexpr std::int64_t kRowBias = 3597;  // 3600 - 3: three rows on either side
inline constexpr std::int64_t kRows = static_cast<std::int64_t>(kAzimuthRows);
inline constexpr std::int64_t kInt32Max = 2147483647;
inline constexpr float kLowestProduct = -3598.0f;      // truncates to -3597, the lowest t with every row >= 0
inline constexpr float kProductLimit = 2147483648.0f;  // 2^31: the first float that no int32 holds

using Rows = std::array<std::size_t, kRowsPerRadial>;

inline bool all_zero(const unsigned char* p, std::uint64_t n) {
    return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

// Where the next message starts behind a message other than 31 at position, of size bytes with
// its CTM header: such messages fill a fixed frame, zero-padded behind their declared size.
inline std::uint64_t step_over(std::span<const unsigned char> record, std::uint64_t length, std::uint64_t position,
                               std::uint64_t size, bool ctm) {
    using namespace format;
    const std::uint64_t next = position + size;
    if (ctm && size < kFrameSize && position + kFrameSize <= length && next + kPaddingProbe <= record.size() &&
        all_zero(record.data() + next, kPaddingProbe)) {
        return position + kFrameSize;
    }
    return next;
}

// The seven rows of a radial, or false when the azimuth gives no valid row. The product is
// checked as a float first: converting NaN, infinity or an out-of-range float is undefined.
inline bool radial_rows(float azimuth, Rows& rows) {
    const float product = azimuth * kRowsPerDegree;
    if (!(product > kLowestProduct && product < kProductLimit)) return false;
    const std::int64_t t = static_cast<std::int32_t>(product);
    if (t + kRowBias + kRowsPerRadial - 1 > kInt32Max) return false;
    for (int i = 0; i < kRowsPerRadial; ++i) rows[i] = static_cast<std::size_t>((t + kRowBias + i) % kRows);
    return true;
}

}  // namespace walk

// A reflectivity block that the walk draws. Its 28-byte head and its first `gates` gate bytes
// lie inside the record buffer.
struct DrawnBlock {
    const unsigned char* head;
    std::size_t gates;  // at most kGates
    const walk::Rows& rows;
};

// The walk calls, in walk order:
//   visitor.radial(data_header): for every Message 31 whose data header block (its first
//     kBlockPointersOffset bytes) lies inside the record buffer, before any selection; the span
//     runs from the data header block to the end of the buffer;
//   visitor.block(drawn): for every reflectivity block drawn, of the radial announced last.
template <typename Visitor>
void visit_radial(std::span<const unsigned char> record, std::uint64_t h, Visitor& visitor) {
    using namespace walk;
    using namespace format;
    const std::uint64_t end = record.size();
    const unsigned char* base = record.data();
    const std::uint64_t d = h + kMessageHeaderSize;
    if (d + kBlockPointersOffset > end) return;
    visitor.radial(record.subspan(d));
    if (base[d + kElevationNumberOffset] > kHighestElevationNumber) return;
    const std::uint64_t count = read_u16(base + d + kBlockCountOffset);
    if (count == 0) return;
    const std::uint64_t pointers = std::min(count, kMaxBlockPointers);
    if (d + kBlockPointersOffset + pointers * kBlockPointerSize > end) return;
    Rows rows{};
    if (!radial_rows(read_f32(base + d + kAzimuthOffset), rows)) return;

    for (std::uint64_t k = 0; k < pointers; ++k) {
        const std::uint64_t pointer = read_u32(base + d + kBlockPointersOffset + k * kBlockPointerSize);
        if (pointer == 0) continue;
        const std::uint64_t b = d + pointer;
        if (b + kGateDataOffset > end) continue;
        if (!std::equal(kReflectivityName.begin(), kReflectivityName.end(), base + b + kBlockNameOffset)) continue;
        const std::uint64_t gates = read_u16(base + b + kGateCountOffset);
        if (gates == 0) continue;
        const std::uint64_t written = std::min<std::uint64_t>(gates, kGates);
        if (b + kGateDataOffset + written > end) continue;
        visitor.block(DrawnBlock{base + b, written, rows});
    }
}

// record is the whole record buffer (bytes past length read as zero); length is what the
// decompressor produced. Never reads outside record.
template <typename Visitor>
void walk_messages(std::span<const unsigned char> record, std::uint64_t length, Visitor& visitor) {
    using namespace walk;
    using namespace format;
    const unsigned char* base = record.data();
    length = std::min<std::uint64_t>(length, record.size());
    std::uint64_t position = 0;
    std::uint64_t remaining = length;
    while (remaining >= kMinMessageBytes) {
        const bool ctm = has_ctm_header(base + position);
        const std::uint64_t h = position + (ctm ? kCtmHeaderSize : 0);
        const std::uint64_t halfwords = message_halfwords(base + h);
        if (halfwords == 0) return;
        const std::uint64_t size = 2 * halfwords + (ctm ? kCtmHeaderSize : 0);
        if (size > remaining) return;
        const bool radial = message_type(base + h) == kRadialMessageType;
        if (radial) visit_radial(record, h, visitor);

        const std::uint64_t next = radial ? position + size : step_over(record, length, position, size, ctm);
        remaining -= next - position;
        position = next;
    }
}

}  // namespace quilvane
