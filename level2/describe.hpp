// What a chunk holds (site, times, elevations, volume constants) and what process_chunk would
// draw from it, found by the record loop and message walk that draw it. Turning a description
// into Python objects is the module's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "level2/records.hpp"

namespace quilvane {

inline constexpr std::size_t kElevationNumbers = 256;  // an elevation number is one byte

// A valid UTC instant, down to the millisecond.
struct UtcTime {
    int year;                   // 1970 to 9999
    unsigned month;             // 1 to 12
    unsigned day;               // 1 to 31
    std::uint32_t millisecond;  // of the day, below 86,400,000
    bool operator==(const UtcTime&) const = default;
};

enum class Verdict { no_level2_data, no_lowest_cut_reflectivity, drawn };

// Every optional is empty when the chunk does not hold the field, or holds no valid value of it.
struct ChunkDescription {
    bool level2_data = false;                 // a whole volume header, or a record of at least one byte
    std::optional<std::array<char, 4>> icao;  // printable ASCII only
    std::optional<UtcTime> volume_header_time;
    std::uint64_t radials_drawn = 0;
    std::optional<UtcTime> first_radial_time;  // of the first radial drawn, empty when its time is not valid
    std::optional<UtcTime> last_radial_time;
    std::array<bool, kElevationNumbers> elevation_seen{};
    std::array<std::optional<float>, kElevationNumbers> elevation_angle{};  // of its first radial; finite
    std::optional<std::uint16_t> vcp;
    std::optional<float> latitude;   // degrees north, -90 to 90
    std::optional<float> longitude;  // degrees east, -180 to 180
    std::optional<std::int16_t> site_height_m;
    std::optional<std::uint16_t> feedhorn_height_m;
    std::optional<std::uint16_t> first_gate_range_m;  // empty unless every block drawn agrees
    std::optional<std::uint16_t> gate_interval_m;     // empty unless every block drawn agrees; never 0

    bool operator==(const ChunkDescription&) const = default;

    Verdict verdict() const {
        if (radials_drawn > 0) return Verdict::drawn;
        return level2_data ? Verdict::no_lowest_cut_reflectivity : Verdict::no_level2_data;
    }
};

struct DrawnBlock;

// The fields of a whole 24-byte volume header at header.
struct VolumeHeader {
    std::optional<UtcTime> time;
    std::optional<std::array<char, 4>> icao;  // printable ASCII only
    std::optional<std::uint16_t> number;      // the three digits after the "." of "AR2V0006.185"
};
VolumeHeader read_volume_header(const unsigned char* header);

// A chunk's description built up as the record loop hands over its records, in order: the first
// radial, the first volume data block and the blocks drawn so far span the records. Copyable, so
// that a description can go on from where another stands.
class ChunkDescriber final : public RecordVisitor {
public:
    // The fields of the whole volume header at the chunk's start, when it has one.
    void volume_header(const unsigned char* header);
    void record(std::span<const unsigned char> record, std::uint64_t length) override;
    ChunkDescription description() const;

    // What the message walk calls.
    void radial(std::span<const unsigned char> header);
    void block(const DrawnBlock& drawn);

private:
    void find_volume_block(std::span<const unsigned char> header);

    ChunkDescription out_;
    std::optional<VolumeHeader> header_;
    bool radial_seen_ = false;
    bool volume_block_seen_ = false;
    bool geometry_seen_ = false;
    bool geometry_mixed_ = false;
    bool drawn_ = false;           // of the radial announced last
    std::optional<UtcTime> time_;  // of the radial announced last
};

// The description of the chunk's first size bytes. Reads nothing outside them; throws
// std::bad_alloc when a record buffer or decompressor cannot be had, as the drawing does.
// also, when given, is handed each record after it is described, so that a caller can draw the
// records of the same decode.
ChunkDescription describe_chunk(const unsigned char* chunk, std::uint64_t size, RecordVisitor* also = nullptr);

// The description of one decompressed record, as if it were a chunk's only one (no volume
// header). record is the whole record buffer; reads nothing outside it; never allocates.
ChunkDescription describe_record(std::span<const unsigned char> record, std::uint64_t length);

// The constants of a volume data block ("RVOL") at block, of which room bytes may be read; each
// field counts only inside the block's own declared size.
struct VolumeConstants {
    std::optional<float> latitude;   // degrees north, -90 to 90
    std::optional<float> longitude;  // degrees east, -180 to 180
    std::optional<std::int16_t> site_height_m;
    std::optional<std::uint16_t> feedhorn_height_m;
    std::optional<std::uint16_t> vcp;
};
// room must be at least format::kVolumeBlockMinRoom.
VolumeConstants read_volume_constants(const unsigned char* block, std::uint64_t room);

// The four characters at p when all are printable ASCII.
std::optional<std::array<char, 4>> printable_icao(const unsigned char* p);

// The instant of a day number (day 1 is 1970-01-01) and milliseconds past its midnight, when
// both are valid: day 0, a day past 9999-12-31 and a time of day past 24 hours give none.
std::optional<UtcTime> utc_time(std::uint32_t day, std::uint32_t millisecond);

}  // namespace quilvane
