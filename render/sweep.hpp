// One moment of one cut as a plan view at any size and range, north up, the radar at the
// centre point, each pixel coloured by the gate under its centre through a palette.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "level2/volume.hpp"
#include "quilvane/picture.hpp"
#include "render/palette.hpp"

namespace quilvane {

inline constexpr int kMinSweepPixels = 64;
inline constexpr int kMaxSweepPixels = 8192;
inline constexpr int kDefaultSweepPixels = 1200;
// The range of a picture that has no gates to measure one by: the longest the radars reach.
inline constexpr double kDefaultSweepRangeKm = 460.0;

struct MapLines;

struct SweepRequest {
    MomentKind moment = MomentKind::ref;
    std::optional<unsigned> elevation;  // the cut by number, or
    std::optional<double> angle;        // the cut nearest this angle (the newest on ties)
    int pixels = kDefaultSweepPixels;
    std::optional<double> range_km;    // centre to each edge; default the farthest gate
    const Palette* palette = nullptr;  // required
    const MapLines* map = nullptr;     // burnt in when given and the site is known
};

enum class SweepVerdict { drawn, no_level2_data, moment_not_in_data, cut_not_in_data };

struct SweepResult {
    SweepVerdict verdict = SweepVerdict::no_level2_data;
    std::optional<std::array<char, 4>> icao;
    std::optional<unsigned> elevation_number;
    std::optional<double> elevation_angle;
    std::size_t radials_drawn = 0;
    std::optional<std::int64_t> first_radial_time_ms;
    std::optional<std::int64_t> last_radial_time_ms;
    int pixels = kDefaultSweepPixels;
    double range_km = kDefaultSweepRangeKm;
    double pixel_size_m = 0.0;
    std::optional<float> latitude;
    std::optional<float> longitude;
};

// Draws the request's cut of the volume and hands the picture to the sink; a moment or cut the
// volume does not hold gives the no-data picture (every pixel transparent). Throws
// std::invalid_argument for pixels out of range, a range that is not positive and finite or no
// palette, and what the sink throws.
SweepResult render_sweep(const Volume& volume, const SweepRequest& request, PictureSink& sink);

// The pieces of render_sweep, for a caller that reads only the cut it draws.
// Throws std::invalid_argument as render_sweep does.
void check_sweep_request(const SweepRequest& request);
// Given every cut's summary in number order, the one the request draws, or none.
std::optional<std::size_t> choose_cut(std::span<const CutSummary> cuts, const SweepRequest& request);
// What a read found of the volume, for the verdict: whether it held any sweep, and whether any
// held the moment.
struct CutsSeen {
    bool any_sweep = false;
    bool any_moment = false;
};
CutsSeen cuts_seen(std::span<const CutSummary> cuts, MomentKind kind);
// The chosen sweep of the volume (or none) drawn, with the verdict from what the read saw.
SweepResult draw_sweep(const Volume& volume, const Sweep* sweep, CutsSeen seen, const SweepRequest& request,
                       PictureSink& sink);

}  // namespace quilvane
