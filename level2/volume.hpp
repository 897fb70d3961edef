// Every moment of every cut of a chunk or volume, as plain arrays: the model that read_volume
// fills. It holds no Python: the module hands its arrays to numpy without copying them, and a
// renderer can read them straight from C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "level2/describe.hpp"
#include "level2/records.hpp"
#include "quilvane/page_buffer.hpp"

namespace quilvane {

// The moments whose units and palettes the module knows, in the order a sweep lists them; any
// other that a radial carries follows them.
enum class MomentKind : std::uint8_t { ref, vel, sw, zdr, phi, rho, cfp };
inline constexpr std::size_t kMomentKinds = 7;
// Their names as read_volume gives them: the block names, "SW " without its padding.
inline constexpr std::array<std::string_view, kMomentKinds> kMomentNames = {"REF", "VEL", "SW", "ZDR",
                                                                            "PHI", "RHO", "CFP"};
inline constexpr std::size_t kMaxMomentNameSize = 4;
inline constexpr std::string_view moment_name(MomentKind kind) { return kMomentNames[static_cast<std::size_t>(kind)]; }

// One to four ASCII letters or digits.
bool well_formed_moment_name(std::string_view name);
// Names are compared without regard to ASCII case.
bool same_moment_name(std::string_view a, std::string_view b);
// The known moment of that name, or none.
std::optional<MomentKind> known_moment(std::string_view name);

// Which moments read_volume decodes: every one, or those named.
class MomentChoice {
public:
    MomentChoice() = default;  // every one
    static MomentChoice only(std::vector<std::string> names) {
        MomentChoice choice;
        choice.every_ = false;
        choice.names_ = std::move(names);
        return choice;
    }
    static MomentChoice only(MomentKind kind) {
        return only({std::string(kMomentNames[static_cast<std::size_t>(kind)])});
    }
    bool wants(std::string_view name) const;

private:
    bool every_ = true;
    std::vector<std::string> names_;
};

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
// behind a shorter block, are flagged kNoGate. The codes and flags lie in a buffer that the
// moment shares (with the other moments of the volume it was read from, or alone); its values
// are made from them when first asked for and kept.
class Moment {
public:
    Moment();
    ~Moment();
    Moment(Moment&&) noexcept;
    Moment& operator=(Moment&&) noexcept;
    Moment(const Moment&) = delete;  // large: moved, never copied
    Moment& operator=(const Moment&) = delete;

    // A moment of radials x gates with every gate kNoGate, its codes 0 and every per-radial
    // field NaN, in a buffer of its own: for one the library derives, whose codes, flags and
    // per-radial fields its maker then writes through the writable_ accessors before anyone
    // reads its data. word_bits is 8 or 16. Throws std::invalid_argument for a malformed name or
    // word size, std::bad_alloc when memory runs out.
    static Moment make(std::string name, std::size_t radials, std::size_t gates, unsigned word_bits);

    std::string name;  // as the block gives it, trailing spaces dropped
    std::size_t gates = 0;
    unsigned word_bits = 8;  // 8: raw8 holds the codes, 16: raw16 does
    // Per radial; NaN where the radial has no block of this moment.
    std::vector<float> scale;
    std::vector<float> offset;
    std::vector<float> first_gate_range_m;  // to the centre of the first gate
    std::vector<float> gate_interval_m;

    std::size_t radials() const { return scale.size(); }
    std::optional<MomentKind> kind() const { return known_moment(name); }
    std::span<const std::uint8_t> flags() const { return flags_; }  // radials x gates: GateFlag
    std::span<const std::uint8_t> raw8() const { return raw8_; }    // radials x gates, 0 where no gate
    std::span<const std::uint16_t> raw16() const { return raw16_; }
    // radials x gates: (raw - offset) / scale where the flag says kValidGate, NaN elsewhere.
    // Made on the first call, once, also when several threads call at once; std::bad_alloc when
    // memory runs out (a later call tries again).
    std::span<const float> data() const;
    bool data_made() const;

    std::span<std::uint8_t> writable_flags() { return flags_; }
    std::span<std::uint8_t> writable_raw8() { return raw8_; }
    std::span<std::uint16_t> writable_raw16() { return raw16_; }

    // The reader's way in: the grids in a shared buffer, carved by it.
    Moment(std::string name, std::size_t radials, std::size_t gates, unsigned word_bits,
           std::shared_ptr<const PageBuffer> owner, std::span<std::uint8_t> flags, std::span<std::uint8_t> raw8,
           std::span<std::uint16_t> raw16);

private:
    struct Values;
    std::shared_ptr<const PageBuffer> owner_;  // holds flags_ and raw
    std::span<std::uint8_t> flags_;
    std::span<std::uint8_t> raw8_;
    std::span<std::uint16_t> raw16_;
    std::unique_ptr<Values> values_;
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
    // The known ones in kind order, then the others as met. A deque: adding a moment moves none,
    // so that what refers to one (a numpy array, a renderer) stays good.
    std::deque<Moment> moments;

    std::size_t radials() const { return azimuth.size(); }
    const Moment* find(std::string_view name) const;
    // Adds a moment the library derived from the sweep's others (a moment of its own, made by
    // Moment::make). Throws std::invalid_argument when its rows are not the sweep's radials or
    // the sweep already has a moment of its name.
    Moment& add_moment(Moment moment);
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
    Framing framing;  // of the bytes it was read from; empty for a record read alone
    std::vector<Sweep> sweeps;
    MomentChoice read_moments;  // what the read decoded, so that a moment left out is told from one absent
};

// Decodes the moments in `wanted` of every radial of the chunk's first size bytes: Message 31
// and Message 1, in bzip2 records or, behind a volume header that no stream follows,
// uncompressed. Reads nothing outside the chunk; bad data ends a walk or is passed over. Throws
// std::bad_alloc when memory runs out.
Volume read_volume(const unsigned char* chunk, std::uint64_t size, const MomentChoice& wanted = {});

// What the walk knows of a sweep before any of its grids are made.
struct CutSummary {
    unsigned number = 0;
    double fixed_angle = 0.0;               // as Sweep::fixed_angle
    std::int64_t newest_time_ms = kNoTime;  // the latest of its radials' times
    std::vector<std::string> moments;       // those of `wanted` that its radials carry, in sweep order

    bool holds(std::string_view name) const;
};

// Given every sweep's summary in number order, the index of the one to keep, or none.
using CutChooser = std::function<std::optional<std::size_t>(std::span<const CutSummary>)>;

// read_volume keeping only the sweep that choose picks: the grids of no other sweep are made.
// The sweep and the volume's metadata are what read_volume gives for them.
Volume read_volume_cut(const unsigned char* chunk, std::uint64_t size, const MomentChoice& wanted,
                       const CutChooser& choose);

// The volume of one decompressed record, as if it were a chunk's only one (no volume header).
// record is the whole record buffer; reads nothing outside it.
Volume read_record_volume(std::span<const unsigned char> record, std::uint64_t length, const MomentChoice& wanted = {});

}  // namespace quilvane
