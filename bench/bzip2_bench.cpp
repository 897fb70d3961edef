// Native benchmarks of the two bzip2 decoders: every stream of a chunk, found as the record loop
// finds it, decompressed by libbz2 and by ours (with the kernels chosen at run time, and with the
// portable ones) into the same warm record buffer. The decoders' own working memory is part of
// every call, as it is in the record loop.
#include "bench/bzip2_bench.hpp"

#include <benchmark/benchmark.h>

#include <memory>

#include "bzip2/bzip2.hpp"
#include "level2/records.hpp"

namespace quilvane::bench {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr double kMinSecondsPerRepetition = 0.05;

// The streams as the record loop cuts them from the chunk: what each decompression consumed.
std::vector<Bytes> streams_of(const Bytes& chunk) {
    const unsigned char* cursor = chunk.data();
    std::uint64_t remaining = chunk.size();
    skip_volume_header(cursor, remaining);
    std::vector<Bytes> streams;
    Bytes record(kRecordBufferSize);
    while (remaining > kMinRemaining) {
        const std::uint64_t skip = next_stream(cursor, remaining);
        if (skip == remaining) break;
        cursor += skip;
        remaining -= skip;
        const StreamCounts counts =
            libbz2_decompress(cursor, static_cast<std::size_t>(remaining), record.data(), record.size());
        if (counts.consumed == 0) break;
        streams.emplace_back(cursor, cursor + counts.consumed);
        cursor += counts.consumed;
        remaining -= counts.consumed;
    }
    return streams;
}

template <typename Decoder>
void add(const std::string& name, std::shared_ptr<const std::vector<Bytes>> streams, Decoder decoder) {
    auto record = std::make_shared<Bytes>(kRecordBufferSize);
    benchmark::RegisterBenchmark(
        name,
        [streams, record, decoder](benchmark::State& state) {
            for (auto _ : state) {
                for (const Bytes& s : *streams) {
                    benchmark::DoNotOptimize(decoder(s.data(), s.size(), record->data(), record->size()));
                }
                benchmark::ClobberMemory();
            }
        })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(kMinSecondsPerRepetition)
        ->UseRealTime();
}

}  // namespace

void register_bzip2(const std::string& id, const Bytes& chunk) {
    auto streams = std::make_shared<const std::vector<Bytes>>(streams_of(chunk));
    if (streams->empty()) return;
    add("decompress_libbz2/" + id, streams, libbz2_decompress);
    add("decompress_ours/" + id, streams,
        [](const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
            return bzip2_decompress(in, in_size, out, out_size, best_kernel_set());
        });
    add("decompress_ours_portable/" + id, streams,
        [](const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
            return bzip2_decompress(in, in_size, out, out_size, KernelSet::portable);
        });
}

}  // namespace quilvane::bench
