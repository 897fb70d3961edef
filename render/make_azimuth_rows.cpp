// Build-time generator of the renderer's quadrant tables (render/azimuth_rows.hpp): the azimuth
// row and the gate of every pixel. It is built by the build's compiler with the build's flags,
// runs on the build machine with its math library, and writes a C++ source file that defines the
// tables. It fails, and with it the build, unless the tables give every pixel of the image the
// place that the float chain gives it: inside or outside the disc, and inside, its row and gate.
//
// usage: make_azimuth_rows OUTPUT.cpp
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "render/disc.hpp"

namespace {

using quilvane::kDiscReach;
using quilvane::MirrorImage;

constexpr int kValuesPerLine = 16;

int row_of(int dx, int dy) { return quilvane::azimuth_row(static_cast<float>(dx), static_cast<float>(dy)); }

int gate_of(int dx, int dy) { return quilvane::pixel_gate(static_cast<float>(dx), static_cast<float>(dy)); }

bool inside(int dx, int dy) {
    return quilvane::pixel_distance(static_cast<float>(dx), static_cast<float>(dy)) < quilvane::kDiscRadius;
}

// The entry of the quadrant pixel (across, up): its row, and the bit of each image that lands
// one row above the symmetry's formula. False when an image lands anywhere else.
bool make_entry(int across, int up, std::uint16_t& entry) {
    entry = static_cast<std::uint16_t>(row_of(across, up));
    for (const MirrorImage* image_pointer : quilvane::kMirrorImages) {
        const MirrorImage& image = *image_pointer;
        const int dx = image.east * across;
        const int dy = image.north * up;
        // Across 0 and up 0 have fewer distinct images; such a pixel belongs to one image only.
        if (&quilvane::mirror_image_of(dx, dy) != &image) continue;
        const int correction = row_of(dx, dy) - quilvane::image_row(entry, image);
        if (correction != 0 && correction != 1) return false;
        entry = static_cast<std::uint16_t>(entry | (correction << image.bit));
    }
    return true;
}

struct Tables {
    std::vector<std::uint16_t> rows;
    std::vector<std::uint16_t> gates;
};

// Whether the renderer, reading the tables its way, puts the pixel at (dx, dy) where the chain
// does, on a row of its image's quarter. It draws the pixels with |dx| <= disc_reach(|dy|), for
// |dy| < 600.
bool table_agrees(const Tables& tables, int dx, int dy) {
    const int across = std::abs(dx);
    const int up = std::abs(dy);
    const bool drawn = up < kDiscReach && across <= quilvane::disc_reach(up);
    if (drawn != inside(dx, dy)) return false;
    if (!drawn) return true;
    const std::size_t index = quilvane::kQuadrantStart[up] + static_cast<std::size_t>(across);
    const MirrorImage& image = quilvane::mirror_image_of(dx, dy);
    const int row = quilvane::image_row(tables.rows[index], image);
    return row == row_of(dx, dy) && quilvane::image_shows(image, row) && tables.gates[index] == gate_of(dx, dy);
}

bool write_table(std::FILE* out, const char* name, const std::vector<std::uint16_t>& entries) {
    std::fprintf(out, "const std::uint16_t %s[kQuadrantPixels] = {\n", name);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::fprintf(out, "%u,%s", unsigned{entries[i]}, (i + 1) % kValuesPerLine ? "" : "\n");
    }
    std::fprintf(out, "\n};\n\n");
    return std::ferror(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    Tables tables;
    tables.rows.reserve(quilvane::kQuadrantPixels);
    tables.gates.reserve(quilvane::kQuadrantPixels);
    for (int up = 0; up < kDiscReach; ++up) {
        for (int across = 0; across <= quilvane::disc_reach(up); ++across) {
            std::uint16_t entry = 0;
            if (!make_entry(across, up, entry)) {
                std::fprintf(stderr, "%s: an image of the pixel %d across, %d up is off by more than a row\n", argv[0],
                             across, up);
                return 1;
            }
            tables.rows.push_back(entry);
            tables.gates.push_back(static_cast<std::uint16_t>(gate_of(across, up)));
        }
    }
    if (tables.rows.size() != quilvane::kQuadrantPixels) {
        std::fprintf(stderr, "%s: %zu entries instead of %zu\n", argv[0], tables.rows.size(),
                     quilvane::kQuadrantPixels);
        return 1;
    }
    // Every pixel of the image, and the column and row beyond its right and bottom edges.
    for (int dy = -kDiscReach; dy <= kDiscReach; ++dy) {
        for (int dx = -kDiscReach; dx <= kDiscReach; ++dx) {
            if (!table_agrees(tables, dx, dy)) {
                std::fprintf(stderr, "%s: the tables misplace the pixel at dx %d, dy %d\n", argv[0], dx, dy);
                return 1;
            }
        }
    }

    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out,
                 "// Generated by make_azimuth_rows; do not edit.\n#include \"render/azimuth_rows.hpp\"\n\n"
                 "namespace quilvane {\n\n");
    const bool written =
        write_table(out, "kQuadrantAzimuthRows", tables.rows) && write_table(out, "kQuadrantGates", tables.gates);
    std::fprintf(out, "}  // namespace quilvane\n");
    const bool failed = !written || std::ferror(out) != 0;
    if (std::fclose(out) != 0 || failed) {
        std::fprintf(stderr, "%s: failed to write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
