// The sweep renderer: the cut chosen, its radials sorted into azimuth cells, each gate's
// colour looked up by its code, then every pixel's centre mapped to the cell and gate under it.
#include "render/sweep.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "render/map.hpp"

namespace quilvane {
namespace {

constexpr double kFullCircle = 360.0;
constexpr double kMetresPerKm = 1000.0;
// Sectors are split to at most this width, so that the sign of a cross product tells on which
// side of a sector's edge a pixel lies.
constexpr double kMaxSectorDegrees = 45.0;
constexpr std::int32_t kNoRadial = -1;
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
// Codes of 8-bit words; 16-bit words have 65536.
constexpr std::size_t kCodes8 = 256;
constexpr std::size_t kCodes16 = 65536;
// Beyond this many distinct scale and offset pairs in a moment (only forged data has them), the
// gates of the others are coloured from their values one by one.
constexpr std::size_t kMaxCodeTables = 8;
constexpr std::size_t kBytesPerPixel = 4;
constexpr std::size_t kBelowThresholdCode = 0;
constexpr std::size_t kRangeFoldedCode = 1;

using Colour = std::array<unsigned char, kBytesPerPixel>;
Colour bytes(Rgba c) { return {c.r, c.g, c.b, c.a}; }

double normalised_azimuth(double az) {
    az = std::fmod(az, kFullCircle);
    if (az < 0) az += kFullCircle;
    return az >= kFullCircle ? 0.0 : az;
}

const Moment* find_moment(const Sweep& sweep, MomentKind kind) { return sweep.find(moment_name(kind)); }

bool holds(const CutSummary& cut, MomentKind kind) { return cut.holds(moment_name(kind)); }

std::vector<CutSummary> summaries(const Volume& volume) {
    std::vector<CutSummary> cuts;
    for (const Sweep& sweep : volume.sweeps) {
        CutSummary& cut = cuts.emplace_back();
        cut.number = sweep.number;
        cut.fixed_angle = sweep.fixed_angle;
        for (std::int64_t t : sweep.time_ms) cut.newest_time_ms = std::max(cut.newest_time_ms, t);
        for (const Moment& m : sweep.moments) cut.moments.push_back(m.name);
    }
    return cuts;
}

}  // namespace

std::optional<std::size_t> choose_cut(std::span<const CutSummary> cuts, const SweepRequest& request) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const CutSummary& cut = cuts[i];
        if (!holds(cut, request.moment)) continue;
        if (request.elevation) {
            if (cut.number == *request.elevation) return i;
        } else if (request.angle) {
            if (!std::isfinite(cut.fixed_angle)) continue;
            if (!chosen) {
                chosen = i;
                continue;
            }
            const CutSummary& best_cut = cuts[*chosen];
            const double d = std::fabs(cut.fixed_angle - *request.angle);
            const double best = std::fabs(best_cut.fixed_angle - *request.angle);
            // Sweeps come in number order, so a later one of the same time is the newer.
            if (d < best || (d == best && cut.newest_time_ms >= best_cut.newest_time_ms)) chosen = i;
        } else {
            return i;  // the lowest number
        }
    }
    return chosen;
}

CutsSeen cuts_seen(std::span<const CutSummary> cuts, MomentKind kind) {
    return {!cuts.empty(),
            std::any_of(cuts.begin(), cuts.end(), [kind](const CutSummary& c) { return holds(c, kind); })};
}

namespace {

// What one radial contributes: its gates and how to colour them.
struct RadialGates {
    const std::uint8_t* flags = nullptr;
    const std::uint8_t* raw8 = nullptr;
    const std::uint16_t* raw16 = nullptr;
    const float* data = nullptr;
    double first_gate_m = 0.0;  // centre of gate 0
    double interval_m = 0.0;
    std::size_t gates = 0;
    const Colour* codes = nullptr;  // colour by code, or null: by value
};

struct Cell {
    double azimuth;
    std::uint32_t radial;
};

// The circle cut where the nearest radial changes or the spacing runs out: from start up to
// the next sector's start, the pixels of one radial (or of none).
struct Sector {
    double start;  // degrees
    double sin_start;
    double cos_start;
    std::int32_t radial;
};

class SweepPicture final : public Picture {
public:
    SweepPicture(const Volume& volume, const Sweep* sweep, const SweepRequest& request, SweepResult& result);

