// Where a gate lies: its height above the antenna and its distance along the ground, under the
// 4/3 effective Earth radius model of standard refraction, and the converse for a point on the
// ground.
#pragma once

namespace quilvane {

// The IUGG mean radius of the WGS 84 ellipsoid: the beam model is a sphere's, and the mean
// radius is the sphere a user would expect.
inline constexpr double kEarthRadiusM = 6371008.8;
inline constexpr double kEffectiveRadiusFactor = 4.0 / 3.0;
inline constexpr double kEffectiveRadiusM = kEarthRadiusM * kEffectiveRadiusFactor;

struct BeamPoint {
    double height_m;           // above the antenna's height (add it for height above its datum)
    double ground_distance_m;  // along the effective sphere's surface
    double slant_range_m;
};

// The gate at slant_range_m on a beam at elevation_deg.
BeamPoint beam_at_range(double slant_range_m, double elevation_deg);

// The gate of a beam at elevation_deg over the ground point ground_distance_m away; NaN range
// and height where the beam turns away from the vertical through that point before it gets
// there (a quarter of the effective circumference).
BeamPoint beam_at_ground(double ground_distance_m, double elevation_deg);

}  // namespace quilvane
