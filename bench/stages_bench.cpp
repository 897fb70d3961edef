// Native benchmarks of a call, chunk by chunk:
// - each stage warm and alone: the decode (grid, bzip2 and message walk), bzip2 alone, the
//   render of a whole image (and its pixel loop's portable copy), the encode of a whole image
//   by our writer (with the kernels chosen at run time, and with the portable ones) and by the
//   library's own writer as the QUILVANE_STB_ENCODER build has it;
// - the whole call, as the module makes it (call/), and the same call with the stage clock
//   (stages/), which gives each stage's time in the order and cache state of a real call, beside
//   the whole;
// - calls on 1, 2, 4 and 8 threads at once (threads/module/), and beside them libbz2 alone on the
//   same streams (threads/bzip2/), each thread decompressing into an output buffer of its own
//   that lives through the run: the decompressor's own scaling, which the module's is held to.
// - for each set's chunks concatenated into one volume: the record loop with nothing done with
//   the records (the decompressor's own time), read_volume of every moment, render_sweep of the
//   lowest reflectivity cut at 1200 x 1200 as the module makes it (sweep/), and its picture alone
//   drawn from the volume read beforehand (sweep_draw/); and that cut sampled through the
//   geometry's ground form at 1200 x 1200 points of its disc (sample_ground/), as a mosaic would.
// Each benchmark also counts the page faults of one iteration.
//
// usage: quilvane_bench --chunks=SET:FOLDER... [Google Benchmark flags]
// Every file in FOLDER is one chunk; a missing folder is reported and skipped. The thread
// benchmarks run on the first set given.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bzip2_bench.hpp"
#include "geometry/sampler.hpp"
#include "level2/records.hpp"
#include "level2/volume.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/sweep.hpp"
#include "png/deflate.hpp"
#include "png/file.hpp"
#include "png/writer.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"
#include "quilvane/stage_clock.hpp"
#include "render/kernels.hpp"
#include "render/palette.hpp"
#include "render/render.hpp"
#include "render/sweep.hpp"
#include "tests/stb/stb_png_encoder.hpp"

namespace {

using quilvane::PolarGrid;
using quilvane::RgbaImage;
using quilvane::Stage;

constexpr double kMinSecondsPerRepetition = 0.05;
// A call's page faults depend on what the allocator kept from the work before it; a few calls
// first bring it to the state of a service that makes call after call.
constexpr double kCallWarmUpSeconds = 0.3;
// Long enough for every thread to go through the chunks a few times.
constexpr double kThreadSecondsPerRepetition = 1.0;
constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr std::string_view kChunksFlag = "--chunks=";
constexpr int kVerbosity = 0;
constexpr int kSmallMemory = 0;

// The names of the stage clock's stages, as the counters of stages/ show them.
constexpr const char* kStageNames[quilvane::kStages] = {"grid",   "decompress", "walk",   "render",
                                                        "encode", "file",       "release"};

struct Chunk {
    std::string set;
    std::string name;
    std::vector<unsigned char> bytes;
    std::vector<std::span<const unsigned char>> streams;  // what the record loop hands to bzip2
};

// The bzip2 streams of a chunk as the record loop finds them (the same search), each with the
// bytes that the decompressor consumed from it.
std::vector<std::span<const unsigned char>> find_streams(const std::vector<unsigned char>& bytes) {
    std::vector<std::span<const unsigned char>> streams;
    const unsigned char* cursor = bytes.data();
    std::uint64_t remaining = bytes.size();
    quilvane::skip_volume_header(cursor, remaining);
    using quilvane::kMagicSearchSpan, quilvane::kMinRemaining, quilvane::kStreamMagic;
    const std::unique_ptr<char[]> record(new char[quilvane::kRecordBufferSize]);
    while (remaining > kMinRemaining) {
        const std::uint64_t offsets = std::min(kMagicSearchSpan, remaining - kStreamMagic.size());
        std::uint64_t skip = 0;
        while (skip < offsets && !std::equal(kStreamMagic.begin(), kStreamMagic.end(), cursor + skip)) ++skip;
        if (skip == offsets) break;
        cursor += skip;
        remaining -= skip;
        bz_stream stream{};
        BZ2_bzDecompressInit(&stream, kVerbosity, kSmallMemory);
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(cursor));
        stream.avail_in = static_cast<unsigned>(remaining);
        stream.next_out = record.get();
        stream.avail_out = static_cast<unsigned>(quilvane::kRecordBufferSize);
        BZ2_bzDecompress(&stream);
        const std::uint64_t consumed = stream.total_in_lo32;
        BZ2_bzDecompressEnd(&stream);
        if (consumed == 0) break;
        streams.emplace_back(cursor, consumed);
        cursor += consumed;
        remaining -= consumed;
    }
    return streams;
}

