// Arbitrary bytes at the start of a zeroed record buffer, straight to the message walk.
#include "tests/fuzz/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quilvane::fuzz::walk_record(data, size);
    return 0;
}
