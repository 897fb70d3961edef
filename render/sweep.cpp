// The sweep renderer: the cut chosen, each gate's colour looked up by its code, then every
// pixel's centre mapped through the sweep's sampler to the radial and gate under it, its
// distance from the centre taken for the slant range.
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

#include "geometry/sampler.hpp"
#include "render/map.hpp"

namespace quilvane {
namespace {

constexpr double kFullCircle = 360.0;
constexpr double kMetresPerKm = 1000.0;
// Sectors are split to at most this width, so that the sign of a cross product tells on which
// side of a sector's edge a pixel lies.
constexpr double kMaxSectorDegrees = 45.0;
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

// A piece of one of the sampler's sectors, with what the row walk's cross products need.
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
    Colour gate_colour(const RadialGates& radial, const Colour* codes, std::size_t gate) const;
    void draw_row(double dy, unsigned char* row) const;
    void draw_span(std::int32_t radial, double dy, int first, int last, unsigned char* row) const;

    const Palette& palette_;
    int pixels_;
    double centre_;
    double pixel_m_;
    double disc_m_ = -1.0;  // nothing inside: the no-data picture
    Colour no_data_;
    Colour range_folded_;
    // By row: the sampler's gates and their colours by code (or null: by value), side by side for
    // the span loop.
    struct DrawnRadial {
        RadialGates gates;
        const Colour* codes = nullptr;
    };
    std::vector<DrawnRadial> radials_;
    std::vector<Sector> sectors_;  // by start, the first at 0 degrees
    std::vector<std::unique_ptr<std::vector<Colour>>> code_tables_;
    std::unique_ptr<MapRaster> map_;
};

// The sampler's sectors cut into pieces of at most kMaxSectorDegrees.
std::vector<Sector> pieces(std::span<const SectorStart> sectors) {
    std::vector<Sector> out;
    for (std::size_t k = 0; k < sectors.size(); ++k) {
        const double end = k + 1 < sectors.size() ? sectors[k + 1].start : kFullCircle;
        const int count = std::max(1, static_cast<int>(std::ceil((end - sectors[k].start) / kMaxSectorDegrees)));
        for (int p = 0; p < count; ++p) {
            const double start = sectors[k].start + (end - sectors[k].start) * p / count;
            out.push_back(
                {start, std::sin(start * kRadiansPerDegree), std::cos(start * kRadiansPerDegree), sectors[k].radial});
        }
    }
    return out;
}

SweepPicture::SweepPicture(const Volume& volume, const Sweep* sweep, const SweepRequest& request, SweepResult& result)
    : palette_(*request.palette),
      pixels_(request.pixels),
      centre_(request.pixels / 2.0),
      pixel_m_(0.0),
      no_data_(bytes(request.palette->no_data)),
      range_folded_(bytes(request.palette->range_folded)) {
    const Moment* moment = sweep ? find_moment(*sweep, request.moment) : nullptr;
    if (moment != nullptr) {
        const SweepSampler sampler(*sweep, *moment);
        radials_.resize(moment->scale.size());
        std::vector<std::pair<std::uint64_t, const std::vector<Colour>*>> tables;  // by scale and offset bits
        const std::size_t codes = moment->word_bits == 8 ? kCodes8 : kCodes16;
        for (std::size_t r = 0; r < radials_.size(); ++r) {
            radials_[r].gates = sampler.radial(r);
            if (radials_[r].gates.gates == 0) continue;
            std::uint32_t sbits, obits;
            std::memcpy(&sbits, &moment->scale[r], sizeof sbits);
            std::memcpy(&obits, &moment->offset[r], sizeof obits);
            const std::uint64_t key = std::uint64_t{sbits} << 32 | obits;
            const auto found =
                std::find_if(tables.begin(), tables.end(), [key](const auto& t) { return t.first == key; });
            if (found != tables.end()) {
                radials_[r].codes = found->second->data();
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
                radials_[r].codes = table->data();
                code_tables_.push_back(std::move(table));
            } else {
                // Only forged data gets here: its values are made, as for any reader of them.
                radials_[r].gates.data = moment->data().data() + r * moment->gates;
            }
        }
        for (const RadialCell& c : sampler.cells()) {
            const std::int64_t t = sweep->time_ms[c.radial];
            if (t == kNoTime) continue;
            if (!result.first_radial_time_ms || t < *result.first_radial_time_ms) result.first_radial_time_ms = t;
            if (!result.last_radial_time_ms || t > *result.last_radial_time_ms) result.last_radial_time_ms = t;
        }
        result.radials_drawn = sampler.cells().size();
        sectors_ = pieces(sampler.sectors());
        const double extent_m = sampler.extent_m();
        if (!sampler.cells().empty() && std::isfinite(extent_m) && extent_m > 0.0) disc_m_ = extent_m;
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
Colour SweepPicture::gate_colour(const RadialGates& radial, const Colour* codes, std::size_t gate) const {
    if (codes != nullptr) return codes[radial.raw8 ? radial.raw8[gate] : radial.raw16[gate]];
    switch (radial.flags[gate]) {
        case kValidGate: return bytes(palette_colour(palette_, radial.data[gate]));
        case kRangeFolded: return range_folded_;
        default: return no_data_;
    }
}

// The sampler's sectors, walked rather than looked up: along a row the azimuth turns one way only
// (clockwise above the radar, anticlockwise below), so the sector is found once by angle and then followed across its
// edges by the sign of a cross product: sin(azimuth - edge) has the sign of dx cos(edge) - dy sin(edge). The pixels
// inside the disc are one run (the distance grows with |dx|), cut by the sectors into spans of one radial.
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

// The gate of each pixel first, by the sampler's rule in a loop that runs in vectors, the pixel's
// distance from the centre taken for the slant range; then its colour.
void SweepPicture::draw_span(std::int32_t radial_index, double dy, int first, int last, unsigned char* row) const {
    unsigned char* out = row + static_cast<std::size_t>(first) * kBytesPerPixel;
    const std::size_t count = static_cast<std::size_t>(last - first + 1);
    if (radial_index == kNoRadial) {
        for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * kBytesPerPixel, no_data_.data(), kBytesPerPixel);
        return;
    }
    const DrawnRadial& drawn = radials_[static_cast<std::size_t>(radial_index)];
    const RadialGates& radial = drawn.gates;
    const Colour* codes = drawn.codes;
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
            gates[i] = gate_index(std::sqrt(dx * dx + dy2) * pixel_m_, r0, dr, gates_d);
        }
        unsigned char* o = out + done * kBytesPerPixel;
        if (codes != nullptr && radial.raw8 != nullptr) {
            for (std::size_t i = 0; i < batch; ++i) {
                const std::int32_t g = gates[i];
                const Colour& c = g < 0 ? no_data_ : codes[radial.raw8[g]];
                std::memcpy(o + i * kBytesPerPixel, c.data(), kBytesPerPixel);
            }
            continue;
        }
        for (std::size_t i = 0; i < batch; ++i) {
            const std::int32_t g = gates[i];
            const Colour c = g < 0 ? no_data_ : gate_colour(radial, codes, static_cast<std::size_t>(g));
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
