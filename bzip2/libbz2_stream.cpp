// libbz2 as the record loop has always called it: a fresh bz_stream, one BZ2_bzDecompress, the
// two counters. The decoder of the QUILVANE_LIBBZ2 build, and the reference of the tests.
#include <bzlib.h>

#include <new>

#include "bzip2/bzip2.hpp"

namespace quilvane {
namespace {

constexpr int kVerbosity = 0;
constexpr int kSmallMemory = 0;

// One bz_stream from set-up to end; ended on every way out.
class Decompressor {
public:
    Decompressor() {
        // The only failure possible with these arguments is the library's want of memory.
        if (BZ2_bzDecompressInit(&stream_, kVerbosity, kSmallMemory) != BZ_OK) throw std::bad_alloc();
    }
    ~Decompressor() { BZ2_bzDecompressEnd(&stream_); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    bz_stream& stream() noexcept { return stream_; }

private:
    bz_stream stream_{};  // null bzalloc, bzfree and opaque: the library's own allocator
};

}  // namespace

StreamCounts libbz2_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t out_size) {
    Decompressor decompressor;
    bz_stream& stream = decompressor.stream();
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream.avail_in = static_cast<unsigned>(in_size);
    stream.next_out = reinterpret_cast<char*>(out);
    stream.avail_out = static_cast<unsigned>(out_size);
    // Want of the library's working memory is the call's failure, not bad data: going on would
    // draw a chunk as if it held nothing.
    if (BZ2_bzDecompress(&stream) == BZ_MEM_ERROR) throw std::bad_alloc();
    return {stream.total_in_lo32, stream.total_out_lo32};
}

}  // namespace quilvane
