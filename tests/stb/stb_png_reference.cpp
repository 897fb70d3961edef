// stb's own PNG file for raw pixels, for the Python tests that compare the module's files with
// it: stb_png_reference WIDTH HEIGHT CHANNELS < PIXELS > PNG (rows packed, top row first).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/stb/stb_reference.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT CHANNELS < PIXELS > PNG\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), channels = std::atoi(argv[3]);
    std::vector<unsigned char> pixels;
    unsigned char block[1 << 16];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, stdin)) > 0;) {
        pixels.insert(pixels.end(), block, block + got);
    }
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels) {
        std::fprintf(stderr, "%s: expected %s x %s x %s bytes, got %zu\n", argv[0], argv[1], argv[2], argv[3],
                     pixels.size());
        return 2;
    }
    const std::vector<unsigned char> png =
        quilvane::test::stb_png(pixels.data(), width, height, channels, width * channels);
    if (png.empty()) return 1;
    return std::fwrite(png.data(), 1, png.size(), stdout) == png.size() ? 0 : 1;
}