std::vector<Chunk> load_chunks(const std::string& set, const std::filesystem::path& folder) {
    std::vector<Chunk> chunks;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        std::fprintf(stderr, "quilvane_bench: no %s chunks: %s is absent\n", set.c_str(), folder.c_str());
        return chunks;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        chunks.push_back({set, file.filename().string(), {std::istreambuf_iterator<char>(in), {}}, {}});
    }
    // The spans point into each chunk's own bytes, which stay where they are from here on.
    for (Chunk& chunk : chunks) chunk.streams = find_streams(chunk.bytes);
    return chunks;
}

PolarGrid decode(const Chunk& chunk) {
    PolarGrid grid;
    quilvane::decode_chunk(chunk.bytes.data(), chunk.bytes.size(), grid);
    return grid;
}

// libbz2 and nothing else: each stream of the chunk decompressed into out.
void bzip2_only(const Chunk& chunk, char* out) {
    for (const auto& input : chunk.streams) {
        bz_stream stream{};
        BZ2_bzDecompressInit(&stream, kVerbosity, kSmallMemory);
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
        stream.avail_in = static_cast<unsigned>(input.size());
        stream.next_out = out;
        stream.avail_out = static_cast<unsigned>(quilvane::kRecordBufferSize);
        BZ2_bzDecompress(&stream);
        BZ2_bzDecompressEnd(&stream);
        benchmark::DoNotOptimize(out);
    }
}

// The record loop of a whole volume, its records decompressed and left alone.
void records_only(const Chunk& volume) {
    struct Ignoring final : quilvane::RecordVisitor {
        void record(std::span<const unsigned char> buffer, std::uint64_t) override {
            benchmark::DoNotOptimize(buffer.data());
        }
    } ignoring;
    const unsigned char* data = volume.bytes.data();
    std::uint64_t size = volume.bytes.size();
    quilvane::skip_volume_header(data, size);
    quilvane::for_each_record(data, size, ignoring);
}

