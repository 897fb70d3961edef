// Writes the reflectivity of the radials that the message walk draws into the grid: gate values
// converted to dBZ, seven rows a radial. Which messages, radials and blocks are drawn is the
// walk's decision (message_walk.hpp); bad data is passed over silently.
#include "level2/messages.hpp"

#include <array>
#include <cstddef>

#include "level2/format.hpp"
#include "level2/message_walk.hpp"

namespace quilvane {
namespace {

using format::kFirstValueCode;  // gate values 0 and 1 carry no reflectivity

void write_block(const unsigned char* gates, std::size_t count, float scale, float offset, const walk::Rows& rows,
                 PolarGrid& grid) {
    std::array<float*, walk::kRowsPerRadial> cells{};
    for (int i = 0; i < walk::kRowsPerRadial; ++i) cells[i] = grid.write_row(rows[i]).data();
    for (std::size_t g = 0; g < count; ++g) {
        const unsigned b = gates[g];
        if (b < kFirstValueCode) continue;
        const float value = (static_cast<float>(b) - offset) / scale;
        for (float* row : cells) row[g] = value;
    }
}

struct Drawing {
    PolarGrid& grid;

    void radial(std::span<const unsigned char>) {}
    void block(const DrawnBlock& drawn) {
        write_block(drawn.head + format::kGateDataOffset, drawn.gates, read_f32(drawn.head + format::kScaleOffset),
                    read_f32(drawn.head + format::kOffsetOffset), drawn.rows, grid);
    }
};

}  // namespace

void extract_reflectivity(std::span<const unsigned char> record, std::uint64_t length, PolarGrid& grid) {
    Drawing drawing{grid};
    walk_messages(record, length, drawing);
}

}  // namespace quilvane
