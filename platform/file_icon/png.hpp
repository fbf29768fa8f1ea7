#pragma once
// PNG files of the icon services: the encoder of the shell icon renderer and the structural check
// that the file-icon cache applies to every image it stores or reads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillfern::platform::file_icon {

inline constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Whether the bytes begin with the PNG signature.
bool has_png_signature(std::span<const std::uint8_t> bytes);

// The structural check: at least 20 bytes beginning with the signature; an IHDR chunk of 13 data
// bytes first, followed by at least 12 more bytes; every chunk inside the string; the walk ends
// at an IEND chunk of length 0 that ends exactly at the end. CRCs and the chunks between IHDR
// and IEND are not examined.
bool passes_structural_check(std::span<const std::uint8_t> bytes);

// A straight-alpha RGBA image (8 bits a channel, rows top to bottom) as a PNG file: IHDR (colour
// type 6, no interlace), the image data in one IDAT chunk (deflate level 6, each row filtered
// with the one of Sub, Up, Average and Paeth whose bytes have the smallest sum of absolute signed
// values), IEND; no ancillary chunks. None when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height);

}  // namespace quillfern::platform::file_icon
