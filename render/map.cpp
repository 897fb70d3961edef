// The map: each point projected about the site by the geometry's azimuthal equidistant
// projection, lines densified in longitude and latitude first so that boundaries along
// parallels stay curved.
#include "render/map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string_view>

namespace quilvane {
namespace {

// Decodes a compact table of boundary lines, projects them about a site and burns them into a
// picture's RGBA rows. decode_map_lines fills a MapLines with a bounding box on each line;
// near_lines uses the boxes to drop far lines before the costly work. The rest are densified,
// placed by Frame and cut to the picture by clipped, which yields the PictureLines. MapRaster runs
// that chain once in its constructor and keeps only a mask of line kinds, so burn_row needs no
// geometry, just the mask row and the pixels already drawn.
constexpr std::string_view kMagic{"QVMAP1\0\0", 8};
constexpr double kMicrodegrees = 1e6;
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
constexpr double kMaxStepDegrees = 0.02;             // densified to this before projecting
constexpr double kMetresPerDegreeOfLat = 110'500.0;  // a little under the shortest, to keep more
constexpr double kBoxMarginM = 20'000.0;
constexpr double kSampleStep = 0.25;  // pixels between samples along a segment
// The kinds double as priorities: the mask keeps the larger value, so the state's must stay above
// the county's, and 0 must stay free for pixels without a line.
constexpr unsigned char kCounty = 1;
constexpr unsigned char kState = 2;
constexpr int kOpaque = 255;

// Little-endian whatever the host's byte order: 01 02 00 00 gives 1 + 2 * 256 = 513. Four bytes
// must be readable at p.
std::uint32_t u32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::int32_t i32(const unsigned char* p) { return static_cast<std::int32_t>(u32(p)); }

// Brings an angle into [-180, 180): 190 becomes 10 after the fmod, then -170. fmod keeps the sign
// of its argument, hence the added turn for negative remainders.
double wrapped(double degrees) {
    degrees = std::fmod(degrees + 180.0, 360.0);
    if (degrees < 0) degrees += 360.0;
    return degrees - 180.0;
}

// Sub-segments of at most kMaxStepDegrees in longitude and latitude.
std::vector<GeoPoint> densified(const std::vector<GeoPoint>& points) {
    std::vector<GeoPoint> out;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const GeoPoint a = points[i];
        // The short way round, so a segment from 179.9 to -179.9 spans 0.2 degrees and not 359.8.
        // Points in between may then pass 180.
        const double dlon = wrapped(points[i + 1].lon - a.lon);
        const double dlat = points[i + 1].lat - a.lat;
        // A difference of 0.05 degrees gives ceil(2.5) = 3 steps. Coincident points would give 0,
        // and the max keeps one step so that t never divides by zero.
        const int steps =
            std::max(1, static_cast<int>(std::ceil(std::max(std::fabs(dlon), std::fabs(dlat)) / kMaxStepDegrees)));
        for (int k = 0; k < steps; ++k) {
            const double t = static_cast<double>(k) / steps;
            out.push_back({a.lon + t * dlon, a.lat + t * dlat});
        }
    }
    // Each segment emits its start but not its end, which the next segment emits; the line's last
    // point is therefore added here.
    if (!points.empty()) out.push_back(points.back());
    return out;
}

// The lines whose box may reach into the picture's, at lat, lon with half-diagonal reach_m.
template <typename Each>
void near_lines(const std::vector<GeoLine>& lines, double lat, double lon, double reach_m, Each each) {
    const double dlat = (reach_m + kBoxMarginM) / kMetresPerDegreeOfLat;
    // Meridians converge towards the poles, so the longitude window is sized at the box's edge
    // nearest a pole. With a reach of 325 km at latitude 40, dlat is about 3.12, top 43.12 and
    // dlon about 4.28 degrees.
    const double top = std::min(90.0, std::fabs(lat) + dlat);
    const double cos_top = std::cos(top * kRadiansPerDegree);
    const double dlon = cos_top > 1e-6 ? dlat / cos_top : 360.0;
    for (const GeoLine& line : lines) {
        if (line.lat_max < lat - dlat || line.lat_min > lat + dlat) continue;
        if (dlon < 180.0) {
            const double lo = wrapped(line.lon_min - lon);
            const double hi = wrapped(line.lon_max - lon);
            // A box that crosses the meridian opposite the site has lo > hi after wrapping, and
            // one 180 degrees wide or more has no usable order. Such lines are kept untested: an
            // extra line costs time, a dropped one would leave a gap.
            const bool straddles = line.lon_max - line.lon_min >= 180.0 || lo > hi;
            if (!straddles && (hi < -dlon || lo > dlon)) continue;
        }
        each(line);
    }
}

// Liang-Barsky: the part of a to b inside [lo, hi] x [lo, hi], if any.
bool clip(PicturePoint& a, PicturePoint& b, double lo, double hi) {
    // t0 and t1 bound the visible part as fractions of the segment; each side raises t0 where the
    // line enters or lowers t1 where it leaves. From (-50, 50) to (50, 50) in [0, 100], the left
    // side gives t = -50 / -100 = 0.5, so the part starts at (0, 50). On false, a and b are
    // unchanged.
    double t0 = 0.0, t1 = 1.0;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x - lo, hi - a.x, a.y - lo, hi - a.y};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this side: no crossing to divide for, so the segment is either wholly beyond
        // it or not limited by it.
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    // Both ends are computed from the old a before either point is overwritten.
    const PicturePoint start{a.x + t0 * dx, a.y + t0 * dy};
    const PicturePoint end{a.x + t1 * dx, a.y + t1 * dy};
    a = start;
    b = end;
    return true;
}

