// Arbitrary bytes as a whole chunk, drawn, described and read for every moment: header test,
// stream search, bzip2 or an uncompressed volume, walk.
#include "tests/fuzz/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quilvane::fuzz::decode_chunk(data, size);
    return 0;
}
