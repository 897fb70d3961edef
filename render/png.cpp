// PNG writing. stb_image_write is compiled here, and only here, with static linkage so that none
// of its functions or settings leaves the module. Its settings are read, never changed.
#include "render/png.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "render/encoder_memory.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO  // the file is written here, where its errors can be seen
#define STBIW_MALLOC(size) quilvane::EncoderMemory::allocate(size)
#define STBIW_REALLOC(block, size) quilvane::EncoderMemory::resize(block, size)
#define STBIW_FREE(block) quilvane::EncoderMemory::release(block)
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace quilvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

struct WriteTarget {
    const std::string* path;
    int error = 0;  // errno of the first failure, 0 when the whole file was written
};

// Called once by the encoder with the whole file; it must not throw through C code.
void write_file(void* context, void* data, int size) {
    auto* target = static_cast<WriteTarget*>(context);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(target->path->c_str(), "wb"));
    if (!file) {
        target->error = errno;
        return;
    }
    const auto length = static_cast<std::size_t>(size);
    errno = 0;
    if (std::fwrite(data, 1, length, file.get()) != length) target->error = errno ? errno : EIO;
    errno = 0;
    const int closed = std::fclose(file.release());
    if (closed != 0 && target->error == 0) target->error = errno ? errno : EIO;
}

}  // namespace

void save_png(const RgbaImage& image, const std::string& path) {
    WriteTarget target{&path};
    const EncoderMemory memory;  // frees what the encoder holds when it throws
    if (stbi_write_png_to_func(write_file, &target, kImageSize, kImageSize, kChannels, image.data(),
                               static_cast<int>(kImageStride)) == 0) {
        throw std::bad_alloc();
    }
    if (target.error != 0) throw std::system_error(target.error, std::generic_category(), path);
}

}  // namespace quilvane
