// PNG writing: the encoder makes the file in memory, and it is written here in place over the
// path, where the errors of the file can be seen.
#include "render/png.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "render/png_encoder.hpp"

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
    if (encode_png(image, write_file, &target) == 0) throw std::bad_alloc();
    if (target.error != 0) throw std::system_error(target.error, std::generic_category(), path);
}

}  // namespace quilvane
