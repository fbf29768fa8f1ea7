#pragma once
// Screenshots in tests: the framebuffer that Xvfb keeps in a file (its -fbdir option writes the
// screen as an XWD image, kept current while the server runs) read as RGB pixels, and PNG output
// for test artifacts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::tests {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct Rectangle {
    int x = 0, y = 0, width = 0, height = 0;
};

// Reads a TrueColor ZPixmap XWD file of 24 or 32 bits per pixel (what Xvfb writes); nothing for
// anything else or a short file.
std::optional<RgbImage> read_xwd_image(const std::filesystem::path& file);

// The smallest rectangle holding every pixel that differs from `background`; nothing when none does.
std::optional<Rectangle> content_bounds(const RgbImage& image, std::uint32_t background);

// The number of distinct colours inside a rectangle.
std::size_t distinct_colours(const RgbImage& image, const Rectangle& area);

RgbImage crop(const RgbImage& image, const Rectangle& area);

// Writes an 8-bit RGB PNG; false on failure.
bool write_png(const std::filesystem::path& file, const RgbImage& image);

}  // namespace quillfern::tests
