// The pipeline's pieces put together other ways than process_chunk's: a grid decoded by the
// caller and drawn, a sink that keeps the picture, the stage clock, and the PNG file sink's
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "pipeline/pipeline.hpp"
#include "png/file.hpp"
#include "record_builder.hpp"
#include "render/render.hpp"
#include "scratch_dir.hpp"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::operator+;
using test::read_file;
using test::ScratchDir;

// A volume header, then one record of radials all round, then one of a sector drawn again.
Bytes chunk() {
    Bytes first, second;
    // A radial every 3 degrees fills seven rows of each thirty, so some rows stay unwritten. The
    // gate bytes run from 20 to 218 and thus avoid 0 and 1, which write nothing.
    for (int i = 0; i < 360; i += 3)
        first = first + test::radial(static_cast<float>(i), static_cast<unsigned char>(i % 200 + 20));
    // These radials have 300 gates, so where they meet rows of the first record they replace the
    // near gates and leave the far ones. The picture therefore depends on the order of the
    // records.
    for (int i = 40; i < 80; ++i) second = second + test::radial(static_cast<float>(i), 240, 300);
    const Bytes a = test::compress(first), b = test::compress(second);
    // Each control word holds the size of the compressed stream right behind it.
    return test::volume_header() + test::control_word(a.size()) + a + test::control_word(b.size()) + b;
}

// Keeps every row the picture gives it, drawn in bands of a height of its own.
class KeepingSink final : public PictureSink {
public:
    // The band height must not be zero, since write() advances by it.
    explicit KeepingSink(std::size_t band_rows) : band_rows_(band_rows) {}

    void write(const Picture& picture) override {
        shape = picture.shape();
        const std::size_t stride = shape.row_bytes();
        pixels.assign(stride * static_cast<std::size_t>(shape.height), 0);
        for (std::size_t first = 0; first < static_cast<std::size_t>(shape.height); first += band_rows_) {
            // The last band is shorter when the height is not a multiple of band_rows_; asking for
            // a full one would run past the end of pixels.
            const std::size_t count = std::min(band_rows_, static_cast<std::size_t>(shape.height) - first);
            picture.draw_rows(first, count, pixels.data() + first * stride, stride);
        }
        ++pictures;
    }

    PictureShape shape{};
    Bytes pixels;
    int pictures = 0;

private:
    std::size_t band_rows_;
};

TEST(Pipeline, TheCallGivesItsSinkThePlanViewOfTheDecodedGrid) {
    const Bytes data = chunk();
    // Bands of 7 rows, compared below with a picture drawn whole, show that the way the rows are
    // split does not change the pixels.
    KeepingSink sink(7);
    render_chunk(data.data(), data.size(), sink);
    ASSERT_EQ(sink.pictures, 1);
    EXPECT_EQ(sink.shape.width, kImageSize);
    EXPECT_EQ(sink.shape.height, kImageSize);
    EXPECT_EQ(sink.shape.channels, kChannels);

    PolarGrid grid;
    decode_chunk(data.data(), data.size(), grid);
    // Row 450 is azimuth 45, which is in both records. Row 3005 falls between azimuth 300, with
    // rows 2997 to 3003, and azimuth 303, which starts at 3027.
    EXPECT_TRUE(grid.row_written(0) && grid.row_written(450) && !grid.row_written(3000 + 5));
    const RgbaImage whole = render_reflectivity(grid);
    // With both ends given, std::equal also fails when the sizes differ.
    EXPECT_TRUE(std::equal(sink.pixels.begin(), sink.pixels.end(), whole.begin(), whole.end()));
}

TEST(Pipeline, AGridDecodedAndDrawnByTheCallerWritesTheCallsFile) {
    const Bytes data = chunk();
    const ScratchDir folder;
    PngFileSink whole_call((folder.path() / "call.png").string());
    render_chunk(data.data(), data.size(), whole_call);

    // The same stages, put together by the caller: a chunk of nothing first changes nothing.
    PolarGrid grid;
    decode_chunk(nullptr, 0, grid);
    decode_chunk(data.data(), data.size(), grid);
    PngFileSink parts((folder.path() / "parts.png").string());
    draw_grid(grid, parts);
    const Bytes written = read_file(folder.path() / "call.png");
    // Checked first so that two empty results cannot pass as equal files.
    ASSERT_GT(written.size(), 57u);
    EXPECT_EQ(read_file(folder.path() / "parts.png"), written);
}

TEST(Pipeline, TheStageClockSeesEveryStageOfACallAndNothingElse) {
    const Bytes data = chunk();
    const ScratchDir folder;
    StageClock clock;
    // The sink gets the same clock as the call, so that stages spent inside the sink are counted
    // too.
    PngFileSink sink((folder.path() / "timed.png").string(), &clock);
    const auto start = StageClock::Clock::now();
    render_chunk(data.data(), data.size(), sink, &clock);
    // Closes the running stage before the whole time is taken. Otherwise the last stage could go
    // on past the end of the span that the sum is compared with.
    clock.stop();
    const std::chrono::duration<double> whole = StageClock::Clock::now() - start;
    std::chrono::duration<double> sum{};
    for (std::size_t s = 0; s < kStages; ++s) {
        EXPECT_GT(clock.spent(static_cast<Stage>(s)).count(), 0.0) << "stage " << s;
        sum += clock.spent(static_cast<Stage>(s));
    }
    // Holds only if no moment is counted for two stages and none from outside the call is added.
    EXPECT_LE(sum, whole);

    // Untimed, the same file.
    PngFileSink plain((folder.path() / "plain.png").string());
    render_chunk(data.data(), data.size(), plain);
    EXPECT_EQ(read_file(folder.path() / "plain.png"), read_file(folder.path() / "timed.png"));
}

TEST(PngFileSink, FailuresOfTheFileCarryTheirErrno) {
    const ScratchDir folder;
    const PolarGrid grid;
    const ReflectivityPicture picture(grid);
    struct Case {
        fs::path path;
        int error;
    };
    // The cases are a parent folder that does not exist, a path that is itself a folder, and an
    // empty path.
    for (const Case& c :
         {Case{folder.path() / "absent" / "x.png", ENOENT}, Case{folder.path(), EISDIR}, Case{fs::path(), ENOENT}}) {
        // Built outside the try block: the failure is expected from write(), not from the
        // constructor.
        PngFileSink sink(c.path.string());
        try {
            sink.write(picture);
            ADD_FAILURE() << c.path << " was written";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.path;
        }
    }
    // The failed write must not have created the missing parent folder.
    EXPECT_FALSE(fs::exists(folder.path() / "absent"));
}

}  // namespace
}  // namespace quilvane
