/*
 * Checks PNG files by their outer structure and encodes raw RGBA pixels into new ones. The check
 * walks the chunks by their length fields without decoding pixels or comparing checksums, which
 * keeps it cheap enough for every cache read and store. Encoding goes through libpng, whose output
 * callback collects the file in a vector.
 */
#include "platform/file_icon/png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>

namespace quillfern::platform::file_icon {

namespace {

// The caller must ensure four bytes from `at`. Each byte is widened before the shift, since a high
// bit shifted by 24 would not fit a signed int. The bytes 0, 0, 0, 13 give 13.
std::uint32_t read_u32_be(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
           std::uint32_t{bytes[at + 3]};
}

// The array type admits four letters and the terminator, of which the letters are compared. The
// caller must ensure four bytes from `at`.
bool type_is(std::span<const std::uint8_t> bytes, std::size_t at, const char (&type)[5]) {
    return std::equal(type, type + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A vector needs no flushing, but with a null pointer libpng would install its default flush,
// which treats the output pointer as a FILE.
void flush_nothing(png_structp) {}

// Large enough that the whole compressed image of an icon fits one IDAT chunk.
constexpr std::size_t compression_buffer_bytes = 1 << 20;

}  // namespace

bool has_png_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= png_signature.size() && std::equal(png_signature.begin(), png_signature.end(), bytes.begin());
}

bool passes_structural_check(std::span<const std::uint8_t> bytes) {
    // Twenty bytes cover the signature and the length and type fields read just below.
    if (bytes.size() < 20 || !has_png_signature(bytes)) return false;
    std::size_t at = 8;
    if (!type_is(bytes, at + 4, "IHDR") || read_u32_be(bytes, at) != 13) return false;
    // The whole IHDR chunk (8 + 13 + 4 bytes) and at least 12 bytes after it.
    if (bytes.size() < at + 25 + 12) return false;
    at += 25;
    // Twelve bytes are the smallest chunk: length, type and checksum. Each round advances by at
    // least that much, so the loop ends. In the shortest accepted file, IHDR ends at 33 and an
    // empty IEND at 45.
    while (at + 12 <= bytes.size()) {
        const std::uint64_t length = read_u32_be(bytes, at);
        // Computed in 64 bits, so a length near the 32-bit maximum cannot wrap round and pass the
        // next test.
        const std::uint64_t end = at + 12 + length;
        if (end > bytes.size()) return false;
        // IEND must be empty and end exactly at the last byte; trailing data fails the check.
        if (type_is(bytes, at + 4, "IEND")) return length == 0 && end == bytes.size();
        at = static_cast<std::size_t>(end);
    }
    return false;
}

std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height) {
    // Rows must be tightly packed at four bytes per pixel: 32 by 32 needs exactly 4096 bytes.
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    std::vector<png_const_bytep> rows(height);
    // The rows point into the caller's pixels without a copy; at width 32, row 1 starts at byte
    // 128.
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    // libpng reports errors by longjmp; nothing with a destructor is created below this point.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, append_bytes, flush_nothing);
    png_set_compression_level(png, 6);
    png_set_compression_buffer_size(png, compression_buffer_bytes);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // libpng's signature wants non-const rows, though writing does not change them.
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace quillfern::platform::file_icon