// The picture's projection: the site at lat, lon falls on (centre, centre), and pixel_m is metres
// per pixel. Picture y grows downwards, so place subtracts the northward offset.
struct Frame {
    double lat, lon, pixel_m, centre;
    PicturePoint place(const GeoPoint& p) const {
        const ProjectedPoint m = azimuthal_equidistant(lat, lon, p.lat, p.lon);
        return {centre + m.x / pixel_m, centre - m.y / pixel_m};
    }
};

// Each line's projected points (unclipped), for the lines near the picture.
template <typename Each>
void projected(const std::vector<GeoLine>& lines, const Frame& frame, double reach_m, Each each) {
    near_lines(lines, frame.lat, frame.lon, reach_m, [&](const GeoLine& line) {
        PictureLine out;
        for (const GeoPoint& p : densified(line.points)) out.push_back(frame.place(p));
        each(out);
    });
}

std::vector<PictureLine> clipped(const PictureLine& line, double side) {
    std::vector<PictureLine> pieces;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        PicturePoint a = line[i], b = line[i + 1];
        // Pixels far smaller than a metre put points beyond any number.
        if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
        if (!clip(a, b, 0.0, side)) continue;
        // A segment extends the last piece only when it starts exactly where that piece ended. A
        // line that leaves the picture and returns thus becomes separate pieces, with no stroke
        // drawn along the gap.
        const bool joins =
            !pieces.empty() && !pieces.back().empty() && pieces.back().back().x == a.x && pieces.back().back().y == a.y;
        if (!joins) pieces.push_back({a});
        pieces.back().push_back(b);
    }
    return pieces;
}

// The range covers half the side: 230 km over 920 pixels gives 500 m a pixel and a centre of 460,
// so a point 10 km east lies at x = 480.
Frame frame_of(double lat, double lon, double range_km, int pixels) {
    return {lat, lon, 2.0 * range_km * 1000.0 / pixels, pixels / 2.0};
}

}  // namespace

// Layout: 8 bytes of magic, the state and county line counts, then the states' lines followed by
// the counties'. Each line is a point count and that many pairs of longitude and latitude in
// signed microdegrees.
MapLines decode_map_lines(std::span<const unsigned char> bytes) {
    const auto bad = [] { throw std::invalid_argument("the map data is damaged"); };
    constexpr std::size_t kHead = 16;
    if (bytes.size() < kHead || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) bad();
    const std::uint64_t counts[2] = {u32(bytes.data() + 8), u32(bytes.data() + 12)};
    MapLines map;
    std::size_t at = kHead;
    for (int kind = 0; kind < 2; ++kind) {
        std::vector<GeoLine>& lines = kind == 0 ? map.states : map.counties;
        for (std::uint64_t n = 0; n < counts[kind]; ++n) {
            if (bytes.size() - at < 4) bad();
            const std::uint64_t points = u32(bytes.data() + at);
            at += 4;
            // Checked before any point is read, so a false count cannot carry the reads past the
            // end. at never exceeds the size, so the subtraction cannot wrap.
            if ((bytes.size() - at) / 8 < points) bad();
            // The box starts inside out, so the first point sets all four bounds.
            GeoLine line{{}, 180.0, -180.0, 90.0, -90.0};
            for (std::uint64_t k = 0; k < points; ++k, at += 8) {
                const GeoPoint p{i32(bytes.data() + at) / kMicrodegrees, i32(bytes.data() + at + 4) / kMicrodegrees};
                line.points.push_back(p);
                line.lon_min = std::min(line.lon_min, p.lon);
                line.lon_max = std::max(line.lon_max, p.lon);
                line.lat_min = std::min(line.lat_min, p.lat);
                line.lat_max = std::max(line.lat_max, p.lat);
            }
            lines.push_back(std::move(line));
        }
    }
    if (at != bytes.size()) bad();
    return map;
}

