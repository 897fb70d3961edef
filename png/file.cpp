// PNG writing: the writer makes the file in memory, and it is written here in place over the
// path, where the errors of the file can be seen. The default build writes with our own writer,
// whose bytes are the library's; QUILVANE_STB_ENCODER builds it with the library's own writer.
#include "png/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#if QUILVANE_STB_ENCODER
#include "tests/stb/stb_png_encoder.hpp"
#else
#include "png/writer.hpp"
#endif

namespace quilvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

struct WriteTarget {
    const std::string* path;
    int error = 0;  // errno of the first failure, 0 when the whole file was written
};

// Called once with the whole file; it must not throw through the library's C code.
void write_file(void* context, const void* data, std::size_t length) {
    auto* target = static_cast<WriteTarget*>(context);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(target->path->c_str(), "wb"));
    if (!file) {
        target->error = errno;
        return;
    }
    errno = 0;
    if (std::fwrite(data, 1, length, file.get()) != length) target->error = errno ? errno : EIO;
    errno = 0;
    const int closed = std::fclose(file.release());
    if (closed != 0 && target->error == 0) target->error = errno ? errno : EIO;
}

#if QUILVANE_STB_ENCODER
void write_stb_file(void* context, void* data, int size) {
    write_file(context, data, static_cast<std::size_t>(size));
}

void encode_and_write(const RgbaImage& image, WriteTarget& target) {
    if (encode_png_stb(image, write_stb_file, &target) == 0) throw std::bad_alloc();
}
#else
void encode_and_write(const RgbaImage& image, WriteTarget& target) {
    const PngFile png = write_png(image.data(), kImageSize, kImageSize, kChannels, kImageStride);
    write_file(&target, png.data(), png.size());
}
#endif

}  // namespace

void save_png(const RgbaImage& image, const std::string& path) {
    WriteTarget target{&path};
    encode_and_write(image, target);
    if (target.error != 0) throw std::system_error(target.error, std::generic_category(), path);
}

}  // namespace quilvane
