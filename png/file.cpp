// PNG files: the writer makes the file in memory, and it is written here in place over the
// path, where the errors of the file can be seen. The default build writes with our own writer,
// whose bytes are the library's; QUILVANE_STB_ENCODER builds it with the library's own writer,
// which takes the whole image at once.
#include "png/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#if QUILVANE_STB_ENCODER
#include "quilvane/page_buffer.hpp"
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
    StageClock* clock;
    int error = 0;  // errno of the first failure, 0 when the whole file was written
};

// Called once with the whole file; it must not throw through the library's C code.
void write_file(void* context, const void* data, std::size_t length) {
    auto* target = static_cast<WriteTarget*>(context);
    enter_stage(target->clock, Stage::file);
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

void encode_and_write(const Picture& picture, WriteTarget& target) {
    const PictureShape shape = picture.shape();
    const std::size_t stride = shape.row_bytes();
    PageBuffer pixels(stride * static_cast<std::size_t>(shape.height), PageSize::huge, PageBuffer::Contents::any);
    picture.draw_rows(0, static_cast<std::size_t>(shape.height), pixels.data(), stride);
    enter_stage(target.clock, Stage::encode);
    if (encode_png_stb(pixels.data(), shape, stride, write_stb_file, &target) == 0) throw std::bad_alloc();
}
#else
void encode_and_write(const Picture& picture, WriteTarget& target) {
    const PngFile png = write_png(picture);
    write_file(&target, png.data(), png.size());
}
#endif

}  // namespace

void PngFileSink::write(const Picture& picture) {
    enter_stage(clock_, Stage::encode);
    WriteTarget target{&path_, clock_};
    encode_and_write(picture, target);
    if (target.error != 0) throw std::system_error(target.error, std::generic_category(), path_);
}

}  // namespace quilvane
