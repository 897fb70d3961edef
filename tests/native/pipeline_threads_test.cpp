// The whole pipeline, chunk to PNG file, on many threads at once. Calls share nothing mutable, so
// every file a thread writes must equal, byte for byte, the file of the same chunk made alone;
// and so must every description, every volume read and every sweep drawn, made while other
// threads draw.
// ./dev check tsan runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "level2/describe.hpp"
#include "level2/volume.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/sweep.hpp"
#include "png/file.hpp"
#include "record_builder.hpp"
#include "render/palette.hpp"
#include "render/sweep.hpp"
#include "scratch_dir.hpp"
#include "volume_bytes.hpp"

namespace quilvane {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::operator+;
using test::read_file;
using test::ScratchDir;

constexpr int kThreads = 8;  // in pairs: both threads of a pair read the same chunk at once
#ifdef __SANITIZE_THREAD__
// ThreadSanitizer makes a call some forty times slower: one call a thread, and the two files of
// each pair are compared with each other rather than with a call made alone.
constexpr int kCallsPerThread = 1;
constexpr bool kCompareWithAlone = false;
#else
constexpr int kCallsPerThread = 4;
constexpr bool kCompareWithAlone = true;
#endif
constexpr std::size_t kSyntheticChunks = 6;
constexpr std::size_t kRealChunks = 6;
constexpr int kRadialsPerChunk = 90;
constexpr std::uint16_t kFirstGateM = 2125;
constexpr std::uint16_t kGateIntervalM = 250;
constexpr int kSweepPixels = 500;

// Volume header, then two records of radials that differ from chunk to chunk in azimuth,
// values and gate count.
Bytes synthetic_chunk(int seed) {
    Bytes chunk = test::volume_header();
    for (int half = 0; half < 2; ++half) {
        Bytes record;
        for (int i = half; i < kRadialsPerChunk; i += 2) {
            const float azimuth = static_cast<float>(seed * 13 + i * 4) * 0.5f;
            const auto value = static_cast<unsigned char>((seed * 37 + i * 3) % 250 + 2);
            // Real gate geometry, which render_sweep places the gates by.
            test::Block block{Bytes(600 - 40 * static_cast<std::size_t>(seed), value)};
            block.first_gate_range = kFirstGateM;
            block.gate_interval = kGateIntervalM;
            record = record + test::with_ctm(test::message31(test::Radial{azimuth, {block}}));
        }
        const Bytes stream = test::compress(record);
        chunk = chunk + test::control_word(stream.size()) + stream;
    }
    return chunk;
}

// Synthetic and real chunks in turn, the real ones spread over the volume: start chunk,
// intermediate ones, end chunk. Only synthetic ones when the real data is absent.
std::vector<Bytes> chunks() {
    std::vector<Bytes> real;
    const fs::path folder = fs::path(QUILVANE_SOURCE_DIR) / ".." / "shared" / "data" / "volume-185";
    std::error_code error;
    if (fs::is_directory(folder, error)) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        const std::size_t stride = std::max<std::size_t>(1, (files.size() + kRealChunks - 1) / kRealChunks);
        for (std::size_t i = 0; i < files.size() && real.size() < kRealChunks; i += stride) {
            real.push_back(read_file(files[i]));
        }
        if (!files.empty() && real.size() < kRealChunks) real.push_back(read_file(files.back()));
    }
    std::vector<Bytes> found;
    for (std::size_t i = 0; i < kSyntheticChunks; ++i) {
        found.push_back(synthetic_chunk(static_cast<int>(i)));
        if (i < real.size()) found.push_back(real[i]);
    }
    return found;
}

Bytes render_to_file(const Bytes& chunk, const fs::path& path) {
    PngFileSink sink(path.string());
    render_chunk(chunk.data(), chunk.size(), sink);
    return read_file(path);
}

std::size_t chunk_of(int thread, int call, std::size_t chunks) {
    return (static_cast<std::size_t>(thread / 2) + static_cast<std::size_t>(call) * kThreads / 2) % chunks;
}

TEST(PipelineThreads, EveryThreadWritesWhatOneThreadAloneWrites) {
    const std::vector<Bytes> inputs = chunks();
    const ScratchDir dir;
    std::vector<Bytes> alone(inputs.size());
    for (std::size_t i = 0; kCompareWithAlone && i < inputs.size(); ++i) {
        alone[i] = render_to_file(inputs[i], dir.path() / ("alone" + std::to_string(i) + ".png"));
    }

    std::vector<std::vector<Bytes>> written(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kCallsPerThread; ++c) {
                const fs::path path = dir.path() / ("t" + std::to_string(t) + "c" + std::to_string(c) + ".png");
                written[t].push_back(render_to_file(inputs[chunk_of(t, c, inputs.size())], path));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        for (int c = 0; c < kCallsPerThread; ++c) {
            const std::size_t chunk = chunk_of(t, c, inputs.size());
            const Bytes& expected = kCompareWithAlone ? alone[chunk] : written[t ^ 1][c];
            EXPECT_FALSE(written[t][c].empty());
            EXPECT_TRUE(written[t][c] == expected) << "thread " << t << ", call " << c << ", chunk " << chunk;
        }
    }
}

// Even threads read each of their chunks with `read` while odd threads draw theirs; every read
// must equal the one made alone.
template <typename Read>
void expect_reads_beside_drawing_as_alone(Read read) {
    const std::vector<Bytes> inputs = chunks();
    const ScratchDir dir;
    using Result = decltype(read(inputs[0]));
    std::vector<Result> alone;
    for (const Bytes& chunk : inputs) alone.push_back(read(chunk));

    std::vector<std::vector<Result>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kCallsPerThread; ++c) {
                const Bytes& chunk = inputs[chunk_of(t, c, inputs.size())];
                if (t % 2 == 0) {
                    results[t].push_back(read(chunk));
                } else {
                    render_to_file(chunk, dir.path() / ("t" + std::to_string(t) + "c" + std::to_string(c) + ".png"));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kThreads; t += 2) {
        for (int c = 0; c < kCallsPerThread; ++c) {
            EXPECT_TRUE(results[t][c] == alone[chunk_of(t, c, inputs.size())]) << "thread " << t << ", call " << c;
        }
    }
}

TEST(PipelineThreads, DescriptionsWhileOtherThreadsDrawAreThoseMadeAlone) {
    expect_reads_beside_drawing_as_alone([](const Bytes& chunk) { return describe_chunk(chunk.data(), chunk.size()); });
}

TEST(PipelineThreads, VolumesReadWhileOtherThreadsDrawAreThoseReadAlone) {
    expect_reads_beside_drawing_as_alone(
        [](const Bytes& chunk) { return test::volume_bytes(read_volume(chunk.data(), chunk.size())); });
}

TEST(PipelineThreads, SweepsDrawnWhileOtherThreadsDrawAreThoseDrawnAlone) {
    const ScratchDir dir;
    const Palette palette = parse_palette(find_builtin_palette("REF")->text);
    std::atomic<int> calls{0};
    expect_reads_beside_drawing_as_alone([&](const Bytes& chunk) {
        const fs::path path = dir.path() / ("sweep" + std::to_string(calls++) + ".png");
        PngFileSink sink(path.string());
        SweepRequest request;
        request.pixels = kSweepPixels;
        request.palette = &palette;
        render_sweep(chunk.data(), chunk.size(), request, sink);
        return read_file(path);
    });
}

}  // namespace
}  // namespace quilvane
