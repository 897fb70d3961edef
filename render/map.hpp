// US state and county lines: decoded from the compact form the build makes of the us-atlas
// package, projected with a picture's azimuthal equidistant projection on WGS 84, clipped to it
// and burnt into its rows.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "geometry/geodesy.hpp"
#include "render/colour_scale.hpp"

namespace quilvane {

struct GeoPoint {
    double lon;  // degrees east
    double lat;  // degrees north
};

struct GeoLine {
    std::vector<GeoPoint> points;
    double lon_min, lon_max, lat_min, lat_max;
};

struct MapLines {
    std::vector<GeoLine> states;
    std::vector<GeoLine> counties;
};

// Throws std::invalid_argument when the bytes are not the compact form.
MapLines decode_map_lines(std::span<const unsigned char> bytes);

// Pixel coordinates of a pixels x pixels picture about the site (x right, y down, (0, 0) the
// top-left corner of the top-left pixel), range_km from the centre to each edge.
struct PicturePoint {
    double x;
    double y;
};
using PictureLine = std::vector<PicturePoint>;
struct PictureLines {
    std::vector<PictureLine> states;
    std::vector<PictureLine> counties;
};
PictureLines project_map_lines(const MapLines& map, double lat, double lon, double range_km, int pixels);

// Line colours and widths: states bright and wide, counties dim and thin, as on a dark map.
inline constexpr Rgba kStateLineColour = {235, 235, 235, 255};
inline constexpr Rgba kCountyLineColour = {150, 150, 150, 170};
inline constexpr double kStateLineRadius = 1.0;  // pixels from the line's centre
inline constexpr double kCountyLineRadius = 0.5;

// The lines of a picture rasterised once, burnt over each row as it is drawn.
class MapRaster {
public:
    MapRaster(const MapLines& map, double lat, double lon, double range_km, int pixels);
    void burn_row(std::size_t y, unsigned char* row) const;

private:
    int pixels_;
    std::vector<unsigned char> mask_;  // per pixel: 0 none, 1 county, 2 state
};

}  // namespace quilvane