// Each set's chunks end to end, as a whole volume.
std::vector<Chunk> volumes_of(const std::vector<Chunk>& chunks) {
    std::vector<Chunk> volumes;
    for (const Chunk& chunk : chunks) {
        if (volumes.empty() || volumes.back().set != chunk.set) volumes.push_back({chunk.set, "volume", {}, {}});
        volumes.back().bytes.insert(volumes.back().bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    return volumes;
}

// One process_chunk, as the module runs it with the lock released.
void whole_call(const Chunk& chunk, const std::string& path, quilvane::StageClock* clock = nullptr) {
    quilvane::PngFileSink sink(path, clock);
    quilvane::render_chunk(chunk.bytes.data(), chunk.bytes.size(), sink, clock);
}

// The render with the pixel loop's copy for any CPU, which render_reflectivity leaves to CPUs
// without x86-64-v3; the image is a plain zeroed heap buffer.
void render_portable(const PolarGrid& grid) {
    std::vector<unsigned char> image(quilvane::kImageBytes, 0);
    const auto rows = std::make_unique<quilvane::GridRows>(quilvane::grid_rows(grid));
    quilvane::disc_kernels(quilvane::KernelSet::portable)
        .draw_rows(*rows, 0, quilvane::kImageSize, image.data(), quilvane::kImageStride);
    benchmark::DoNotOptimize(image.data());
}

// Rows drawn a band at a time into one buffer, as the writer asks for them, and dropped.
class DrawnRows final : public quilvane::PictureSink {
public:
    void write(const quilvane::Picture& picture) override {
        const quilvane::PictureShape shape = picture.shape();
        constexpr std::size_t kRows = 16;
        std::vector<unsigned char> band(shape.row_bytes() * kRows);
        for (std::size_t y = 0; y < static_cast<std::size_t>(shape.height); y += kRows) {
            const std::size_t rows = std::min(kRows, static_cast<std::size_t>(shape.height) - y);
            picture.draw_rows(y, rows, band.data(), shape.row_bytes());
        }
        benchmark::DoNotOptimize(band.data());
    }
};

const quilvane::Palette& reflectivity_palette() {
    static const quilvane::Palette palette = quilvane::parse_palette(quilvane::find_builtin_palette("REF")->text);
    return palette;
}

// The lowest cut's first moment at a grid of ground points a degree of latitude about the site:
// how many of them hold a value.
std::size_t sampled_ground(const quilvane::Volume& volume) {
    constexpr int kSide = 1200;
    constexpr double kHalfSpanDegrees = 1.0;
    const quilvane::Sweep& sweep = volume.sweeps.front();
    const quilvane::SweepSampler sampler(sweep, sweep.moments.front());
    const double lat0 = *volume.latitude, lon0 = *volume.longitude;
    const double height = volume.site_height_m.value_or(0) + volume.feedhorn_height_m.value_or(0);
    std::size_t valid = 0;
    for (int row = 0; row < kSide; ++row) {
        const double lat = lat0 + kHalfSpanDegrees * (1.0 - 2.0 * (row + 0.5) / kSide);
        for (int column = 0; column < kSide; ++column) {
            const double lon = lon0 + kHalfSpanDegrees * (2.0 * (column + 0.5) / kSide - 1.0);
            const quilvane::GroundGate gate = quilvane::ground_gate(lat0, lon0, height, sweep.fixed_angle, lat, lon);
            valid += quilvane::sample_ground(sampler, gate).flag == quilvane::kValidGate;
        }
    }
    return valid;
}

quilvane::SweepRequest lowest_reflectivity() {
    quilvane::SweepRequest request;
    request.palette = &reflectivity_palette();
    return request;
}

void discard(void*, void* data, int) { benchmark::DoNotOptimize(data); }

std::size_t encode(const RgbaImage& image, quilvane::KernelSet set) {
    return quilvane::write_png(image.data(), quilvane::kImageSize, quilvane::kImageSize, quilvane::kChannels,
                               quilvane::kImageStride, set)
        .size();
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void count_faults(benchmark::State& state, long before) {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
}

template <typename Work>
void timed(benchmark::State& state, Work&& work) {
    const long faults = minor_faults();
    for (auto _ : state) work();
    count_faults(state, faults);
}

// The call with the stage clock: each stage's milliseconds a call, and their sum, beside the
// benchmark's own time of the whole call.
void staged(benchmark::State& state, const Chunk& chunk, const std::string& path) {
    quilvane::StageClock clock;
    const long faults = minor_faults();
    for (auto _ : state) {
        whole_call(chunk, path, &clock);
        clock.stop();
    }
    count_faults(state, faults);
    double sum = 0.0;
    for (std::size_t s = 0; s < quilvane::kStages; ++s) {
        const double ms = clock.spent(static_cast<Stage>(s)).count() * 1e3;
        sum += ms;
        state.counters[kStageNames[s]] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
    }
    state.counters["stage_sum"] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
}

// Threads going through the chunks in turn, each from its own offset, each call an item.
using ChunkSet = std::vector<const Chunk*>;

std::size_t first_chunk(const benchmark::State& state, std::size_t chunks) {
    return static_cast<std::size_t>(state.thread_index()) * chunks / static_cast<std::size_t>(state.threads());
}

std::string thread_path(const std::string& path, int thread) { return path + "-" + std::to_string(thread); }

void threaded_calls(benchmark::State& state, const ChunkSet& chunks, const std::string& path) {
    std::size_t i = first_chunk(state, chunks.size());
    const std::string mine = thread_path(path, state.thread_index());
    for (auto _ : state) whole_call(*chunks[i++ % chunks.size()], mine);
    state.SetItemsProcessed(state.iterations());
}

void threaded_bzip2(benchmark::State& state, const ChunkSet& chunks) {
    std::size_t i = first_chunk(state, chunks.size());
    const std::unique_ptr<char[]> out(new char[quilvane::kRecordBufferSize]);
    for (auto _ : state) bzip2_only(*chunks[i++ % chunks.size()], out.get());
    state.SetItemsProcessed(state.iterations());
}

// Inputs of the later stages, made once per chunk, outside the timing.
struct Prepared {
    const Chunk* chunk;
    std::string id;
    std::shared_ptr<PolarGrid> grid;
    std::shared_ptr<RgbaImage> image;
};

// ./dev bench runs the repetitions of all benchmarks in random order, so that a change in the
// machine's speed during the run spreads evenly over the stages that a ratio compares.
void register_all(const std::vector<Chunk>& chunks, const std::vector<Chunk>& volumes, const std::string& png_path) {
    std::vector<Prepared> prepared;
    for (const Chunk& chunk : chunks) {
        auto grid = std::make_shared<PolarGrid>(decode(chunk));
        auto image = std::make_shared<RgbaImage>(quilvane::render_reflectivity(*grid));
        prepared.push_back({&chunk, chunk.set + "/" + chunk.name, grid, image});
    }
    auto settings = [](benchmark::internal::Benchmark* b, double warm_up = 0.0) {
        b->Unit(benchmark::kMillisecond)->MinTime(kMinSecondsPerRepetition)->MinWarmUpTime(warm_up)->UseRealTime();
    };
    auto add = [&](const std::string& name, auto work, double warm_up = 0.0) {
        settings(benchmark::RegisterBenchmark(name, [work](benchmark::State& state) { timed(state, work); }), warm_up);
    };
    const std::shared_ptr<std::vector<unsigned char>> out(new std::vector<unsigned char>(quilvane::kRecordBufferSize));
    for (const Prepared& p : prepared) {
        add("decode/" + p.id, [c = p.chunk] { benchmark::DoNotOptimize(decode(*c)); });
    }
    for (const Prepared& p : prepared) {
        add("bzip2/" + p.id, [c = p.chunk, out] { bzip2_only(*c, reinterpret_cast<char*>(out->data())); });
    }
    for (const Prepared& p : prepared) quilvane::bench::register_bzip2(p.id, p.chunk->bytes);
    for (const Prepared& p : prepared) {
        add("render/" + p.id, [grid = p.grid] { benchmark::DoNotOptimize(quilvane::render_reflectivity(*grid)); });
    }
    for (const Prepared& p : prepared) {
        add("render_portable/" + p.id, [grid = p.grid] { render_portable(*grid); });
    }
    for (const Prepared& p : prepared) {
        add("encode/" + p.id,
            [image = p.image] { benchmark::DoNotOptimize(encode(*image, quilvane::best_kernel_set())); });
    }
    for (const Prepared& p : prepared) {
        add("encode_portable/" + p.id,
            [image = p.image] { benchmark::DoNotOptimize(encode(*image, quilvane::KernelSet::portable)); });
    }
    for (const Prepared& p : prepared) {
        add("encode_stb/" + p.id, [image = p.image] {
            quilvane::encode_png_stb(image->data(), {quilvane::kImageSize, quilvane::kImageSize, quilvane::kChannels},
                                     quilvane::kImageStride, discard, nullptr);
        });
    }
    for (const Prepared& p : prepared) {
        add("call/" + p.id, [c = p.chunk, png_path] { whole_call(*c, png_path); }, kCallWarmUpSeconds);
    }
    for (const Chunk& volume : volumes) {
        const std::string id = volume.set + "/" + volume.name;
        add("records/" + id, [v = &volume] { records_only(*v); });
        add("read_volume/" + id,
            [v = &volume] { benchmark::DoNotOptimize(quilvane::read_volume(v->bytes.data(), v->bytes.size())); });
        // What render_sweep reads: the moment alone, and of it the chosen cut alone.
        add("read_volume_ref/" + id, [v = &volume] {
            benchmark::DoNotOptimize(quilvane::read_volume(v->bytes.data(), v->bytes.size(),
                                                           quilvane::MomentChoice::only(quilvane::MomentKind::ref)));
        });
        add("read_cut/" + id, [v = &volume] {
            benchmark::DoNotOptimize(quilvane::read_volume_cut(
                v->bytes.data(), v->bytes.size(), quilvane::MomentChoice::only(quilvane::MomentKind::ref),
                [](std::span<const quilvane::CutSummary> cuts) {
                    return cuts.empty() ? std::nullopt : std::optional<std::size_t>(0);
                }));
        });
        add(
            "sweep/" + id,
            [v = &volume, png_path] {
                quilvane::PngFileSink sink(png_path);
                quilvane::render_sweep(v->bytes.data(), v->bytes.size(), lowest_reflectivity(), sink);
            },
            kCallWarmUpSeconds);
        auto read = std::make_shared<quilvane::Volume>(quilvane::read_volume(volume.bytes.data(), volume.bytes.size()));
        add("sweep_draw/" + id, [read] {
            DrawnRows sink;
            quilvane::render_sweep(*read, lowest_reflectivity(), sink);
        });
        if (read->latitude && read->longitude && !read->sweeps.empty() && !read->sweeps.front().moments.empty()) {
            add("sample_ground/" + id, [read] { benchmark::DoNotOptimize(sampled_ground(*read)); });
        }
    }
    for (const Prepared& p : prepared) {
        settings(
            benchmark::RegisterBenchmark(
                "stages/" + p.id, [c = p.chunk, png_path](benchmark::State& state) { staged(state, *c, png_path); }),
            kCallWarmUpSeconds);
    }

    if (chunks.empty()) return;
    const std::string& set = chunks.front().set;
    auto first_set = std::make_shared<ChunkSet>();
    for (const Chunk& chunk : chunks) {
        if (chunk.set == set) first_set->push_back(&chunk);
    }
    for (const int threads : kThreadCounts) {
        benchmark::RegisterBenchmark(
            "threads/module/" + set,
            [first_set, png_path](benchmark::State& state) { threaded_calls(state, *first_set, png_path); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(kThreadSecondsPerRepetition)
            ->MinWarmUpTime(kCallWarmUpSeconds)
            ->UseRealTime()
            ->Threads(threads);
        benchmark::RegisterBenchmark("threads/bzip2/" + set,
                                     [first_set](benchmark::State& state) { threaded_bzip2(state, *first_set); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(kThreadSecondsPerRepetition)
            ->UseRealTime()
            ->Threads(threads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> passed{argv[0]};
    std::vector<Chunk> chunks;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with(kChunksFlag)) {
            passed.push_back(argv[i]);
            continue;
        }
        const std::string_view option = arg.substr(kChunksFlag.size());
        const auto colon = option.find(':');
        if (colon == std::string_view::npos) {
            std::fprintf(stderr, "quilvane_bench: expected --chunks=SET:FOLDER, got %s\n", argv[i]);
            return 2;
        }
        auto loaded = load_chunks(std::string(option.substr(0, colon)), std::string(option.substr(colon + 1)));
        std::move(loaded.begin(), loaded.end(), std::back_inserter(chunks));
    }
    int count = static_cast<int>(passed.size());
    benchmark::Initialize(&count, passed.data());
    const std::string png_path =
        (std::filesystem::temp_directory_path() / ("quilvane-bench-" + std::to_string(getpid()) + ".png")).string();
    const std::vector<Chunk> volumes = volumes_of(chunks);
    register_all(chunks, volumes, png_path);
    benchmark::AddCustomContext(
        "kernels", quilvane::best_kernel_set() == quilvane::KernelSet::x86_64_v3 ? "x86-64-v3" : "portable");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(png_path);
    for (int thread = 0; thread < kThreadCounts[std::size(kThreadCounts) - 1]; ++thread) {
        std::filesystem::remove(thread_path(png_path, thread));
    }
    return 0;
}
