// Native benchmarks of one call's stages, chunk by chunk: the decode (grid, bzip2 and message
// walk), bzip2 alone, the render (and its pixel loop's portable copy), the encode by our writer
// (with the kernels chosen at run time, and with the portable ones) and by the library's own
// writer as the QUILVANE_STB_ENCODER build has it, and the whole call. For each set's chunks
// concatenated into one volume: the record loop with nothing done with the records (the
// decompressor's own time) and read_volume of every moment. Each benchmark also counts the page
// faults of one iteration.
//
// usage: quilvane_bench --chunks=SET:FOLDER... [Google Benchmark flags]
// Every file in FOLDER is one chunk; a missing folder is reported and skipped.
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
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "bench/bzip2_bench.hpp"
#include "level2/records.hpp"
#include "level2/volume.hpp"
#include "quilvane/polar_grid.hpp"
#include "quilvane/rgba_image.hpp"
#include "render/draw_disc.hpp"
#include "render/png.hpp"
#include "render/png_kernels.hpp"
#include "render/png_writer.hpp"
#include "render/stb_png_encoder.hpp"
#include "render/render.hpp"

namespace {

using quilvane::PolarGrid;
using quilvane::RgbaImage;

constexpr double kMinSecondsPerRepetition = 0.05;
// A call's page faults depend on what the allocator kept from the work before it; a few calls
// first bring it to the state of a service that makes call after call.
constexpr double kCallWarmUpSeconds = 0.3;
constexpr std::string_view kChunksFlag = "--chunks=";

struct Chunk {
    std::string set;
    std::string name;
    std::vector<unsigned char> bytes;
};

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
        chunks.push_back({set, file.filename().string(), {std::istreambuf_iterator<char>(in), {}}});
    }
    return chunks;
}

PolarGrid decode(const Chunk& chunk) {
    const unsigned char* data = chunk.bytes.data();
    std::uint64_t size = chunk.bytes.size();
    quilvane::skip_volume_header(data, size);
    PolarGrid grid;
    quilvane::decompress_records(data, size, grid);
    return grid;
}

// The bzip2 work of a call and nothing else: the same stream search, a fresh zeroed record
// buffer per stream, no message walk.
void bzip2_only(const Chunk& chunk) {
    const unsigned char* cursor = chunk.bytes.data();
    std::uint64_t remaining = chunk.bytes.size();
    quilvane::skip_volume_header(cursor, remaining);
    using quilvane::kMagicSearchSpan, quilvane::kMinRemaining, quilvane::kStreamMagic;
    while (remaining > kMinRemaining) {
        const std::uint64_t offsets = std::min(kMagicSearchSpan, remaining - kStreamMagic.size());
        std::uint64_t skip = 0;
        while (skip < offsets && !std::equal(kStreamMagic.begin(), kStreamMagic.end(), cursor + skip)) ++skip;
        if (skip == offsets) return;
        cursor += skip;
        remaining -= skip;
        std::unique_ptr<char, decltype(&std::free)> record(
            static_cast<char*>(std::calloc(quilvane::kRecordBufferSize, 1)), &std::free);
        bz_stream stream{};
        BZ2_bzDecompressInit(&stream, 0, 0);
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(cursor));
        stream.avail_in = static_cast<unsigned>(remaining);
        stream.next_out = record.get();
        stream.avail_out = static_cast<unsigned>(quilvane::kRecordBufferSize);
        BZ2_bzDecompress(&stream);
        const std::uint64_t consumed = stream.total_in_lo32;
        BZ2_bzDecompressEnd(&stream);
        benchmark::DoNotOptimize(record.get());
        if (consumed == 0) return;
        cursor += consumed;
        remaining -= consumed;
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
        if (volumes.empty() || volumes.back().set != chunk.set) volumes.push_back({chunk.set, "volume", {}});
        volumes.back().bytes.insert(volumes.back().bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    return volumes;
}

// The stages of one process_chunk, as the module runs them with the lock released.
void whole_call(const Chunk& chunk, const std::string& path) {
    const unsigned char* data = chunk.bytes.data();
    std::uint64_t size = chunk.bytes.size();
    quilvane::skip_volume_header(data, size);
    PolarGrid grid;
    quilvane::decompress_records(data, size, grid);
    const RgbaImage image = quilvane::render_reflectivity(grid);
    quilvane::save_png(image, path);
}

// The render with the pixel loop's copy for any CPU, which render_reflectivity leaves to CPUs
// without x86-64-v3; the image is a plain zeroed heap buffer.
void render_portable(const PolarGrid& grid) {
    std::vector<unsigned char> image(quilvane::kImageBytes, 0);
    quilvane::draw_disc_portable(quilvane::row_cells(grid).data(), image.data());
    benchmark::DoNotOptimize(image.data());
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

template <typename Work>
void timed(benchmark::State& state, Work&& work) {
    const long faults = minor_faults();
    for (auto _ : state) work();
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - faults), benchmark::Counter::kAvgIterations);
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
    auto add = [](const std::string& name, auto work, double warm_up = 0.0) {
        benchmark::RegisterBenchmark(name, [work](benchmark::State& state) { timed(state, work); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(kMinSecondsPerRepetition)
            ->MinWarmUpTime(warm_up)
            ->UseRealTime();
    };
    for (const Prepared& p : prepared) {
        add("decode/" + p.id, [c = p.chunk] { benchmark::DoNotOptimize(decode(*c)); });
    }
    for (const Prepared& p : prepared) add("bzip2/" + p.id, [c = p.chunk] { bzip2_only(*c); });
    for (const Prepared& p : prepared) quilvane::bench::register_bzip2(p.id, p.chunk->bytes);
    for (const Prepared& p : prepared) {
        add("render/" + p.id, [grid = p.grid] { benchmark::DoNotOptimize(quilvane::render_reflectivity(*grid)); });
    }
    for (const Prepared& p : prepared) {
        add("render_portable/" + p.id, [grid = p.grid] { render_portable(*grid); });
    }
    for (const Prepared& p : prepared) {
        add("encode/" + p.id, [image = p.image] { benchmark::DoNotOptimize(encode(*image, quilvane::best_kernel_set())); });
    }
    for (const Prepared& p : prepared) {
        add("encode_portable/" + p.id,
            [image = p.image] { benchmark::DoNotOptimize(encode(*image, quilvane::KernelSet::portable)); });
    }
    for (const Prepared& p : prepared) {
        add("encode_stb/" + p.id, [image = p.image] { quilvane::encode_png_stb(*image, discard, nullptr); });
    }
    for (const Prepared& p : prepared) {
        add("call/" + p.id, [c = p.chunk, png_path] { whole_call(*c, png_path); }, kCallWarmUpSeconds);
    }
    for (const Chunk& volume : volumes) {
        const std::string id = volume.set + "/" + volume.name;
        add("records/" + id, [v = &volume] { records_only(*v); });
        add("read_volume/" + id,
            [v = &volume] { benchmark::DoNotOptimize(quilvane::read_volume(v->bytes.data(), v->bytes.size())); });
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
    benchmark::AddCustomContext("kernels",
                                quilvane::best_kernel_set() == quilvane::KernelSet::x86_64_v3 ? "x86-64-v3" : "portable");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(png_path);
    return 0;
}
