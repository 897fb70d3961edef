// Arbitrary bytes at the end of a full record buffer, where every read meets the buffer's end.
#include "tests/fuzz/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quilvane::fuzz::walk_record_tail(data, size);
    return 0;
}
