// Colour tables in the text format radar users trade, parsed into stops, and the colour a
// table gives a value. The built-in tables are the package's palette files, compiled in.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "render/colour_scale.hpp"

namespace quilvane {

inline constexpr Rgba kDefaultRangeFolded = {128, 0, 128, 255};  // purple
inline constexpr Rgba kTransparent = {0, 0, 0, 0};

struct PaletteStop {
    double value;  // in the table's units
    Rgba colour;
    std::optional<Rgba> second;  // interpolated up to it, instead of to the next stop's colour
    bool solid;                  // flat up to the next value
};

struct Palette {
    std::string product;
    std::string units;
    double scale = 1.0;  // a table value is our value x scale + offset
    double offset = 0.0;
    std::optional<double> step;
    std::size_t step_line = 0;
    Rgba range_folded = kDefaultRangeFolded;
    Rgba no_data = kNoDataColour;
    std::vector<PaletteStop> stops;  // increasing values
};

// A table that cannot be read: the line (1-based; 0 for the table as a whole) and what is wrong.
class PaletteError : public std::runtime_error {
public:
    PaletteError(std::size_t line, const std::string& what) : std::runtime_error(what), line_(line) {}
    std::size_t line() const noexcept { return line_; }

private:
    std::size_t line_;
};

// Throws PaletteError for the first line it cannot take.
Palette parse_palette(std::string_view text);

// The colour of a value in our own units: the no-data colour for NaN and below the first stop,
// the last stop's colour above it.
Rgba palette_colour(const Palette& palette, double value);

// The legend's ticks in our own units: every step across the table's span (one a stop without
// a step), at most kMaxLegendTicks.
inline constexpr std::size_t kMaxLegendTicks = 1000;
std::vector<double> legend_values(const Palette& palette);

struct BuiltinPalette {
    std::string_view name;
    std::string_view text;
};
// The package's palette files, by name (the file name without .pal), sorted by name.
std::span<const BuiltinPalette> builtin_palettes();
const BuiltinPalette* find_builtin_palette(std::string_view name);

}  // namespace quilvane
