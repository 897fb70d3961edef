// The palette parser: one label a line, checked as it is read, so that an error names its line.
#include "render/palette.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

namespace quilvane {
namespace {

// Turns the text of a colour table into a Palette and answers colours and legend ticks from it.
// parse_palette strips comments and blanks from each line, then treats its label either as a
// colour label, which appends a stop, or as a setting that may occur once. The number helpers
// throw PaletteError with the line they are handed, so the first bad line ends the parse.
// palette_colour and legend_values don't check again: they rely on the strictly increasing stops
// and the nonzero scale that the parser enforces.
constexpr char kComment = ';';
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr int kMaxChannel = 255;
constexpr unsigned char kOpaque = 255;

// Returns a view into the same text, empty when all of it is blank. Stripping '\r' lets files with
// CRLF line ends parse.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Ignores case for ASCII letters only, whatever the locale. The lengths must match, so Color never
// matches Color4.
bool same_label(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The whitespace- or comma-separated numbers of a line.
std::vector<double> numbers(std::size_t line, std::string_view text) {
    std::vector<double> out;
    std::size_t at = 0;
    // Runs of separators count as one, so "1, 2" and "1,,2" both give two numbers.
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == ',') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != ',') ++end;
        const std::string_view word = text.substr(at, end - at);
        double value = 0.0;
        const char* first = word.data();
        // from_chars takes a minus sign but no plus, so a leading plus is stepped over.
        if (!word.empty() && word.front() == '+') ++first;
        const auto [ptr, ec] = std::from_chars(first, word.data() + word.size(), value);
        // The whole word must be used up, which refuses "12px"; the finite test refuses "inf" and
        // "nan", which from_chars accepts.
        if (ec != std::errc{} || ptr != word.data() + word.size() || !std::isfinite(value)) {
            throw PaletteError(line, "'" + std::string(word) + "' is not a number");
        }
        out.push_back(value);
        at = end;
    }
    return out;
}

// Takes "12.0" but not "12.5". The range is checked before the cast, which would be undefined for
// a value that doesn't fit.
unsigned char channel(std::size_t line, double value) {
    if (value != std::floor(value) || value < 0 || value > kMaxChannel) {
        throw PaletteError(line, "colour values are whole numbers from 0 to 255");
    }
    return static_cast<unsigned char>(value);
}

// Reads three values from at, or four with alpha, without a bounds check: callers must have
// checked the count.
Rgba colour_at(std::size_t line, const std::vector<double>& v, std::size_t at, bool alpha) {
    return {channel(line, v[at]), channel(line, v[at + 1]), channel(line, v[at + 2]),
            alpha ? channel(line, v[at + 3]) : kOpaque};
}

struct ColourLabel {
    std::string_view name;
    bool alpha;
    bool solid;
};
constexpr std::array<ColourLabel, 4> kColourLabels = {{
    {"Color", false, false},
    {"Color4", true, false},
    {"SolidColor", false, true},
    {"SolidColor4", true, true},
}};

double single(std::size_t line, std::string_view label, std::string_view rest) {
    const std::vector<double> v = numbers(line, rest);
    if (v.size() != 1) throw PaletteError(line, std::string(label) + ": takes one number");
    return v[0];
}

}  // namespace

