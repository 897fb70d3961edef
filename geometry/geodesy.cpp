// Vincenty's inverse and direct solutions, each operation in the order the pictures' sidecars
// and the map have always taken it, so that what they write stays the same to the last bit.
#include "geometry/geodesy.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace quilvane {
namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr double kHalfCircle = 180.0;
constexpr double kFullCircle = 360.0;
constexpr int kVincentyIterations = 200;      // both converge in a handful; this only bounds them
constexpr double kVincentyTolerance = 1e-12;  // radians on the auxiliary sphere: well under a millimetre

double wrapped(double degrees) {
    degrees = std::fmod(degrees + kHalfCircle, kFullCircle);
    if (degrees < 0) degrees += kFullCircle;
    return degrees - kHalfCircle;
}

// x modulo m > 0 with the sign of m, as floored division gives it.
double floored_mod(double x, double m) {
    const double r = std::fmod(x, m);
    if (r == 0.0) return std::copysign(0.0, m);
    return r < 0.0 ? r + m : r;
}

// Vincenty's series in the squared second eccentricity along the geodesic.
struct Series {
    double a;
    double b;
};
Series series(double cos2_alpha) {
    const double u2 =
        cos2_alpha * (kSemiMajorM * kSemiMajorM - kSemiMinorM * kSemiMinorM) / (kSemiMinorM * kSemiMinorM);
    return {1.0 + u2 / 16384.0 * (4096.0 + u2 * (-768.0 + u2 * (320.0 - 175.0 * u2))),
            u2 / 1024.0 * (256.0 + u2 * (-128.0 + u2 * (74.0 - 47.0 * u2)))};
}

double delta_sigma(double big_b, double sin_sigma, double cos_sigma, double cos_2sigma_m) {
    return big_b * sin_sigma *
           (cos_2sigma_m + big_b / 4.0 *
                               (cos_sigma * (-1.0 + 2.0 * cos_2sigma_m * cos_2sigma_m) -
                                big_b / 6.0 * cos_2sigma_m * (-3.0 + 4.0 * sin_sigma * sin_sigma) *
                                    (-3.0 + 4.0 * cos_2sigma_m * cos_2sigma_m)));
}

// sqrt(x^2 + y^2) correctly rounded: the math library's hypot may be an ulp off, and the
// sidecars' corners have always had the rounded one. The sum of squares is carried in two
// doubles, the root then corrected by one Newton step on its exact residual.
double rounded_hypot(double x, double y) {
    x = std::fabs(x);
    y = std::fabs(y);
    if (!std::isfinite(x) || !std::isfinite(y)) return std::hypot(x, y);
    if (x < y) std::swap(x, y);
    if (y == 0.0) return x;
    // Scaled by a power of two near 1 / x, exactly, so that nothing overflows or falls subnormal.
    int exponent = 0;
    std::frexp(x, &exponent);
    x = std::ldexp(x, -exponent);
    y = std::ldexp(y, -exponent);
    const double xx = x * x, xx_low = std::fma(x, x, -xx);
    const double yy = y * y, yy_low = std::fma(y, y, -yy);
    const double sum = xx + yy;
    const double sum_low = (xx - sum) + yy + xx_low + yy_low;  // xx >= yy: the first part is exact
    const double h = std::sqrt(sum);
    const double hh = h * h, hh_low = std::fma(h, h, -hh);
    const double residual = ((sum - hh) - hh_low) + sum_low;
    return std::ldexp(h + residual / (2.0 * h), exponent);
}

}  // namespace