    PictureShape shape() const noexcept override { return {pixels_, pixels_, static_cast<int>(kBytesPerPixel)}; }
    void draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const override;

private:
    std::size_t sector_at(double azimuth) const;
    Colour gate_colour(const RadialGates& radial, std::size_t gate) const;
    void draw_row(double dy, unsigned char* row) const;
    void draw_span(std::int32_t radial, double dy, int first, int last, unsigned char* row) const;

    const Palette& palette_;
    int pixels_;
    double centre_;
    double pixel_m_;
    double disc_m_ = -1.0;  // nothing inside: the no-data picture
    double half_spacing_ = 0.0;
    Colour no_data_;
    Colour range_folded_;
    std::vector<RadialGates> radials_;
    std::vector<Cell> cells_;
    std::vector<Sector> sectors_;  // by start, the first at 0 degrees
    std::vector<std::unique_ptr<std::vector<Colour>>> code_tables_;
    std::unique_ptr<MapRaster> map_;
};

// Each cell's pixels lie nearer its azimuth than its neighbours' (the clockwise one taking a
// tie) and within half the spacing of it; between, pixels of no radial.
std::vector<Sector> sectors(const std::vector<Cell>& cells, double half_spacing) {
    std::vector<std::pair<double, std::int32_t>> edges;  // where a sector starts, and its radial
    const std::size_t n = cells.size();
    if (n == 0) return {{0.0, 0.0, 1.0, kNoRadial}};
    for (std::size_t i = 0; i < n; ++i) {
        const double a = cells[i].azimuth;
        const double before = i == 0 ? cells[n - 1].azimuth - kFullCircle : cells[i - 1].azimuth;
        const double after = i + 1 == n ? cells[0].azimuth + kFullCircle : cells[i + 1].azimuth;
        const double from = n == 1 ? a - half_spacing : std::max((before + a) / 2.0, a - half_spacing);
        const double to = n == 1 ? a + half_spacing : std::min((a + after) / 2.0, a + half_spacing);
        if (to - from >= kFullCircle) return {{0.0, 0.0, 1.0, static_cast<std::int32_t>(cells[i].radial)}};
        if (!(to > from)) continue;
        edges.emplace_back(normalised_azimuth(from), static_cast<std::int32_t>(cells[i].radial));
        const double next_from = n == 1 ? from + kFullCircle : std::max((a + after) / 2.0, after - half_spacing);
        if (to < next_from) edges.emplace_back(normalised_azimuth(to), kNoRadial);
    }
    std::stable_sort(edges.begin(), edges.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // The circle from 0 up to the first edge belongs to the last sector.
    if (edges.empty() || edges.front().first > 0.0)
        edges.insert(edges.begin(), {0.0, edges.empty() ? kNoRadial : edges.back().second});
    std::vector<Sector> out;
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const double end = k + 1 < edges.size() ? edges[k + 1].first : kFullCircle;
        const int pieces = std::max(1, static_cast<int>(std::ceil((end - edges[k].first) / kMaxSectorDegrees)));
        for (int p = 0; p < pieces; ++p) {
            const double start = edges[k].first + (end - edges[k].first) * p / pieces;
            out.push_back(
                {start, std::sin(start * kRadiansPerDegree), std::cos(start * kRadiansPerDegree), edges[k].second});
        }
    }
    return out;
}

double azimuth_spacing(const Sweep& sweep, const std::vector<Cell>& cells) {
    if (sweep.azimuth_spacing) return *sweep.azimuth_spacing;
    // Unknown spacing: the median gap between neighbouring radials, 1 degree for a lone one.
    if (cells.size() < 2) return 1.0;
    std::vector<double> gaps;
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) gaps.push_back(cells[i + 1].azimuth - cells[i].azimuth);
    gaps.push_back(cells.front().azimuth + kFullCircle - cells.back().azimuth);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

SweepPicture::SweepPicture(const Volume& volume, const Sweep* sweep, const SweepRequest& request, SweepResult& result)
    : palette_(*request.palette),
      pixels_(request.pixels),
      centre_(request.pixels / 2.0),
      pixel_m_(0.0),
      no_data_(bytes(request.palette->no_data)),
      range_folded_(bytes(request.palette->range_folded)) {
    const Moment* moment = sweep ? find_moment(*sweep, request.moment) : nullptr;
    double extent_m = 0.0;
    if (moment != nullptr) {
        const std::size_t rows = moment->scale.size();
        radials_.resize(rows);
        std::vector<std::pair<std::uint64_t, const std::vector<Colour>*>> tables;  // by scale and offset bits
        const std::size_t codes = moment->word_bits == 8 ? kCodes8 : kCodes16;
        for (std::size_t r = 0; r < rows; ++r) {
            const double r0 = moment->first_gate_range_m[r];
            const double dr = moment->gate_interval_m[r];
            const float az = sweep->azimuth[r];
            if (std::isnan(moment->scale[r]) || !std::isfinite(r0) || !(dr > 0.0) || !std::isfinite(dr) ||
                !std::isfinite(az))
                continue;
            const std::uint8_t* flags = moment->flags().data() + r * moment->gates;
            std::size_t gates = moment->gates;
            while (gates > 0 && flags[gates - 1] == kNoGate) --gates;
            if (gates == 0) continue;
            RadialGates& g = radials_[r];
            g.flags = flags;
            if (moment->word_bits == 8)
                g.raw8 = moment->raw8().data() + r * moment->gates;
            else
                g.raw16 = moment->raw16().data() + r * moment->gates;
            g.first_gate_m = r0;
            g.interval_m = dr;
            g.gates = gates;
            std::uint32_t sbits, obits;
            std::memcpy(&sbits, &moment->scale[r], sizeof sbits);
            std::memcpy(&obits, &moment->offset[r], sizeof obits);
            const std::uint64_t key = std::uint64_t{sbits} << 32 | obits;
            const auto found =
                std::find_if(tables.begin(), tables.end(), [key](const auto& t) { return t.first == key; });
            if (found != tables.end()) {
                g.codes = found->second->data();
            } else if (tables.size() < kMaxCodeTables) {
                // The same float arithmetic as the reader's values, so that a code's colour is its value's.
                auto table = std::make_unique<std::vector<Colour>>(codes);
                const float scale = moment->scale[r];
                const float offset = moment->offset[r];
                for (std::size_t c = 0; c < codes; ++c) {
                    (*table)[c] = bytes(palette_colour(palette_, (static_cast<float>(c) - offset) / scale));
                }
                // Codes 0 and 1 are what the flags of a radial's gates say: no value, range folded.
                (*table)[kBelowThresholdCode] = no_data_;
                (*table)[kRangeFoldedCode] = range_folded_;
                tables.emplace_back(key, table.get());
                g.codes = table->data();
                code_tables_.push_back(std::move(table));
            } else {
                // Only forged data gets here: its values are made, as for any reader of them.
                g.data = moment->data().data() + r * moment->gates;
            }
            extent_m = std::max(extent_m, r0 + (static_cast<double>(gates) - 0.5) * dr);
            cells_.push_back({normalised_azimuth(az), static_cast<std::uint32_t>(r)});
        }
        // At one azimuth the newest radial wins: the latest time, then the later in the data.
        std::stable_sort(cells_.begin(), cells_.end(), [&](const Cell& a, const Cell& b) {
            if (a.azimuth != b.azimuth) return a.azimuth < b.azimuth;
            return sweep->time_ms[a.radial] < sweep->time_ms[b.radial];
        });
        std::vector<Cell> unique;
        for (const Cell& c : cells_) {
            if (!unique.empty() && unique.back().azimuth == c.azimuth)
                unique.back() = c;
            else
                unique.push_back(c);
        }
        cells_ = std::move(unique);
        for (const Cell& c : cells_) {
            const std::int64_t t = sweep->time_ms[c.radial];
            if (t == kNoTime) continue;
            if (!result.first_radial_time_ms || t < *result.first_radial_time_ms) result.first_radial_time_ms = t;
            if (!result.last_radial_time_ms || t > *result.last_radial_time_ms) result.last_radial_time_ms = t;
        }
        result.radials_drawn = cells_.size();
        half_spacing_ = azimuth_spacing(*sweep, cells_) / 2.0;
        sectors_ = sectors(cells_, half_spacing_);
        if (!cells_.empty() && std::isfinite(extent_m) && extent_m > 0.0) disc_m_ = extent_m;
    }
    double range_km = request.range_km.value_or(disc_m_ > 0.0 ? disc_m_ / kMetresPerKm : kDefaultSweepRangeKm);
    result.pixels = pixels_;
    result.range_km = range_km;
    pixel_m_ = 2.0 * range_km * kMetresPerKm / pixels_;
    result.pixel_size_m = pixel_m_;
    if (request.map != nullptr && sweep != nullptr && volume.latitude && volume.longitude) {
        map_ = std::make_unique<MapRaster>(*request.map, *volume.latitude, *volume.longitude, range_km, pixels_);
    }
}

std::size_t SweepPicture::sector_at(double azimuth) const {
    const auto after = std::upper_bound(sectors_.begin(), sectors_.end(), azimuth,
                                        [](double a, const Sector& sector) { return a < sector.start; });
    return static_cast<std::size_t>(after - sectors_.begin()) - 1;  // the first sector starts at 0
}

// Within a radial's gates (its trailing padding cut off) the flags follow the codes, so a code's
// colour says it all.
Colour SweepPicture::gate_colour(const RadialGates& radial, std::size_t gate) const {
    if (radial.codes != nullptr) return radial.codes[radial.raw8 ? radial.raw8[gate] : radial.raw16[gate]];
    switch (radial.flags[gate]) {
        case kValidGate: return bytes(palette_colour(palette_, radial.data[gate]));
        case kRangeFolded: return range_folded_;
        default: return no_data_;
    }
}

// Along a row the azimuth turns one way only (clockwise above the radar, anticlockwise below), so
// the sector is found once by angle and then followed across its edges by the sign of a cross
// product: sin(azimuth - edge) has the sign of dx cos(edge) - dy sin(edge). The pixels inside the
// disc are one run (the distance grows with |dx|), cut by the sectors into spans of one radial.
void SweepPicture::draw_row(double dy, unsigned char* row) const {
    std::memset(row, 0, static_cast<std::size_t>(pixels_) * kBytesPerPixel);  // transparent
    const double disc_px = disc_m_ / pixel_m_;
    if (!(disc_px >= std::fabs(dy))) return;
    // Clamped as doubles: a disc many times the picture's size is no int.
    const double half_chord = std::sqrt(disc_px * disc_px - dy * dy);
    int first = static_cast<int>(std::max(0.0, std::floor(centre_ - half_chord - 0.5) - 1.0));
    int last = static_cast<int>(std::min(pixels_ - 1.0, std::ceil(centre_ + half_chord - 0.5) + 1.0));
    const auto inside = [&](int x) {
        const double dx = x + 0.5 - centre_;
        return std::sqrt(dx * dx + dy * dy) * pixel_m_ <= disc_m_;
    };
    while (first <= last && !inside(first)) ++first;
    while (last >= first && !inside(last)) --last;
    if (first > last) return;
    const std::size_t n = sectors_.size();
    const double first_dx = first + 0.5 - centre_;
    std::size_t k = sector_at(normalised_azimuth(std::atan2(first_dx, dy) / kRadiansPerDegree));
    int span_start = first;
    std::size_t span_sector = k;
    for (int x = first; x <= last; ++x) {
        const double dx = x + 0.5 - centre_;
        if (dy > 0.0) {
            for (std::size_t next = k + 1 == n ? 0 : k + 1; next != k; next = k + 1 == n ? 0 : k + 1) {
                if (dx * sectors_[next].cos_start - dy * sectors_[next].sin_start < 0.0) break;
                k = next;
            }
        } else if (dy < 0.0) {
            while (dx * sectors_[k].cos_start - dy * sectors_[k].sin_start < 0.0) k = k == 0 ? n - 1 : k - 1;
        } else {
            k = sector_at(normalised_azimuth(std::atan2(dx, dy) / kRadiansPerDegree));
        }
        if (sectors_[k].radial != sectors_[span_sector].radial) {
            draw_span(sectors_[span_sector].radial, dy, span_start, x - 1, row);
            span_start = x;
        }
        span_sector = k;
    }
    draw_span(sectors_[span_sector].radial, dy, span_start, last, row);
}

// The gate of each pixel first, in a loop without branches that runs in vectors, then its colour.
// floor(t) of the nearest gate is t truncated once t is known to lie in [0, gates).
void SweepPicture::draw_span(std::int32_t radial_index, double dy, int first, int last, unsigned char* row) const {
    unsigned char* out = row + static_cast<std::size_t>(first) * kBytesPerPixel;
    const std::size_t count = static_cast<std::size_t>(last - first + 1);
    if (radial_index == kNoRadial) {
        for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * kBytesPerPixel, no_data_.data(), kBytesPerPixel);
        return;
    }
    const RadialGates& radial = radials_[static_cast<std::size_t>(radial_index)];
    constexpr std::size_t kBatch = 256;
    std::array<std::int32_t, kBatch> gates;
    const double dy2 = dy * dy;
    const double gates_d = static_cast<double>(radial.gates);
    for (std::size_t done = 0; done < count; done += kBatch) {
        const std::size_t batch = std::min(kBatch, count - done);
        // Half-integers of this size are exact: dx is the same however it is summed.
        const double x0 = static_cast<double>(first + static_cast<int>(done)) + 0.5 - centre_;
        const double r0 = radial.first_gate_m;
        const double dr = radial.interval_m;
        for (std::size_t i = 0; i < batch; ++i) {
            const double dx = x0 + static_cast<double>(static_cast<std::int32_t>(i));
            const double d = std::sqrt(dx * dx + dy2) * pixel_m_;
            const double t = (d - r0) / dr + 0.5;
            const bool valid = (t >= 0.0) & (t < gates_d);
            gates[i] = static_cast<std::int32_t>(valid ? t : -1.0);
        }
        unsigned char* o = out + done * kBytesPerPixel;
        if (radial.codes != nullptr && radial.raw8 != nullptr) {
            for (std::size_t i = 0; i < batch; ++i) {
                const std::int32_t g = gates[i];
                const Colour& c = g < 0 ? no_data_ : radial.codes[radial.raw8[g]];
                std::memcpy(o + i * kBytesPerPixel, c.data(), kBytesPerPixel);
            }
            continue;
        }
        for (std::size_t i = 0; i < batch; ++i) {
            const std::int32_t g = gates[i];
            const Colour c = g < 0 ? no_data_ : gate_colour(radial, static_cast<std::size_t>(g));
            std::memcpy(o + i * kBytesPerPixel, c.data(), kBytesPerPixel);
        }
    }
}

