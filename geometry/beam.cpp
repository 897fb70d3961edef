// The triangle of the effective Earth's centre, the antenna and the gate: the beam leaves the
// antenna at elevation above the local horizontal, a straight line on the effective sphere.
#include "geometry/beam.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace quilvane {
namespace {
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
constexpr double kRightAngle = std::numbers::pi / 2.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The antenna stands on the effective sphere, at its surface: the heights here are above the
// antenna, and the antenna's own height above the datum is added to them afterwards.
BeamPoint beam_at_range(double slant_range_m, double elevation_deg) {
    const double r = slant_range_m;
    const double theta = elevation_deg * kRadiansPerDegree;
    const double ke_a = kEffectiveRadiusM;
    const double height = std::sqrt(r * r + ke_a * ke_a + 2.0 * r * ke_a * std::sin(theta)) - ke_a;
    // atan2 rather than asin(r cos / (ke_a + height)), which loses digits near the radar.
    const double ground = ke_a * std::atan2(r * std::cos(theta), ke_a + r * std::sin(theta));
    return {height, ground, slant_range_m};
}

BeamPoint beam_at_ground(double ground_distance_m, double elevation_deg) {
    const double theta = elevation_deg * kRadiansPerDegree;
    const double phi = ground_distance_m / kEffectiveRadiusM;  // the angle at the centre
    const double at_gate = theta + phi;                        // 90 degrees less the triangle's angle at the gate
    if (!(at_gate < kRightAngle) || !(phi >= 0.0)) return {kNaN, ground_distance_m, kNaN};
    const double c = std::cos(at_gate);
    return {kEffectiveRadiusM * (std::cos(theta) / c - 1.0), ground_distance_m, kEffectiveRadiusM * std::sin(phi) / c};
}

}  // namespace quilvane
