// The sweep's radials sorted into sectors by azimuth, and a sample looked up through them.
#include "geometry/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "geometry/geodesy.hpp"

namespace quilvane {
namespace {

constexpr double kFullCircle = 360.0;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
constexpr double kLoneRadialSpacing = 1.0;  // degrees, where no neighbour gives a gap

// Each cell's azimuths lie nearer it than its neighbours' (the clockwise one taking a tie) and
// within half the spacing of it; between, azimuths of no radial.
std::vector<SectorStart> sectors_of(const std::vector<RadialCell>& cells, double half_spacing) {
    std::vector<SectorStart> edges;
    const std::size_t n = cells.size();
    // With no radials the whole circle is one empty sector, so the lookup still finds a sector
    // starting at 0.
    if (n == 0) return {{0.0, kNoRadial}};
    for (std::size_t i = 0; i < n; ++i) {
        const double a = cells[i].azimuth;
        // The neighbours across north are shifted by a full circle so that midpoints come out
        // right: for cells at 1 and 359, the cell at 1 sees its neighbour at -1 and their border
        // at 0.
        const double before = i == 0 ? cells[n - 1].azimuth - kFullCircle : cells[i - 1].azimuth;
        const double after = i + 1 == n ? cells[0].azimuth + kFullCircle : cells[i + 1].azimuth;
        const double from = n == 1 ? a - half_spacing : std::max((before + a) / 2.0, a - half_spacing);
        const double to = n == 1 ? a + half_spacing : std::min((a + after) / 2.0, a + half_spacing);
        // A span of a full circle would normalise both its ends to one azimuth, so it is returned
        // as a single sector.
        if (to - from >= kFullCircle) return {{0.0, static_cast<std::int32_t>(cells[i].radial)}};
        if (!(to > from)) continue;
        edges.push_back({normalised_azimuth(from), static_cast<std::int32_t>(cells[i].radial)});
        // This repeats the next cell's own start, so an empty sector is added just where a gap
        // remains. With half_spacing 0.5 and cells at 11 and 13, the first ends at 11.5 and the
        // second starts at 12.5; between them lies no radial.
        const double next_from = n == 1 ? from + kFullCircle : std::max((a + after) / 2.0, after - half_spacing);
        if (to < next_from) edges.push_back({normalised_azimuth(to), kNoRadial});
    }
    // Normalising can send a start below 0 to the far end of the circle, so the edges are not yet
    // in order.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const SectorStart& x, const SectorStart& y) { return x.start < y.start; });
    // The circle from 0 up to the first edge belongs to the last sector.
    if (edges.empty() || edges.front().start > 0.0)
        edges.insert(edges.begin(), {0.0, edges.empty() ? kNoRadial : edges.back().radial});
    return edges;
}

// The sweep's spacing where it gives one, else the median gap between neighbouring radials.
double azimuth_spacing(const Sweep& sweep, const std::vector<RadialCell>& cells) {
    if (sweep.azimuth_spacing) return *sweep.azimuth_spacing;
    if (cells.size() < 2) return kLoneRadialSpacing;
    std::vector<double> gaps;
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) gaps.push_back(cells[i + 1].azimuth - cells[i].azimuth);
    gaps.push_back(cells.front().azimuth + kFullCircle - cells.back().azimuth);
    // The median keeps one wide hole from stretching the spacing: cells at 0, 1, 2 and 3 have gaps
    // 1, 1, 1 and 357, and the element at index 2 is 1.
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

}  // namespace

// fmod keeps the sign of its argument, hence the added circle; a tiny negative azimuth then rounds
// to exactly 360, which the last line turns into 0.
double normalised_azimuth(double az) {
    az = std::fmod(az, kFullCircle);
    if (az < 0) az += kFullCircle;
    return az >= kFullCircle ? 0.0 : az;
}

SweepSampler::SweepSampler(const Sweep& sweep, const Moment& moment) : moment_(&moment) {
    const std::size_t rows = moment.scale.size();
    // Rows skipped below keep their default entry with 0 gates, so row numbers still index
    // radials_ directly.
    radials_.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const double r0 = moment.first_gate_range_m[r];
        const double dr = moment.gate_interval_m[r];
        const float az = sweep.azimuth[r];
        if (std::isnan(moment.scale[r]) || !std::isfinite(r0) || !(dr > 0.0) || !std::isfinite(dr) ||
            !std::isfinite(az))
            continue;
        const std::uint8_t* flags = moment.flags().data() + r * moment.gates;
        std::size_t gates = moment.gates;
        while (gates > 0 && flags[gates - 1] == kNoGate) --gates;
        if (gates == 0) continue;
        RadialGates& g = radials_[r];
        g.flags = flags;
        if (moment.word_bits == 8)
            g.raw8 = moment.raw8().data() + r * moment.gates;
        else
            g.raw16 = moment.raw16().data() + r * moment.gates;
        g.first_gate_m = r0;
        g.interval_m = dr;
        g.gates = gates;
        // The last gate's centre is gates - 1 intervals out and its edge half an interval more: 4
        // gates of 250 m from 2125 m end at 3000 m.
        extent_m_ = std::max(extent_m_, r0 + (static_cast<double>(gates) - 0.5) * dr);
        cells_.push_back({normalised_azimuth(az), static_cast<std::uint32_t>(r)});
    }
    // Within one azimuth the newest radial comes last, row order settling equal times; the loop
    // below relies on this by letting later cells overwrite earlier ones.
    std::stable_sort(cells_.begin(), cells_.end(), [&](const RadialCell& a, const RadialCell& b) {
        if (a.azimuth != b.azimuth) return a.azimuth < b.azimuth;
        return sweep.time_ms[a.radial] < sweep.time_ms[b.radial];
    });
    std::vector<RadialCell> unique;
    for (const RadialCell& c : cells_) {
        if (!unique.empty() && unique.back().azimuth == c.azimuth)
            unique.back() = c;
        else
            unique.push_back(c);
    }
    cells_ = std::move(unique);
    // Each radial covers at most half the nominal spacing on either side.
    sectors_ = sectors_of(cells_, azimuth_spacing(sweep, cells_) / 2.0);
}