void SweepPicture::draw_rows(std::size_t first, std::size_t count, unsigned char* out, std::size_t stride) const {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t y = first + k;
        unsigned char* row = out + k * stride;
        draw_row(centre_ - (static_cast<double>(y) + 0.5), row);
        if (map_) map_->burn_row(y, row);
    }
}

}  // namespace

void check_sweep_request(const SweepRequest& request) {
    if (request.pixels < kMinSweepPixels || request.pixels > kMaxSweepPixels) {
        throw std::invalid_argument("pixels must be from 64 to 8192");
    }
    if (request.range_km && !(std::isfinite(*request.range_km) && *request.range_km > 0.0)) {
        throw std::invalid_argument("range_km must be a positive finite number");
    }
    if (request.palette == nullptr) throw std::invalid_argument("render_sweep needs a palette");
}

SweepResult draw_sweep(const Volume& volume, const Sweep* sweep, CutsSeen seen, const SweepRequest& request,
                       PictureSink& sink) {
    SweepResult result;
    result.icao = volume.icao;
    result.latitude = volume.latitude;
    result.longitude = volume.longitude;
    if (sweep != nullptr) {
        result.elevation_number = sweep->number;
        if (std::isfinite(sweep->fixed_angle)) result.elevation_angle = sweep->fixed_angle;
    }
    if (!seen.any_sweep && !volume.icao && !volume.volume_header_time) {
        result.verdict = SweepVerdict::no_level2_data;
    } else if (!seen.any_moment) {
        result.verdict = SweepVerdict::moment_not_in_data;
    } else if (sweep == nullptr) {
        result.verdict = SweepVerdict::cut_not_in_data;
    } else {
        result.verdict = SweepVerdict::drawn;
    }
    const SweepPicture picture(volume, result.verdict == SweepVerdict::drawn ? sweep : nullptr, request, result);
    sink.write(picture);
    return result;
}

SweepResult render_sweep(const Volume& volume, const SweepRequest& request, PictureSink& sink) {
    check_sweep_request(request);
    const std::vector<CutSummary> cuts = summaries(volume);
    const auto chosen = choose_cut(cuts, request);
    return draw_sweep(volume, chosen ? &volume.sweeps[*chosen] : nullptr, cuts_seen(cuts, request.moment), request,
                      sink);
}

}  // namespace quilvane
