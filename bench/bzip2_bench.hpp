// The bzip2 decoders' native benchmarks, registered chunk by chunk by the benchmark's main.
#pragma once

#include <string>
#include <vector>

namespace quilvane::bench {

// Registers decompress_libbz2/ID, decompress_ours/ID and decompress_ours_portable/ID for a chunk
// that holds at least one stream.
void register_bzip2(const std::string& id, const std::vector<unsigned char>& chunk);

}  // namespace quilvane::bench
