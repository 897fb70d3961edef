// Describes a chunk: the volume header's fields, then the record loop and the message walk with a
// visitor that notes what the radials say instead of drawing them. Which radials and blocks count
// as drawn is the walk's decision, the same as for the picture.
#include "level2/describe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "level2/format.hpp"
#include "level2/message_walk.hpp"
#include "level2/records.hpp"

namespace quilvane {
namespace {

using namespace format;

// Values.
constexpr std::uint64_t kFloatWidth = 4;
constexpr std::uint64_t kShortWidth = 2;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;
constexpr float kLatitudeLimit = 90.0f;
constexpr float kLongitudeLimit = 180.0f;
constexpr std::uint32_t kMillisecondsPerDay = 86'400'000;
// The count makes 1970-01-01 day 1, so this day is 2'932'896 days after that date.
constexpr std::uint32_t kLastDay = 2'932'897;  // 9999-12-31, the last day a Python datetime holds

std::optional<float> finite(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// The range test is negated as a whole because a NaN fails both comparisons; it then comes out
// empty, as an out-of-range value does. The limits themselves pass.
std::optional<float> within(float value, float limit) {
    if (!(value >= -limit && value <= limit)) return std::nullopt;
    return value;
}

}  // namespace

void ChunkDescriber::record(std::span<const unsigned char> buffer, std::uint64_t length) {
    // Any record with bytes marks the chunk, even if the walk then finds no radial in it.
    if (length > 0) out_.level2_data = true;
    walk_messages(buffer, length, *this);
}

// Every field read here lies in the data header block's first 32 bytes, which the walk has
// checked; the volume data block is checked here.
void ChunkDescriber::radial(std::span<const unsigned char> header) {
    const unsigned char* d = header.data();
    // The first radial settles the site name for good: if its bytes aren't printable, the name
    // stays empty and later radials are not tried.
    if (!radial_seen_) {
        radial_seen_ = true;
        out_.icao = printable_icao(d + kRadialIcaoOffset);
    }
    const unsigned elevation = d[kElevationNumberOffset];
    // The first radial of each elevation number fixes that elevation's angle. A NaN or infinite
    // angle is left empty and no later radial replaces it.
    if (!out_.elevation_seen[elevation]) {
        out_.elevation_seen[elevation] = true;
        out_.elevation_angle[elevation] = finite(read_f32(d + kElevationAngleOffset));
    }
    // Only held here: whether the radial counts as drawn isn't known until block() is called for
    // it. A radial without such a call leaves no trace in the times or the count.
    time_ = utc_time(read_u16(d + kRadialDateOffset), read_u32(d + kRadialTimeOffset));
    drawn_ = false;
    // Repeated for each radial until one yields a volume data block, since a radial may come
    // without one.
    if (!volume_block_seen_) find_volume_block(header);
}

void ChunkDescriber::block(const DrawnBlock& drawn) {
    // Runs for the first drawn block of a radial only, so a radial with several blocks counts
    // once. The first time has to be taken before the count goes up, as a count of 0 is what
    // identifies the first drawn radial.
    if (!drawn_) {
        drawn_ = true;
        if (out_.radials_drawn == 0) out_.first_radial_time = time_;
        out_.last_radial_time = time_;
        ++out_.radials_drawn;
    }
    const std::uint16_t range = read_u16(drawn.head + kFirstGateRangeOffset);
    const std::uint16_t interval = read_u16(drawn.head + kGateIntervalOffset);
    // The first drawn block sets the geometry and all later ones are compared with it. One
    // difference is enough: blocks with intervals of 250 and then 1000 set the mixed flag, which
    // is never cleared.
    if (!geometry_seen_) {
        geometry_seen_ = true;
        out_.first_gate_range_m = range;
        out_.gate_interval_m = interval;
    } else if (out_.first_gate_range_m != range || out_.gate_interval_m != interval) {
        geometry_mixed_ = true;
    }
}

void ChunkDescriber::volume_header(const unsigned char* header) { header_ = read_volume_header(header); }

// A picture of blocks with different gates has no one range and interval; 0 is no interval.
ChunkDescription ChunkDescriber::description() const {
    // The adjustments are made on a copy, so what has been gathered stays as it was and more
    // records can still follow.
    ChunkDescription out = out_;
    if (geometry_mixed_ || out.gate_interval_m == 0) {
        out.first_gate_range_m.reset();
        out.gate_interval_m.reset();
    }
    if (header_) {
        out.level2_data = true;
        out.volume_header_time = header_->time;
        // The radials name the site they were taken at; the header only stands in for them.
        if (!radial_seen_) out.icao = header_->icao;
    }
    return out;
}

// The same pointers that the walk examines, in the same order.
void ChunkDescriber::find_volume_block(std::span<const unsigned char> header) {
    using walk::kMaxBlockPointers;
    const unsigned char* d = header.data();
    const std::uint64_t room = header.size();
    const std::uint64_t pointers = std::min<std::uint64_t>(read_u16(d + kBlockCountOffset), kMaxBlockPointers);
    // The whole pointer list has to fit in the buffer before any of it is read; otherwise this
    // radial is passed over and the next one is tried.
    if (kBlockPointersOffset + pointers * kBlockPointerSize > room) return;
    for (std::uint64_t k = 0; k < pointers; ++k) {
        const std::uint64_t b = read_u32(d + kBlockPointersOffset + k * kBlockPointerSize);
        // Pointers count from the start of the data header block. Checking b > room first keeps
        // the unsigned room - b from wrapping round to a huge value.
        if (b == 0 || b > room || room - b < kVolumeBlockMinRoom) continue;
        const unsigned char* v = d + b;
        if (!std::equal(kVolumeBlockName.begin(), kVolumeBlockName.end(), v)) continue;
        // Set on the name alone, so the first block found ends the search for the whole chunk,
        // even if some of its fields turn out empty.
        volume_block_seen_ = true;
        const VolumeConstants constants = read_volume_constants(v, room - b);
        out_.latitude = constants.latitude;
        out_.longitude = constants.longitude;
        out_.site_height_m = constants.site_height_m;
        out_.feedhorn_height_m = constants.feedhorn_height_m;
        out_.vcp = constants.vcp;
        return;
    }
}

// One byte outside the printable range voids the whole name; spaces are accepted.
std::optional<std::array<char, 4>> printable_icao(const unsigned char* p) {
    std::array<char, 4> icao{};
    for (std::size_t i = 0; i < kIcaoSize; ++i) {
        if (p[i] < kFirstPrintable || p[i] > kLastPrintable) return std::nullopt;
        icao[i] = static_cast<char>(p[i]);
    }
    return icao;
}

VolumeHeader read_volume_header(const unsigned char* header) {
    VolumeHeader out;
    out.time = utc_time(read_u32(header + kHeaderDateOffset), read_u32(header + kHeaderTimeOffset));
    out.icao = printable_icao(header + kHeaderIcaoOffset);
    std::uint16_t number = 0;
    for (std::size_t i = 0; i < kHeaderNumberDigits; ++i) {
        const unsigned char c = header[kHeaderNumberOffset + i];
        // A character that isn't a digit leaves the number empty but keeps the time and site
        // already read. Digits 0, 4, 2 build up as 0, 4, 42.
        if (c < '0' || c > '9') return out;
        number = static_cast<std::uint16_t>(number * 10 + (c - '0'));
    }
    out.number = number;
    return out;
}

VolumeConstants read_volume_constants(const unsigned char* v, std::uint64_t room) {
    VolumeConstants out;
    // What lies both inside the buffer and inside the block's declared size.
    const std::uint64_t size = std::min<std::uint64_t>(read_u16(v + kVolumeBlockSizeOffset), room);
    // With a size of 40, a four-byte field at offset 36 is held and one at 38 is not. Each field
    // is judged alone, so a short block still gives those that fit.
    const auto holds = [size](std::uint64_t offset, std::uint64_t width) { return offset + width <= size; };
    if (holds(kLatitudeOffset, kFloatWidth)) out.latitude = within(read_f32(v + kLatitudeOffset), kLatitudeLimit);
    if (holds(kLongitudeOffset, kFloatWidth)) out.longitude = within(read_f32(v + kLongitudeOffset), kLongitudeLimit);
    if (holds(kSiteHeightOffset, kShortWidth)) {
        // The height is signed, for sites below sea level: 0xFFF6 reads as -10. The feedhorn
        // height below stays unsigned.
        out.site_height_m = static_cast<std::int16_t>(read_u16(v + kSiteHeightOffset));
    }
    if (holds(kFeedhornHeightOffset, kShortWidth)) out.feedhorn_height_m = read_u16(v + kFeedhornHeightOffset);
    if (holds(kVcpOffset, kShortWidth)) out.vcp = read_u16(v + kVcpOffset);
    return out;
}

std::optional<UtcTime> utc_time(std::uint32_t day, std::uint32_t millisecond) {
    // Day 0 must be refused before the subtraction below, where it would wrap. Day 19'724 becomes
    // 19'723 days after 1970-01-01, which is 2024-01-01.
    if (day == 0 || day > kLastDay || millisecond >= kMillisecondsPerDay) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day - 1}}};
    return UtcTime{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), millisecond};
}

