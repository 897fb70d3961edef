// The canvas against render_chunk of the concatenation: bytes cut anywhere, and several threads
// on one canvas, a test of the PipelineThreads suite, which ./dev check tsan runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "level2/describe.hpp"
#include "pipeline/canvas.hpp"
#include "pipeline/pipeline.hpp"
#include "record_builder.hpp"

namespace quilvane {
namespace {

using test::Bytes;
using test::operator+;

#ifdef __SANITIZE_THREAD__
// The last test builds its expected bytes from this constant, so both builds make the same checks:
// 4 chunks on the canvas with 1 add per thread, 12 with 3.
constexpr int kAddsPerThread = 1;
#else
constexpr int kAddsPerThread = 3;
#endif
constexpr int kThreads = 4;
constexpr int kWrites = 4;

// A volume header, then two records of radials.
Bytes chunk() {
    // The first record has 90 radials, 4 degrees apart, whose code i % 200 + 20 stays between 20
    // and 216 and so fits a byte. The second lays 60 more at 30.5 to 89.5 degrees with code 240.
    Bytes first, second;
    for (int i = 0; i < 360; i += 4)
        first = first + test::radial(static_cast<float>(i), static_cast<unsigned char>(i % 200 + 20));
    for (int i = 30; i < 90; ++i) second = second + test::radial(static_cast<float>(i) + 0.5f, 240, 300);
    const Bytes a = test::compress(first), b = test::compress(second);
    // Each control word carries the compressed size of the stream behind it, not the size of the
    // record before compression.
    return test::volume_header() + test::control_word(a.size()) + a + test::control_word(b.size()) + b;
}

// The picture's pixels, drawn in one band.
class PixelSink final : public PictureSink {
public:
    void write(const Picture& picture) override {
        const PictureShape shape = picture.shape();
        // The buffer must have its full size before draw_rows writes through the raw pointer;
        // row_bytes is also the distance between rows.
        pixels.assign(shape.row_bytes() * static_cast<std::size_t>(shape.height), 0);
        picture.draw_rows(0, static_cast<std::size_t>(shape.height), pixels.data(), shape.row_bytes());
    }
    Bytes pixels;
};

Bytes rendered(const Bytes& data) {
    PixelSink sink;
    render_chunk(data.data(), data.size(), sink);
    return sink.pixels;
}

Bytes shown(Canvas& canvas) {
    PixelSink sink;
    canvas.write(sink);
    return sink.pixels;
}

TEST(Canvas, AnyCutGivesThePictureAndDescriptionOfTheConcatenation) {
    const Bytes whole = chunk();
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < 40; at += 3) cuts.push_back(at);
    const std::size_t second = whole.size() / 2;
    // The middle of the bytes, then two cuts that leave the second record's stream 20 bytes and 1
    // byte short.
    for (std::size_t at : {second, whole.size() - 20, whole.size() - 1}) cuts.push_back(at);
    for (std::size_t at : cuts) {
        const Bytes head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(at));
        Canvas canvas;
        canvas.add(head.data(), head.size());
        // The expected picture comes from the cut bytes themselves, so an unfinished record must
        // have the same effect on the canvas as in a single render_chunk call.
        EXPECT_TRUE(shown(canvas) == rendered(head)) << "cut at " << at;
        EXPECT_EQ(canvas.describe(), describe_chunk(head.data(), head.size())) << "cut at " << at;
        canvas.add(whole.data() + at, whole.size() - at);
        EXPECT_TRUE(shown(canvas) == rendered(whole)) << "cut at " << at;
        EXPECT_EQ(canvas.describe(), describe_chunk(whole.data(), whole.size())) << "cut at " << at;
        // The whole chunk ends with a complete record, so no bytes may still wait for a
        // continuation.
        EXPECT_EQ(canvas.counts().held, 0u);
    }
}

TEST(Canvas, ClearedCanvasShowsNoData) {
    const Bytes whole = chunk();
    Canvas canvas;
    // Without its last 5 bytes the second record is unfinished, which gives clear() held bytes to
    // drop.
    canvas.add(whole.data(), whole.size() - 5);
    EXPECT_GT(canvas.counts().held, 0u);
    canvas.clear();
    EXPECT_TRUE(shown(canvas) == rendered({}));
    EXPECT_EQ(canvas.counts().chunks, 0u);
    EXPECT_EQ(canvas.counts().held, 0u);
}

// Whole chunks added from several threads in any order concatenate to the same bytes; a writer
// between them sees some number of them.
TEST(PipelineThreads, ThreadsShareOneCanvas) {
    const Bytes one = chunk();
    Canvas canvas;
    // Sized before the threads start: the one writer thread assigns the elements, and the main
    // thread reads them only after the joins.
    std::vector<Bytes> seen(kWrites);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // One call adds one whole chunk. Since all chunks are equal, the order in which the
            // threads get their turn can't change the concatenation.
            for (int a = 0; a < kAddsPerThread; ++a) canvas.add(one.data(), one.size());
        });
    }
    threads.emplace_back([&] {
        for (Bytes& picture : seen) picture = shown(canvas);
    });
    for (std::thread& thread : threads) thread.join();

    Bytes all;
    for (int n = 0; n < kThreads * kAddsPerThread; ++n) all = all + one;
    EXPECT_TRUE(shown(canvas) == rendered(all));
    EXPECT_EQ(canvas.counts().chunks, static_cast<std::uint64_t>(kThreads * kAddsPerThread));
    // How many chunks a write sees depends on timing, so only the presence of a picture can be
    // checked here.
    for (const Bytes& picture : seen) EXPECT_FALSE(picture.empty());
}

}  // namespace
}  // namespace quilvane
