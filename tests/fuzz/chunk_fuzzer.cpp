// Arbitrary bytes as a whole chunk, drawn and described: header test, stream search, bzip2, walk.
#include "tests/fuzz/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quilvane::fuzz::decode_chunk(data, size);
    return 0;
}
