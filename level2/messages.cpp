// Walks the messages of one record and writes the reflectivity of the accepted Message 31 radials
// into the grid. Nothing but the fields named here is consulted; bad data is passed over silently.
#include "level2/messages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "level2/big_endian.hpp"

namespace quilvane {
namespace {

// Walk.
constexpr std::uint64_t kMinMessageBytes = 28;     // another message is read only while this many remain
constexpr std::uint64_t kCtmTestOffset = 15;       // byte that tells whether a CTM header stands in front
constexpr unsigned kCtmMarkFirst = 1;
constexpr unsigned kCtmMarkLast = 31;
constexpr std::uint64_t kCtmHeaderSize = 12;
constexpr std::uint64_t kFrameSize = 2432;         // fixed frame of every message other than type 31
constexpr std::uint64_t kPaddingProbe = 16;        // zero bytes that show frame padding
// Message header.
constexpr std::uint64_t kMessageHeaderSize = 16;
constexpr std::uint64_t kMessageSizeOffset = 0;    // halfwords, from the message header on
constexpr std::uint64_t kMessageTypeOffset = 3;
constexpr unsigned kRadialMessageType = 31;
// Message 31 data header block, offsets from its start.
constexpr std::uint64_t kAzimuthOffset = 12;
constexpr std::uint64_t kElevationNumberOffset = 22;
constexpr std::uint64_t kBlockCountOffset = 30;
constexpr std::uint64_t kBlockPointersOffset = 32;
constexpr std::uint64_t kBlockPointerSize = 4;
constexpr unsigned kHighestElevationNumber = 2;
constexpr std::uint64_t kMaxBlockPointers = 9;
// Generic data moment block, offsets from its start.
constexpr std::uint64_t kMomentNameOffset = 1;
constexpr std::array<unsigned char, 3> kReflectivityName = {'R', 'E', 'F'};
constexpr std::uint64_t kGateCountOffset = 8;
constexpr std::uint64_t kScaleOffset = 20;
constexpr std::uint64_t kOffsetOffset = 24;
constexpr std::uint64_t kGateDataOffset = 28;
constexpr unsigned kFirstDataValue = 2;            // gate values 0 and 1 carry no reflectivity
// Rows.
constexpr float kRowsPerDegree = 10.0f;
constexpr int kRowsPerRadial = 7;
constexpr std::int64_t kRowBias = 3597;            // 3600 - 3: three rows on either side
constexpr std::int64_t kRows = static_cast<std::int64_t>(kAzimuthRows);
constexpr std::int64_t kInt32Max = 2147483647;
constexpr float kLowestProduct = -3598.0f;         // truncates to -3597, the lowest t with every row >= 0
constexpr float kProductLimit = 2147483648.0f;     // 2^31: the first float that no int32 holds

bool all_zero(const unsigned char* p, std::uint64_t n) {
    return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

// The seven rows of a radial, or false when the azimuth gives no valid row. The product is
// checked as a float first: converting NaN, infinity or an out-of-range float is undefined.
bool radial_rows(float azimuth, std::array<std::size_t, kRowsPerRadial>& rows) {
    const float product = azimuth * kRowsPerDegree;
    if (!(product > kLowestProduct && product < kProductLimit)) return false;
    const std::int64_t t = static_cast<std::int32_t>(product);
    if (t + kRowBias + kRowsPerRadial - 1 > kInt32Max) return false;
    for (int i = 0; i < kRowsPerRadial; ++i) rows[i] = static_cast<std::size_t>((t + kRowBias + i) % kRows);
    return true;
}

void write_block(const unsigned char* gates, std::size_t count, float scale, float offset,
                 const std::array<std::size_t, kRowsPerRadial>& rows, PolarGrid& grid) {
    std::array<float*, kRowsPerRadial> cells{};
    for (int i = 0; i < kRowsPerRadial; ++i) cells[i] = grid.rows[rows[i]].data();
    for (std::size_t g = 0; g < count; ++g) {
        const unsigned b = gates[g];
        if (b < kFirstDataValue) continue;
        const float value = (static_cast<float>(b) - offset) / scale;
        for (float* row : cells) row[g] = value;
    }
}

// A Message 31 whose message header starts at h. Anything that would reach past the record
// buffer is passed over.
void handle_radial(std::span<const unsigned char> record, std::uint64_t h, PolarGrid& grid) {
    const std::uint64_t end = record.size();
    const unsigned char* base = record.data();
    const std::uint64_t d = h + kMessageHeaderSize;
    if (d + kBlockPointersOffset > end) return;
    if (base[d + kElevationNumberOffset] > kHighestElevationNumber) return;
    const std::uint64_t count = read_u16(base + d + kBlockCountOffset);
    if (count == 0) return;
    const std::uint64_t pointers = std::min(count, kMaxBlockPointers);
    if (d + kBlockPointersOffset + pointers * kBlockPointerSize > end) return;
    std::array<std::size_t, kRowsPerRadial> rows{};
    if (!radial_rows(read_f32(base + d + kAzimuthOffset), rows)) return;

    for (std::uint64_t k = 0; k < pointers; ++k) {
        const std::uint64_t pointer = read_u32(base + d + kBlockPointersOffset + k * kBlockPointerSize);
        if (pointer == 0) continue;
        const std::uint64_t b = d + pointer;
        if (b + kGateDataOffset > end) continue;
        if (!std::equal(kReflectivityName.begin(), kReflectivityName.end(), base + b + kMomentNameOffset)) continue;
        const std::uint64_t gates = read_u16(base + b + kGateCountOffset);
        if (gates == 0) continue;
        const std::uint64_t written = std::min<std::uint64_t>(gates, kGates);
        if (b + kGateDataOffset + written > end) continue;
        write_block(base + b + kGateDataOffset, written, read_f32(base + b + kScaleOffset),
                    read_f32(base + b + kOffsetOffset), rows, grid);
    }
}

}  // namespace

void extract_reflectivity(std::span<const unsigned char> record, std::uint64_t length, PolarGrid& grid) {
    const unsigned char* base = record.data();
    length = std::min<std::uint64_t>(length, record.size());
    std::uint64_t position = 0;
    std::uint64_t remaining = length;
    while (remaining >= kMinMessageBytes) {
        const unsigned mark = base[position + kCtmTestOffset];
        const bool ctm = mark >= kCtmMarkFirst && mark <= kCtmMarkLast;
        const std::uint64_t h = position + (ctm ? kCtmHeaderSize : 0);
        const std::uint64_t halfwords = read_u16(base + h + kMessageSizeOffset);
        if (halfwords == 0) return;
        const std::uint64_t size = 2 * halfwords + (ctm ? kCtmHeaderSize : 0);
        if (size > remaining) return;
        const bool radial = base[h + kMessageTypeOffset] == kRadialMessageType;
        if (radial) handle_radial(record, h, grid);

        std::uint64_t next = position + size;
        // Other message types fill a fixed frame, zero-padded behind their declared size.
        if (!radial && ctm && size < kFrameSize && position + kFrameSize <= length &&
            next + kPaddingProbe <= record.size() && all_zero(base + next, kPaddingProbe)) {
            next = position + kFrameSize;
        }
        remaining -= next - position;
        position = next;
    }
}

}  // namespace quilvane
