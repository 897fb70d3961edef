// Every moment of every cut of a chunk or volume, as plain arrays: the model that read_volume
// fills. It holds no Python: the module hands its arrays to numpy without copying them, and a
// renderer can read them straight from C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "level2/describe.hpp"
#include "quilvane/page_buffer.hpp"

namespace quilvane {

// The moments a radial may carry, in the order a sweep lists them.
enum class MomentKind : std::uint8_t { ref, vel, sw, zdr, phi, rho, cfp };
inline constexpr std::size_t kMomentKinds = 7;
// Their names as read_volume gives them: the block names, "SW " without its padding.
inline constexpr std::array<std::string_view, kMomentKinds> kMomentNames = {"REF", "VEL", "SW", "ZDR",
                                                                            "PHI", "RHO", "CFP"};

// A set of moment kinds, bit k for kind k.
using MomentSet = std::uint8_t;
inline constexpr MomentSet kAllMoments = (1u << kMomentKinds) - 1;
inline constexpr MomentSet moment_bit(MomentKind kind) {
    return static_cast<MomentSet>(1u << static_cast<unsigned>(kind));
}

// What a gate's flag says.
enum GateFlag : std::uint8_t {
    kValidGate = 0,
    kBelowThreshold = 1,  // raw code 0
    kRangeFolded = 2,     // raw code 1
    kNoGate = 3,          // padding behind a shorter radial, or a block that has no values
};

// The time of a radial whose date or time of day is not valid: numpy's NaT.
inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// One moment of one sweep: a row for every radial of the sweep, in the sweep's order, and a
// column for every gate of its longest block; rows of radials without the moment, and gates
// behind a shorter block, are flagged kNoGate. The grids lie in the volume's grid buffer and
// live as long as the volume does.
struct Moment {
    MomentKind kind = MomentKind::ref;
    std::size_t gates = 0;
    unsigned word_bits = 8;         // 8: raw8 holds the codes, 16: raw16 does
    std::span<float> data;          // radials x gates: (raw - offset) / scale, NaN where no value
    std::span<std::uint8_t> flags;  // radials x gates: GateFlag
    std::span<std::uint8_t> raw8;   // radials x gates, 0 where no gate
    std::span<std::uint16_t> raw16;
    // Per radial; NaN where the radial has no block of this moment.
    std::vector<float> scale;
    std::vector<float> offset;
    std::vector<float> first_gate_range_m;  // to the centre of the first gate
    std::vector<float> gate_interval_m;

    std::string_view name() const { return kMomentNames[static_cast<std::size_t>(kind)]; }
};

// The radials of one elevation number, in the order the data holds them, each once.
struct Sweep {
    Sweep() = default;
    Sweep(Sweep&&) = default;
    Sweep& operator=(Sweep&&) = default;
    Sweep(const Sweep&) = delete;  // its moments are large: moved, never copied
    Sweep& operator=(const Sweep&) = delete;

    unsigned number = 0;                   // the elevation number
    double fixed_angle = 0.0;              // median of the radials' finite elevation angles; NaN without one
    bool complete = false;                 // a radial ended the elevation or the volume
    std::optional<float> azimuth_spacing;  // degrees, when every radial gives the same known one
    std::vector<float> azimuth;            // degrees
    std::vector<float> elevation;          // degrees
    std::vector<std::int64_t> time_ms;     // milliseconds since 1970-01-01 UTC, or kNoTime
    std::vector<std::uint16_t> azimuth_number;
    std::vector<std::uint8_t> radial_status;
    std::vector<float> nyquist_velocity_m_s;  // NaN where the radial gives none
    std::vector<float> unambiguous_range_km;  // NaN where the radial gives none
    std::vector<Moment> moments;              // those present, in kind order

    std::size_t radials() const { return azimuth.size(); }
};

// Site and volume metadata as describe_chunk reads them (the position and heights from the first
// volume data block; the VCP from it, or from the first Message 1 radial), and the sweeps in
// elevation-number order.
struct Volume {
    Volume() = default;
    Volume(Volume&&) = default;
    Volume& operator=(Volume&&) = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    std::optional<std::array<char, 4>> icao;
    std::optional<UtcTime> volume_header_time;
    std::optional<std::uint16_t> volume_number;  // the header's three digits
    std::optional<std::uint16_t> vcp;
    std::optional<float> latitude;
    std::optional<float> longitude;
    std::optional<std::int16_t> site_height_m;
    std::optional<std::uint16_t> feedhorn_height_m;
    std::vector<Sweep> sweeps;
    PageBuffer grids;  // every moment's grids, one after another
};

// Decodes the moments in `wanted` of every radial of the chunk's first size bytes: Message 31
// and Message 1, in bzip2 records or, behind a volume header that no stream follows,
// uncompressed. Reads nothing outside the chunk; bad data ends a walk or is passed over. Throws
// std::bad_alloc when memory runs out.
Volume read_volume(const unsigned char* chunk, std::uint64_t size, MomentSet wanted = kAllMoments);

// What the walk knows of a sweep before any of its grids are made.
struct CutSummary {
    unsigned number = 0;
    double fixed_angle = 0.0;               // as Sweep::fixed_angle
    std::int64_t newest_time_ms = kNoTime;  // the latest of its radials' times
    MomentSet moments = 0;                  // those of `wanted` that its radials carry
};

// Given every sweep's summary in number order, the index of the one to keep, or none.
using CutChooser = std::function<std::optional<std::size_t>(std::span<const CutSummary>)>;

// read_volume keeping only the sweep that choose picks: the grids of no other sweep are made.
// The sweep and the volume's metadata are what read_volume gives for them.
Volume read_volume_cut(const unsigned char* chunk, std::uint64_t size, MomentSet wanted, const CutChooser& choose);

// The volume of one decompressed record, as if it were a chunk's only one (no volume header).
// record is the whole record buffer; reads nothing outside it.
Volume read_record_volume(std::span<const unsigned char> record, std::uint64_t length, MomentSet wanted = kAllMoments);

}  // namespace quilvane
