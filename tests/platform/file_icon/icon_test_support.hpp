/*
 * Makes small PNGs and the JSON entries that describe icons, and takes finished PNGs apart again,
 * so a test can compare single pixels and chunk order. Encoding uses the project's encode_rgba_png
 * while decoding uses libpng, so a decoded pixel is checked by a second implementation. Only
 * set_mtime touches the file system; the other functions work on memory alone.
 */
#pragma once
// Shared set-up of the icon tests: icon entries for the emulated shell's "icons" section, PNG
// decoding for looking at pixels, and file times on the host.
#include "core/shared/base64.hpp"
#include "platform/file_icon/png.hpp"

#include <nlohmann/json.hpp>
#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::tests::icons {

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    // Rows are packed from the top with four bytes per pixel: at(32, 32) in a 64-wide image is
    // byte (32 * 64 + 32) * 4 = 8320. The caller keeps x and y inside the image, and the pointer
    // lasts as long as rgba is not resized.
    const std::uint8_t* at(int x, int y) const { return &rgba[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

inline std::optional<Pixels> decode(const std::vector<std::uint8_t>& png) {
    png_image image;
    // libpng's simplified API wants the struct zeroed and its version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so the format is set first; with RGBA a 64 by 64 image
    // takes 16384 bytes.
    Pixels out{static_cast<int>(image.width), static_cast<int>(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 means rows without padding, which Pixels::at relies on.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

// A small PNG of one colour.
inline std::vector<std::uint8_t> solid_png(int size, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < size * size; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    return platform::file_icon::encode_rgba_png(pixels, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)).value();
}

inline nlohmann::json png_icon(const std::vector<std::uint8_t>& png) { return {{"png", core::shared::base64::encode(png)}}; }
inline nlohmann::json fill_icon(std::string colour, int size = 32) { return {{"fill", std::move(colour)}, {"size", size}}; }

// The chunk types of a PNG file, in order.
inline std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& png) {
    std::vector<std::string> types;
    // Chunks begin after the 8-byte signature.
    std::size_t at = 8;
    // A chunk is at least 12 bytes long: length, type and CRC, four bytes each. An empty IEND
    // therefore still fits.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
        at += 12 + length;
    }
    return types;
}

// Sets access and modification time alike, and on a link changes the link itself, not its target.
inline void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = since / 1'000'000'000;
    times[0].tv_nsec = since % 1'000'000'000;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace quillfern::tests::icons