Palette parse_palette(std::string_view text) {
    Palette palette;
    std::size_t line = 0;
    std::vector<std::string_view> seen;
    // A byte order mark, as editors on some systems write one.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        // Counted before any line is skipped, so blank and comment lines keep the numbers in step
        // with an editor's.
        ++line;
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (const std::size_t comment = raw.find(kComment); comment != std::string_view::npos)
            raw = raw.substr(0, comment);
        raw = trim(raw);
        if (raw.empty()) continue;
        // Splits at the first colon, so a later one stays in the value, as in "Units: a:b".
        const std::size_t colon = raw.find(':');
        if (colon == std::string_view::npos)
            throw PaletteError(line, "expected 'Label: value', got '" + std::string(raw) + "'");
        const std::string_view label = trim(raw.substr(0, colon));
        const std::string_view rest = trim(raw.substr(colon + 1));

        const auto colour_label = std::find_if(kColourLabels.begin(), kColourLabels.end(),
                                               [&](const ColourLabel& c) { return same_label(c.name, label); });
        if (colour_label != kColourLabels.end()) {
            const std::vector<double> v = numbers(line, rest);
            // The line holds a value and one colour, or two colours where the label isn't solid: 4
            // or 7 numbers for Color, 5 or 9 for Color4. In "Color: 20 0 0 255 0 255 0" the second
            // colour starts at index 1 + 3 = 4.
            const std::size_t one = colour_label->alpha ? 4 : 3;
            const bool two = !colour_label->solid && v.size() == 1 + 2 * one;
            if (v.size() != 1 + one && !two) {
                throw PaletteError(
                    line, std::string(colour_label->name) + ": takes a value and " +
                              (colour_label->alpha ? "r g b a" : "r g b") +
                              (colour_label->solid ? "" : (colour_label->alpha ? " [r2 g2 b2 a2]" : " [r2 g2 b2]")));
            }
            PaletteStop stop{v[0], colour_at(line, v, 1, colour_label->alpha), std::nullopt, colour_label->solid};
            if (two) stop.second = colour_at(line, v, 1 + one, colour_label->alpha);
            // Equal values are refused too: palette_colour divides by the gap between neighbouring
            // stops and searches them by bisection.
            if (!palette.stops.empty() && !(stop.value > palette.stops.back().value)) {
                throw PaletteError(line, "values must increase down the table");
            }
            palette.stops.push_back(stop);
            continue;
        }

        static constexpr std::array<std::string_view, 8> kOnce = {"Product", "Units", "Scale", "Offset",
                                                                  "Step",    "RF",    "ND",    "Decimals"};
        const auto once =
            std::find_if(kOnce.begin(), kOnce.end(), [&](std::string_view k) { return same_label(k, label); });
        if (once == kOnce.end()) throw PaletteError(line, "unknown label '" + std::string(label) + "'");
        // The table's spelling, not the file's: "scale" and "SCALE" count as the same label in
        // seen, and the exact comparisons below work. It also outlives the line's text.
        const std::string_view key = *once;
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            throw PaletteError(line, std::string(key) + ": given twice");
        seen.push_back(key);
        if (key == "Product") {
            palette.product = std::string(rest);
        } else if (key == "Units") {
            palette.units = std::string(rest);
        } else if (key == "Scale") {
            palette.scale = single(line, key, rest);
            // legend_values divides by the scale.
            if (palette.scale == 0.0) throw PaletteError(line, "Scale: must not be 0");
        } else if (key == "Offset") {
            palette.offset = single(line, key, rest);
        } else if (key == "Step") {
            const double step = single(line, key, rest);
            if (!(step > 0.0)) throw PaletteError(line, "Step: must be greater than 0");
            palette.step = step;
            // The tick limit depends on stops that may follow this line, so it is tested after the
            // loop, and the error there still names the Step line.
            palette.step_line = line;
        } else if (key == "Decimals") {
            // The legend's decimals in other viewers: read and checked, our legend prints values as they are.
            const double decimals = single(line, key, rest);
            if (decimals < 0 || decimals != std::floor(decimals))
                throw PaletteError(line, "Decimals: must be a whole number");
        } else {
            // Only RF and ND get here. Without a fourth number the colour is opaque.
            const std::vector<double> v = numbers(line, rest);
            if (v.size() != 3 && v.size() != 4) throw PaletteError(line, std::string(key) + ": takes r g b [a]");
            (key == "RF" ? palette.range_folded : palette.no_data) = colour_at(line, v, 0, v.size() == 4);
        }
    }
    if (palette.stops.empty()) throw PaletteError(0, "the table has no Color or SolidColor line");
    if (palette.step) {
        const double span = palette.stops.back().value - palette.stops.front().value;
        // From 0 to 100, a step of 0.05 makes 2000 steps and is refused.
        if (span / *palette.step > static_cast<double>(kMaxLegendTicks)) {
            throw PaletteError(palette.step_line, "Step: gives more than 1000 legend ticks across the table");
        }
    }
    return palette;
}

Rgba palette_colour(const Palette& palette, double value) {
    const double v = value * palette.scale + palette.offset;
    // Must come before the search: NaN compares false with every stop, so it would pass for a
    // value above the last one.
    if (std::isnan(v)) return palette.no_data;
    const auto& stops = palette.stops;
    // Finds the first stop above v, so a value equal to a stop takes that stop's colour, and the
    // stop before after is the one that governs v.
    const auto after = std::upper_bound(stops.begin(), stops.end(), v,
                                        [](double x, const PaletteStop& stop) { return x < stop.value; });
    if (after == stops.begin()) return palette.no_data;
    const PaletteStop& stop = *(after - 1);
    // Past the last stop there is nothing to blend towards, so its own colour holds, even if it
    // has a second one.
    if (stop.solid || after == stops.end()) return stop.colour;
    const Rgba to = stop.second ? *stop.second : after->colour;
    // In [0, 1), as v lies between the two stops. Between 10 (0, 0, 0) and 20 (200, 100, 50), v =
    // 15 gives t = 0.5 and (100, 50, 25); alpha is blended alike.
    const double t = (v - stop.value) / (after->value - stop.value);
    const auto mix = [t](unsigned char a, unsigned char b) {
        const double c = std::floor(a + t * (static_cast<double>(b) - a) + 0.5);
        return static_cast<unsigned char>(std::clamp(c, 0.0, static_cast<double>(kMaxChannel)));
    };
    return {mix(stop.colour.r, to.r), mix(stop.colour.g, to.g), mix(stop.colour.b, to.b), mix(stop.colour.a, to.a)};
}

std::vector<double> legend_values(const Palette& palette) {
    std::vector<double> table;
    if (!palette.step) {
        for (const PaletteStop& stop : palette.stops) table.push_back(stop.value);
    } else {
        const double step = *palette.step;
        // Ticks are the multiples of the step within the table, not offsets from its first stop: 5
        // to 32 with step 10 gives k from 1 to 3, so 10, 20 and 30. Multiplying k each time keeps
        // rounding errors from adding up.
        const double first = std::ceil(palette.stops.front().value / step);
        const double last = std::floor(palette.stops.back().value / step);
        for (double k = first; k <= last && table.size() < kMaxLegendTicks + 1; ++k) table.push_back(k * step);
    }
    std::vector<double> out;
    // Undoes the conversion in palette_colour, from the table's units back to ours.
    for (double v : table) out.push_back((v - palette.offset) / palette.scale);
    // A negative scale turns the order round: 10 and 20 at scale -1 become -10 and -20, and
    // reversing keeps the ticks increasing.
    if (palette.scale < 0) std::reverse(out.begin(), out.end());
    return out;
}

// The name must match exactly, case included. The result points at the built-in entry itself, or
// is null when no palette has that name.
const BuiltinPalette* find_builtin_palette(std::string_view name) {
    for (const BuiltinPalette& p : builtin_palettes()) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

}  // namespace quilvane
