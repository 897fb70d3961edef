// The bzip2 fuzz target's check of one input: our decoder, with every kernel build that runs,
// against libbz2 on the same stream and the same output buffer. The first three bytes say the
// buffer's size (big-endian; the record loop's 5 MiB from that size up), the rest is the stream.
// What libbz2 made is then drawn as a record, as the other targets draw what they read. The native
// tests replay every kept failure through this same function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bzip2/bzip2.hpp"
#include "level2/records.hpp"
#include "level2/volume.hpp"
#include "tests/fuzz/sweep_targets.hpp"

namespace quilvane::fuzz {

constexpr std::size_t kBzip2ControlBytes = 3;
constexpr unsigned char kBzip2Untouched = 0xA5;  // the buffers' bytes before a call

inline std::size_t bzip2_output_size(const unsigned char* control) {
    const std::size_t v = std::size_t{control[0]} << 16 | std::size_t{control[1]} << 8 | control[2];
    return std::min(v, kRecordBufferSize);
}

// Buffers kept from input to input; a call's output ends where its buffer ends, so that a write
// past its size is a heap overflow.
inline unsigned char* bzip2_buffer_end(int which) {
    static std::vector<unsigned char> buffers[2] = {std::vector<unsigned char>(kRecordBufferSize),
                                                    std::vector<unsigned char>(kRecordBufferSize)};
    return buffers[which].data() + kRecordBufferSize;
}

// False on the first difference in the buffer or in either count.
inline bool bzip2_matches_libbz2(const unsigned char* data, std::size_t size) {
    if (size < kBzip2ControlBytes) return true;
    const std::size_t out_size = bzip2_output_size(data);
    const unsigned char* stream = data + kBzip2ControlBytes;
    const std::size_t stream_size = size - kBzip2ControlBytes;
    unsigned char* want = bzip2_buffer_end(0) - out_size;
    unsigned char* got = bzip2_buffer_end(1) - out_size;
    std::memset(want, kBzip2Untouched, out_size);
    const StreamCounts reference = libbz2_decompress(stream, stream_size, want, out_size);
    for (KernelSet kernels : kKernelSets) {
        if (!kernel_set_runs(kernels)) continue;
        std::memset(got, kBzip2Untouched, out_size);
        const StreamCounts ours = bzip2_decompress(stream, stream_size, got, out_size, kernels);
        if (ours.consumed != reference.consumed || ours.produced != reference.produced ||
            std::memcmp(got, want, out_size) != 0) {
            return false;
        }
    }
    // What came out, as a record, drawn as every other target draws what it reads.
    draw_sweeps(read_record_volume({want, out_size}, reference.produced));
    return true;
}

}  // namespace quilvane::fuzz
