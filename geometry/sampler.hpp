// The value of one moment of one sweep at an azimuth and slant range: the radial whose sector
// holds the azimuth, then the gate whose extent holds the range. A sector is the part of the
// circle nearer its radial's azimuth than its neighbours' (the clockwise one taking a tie), at
// most half the azimuth spacing to either side; gate g covers [centre - half, centre + half) of
// the gate interval. The sweep picture draws through it, and so does whatever samples the sweep
// at ground points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/beam.hpp"
#include "level2/volume.hpp"

namespace quilvane {

inline constexpr std::int32_t kNoRadial = -1;
inline constexpr std::int32_t kNoGateIndex = -1;

// One radial's gates, its trailing padding cut off; gates is 0 for a radial that is not drawn
// (no block, or a range, interval or azimuth that is not finite). Its codes and flags; its values
// only where a user that wants them made sets data.
struct RadialGates {
    const std::uint8_t* flags = nullptr;
    const std::uint8_t* raw8 = nullptr;
    const std::uint16_t* raw16 = nullptr;
    const float* data = nullptr;
    double first_gate_m = 0.0;  // centre of gate 0
    double interval_m = 0.0;
    std::size_t gates = 0;
};

// The gate whose extent holds range_m, of gates gates from a first centred at first_m, or
// kNoGateIndex. No branches, so that a loop over ranges runs in vectors; floor(t) is t truncated
// once t is known to lie in [0, gates).
inline std::int32_t gate_index(double range_m, double first_m, double interval_m, double gates) {
    const double t = (range_m - first_m) / interval_m + 0.5;
    const bool valid = (t >= 0.0) & (t < gates);
    return static_cast<std::int32_t>(valid ? t : -1.0);
}

inline std::int32_t gate_at(const RadialGates& radial, double range_m) {
    return gate_index(range_m, radial.first_gate_m, radial.interval_m, static_cast<double>(radial.gates));
}

// A radial drawn, by its azimuth in [0, 360).
struct RadialCell {
    double azimuth;
    std::uint32_t radial;
};

// Where a sector starts (degrees in [0, 360)) and whose it is: from there up to the next one's
// start, the azimuths of one radial, or of none (kNoRadial). The first starts at 0.
struct SectorStart {
    double start;
    std::int32_t radial;
};

struct SweepSample {
    std::int32_t radial = kNoRadial;
    std::int32_t gate = kNoGateIndex;
    std::uint8_t flag = kNoGate;  // GateFlag
    float value = 0.0f;           // the gate's value; NaN unless the flag is kValidGate
};

// The azimuth in [0, 360).
double normalised_azimuth(double degrees);

class SweepSampler {
public:
    // Reads the sweep's and moment's arrays, which must outlive it; the moment's values are not
    // made until a sample is asked for.
    SweepSampler(const Sweep& sweep, const Moment& moment);

    std::int32_t radial_at(double azimuth_deg) const;
    // Makes the moment's values if they are not yet made (std::bad_alloc when memory runs out).
    SweepSample at(double azimuth_deg, double slant_range_m) const;

    const RadialGates& radial(std::size_t row) const { return radials_[row]; }
    // The radials drawn, by azimuth: of those at one azimuth, the newest (latest time, then
    // later in the data).
    std::span<const RadialCell> cells() const { return cells_; }
    std::span<const SectorStart> sectors() const { return sectors_; }
    // The far edge of the farthest gate of any radial that has one; 0 without.
    double extent_m() const { return extent_m_; }

private:
    const Moment* moment_;
    std::vector<RadialGates> radials_;  // by row of the sweep
    std::vector<RadialCell> cells_;
    std::vector<SectorStart> sectors_;
    double extent_m_ = 0.0;
};

// A point on the ground seen from a site: where it lies from the site on the ellipsoid, and
// the gate of a beam at elevation_deg over it.
struct GroundGate {
    double azimuth_deg;        // clockwise from north, in [0, 360)
    double ground_distance_m;  // the geodesic's length, taken for the distance on the effective sphere
    double slant_range_m;      // NaN where the beam never stands over the point
    double beam_height_m;      // above the datum: the beam's height plus antenna_height_m
};
GroundGate ground_gate(double site_lat, double site_lon, double antenna_height_m, double elevation_deg, double lat,
                       double lon);

// The sweep's value over a ground point: the sample at the gate ground_gate finds.
SweepSample sample_ground(const SweepSampler& sampler, const GroundGate& gate);

}  // namespace quilvane