ChunkDescription describe_chunk(const unsigned char* chunk, std::uint64_t size, RecordVisitor* also) {
    ChunkDescriber describer;
    // The size is tested first, so that a chunk shorter than the header is never read past its
    // end.
    if (size >= kVolumeHeaderSize && std::equal(kVolumeMagic.begin(), kVolumeMagic.end(), chunk)) {
        describer.volume_header(chunk);
    }
    // Passes each record to the describer and then to the caller's visitor, if there is one, so
    // that a single run of the record loop serves both.
    struct Both final : RecordVisitor {
        Both(ChunkDescriber& describer, RecordVisitor* also) : describer(describer), also(also) {}
        void record(std::span<const unsigned char> buffer, std::uint64_t length) override {
            describer.record(buffer, length);
            if (also != nullptr) also->record(buffer, length);
        }
        ChunkDescriber& describer;
        RecordVisitor* also;
    } both(describer, also);
    const unsigned char* data = chunk;
    std::uint64_t remaining = size;
    skip_volume_header(data, remaining);
    for_each_record(data, remaining, both);
    return describer.description();
}

ChunkDescription describe_record(std::span<const unsigned char> record, std::uint64_t length) {
    // No volume header is given here, so its time stays empty and the site name can come only from
    // a radial.
    ChunkDescriber describer;
    describer.record(record, length);
    return describer.description();
}

}  // namespace quilvane