PictureLines project_map_lines(const MapLines& map, double lat, double lon, double range_km, int pixels) {
    const Frame frame = frame_of(lat, lon, range_km, pixels);
    // The picture's corners are the square root of 2 times farther from the site than its edges.
    const double reach_m = range_km * 1000.0 * std::numbers::sqrt2;
    PictureLines out;
    const auto add = [&](std::vector<PictureLine>& into) {
        return [&into, pixels](const PictureLine& line) {
            for (PictureLine& piece : clipped(line, pixels)) into.push_back(std::move(piece));
        };
    };
    projected(map.states, frame, reach_m, add(out.states));
    projected(map.counties, frame, reach_m, add(out.counties));
    return out;
}

MapRaster::MapRaster(const MapLines& map, double lat, double lon, double range_km, int pixels)
    : pixels_(pixels), mask_(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(pixels), 0) {
    const PictureLines lines = project_map_lines(map, lat, lon, range_km, pixels);
    const auto mark = [this](const std::vector<PictureLine>& set, double radius, unsigned char kind) {
        for (const PictureLine& line : set) {
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                const PicturePoint a = line[i], b = line[i + 1];
                const double length = std::hypot(b.x - a.x, b.y - a.y);
                // At least one sample step, so a segment of no length still marks its spot and t
                // has a divisor.
                const int samples = std::max(1, static_cast<int>(std::ceil(length / kSampleStep)));
                for (int k = 0; k <= samples; ++k) {
                    const double t = static_cast<double>(k) / samples;
                    const double sx = a.x + t * (b.x - a.x), sy = a.y + t * (b.y - a.y);
                    // The box of pixels whose centres, at x + 0.5, may lie within the radius, cut
                    // to the picture because clipped points can sit on its far edge, at x =
                    // pixels_.
                    const int x0 = std::max(0, static_cast<int>(std::floor(sx - radius - 0.5)));
                    const int x1 = std::min(pixels_ - 1, static_cast<int>(std::ceil(sx + radius - 0.5)));
                    const int y0 = std::max(0, static_cast<int>(std::floor(sy - radius - 0.5)));
                    const int y1 = std::min(pixels_ - 1, static_cast<int>(std::ceil(sy + radius - 0.5)));
                    for (int y = y0; y <= y1; ++y) {
                        for (int x = x0; x <= x1; ++x) {
                            const double ex = x + 0.5 - sx, ey = y + 0.5 - sy;
                            if (ex * ex + ey * ey > radius * radius) continue;
                            unsigned char& m = mask_[static_cast<std::size_t>(y) * static_cast<std::size_t>(pixels_) +
                                                     static_cast<std::size_t>(x)];
                            m = std::max(m, kind);
                        }
                    }
                }
            }
        }
    };
    mark(lines.counties, kCountyLineRadius, kCounty);
    mark(lines.states, kStateLineRadius, kState);
}

// Source over: the line's colour on the pixel by the line's alpha.
void MapRaster::burn_row(std::size_t y, unsigned char* row) const {
    const unsigned char* mask = mask_.data() + y * static_cast<std::size_t>(pixels_);
    for (int x = 0; x < pixels_; ++x) {
        if (mask[x] == 0) continue;
        const Rgba c = mask[x] == kState ? kStateLineColour : kCountyLineColour;
        unsigned char* p = row + static_cast<std::size_t>(x) * 4;
        const int sa = c.a, da = p[3];
        // Colours are stored unmultiplied by alpha, so the blend divides by the resulting alpha. A
        // county line (150 at alpha 170) over opaque black gives out_a 255 and (25500 + 127) / 255
        // = 100; over a fully transparent pixel it keeps 150 at alpha 170.
        const int out_a = sa + da * (kOpaque - sa) / kOpaque;
        if (out_a == 0) continue;
        const unsigned char src[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) {
            const int blended = (src[k] * sa * kOpaque + p[k] * da * (kOpaque - sa)) / kOpaque;
            p[k] = static_cast<unsigned char>((blended + out_a / 2) / out_a);
        }
        p[3] = static_cast<unsigned char>(out_a);
    }
}

}  // namespace quilvane
