// Geodesics on the WGS 84 ellipsoid by Vincenty's solutions (sub-millimetre for any pair of
// points that are not nearly antipodal), and the azimuthal equidistant projection about a
// site that the pictures, their world files and the map share. Latitudes and longitudes are in
// degrees; azimuths in radians clockwise from north, so that a projection's round trip loses
// nothing to a change of unit.
#pragma once

namespace quilvane {

inline constexpr double kSemiMajorM = 6378137.0;  // WGS 84
inline constexpr double kInverseFlattening = 298.257223563;
inline constexpr double kFlattening = 1.0 / kInverseFlattening;
inline constexpr double kSemiMinorM = kSemiMajorM * (1.0 - kFlattening);

struct GeoPosition {
    double lat;  // degrees north
    double lon;  // degrees east, in [-180, 180)
};

struct Geodesic {
    double distance_m;
    double azimuth;  // radians clockwise from north at the first point; 0 between equal points
};

// The geodesic from the first point to the second. Nearly antipodal pairs, where the iteration
// does not settle, give its last step.
Geodesic geodesic_inverse(double lat1, double lon1, double lat2, double lon2);

// The point distance_m along the geodesic that leaves (lat, lon) at azimuth.
GeoPosition geodesic_direct(double lat, double lon, double azimuth, double distance_m);

// Metres east and north of the centre on the azimuthal equidistant projection: the geodesic
// distance along the geodesic's azimuth at the centre.
struct ProjectedPoint {
    double x;
    double y;
};
ProjectedPoint azimuthal_equidistant(double centre_lat, double centre_lon, double lat, double lon);

// The point of map position x east, y north (metres) on that projection.
GeoPosition azimuthal_equidistant_inverse(double centre_lat, double centre_lon, double x, double y);

}  // namespace quilvane
