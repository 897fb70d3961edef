// Arbitrary bytes through our compressor and stb's, or as an image through both PNG writers:
// any difference in the bytes is a failure. The bytes are also read as a palette table, and the
// picture render_sweep draws with one that parses goes through both writers.
#include "tests/fuzz/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!quilvane::fuzz::writer_matches_stb(data, size)) __builtin_trap();
    return 0;
}
