#include "tests/support/screen_image.hpp"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_set>

namespace quillfern::tests {
namespace {

// Field indexes of the XWD file header (25 CARD32 values, most significant byte first).
enum XwdField {
    header_size = 0,
    pixmap_format = 2,
    pixmap_width = 4,
    pixmap_height = 5,
    byte_order = 7,
    bits_per_pixel = 11,
    bytes_per_line = 12,
    visual_class = 13,
    red_mask = 14,
    green_mask = 15,
    blue_mask = 16,
    ncolors = 19,
    field_count = 25,
};
constexpr std::uint32_t z_pixmap = 2;
constexpr std::uint32_t true_color = 4;
constexpr std::size_t xwd_color_bytes = 12;

std::uint32_t big_endian(const unsigned char* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
}

// The 8-bit value of a channel given its mask.
std::uint32_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    const std::uint32_t value = (pixel & mask) >> shift;
    const std::uint32_t max = mask >> shift;
    return max == 255 ? value : value * 255 / max;
}

}  // namespace

std::optional<RgbImage> read_xwd_image(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < field_count * 4) return std::nullopt;
    std::uint32_t header[field_count];
    for (int i = 0; i < field_count; ++i) header[i] = big_endian(data.data() + i * 4);
    if (header[pixmap_format] != z_pixmap || header[visual_class] != true_color) return std::nullopt;
    const std::uint32_t bpp = header[bits_per_pixel];
    if (bpp != 24 && bpp != 32) return std::nullopt;
    const std::size_t offset = header[header_size] + std::size_t(header[ncolors]) * xwd_color_bytes;
    RgbImage image;
    image.width = static_cast<int>(header[pixmap_width]);
    image.height = static_cast<int>(header[pixmap_height]);
    const std::size_t stride = header[bytes_per_line];
    if (offset + stride * std::size_t(image.height) > data.size() || stride < std::size_t(image.width) * (bpp / 8))
        return std::nullopt;
    const bool msb_first = header[byte_order] == 1;
    image.pixels.resize(std::size_t(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* row = data.data() + offset + stride * y;
        for (int x = 0; x < image.width; ++x) {
            const unsigned char* p = row + x * (bpp / 8);
            std::uint32_t pixel = 0;
            const int bytes = static_cast<int>(bpp / 8);
            for (int b = 0; b < bytes; ++b)
                pixel |= std::uint32_t(p[b]) << (8 * (msb_first ? bytes - 1 - b : b));
            image.pixels[std::size_t(y) * image.width + x] = (channel(pixel, header[red_mask]) << 16) |
                                                            (channel(pixel, header[green_mask]) << 8) |
                                                            channel(pixel, header[blue_mask]);
        }
    }
    return image;
}

std::optional<Rectangle> content_bounds(const RgbImage& image, std::uint32_t background) {
    int left = image.width, top = image.height, right = -1, bottom = -1;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.at(x, y) != background) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return std::nullopt;
    return Rectangle{left, top, right - left + 1, bottom - top + 1};
}

std::size_t distinct_colours(const RgbImage& image, const Rectangle& area) {
    std::unordered_set<std::uint32_t> seen;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) seen.insert(image.at(x, y));
    return seen.size();
}

RgbImage crop(const RgbImage& image, const Rectangle& area) {
    RgbImage out;
    out.width = area.width;
    out.height = area.height;
    out.pixels.reserve(std::size_t(area.width) * area.height);
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) out.pixels.push_back(image.at(x, y));
    return out;
}

bool write_png(const std::filesystem::path& file, const RgbImage& image) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
    if (!out) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_write_struct(png, info); }
    } release{&png, &info};
    if (!info) return false;
    std::vector<unsigned char> row(std::size_t(image.width) * 3);
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, out.get());
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::uint32_t pixel = image.at(x, y);
            row[x * 3] = static_cast<unsigned char>(pixel >> 16);
            row[x * 3 + 1] = static_cast<unsigned char>(pixel >> 8);
            row[x * 3 + 2] = static_cast<unsigned char>(pixel);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace quillfern::tests
