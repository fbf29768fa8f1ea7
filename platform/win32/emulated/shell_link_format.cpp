/*
 * Turns the bytes of a shell link into a ShellLinkData in one forward pass. Reader does the byte
 * access, while a running position moves past the ID list, the LinkInfo, the string texts and the
 * extra blocks in that order. Sizes stored in the file are the only guide to where the next part
 * starts, so a part measured wrongly would shift everything read after it. A declared size that
 * runs past the end makes the whole parse answer nullopt, while a text whose flag is clear just
 * stays unset.
 */
#include "platform/win32/emulated/shell_link_format.hpp"

#include <array>

namespace quillfern::platform::win32::emulated {

namespace {

constexpr std::uint32_t header_size = 0x4C;
constexpr std::array<std::uint8_t, 16> link_clsid{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
namespace link_flag {
constexpr std::uint32_t has_id_list = 0x1, has_link_info = 0x2, has_name = 0x4, has_relative_path = 0x8,
                        has_working_dir = 0x10, has_arguments = 0x20, has_icon_location = 0x40, is_unicode = 0x80,
                        force_no_link_info = 0x100, has_exp_string = 0x200;
}
constexpr std::uint32_t environment_block_signature = 0xA0000001;
constexpr std::uint32_t environment_block_size = 0x314;

// Windows-1252 bytes 0x80 to 0x9F; the rest maps to the same code point.
constexpr std::array<char16_t, 32> cp1252_high{
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    // Subtracts rather than adding offset and size, so a huge size cannot wrap around: with 100
    // bytes, offset 90 and size 20, only 10 are left and the answer is false.
    bool has(std::size_t offset, std::size_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
    std::optional<std::uint32_t> u32(std::size_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        std::uint32_t out = 0;
        // Little-endian: starts at the highest byte, so 4C 00 00 00 gives 0x4C whatever the host's
        // byte order.
        for (int i = 3; i >= 0; --i) out = (out << 8) | std::to_integer<std::uint32_t>(bytes_[offset + static_cast<std::size_t>(i)]);
        return out;
    }
    std::optional<std::uint16_t> u16(std::size_t offset) const {
        if (!has(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes_[offset]) | (std::to_integer<unsigned>(bytes_[offset + 1]) << 8));
    }
    // Not range-checked, unlike u16 and u32; callers test with has or a loop bound first.
    std::uint8_t u8(std::size_t offset) const { return std::to_integer<std::uint8_t>(bytes_[offset]); }
    // NUL-terminated text within [offset, limit).
    std::optional<std::u16string> ansi_z(std::size_t offset, std::size_t limit) const {
        std::u16string out;
        for (std::size_t i = offset; i < limit && i < bytes_.size(); ++i) {
            const auto byte = u8(i);
            if (byte == 0) return out;
            out.push_back(byte >= 0x80 && byte <= 0x9F ? cp1252_high[byte - 0x80] : static_cast<char16_t>(byte));
        }
        // Without a NUL before the limit or the end there is no text, so a string cannot take in
        // bytes of the next structure.
        return std::nullopt;
    }
    std::optional<std::u16string> unicode_z(std::size_t offset, std::size_t limit) const {
        std::u16string out;
        // Both bytes of a unit must lie inside the limit and the file, which is why u16 can be
        // dereferenced untested.
        for (std::size_t i = offset; i + 1 < limit && i + 1 < bytes_.size(); i += 2) {
            const auto unit = *u16(i);
            if (unit == 0) return out;
            out.push_back(static_cast<char16_t>(unit));
        }
        return std::nullopt;
    }
    std::size_t size() const { return bytes_.size(); }

private:
    std::span<const std::byte> bytes_;
};

}  // namespace

std::optional<ShellLinkData> parse_shell_link(std::span<const std::byte> bytes) {
    const Reader in(bytes);
    // An empty optional is unequal to any number, so input under four bytes fails here too. The
    // has test covers the whole header, which the unchecked class id and flags reads rely on.
    if (in.u32(0) != header_size || !in.has(0, header_size)) return std::nullopt;
    for (std::size_t i = 0; i < link_clsid.size(); ++i)
        if (in.u8(4 + i) != link_clsid[i]) return std::nullopt;
    ShellLinkData data;
    data.flags = *in.u32(0x14);
    std::size_t position = header_size;

    if (data.flags & link_flag::has_id_list) {
        auto size = in.u16(position);
        if (!size || !in.has(position + 2, *size)) return std::nullopt;
        // The stored size leaves out its own two bytes: a size of 0x14 moves the position from
        // 0x4C to 0x62.
        position += 2 + *size;
    }
    if ((data.flags & link_flag::has_link_info) && !(data.flags & link_flag::force_no_link_info)) {
        auto size = in.u32(position);
        auto header = in.u32(position + 4);
        auto info_flags = in.u32(position + 8);
        if (!size || !header || !info_flags || *size < 0x1C || !in.has(position, *size)) return std::nullopt;
        const std::size_t base = position;
        const std::size_t limit = base + *size;
        if (*info_flags & 0x1) {  // VolumeIDAndLocalBasePath
            std::optional<std::u16string> local, suffix;
            // Only a header of at least 0x24 bytes has room for the Unicode offsets at 0x1C and
            // 0x20; an offset of 0 means no such text.
            if (*header >= 0x24) {
                auto local_offset = in.u32(base + 0x1C);
                auto suffix_offset = in.u32(base + 0x20);
                if (local_offset && *local_offset) local = in.unicode_z(base + *local_offset, limit);
                if (suffix_offset && *suffix_offset) suffix = in.unicode_z(base + *suffix_offset, limit);
            }
            if (!local) {
                auto local_offset = in.u32(base + 0x10);
                auto suffix_offset = in.u32(base + 0x18);
                if (local_offset && *local_offset) local = in.ansi_z(base + *local_offset, limit);
                if (suffix_offset && *suffix_offset) suffix = in.ansi_z(base + *suffix_offset, limit);
            }
            if (!local) return std::nullopt;
            std::u16string path = *local;
            // Joins with exactly one added backslash where needed: "C:\docs" and "a.txt" give
            // "C:\docs\a.txt", while "C:\" gets no second one. An empty suffix leaves the local
            // path as it is.
            if (suffix && !suffix->empty()) {
                if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
                path += *suffix;
            }
            data.link_info_path = std::move(path);
        }
        // Continues from the declared size, not from where the strings ended.
        position = limit;
    }

    const bool unicode = (data.flags & link_flag::is_unicode) != 0;
    auto string_data = [&](std::uint32_t flag, std::optional<std::u16string>& target) -> bool {
        if (!(data.flags & flag)) return true;
        auto count = in.u16(position);
        if (!count) return false;
        position += 2;
        // The count is in characters, not bytes: 5 takes 10 bytes in Unicode and 5 in ANSI.
        const std::size_t length = unicode ? std::size_t{*count} * 2 : *count;
        if (!in.has(position, length)) return false;
        std::u16string text;
        for (std::size_t i = 0; i < *count; ++i) {
            if (unicode) {
                text.push_back(static_cast<char16_t>(*in.u16(position + i * 2)));
            } else {
                const auto byte = in.u8(position + i);
                text.push_back(byte >= 0x80 && byte <= 0x9F ? cp1252_high[byte - 0x80] : static_cast<char16_t>(byte));
            }
        }
        position += length;
        // A count of 0 still sets the field, to an empty text, which differs from a field left
        // unset.
        target = std::move(text);
        return true;
    };
    // The calls must keep the file's order, since each one moves the position to the next text;
    // the first failure stops the chain.
    if (!string_data(link_flag::has_name, data.description) || !string_data(link_flag::has_relative_path, data.relative_path) ||
        !string_data(link_flag::has_working_dir, data.working_directory) ||
        !string_data(link_flag::has_arguments, data.arguments) || !string_data(link_flag::has_icon_location, data.icon_location))
        return std::nullopt;

    // Extra data blocks until the terminal block (a size below 4).
    while (true) {
        auto size = in.u32(position);
        // Input that ends without a terminal block is accepted as well.
        if (!size || *size < 4) break;
        auto signature = in.u32(position + 4);
        // A block must hold its size and signature, 8 bytes together. This also means each round
        // moves forward, so the loop ends.
        if (!signature || !in.has(position, *size) || *size < 8) return std::nullopt;
        if (*signature == environment_block_signature && (data.flags & link_flag::has_exp_string)) {
            if (*size != environment_block_size) return std::nullopt;
            // After the 8 leading bytes come 260 ANSI bytes, then 520 bytes of Unicode: 8 + 260 +
            // 520 is 0x314. The ANSI text is used only when the Unicode one is empty or
            // unterminated.
            auto wide = in.unicode_z(position + 8 + 260, position + *size);
            if (wide && !wide->empty()) data.environment_target = std::move(wide);
            else data.environment_target = in.ansi_z(position + 8, position + 8 + 260);
        }
        position += *size;
    }
    return data;
}

}  // namespace quillfern::platform::win32::emulated