Geodesic geodesic_inverse(double lat1, double lon1, double lat2, double lon2) {
    const double L = wrapped(lon2 - lon1) * kRadiansPerDegree;
    const double U1 = std::atan((1.0 - kFlattening) * std::tan(lat1 * kRadiansPerDegree));
    const double U2 = std::atan((1.0 - kFlattening) * std::tan(lat2 * kRadiansPerDegree));
    const double sinU1 = std::sin(U1), cosU1 = std::cos(U1), sinU2 = std::sin(U2), cosU2 = std::cos(U2);
    double lambda = L, sin_sigma = 0, cos_sigma = 1, sigma = 0, cos2_alpha = 1, cos_2sigma_m = 0;
    double sin_lambda = 0, cos_lambda = 1;
    for (int i = 0; i < kVincentyIterations; ++i) {
        sin_lambda = std::sin(lambda);
        cos_lambda = std::cos(lambda);
        const double a = cosU2 * sin_lambda;
        const double b = cosU1 * sinU2 - sinU1 * cosU2 * cos_lambda;
        sin_sigma = std::sqrt(a * a + b * b);
        if (sin_sigma == 0.0) return {0.0, 0.0};  // the same point
        cos_sigma = sinU1 * sinU2 + cosU1 * cosU2 * cos_lambda;
        sigma = std::atan2(sin_sigma, cos_sigma);
        const double sin_alpha = cosU1 * cosU2 * sin_lambda / sin_sigma;
        cos2_alpha = 1.0 - sin_alpha * sin_alpha;
        cos_2sigma_m = cos2_alpha != 0.0 ? cos_sigma - 2.0 * sinU1 * sinU2 / cos2_alpha : 0.0;
        const double C = kFlattening / 16.0 * cos2_alpha * (4.0 + kFlattening * (4.0 - 3.0 * cos2_alpha));
        const double previous = lambda;
        lambda = L + (1.0 - C) * kFlattening * sin_alpha *
                         (sigma +
                          C * sin_sigma * (cos_2sigma_m + C * cos_sigma * (-1.0 + 2.0 * cos_2sigma_m * cos_2sigma_m)));
        if (std::fabs(lambda - previous) < kVincentyTolerance) break;
    }
    const Series s = series(cos2_alpha);
    const double distance = kSemiMinorM * s.a * (sigma - delta_sigma(s.b, sin_sigma, cos_sigma, cos_2sigma_m));
    return {distance, std::atan2(cosU2 * sin_lambda, cosU1 * sinU2 - sinU1 * cosU2 * cos_lambda)};
}

GeoPosition geodesic_direct(double lat, double lon, double azimuth, double distance_m) {
    constexpr double f = kFlattening;
    const double tan_u1 = (1.0 - f) * std::tan(lat * kRadiansPerDegree);
    const double cos_u1 = 1.0 / std::sqrt(1.0 + tan_u1 * tan_u1);
    const double sin_u1 = tan_u1 * cos_u1;
    const double sin_a1 = std::sin(azimuth), cos_a1 = std::cos(azimuth);
    const double sigma1 = std::atan2(tan_u1, cos_a1);
    const double sin_alpha = cos_u1 * sin_a1;
    const double cos2_alpha = 1.0 - sin_alpha * sin_alpha;
    const Series s = series(cos2_alpha);
    const double first = distance_m / (kSemiMinorM * s.a);
    double sigma = first;
    for (int i = 0; i < kVincentyIterations; ++i) {
        const double cos_2sm = std::cos(2.0 * sigma1 + sigma);
        const double previous = sigma;
        sigma = first + delta_sigma(s.b, std::sin(sigma), std::cos(sigma), cos_2sm);
        if (std::fabs(sigma - previous) < kVincentyTolerance) break;
    }
    const double cos_2sm = std::cos(2.0 * sigma1 + sigma);
    const double sin_s = std::sin(sigma), cos_s = std::cos(sigma);
    const double across = sin_u1 * sin_s - cos_u1 * cos_s * cos_a1;
    const double lat2 =
        std::atan2(sin_u1 * cos_s + cos_u1 * sin_s * cos_a1, (1.0 - f) * rounded_hypot(sin_alpha, across));
    const double lambda = std::atan2(sin_s * sin_a1, cos_u1 * cos_s - sin_u1 * sin_s * cos_a1);
    const double C = f / 16.0 * cos2_alpha * (4.0 + f * (4.0 - 3.0 * cos2_alpha));
    const double big_l = lambda - (1.0 - C) * f * sin_alpha *
                                      (sigma + C * sin_s * (cos_2sm + C * cos_s * (-1.0 + 2.0 * cos_2sm * cos_2sm)));
    const double lon2 = floored_mod(lon + big_l * kDegreesPerRadian + kHalfCircle, kFullCircle) - kHalfCircle;
    return {lat2 * kDegreesPerRadian, lon2};
}

ProjectedPoint azimuthal_equidistant(double centre_lat, double centre_lon, double lat, double lon) {
    const Geodesic g = geodesic_inverse(centre_lat, centre_lon, lat, lon);
    return {g.distance_m * std::sin(g.azimuth), g.distance_m * std::cos(g.azimuth)};
}

GeoPosition azimuthal_equidistant_inverse(double centre_lat, double centre_lon, double x, double y) {
    return geodesic_direct(centre_lat, centre_lon, std::atan2(x, y), rounded_hypot(x, y));
}

}  // namespace quilvane