std::int32_t SweepSampler::radial_at(double azimuth_deg) const {
    // A NaN compares below no sector start, so without this test the search would yield the last
    // sector's radial.
    if (!std::isfinite(azimuth_deg)) return kNoRadial;
    const double az = normalised_azimuth(azimuth_deg);
    // An azimuth equal to a start belongs to the sector that begins there, which gives ties to the
    // clockwise radial.
    const auto after = std::upper_bound(sectors_.begin(), sectors_.end(), az,
                                        [](double a, const SectorStart& sector) { return a < sector.start; });
    return (after - 1)->radial;  // the first sector starts at 0
}

SweepSample SweepSampler::at(double azimuth_deg, double slant_range_m) const {
    SweepSample sample;
    sample.value = std::numeric_limits<float>::quiet_NaN();
    sample.radial = radial_at(azimuth_deg);
    if (sample.radial == kNoRadial) return sample;
    const RadialGates& radial = radials_[static_cast<std::size_t>(sample.radial)];
    sample.gate = gate_at(radial, slant_range_m);
    if (sample.gate == kNoGateIndex) return sample;
    const auto g = static_cast<std::size_t>(sample.gate);
    sample.flag = radial.flags[g];
    // Rows are moment_->gates apart, not the trimmed count in radial.gates.
    sample.value = moment_->data()[static_cast<std::size_t>(sample.radial) * moment_->gates + g];
    return sample;
}

GroundGate ground_gate(double site_lat, double site_lon, double antenna_height_m, double elevation_deg, double lat,
                       double lon) {
    const Geodesic g = geodesic_inverse(site_lat, site_lon, lat, lon);
    const BeamPoint beam = beam_at_ground(g.distance_m, elevation_deg);
    return {normalised_azimuth(g.azimuth * kDegreesPerRadian), g.distance_m, beam.slant_range_m,
            beam.height_m + antenna_height_m};
}

// A NaN slant range fails both comparisons in gate_index, so the sample has no gate and a NaN
// value, though its radial may be set.
SweepSample sample_ground(const SweepSampler& sampler, const GroundGate& gate) {
    return sampler.at(gate.azimuth_deg, gate.slant_range_m);
}

}  // namespace quilvane
