#include "tests/support/pe_image.hpp"

#include "core/shared/unicode.hpp"

namespace quillfern::tests {

namespace {

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void set16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    set16(out, at, static_cast<std::uint16_t>(v & 0xFFFF));
    set16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void pad4(std::string& out) {
    while (out.size() % 4 != 0) out.push_back('\0');
}
std::string utf16z(std::string_view text) {
    std::string out;
    for (char16_t unit : core::shared::unicode::to_utf16(text)) put16(out, unit);
    put16(out, 0);
    return out;
}

// One VS_VERSIONINFO node: header, key, value, children (each aligned on 4 bytes).
std::string node(std::string_view key, std::uint16_t type, const std::string& value, std::uint16_t value_length,
                 const std::vector<std::string>& children) {
    std::string out(6, '\0');
    out += utf16z(key);
    pad4(out);
    out += value;
    for (const auto& child : children) {
        pad4(out);
        out += child;
    }
    set16(out, 0, static_cast<std::uint16_t>(out.size()));
    set16(out, 2, value_length);
    set16(out, 4, type);
    return out;
}

}  // namespace

std::string pe_image_with_version(const PeVersionStrings& version) {
    std::vector<std::string> strings;
    for (const auto& [name, text] : version.strings) {
        std::string value = utf16z(text);
        strings.push_back(node(name, 1, value, static_cast<std::uint16_t>(value.size() / 2), {}));
    }
    std::vector<std::string> tables{node("StringFileInfo", 1, {}, 0, {node(version.block_key, 1, {}, 0, strings)})};
    if (version.translation) {
        std::string pair;
        put16(pair, version.translation->first);
        put16(pair, version.translation->second);
        tables.push_back(node("VarFileInfo", 1, {}, 0, {node("Translation", 0, pair, 4, {})}));
    }
    std::string fixed;
    put32(fixed, 0xFEEF04BD);
    fixed.resize(52, '\0');
    const std::string block = node("VS_VERSION_INFO", 0, fixed, 52, tables);

    // The resource section: type 16 -> name 1 -> language 1033 -> data entry -> block.
    constexpr std::uint32_t section_rva = 0x1000;
    std::string resources;
    auto directory = [&](std::uint32_t id, std::uint32_t target) {
        resources.append(12, '\0');
        put16(resources, 0);  // named entries
        put16(resources, 1);  // id entries
        put32(resources, id);
        put32(resources, target);
    };
    directory(16, 0x80000000u | 24);
    directory(1, 0x80000000u | 48);
    directory(1033, 72);
    put32(resources, section_rva + 88);
    put32(resources, static_cast<std::uint32_t>(block.size()));
    put32(resources, 0);
    put32(resources, 0);
    resources += block;
    pad4(resources);

    constexpr std::uint32_t raw_offset = 0x200;
    std::string image(raw_offset, '\0');
    set16(image, 0, 0x5A4D);
    set32(image, 0x3C, 0x40);
    set32(image, 0x40, 0x00004550);
    set16(image, 0x44, 0x8664);               // machine
    set16(image, 0x46, 1);                    // one section
    set16(image, 0x54, 240);                  // optional header size (PE32+)
    const std::size_t optional = 0x40 + 24;
    set16(image, optional, 0x20B);
    set32(image, optional + 108, 16);         // data directory count
    set32(image, optional + 112 + 16, section_rva);
    set32(image, optional + 112 + 20, static_cast<std::uint32_t>(resources.size()));
    const std::size_t section = optional + 240;
    image.replace(section, 5, ".rsrc");
    set32(image, section + 8, static_cast<std::uint32_t>(resources.size()));
    set32(image, section + 12, section_rva);
    set32(image, section + 16, static_cast<std::uint32_t>(resources.size()));
    set32(image, section + 20, raw_offset);
    return image + resources;
}

}  // namespace quillfern::tests
