/*
 * Builds the bytes of a Shell Link file from a fixture, in memory and in file order. Flag bits are
 * worked out first, because the header announces which optional sections follow; each section is
 * then appended under the same condition as its flag. Numbers go out in little-endian order
 * through the small put helpers, whatever the host's byte order. Adding a section means changing
 * both its flag and its place in the sequence, or a reader will misread everything after it.
 */
#include "tests/support/shell_link_writer.hpp"

#include "core/shared/unicode.hpp"

#include <cstdint>

namespace quillfern::tests {

namespace {

void put32(std::vector<std::byte>& out, std::uint32_t value) {
    // Low byte first: 0x4C becomes 4C 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}
void put16(std::vector<std::byte>& out, std::uint16_t value) {
    out.push_back(static_cast<std::byte>(value & 0xFF));
    out.push_back(static_cast<std::byte>(value >> 8));
}
void put_units(std::vector<std::byte>& out, const std::u16string& units) {
    for (auto unit : units) put16(out, static_cast<std::uint16_t>(unit));
}
void put_ansi(std::vector<std::byte>& out, const std::string& text) {
    // Copies the bytes as they are, with no code page conversion, so non-ASCII text reaches the
    // ANSI fields in the encoding the fixture used.
    for (char c : text) out.push_back(static_cast<std::byte>(c));
}

}  // namespace

std::vector<std::byte> shell_link_bytes(const ShellLinkFixture& f) {
    // Presence decides, not content: an optional holding an empty string still sets its bit and
    // writes its section. A description with Unicode text gives 0x4 | 0x80 = 0x84.
    std::uint32_t flags = 0;
    if (f.id_list) flags |= 0x1;
    if (f.local_base_path) flags |= 0x2;
    if (f.description) flags |= 0x4;
    if (f.relative_path) flags |= 0x8;
    if (f.working_directory) flags |= 0x10;
    if (f.arguments) flags |= 0x20;
    if (f.unicode) flags |= 0x80;
    if (f.environment_target) flags |= 0x200;

    std::vector<std::byte> out;
    put32(out, 0x4C);
    const std::uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    for (auto b : clsid) out.push_back(static_cast<std::byte>(b));
    put32(out, flags);
    put32(out, 0x20);  // FILE_ATTRIBUTE_ARCHIVE
    for (int i = 0; i < 3 * 8 + 4 + 4 + 4; ++i) out.push_back(std::byte{0});  // times, size, icon index, show command
    put16(out, 0);                                                               // hot key
    for (int i = 0; i < 10; ++i) out.push_back(std::byte{0});                   // reserved
    // The fields above already add up to 76 bytes (28 + 36 + 2 + 10 = 0x4C), so this only pins the
    // size that the header's first field states.
    out.resize(0x4C, std::byte{0});
    out[0x3C] = std::byte{1};  // SW_SHOWNORMAL in ShowCommand (offset 0x3C)

    if (f.id_list) {
        // The length has 16 bits, so the list must stay below 65536 bytes. No terminator is added;
        // if a test wants one, it belongs in the fixture's bytes.
        put16(out, static_cast<std::uint16_t>(f.id_list->size()));
        put_ansi(out, *f.id_list);
    }
    if (f.local_base_path) {
        // Seven 4-byte fields make 0x1C; the two extra Unicode offsets make it 0x24.
        const std::uint32_t header = f.unicode_local_path ? 0x24 : 0x1C;
        std::vector<std::byte> volume;  // VolumeID: size, drive type, serial, label offset, label
        // 17 bytes in all: four 4-byte fields, then an empty label of one zero byte at offset 16.
        put32(volume, 17);
        put32(volume, 3);
        put32(volume, 0x12345678);
        put32(volume, 16);
        volume.push_back(std::byte{0});
        const std::uint32_t volume_offset = header;
        // Offsets count from the start of this section. For an 8-byte ASCII path without the
        // Unicode form: header 28, volume at 28, path at 45, suffix at 54, size 55. With it:
        // header 36, path at 53, suffix at 62, wide path at 63, wide suffix at 81, size 83.
        const std::uint32_t local_offset = volume_offset + static_cast<std::uint32_t>(volume.size());
        const std::uint32_t suffix_offset = local_offset + static_cast<std::uint32_t>(f.local_base_path->size()) + 1;
        const std::uint32_t unicode_offset = suffix_offset + 1;
        const auto wide = core::shared::unicode::to_utf16(*f.local_base_path);
        const std::uint32_t unicode_suffix_offset = unicode_offset + static_cast<std::uint32_t>(wide.size() + 1) * 2;
        std::uint32_t size = unicode_offset;
        if (f.unicode_local_path) size = unicode_suffix_offset + 2;
        put32(out, size);
        put32(out, header);
        put32(out, 0x1);
        put32(out, volume_offset);
        put32(out, local_offset);
        put32(out, 0);
        put32(out, suffix_offset);
        if (f.unicode_local_path) {
            put32(out, unicode_offset);
            put32(out, unicode_suffix_offset);
        }
        out.insert(out.end(), volume.begin(), volume.end());
        put_ansi(out, *f.local_base_path);
        out.push_back(std::byte{0});
        out.push_back(std::byte{0});  // empty common path suffix
        if (f.unicode_local_path) {
            put_units(out, wide);
            put16(out, 0);
            put16(out, 0);
        }
    }
    auto string_data = [&](const std::optional<std::string>& text) {
        if (!text) return;
        if (f.unicode) {
            const auto units = core::shared::unicode::to_utf16(*text);
            // Counts UTF-16 units, not bytes, and no terminator follows: "ab" is written as 02 00
            // 61 00 62 00. A character outside the basic plane counts as two.
            put16(out, static_cast<std::uint16_t>(units.size()));
            put_units(out, units);
        } else {
            put16(out, static_cast<std::uint16_t>(text->size()));
            put_ansi(out, *text);
        }
    };
    // The texts carry no tag of their own; a reader tells them apart by flags and order, so this
    // sequence must not change.
    string_data(f.description);
    string_data(f.relative_path);
    string_data(f.working_directory);
    string_data(f.arguments);
    if (f.environment_target) {
        // Block size: 4 + 4 + 260 + 520 = 788 = 0x314. Both text fields have a fixed length, so
        // short targets are padded with zeros.
        put32(out, 0x314);
        put32(out, 0xA0000001);
        std::vector<std::byte> ansi(260, std::byte{0});
        for (std::size_t i = 0; i < f.environment_target->size() && i < 259; ++i)
            ansi[i] = static_cast<std::byte>((*f.environment_target)[i]);
        out.insert(out.end(), ansi.begin(), ansi.end());
        std::vector<std::byte> wide;
        put_units(wide, core::shared::unicode::to_utf16(*f.environment_target));
        // Room for 260 units, so a target needs to stay below that for a terminating zero to
        // remain.
        wide.resize(520, std::byte{0});
        out.insert(out.end(), wide.begin(), wide.end());
    }
    put32(out, 0);  // terminal block
    return out;
}

std::string shell_link_text(const ShellLinkFixture& fixture) {
    auto bytes = shell_link_bytes(fixture);
    // The explicit size keeps the many zero bytes; building from the pointer alone would stop at
    // the first one.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace quillfern::tests
