// PNG files: the writer makes the file in memory, and it is written here in place over the
// path, where the errors of the file can be seen. The default build writes with our own writer,
// whose bytes are the library's; QUILVANE_STB_ENCODER builds it with the library's own writer,
// which takes the whole image at once.
#include "png/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct WriteTarget {
    const std::string* path;
    StageClock* clock;
    int error = 0;  // errno of the first failure, 0 when the whole file was written
};

// Writes every byte, resuming after interruptions; errno of the failure, or 0.
int write_all(int fd, const unsigned char* data, std::size_t length, std::size_t& written) {
    written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Called once with the whole file; it must not throw through the library's C code. The old
// file is overwritten and then cut to the new length, not emptied first: a file truncated to
// nothing and written again is flushed to the disk on close by some file systems (ext4), which
// cost a call on one thread more than the rest of its writing, and stalled the others.
void write_file(void* context, const void* data, std::size_t length) {
    auto* target = static_cast<WriteTarget*>(context);
    enter_stage(target->clock, Stage::file);
    Descriptor file(::open(target->path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        target->error = errno;
        return;
    }
    struct stat status{};
    const bool regular = ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
    std::size_t written = 0;
    target->error = write_all(file.get(), static_cast<const unsigned char*>(data), length, written);
    // Only what was written stays, as when the file was emptied first.
    if (regular && ::ftruncate(file.get(), static_cast<off_t>(written)) != 0 && target->error == 0) {
        target->error = errno;
    }
    const int closed = ::close(file.release());
    if (closed != 0 && target->error == 0) target->error = errno ? errno : EIO;
}

#if QUILVANE_STB_ENCODER
void write_stb_file(void* context, void* data, int size) { write_file(context, data, static_cast<std::size_t>(size)); }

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
