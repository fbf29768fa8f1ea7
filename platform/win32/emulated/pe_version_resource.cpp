/*
 * Locates the version block inside the bytes of a PE image, and separately turns such a block into
 * translations and strings. The first step goes from the headers to the section table, maps the
 * resource address to a file offset and descends the resource tree by type, name and language. The
 * second reads the block as nested nodes, each confined to its parent's range. The caller joins
 * the two by passing the block on; that block is a view into the image's bytes, so the image must
 * outlive it. Failed reads come back as none and end the search or the parse.
 */
#include "platform/win32/emulated/pe_version_resource.hpp"

#include "core/shared/unicode.hpp"

#include <cstdint>
#include <string>

namespace quillfern::platform::win32::emulated {

namespace {

constexpr std::uint32_t rt_version = 16;
// Caps the entries of one directory, named and numbered together; a directory claiming more counts
// as having no match.
constexpr std::size_t max_resource_depth_entries = 4096;

std::optional<std::uint16_t> u16(std::span<const std::byte> bytes, std::size_t at) {
    if (at + 2 > bytes.size()) return std::nullopt;
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[at]) | (std::to_integer<unsigned>(bytes[at + 1]) << 8));
}

// Little-endian, from two halves that must both be in range: the bytes 50 45 00 00 give
// 0x00004550.
std::optional<std::uint32_t> u32(std::span<const std::byte> bytes, std::size_t at) {
    auto low = u16(bytes, at), high = u16(bytes, at + 2);
    if (!low || !high) return std::nullopt;
    return static_cast<std::uint32_t>(*low) | (static_cast<std::uint32_t>(*high) << 16);
}

struct Section {
    std::uint32_t virtual_address = 0, virtual_size = 0, raw_size = 0, raw_offset = 0;
};

// Maps an address in the loaded image to an offset in the file, provided `size` bytes from there
// are stored in one section. With a section at 0x3000, raw offset 0x1200 and raw size 0x400,
// address 0x3010 gives 0x1210, but asking for 0x400 bytes there gives none.
std::optional<std::size_t> file_offset(const std::vector<Section>& sections, std::uint32_t rva, std::uint32_t size) {
    for (const auto& s : sections) {
        // Either size may be the larger: memory can have a zero-filled tail, the file can have
        // padding. An address in that tail matches its section here and is refused below, as the
        // file holds no bytes for it.
        const std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
        if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
            // Kept in 64 bits so that adding a huge `size` cannot wrap round and pass the check.
            const std::uint64_t inside = rva - s.virtual_address;
            if (inside + size > s.raw_size) return std::nullopt;
            return static_cast<std::size_t>(s.raw_offset + inside);
        }
    }
    return std::nullopt;
}

// The offset of the first entry of a resource directory at `directory` whose id is `id` (any id
// when none), within the resource section: the entry's target offset and whether it is a directory.
std::optional<std::pair<std::uint32_t, bool>> directory_entry(std::span<const std::byte> resources, std::uint32_t directory,
                                                              std::optional<std::uint32_t> id) {
    auto named = u16(resources, directory + 12), ids = u16(resources, directory + 14);
    if (!named || !ids) return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(*named) + *ids;
    if (count > max_resource_depth_entries) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 16 + i * 8;
        auto name = u32(resources, entry), target = u32(resources, entry + 4);
        if (!name || !target) return std::nullopt;
        // A set high bit means the entry is named by a string, so it cannot match a numeric id.
        if (id && ((*name & 0x80000000u) != 0 || *name != *id)) continue;
        // The high bit of the target marks a subdirectory, the rest is an offset from the start of
        // the resources: 0x80000030 gives 0x30 and true.
        return std::pair{*target & 0x7FFFFFFFu, (*target & 0x80000000u) != 0};
    }
    return std::nullopt;
}

struct Node {
    std::size_t start = 0, end = 0;  // within the block
    // The value's length counts UTF-16 units when `type` is 1, and bytes otherwise.
    std::uint16_t value_length = 0, type = 0;
    std::u16string key;
    std::size_t value = 0;     // offset of the value
    std::size_t children = 0;  // offset of the first child
};

std::size_t align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

// Reads the node at `at`: three 16-bit fields, a NUL-terminated key, then the value and the
// children, each aligned to 4 from the block's start. `limit` is the parent's end, so no node
// reaches beyond its parent.
std::optional<Node> read_node(std::span<const std::byte> block, std::size_t at, std::size_t limit) {
    Node node;
    node.start = at;
    auto length = u16(block, at);
    auto value_length = u16(block, at + 2);
    auto type = u16(block, at + 4);
    // A length of at least 6 covers the fixed fields and also makes `for_each_child` move forward
    // on every step.
    if (!length || !value_length || !type || *length < 6 || at + *length > limit) return std::nullopt;
    node.end = at + *length;
    node.value_length = *value_length;
    node.type = *type;
    std::size_t p = at + 6;
    for (;;) {
        auto unit = u16(block, p);
        if (!unit || p + 2 > node.end) return std::nullopt;
        p += 2;
        if (*unit == 0) break;
        node.key.push_back(static_cast<char16_t>(*unit));
    }
    node.value = align4(p);
    // For a root keyed "VS_VERSION_INFO" the key ends at 6 + 32 = 38, so the value starts at 40;
    // with 52 bytes of value the children start at 92.
    const std::size_t value_bytes = node.type == 1 ? std::size_t{node.value_length} * 2 : node.value_length;
    node.children = align4(node.value + value_bytes);
    // A value that overruns its node is read as empty instead of failing the node. `children` then
    // lies past the end, so no child is visited either.
    if (node.value + value_bytes > node.end) node.value_length = 0;
    return node;
}

// False when a child is malformed or `visit` returns false; nested calls pass that up, so one bad
// node fails the whole parse.
template <typename Visit>
bool for_each_child(std::span<const std::byte> block, const Node& parent, Visit visit) {
    std::size_t p = parent.children;
    while (p + 6 <= parent.end) {
        auto child = read_node(block, p, parent.end);
        if (!child) return false;
        if (!visit(*child)) return false;
        // A node's length leaves out the padding after it, so the next sibling starts at the
        // aligned offset.
        p = align4(child->end);
    }
    return true;
}

std::string hex4(std::u16string_view text) { return core::shared::unicode::ascii_lower(core::shared::unicode::from_utf16(text)); }

}  // namespace

std::optional<std::span<const std::byte>> pe_version_block(std::span<const std::byte> image) {
    // An empty optional compares unequal to any number, so a failed read is refused here just like
    // a wrong signature.
    if (image.size() < 64 || u16(image, 0) != 0x5A4D) return std::nullopt;  // "MZ"
    auto pe = u32(image, 0x3C);
    if (!pe || u32(image, *pe) != 0x00004550u) return std::nullopt;  // "PE\0\0"
    auto section_count = u16(image, *pe + 6);
    auto optional_size = u16(image, *pe + 20);
    if (!section_count || !optional_size) return std::nullopt;
    // The signature takes 4 bytes and the file header 20.
    const std::size_t optional_header = *pe + 24;
    auto magic = u16(image, optional_header);
    if (!magic) return std::nullopt;
    std::size_t directories = 0;
    if (*magic == 0x10B) directories = optional_header + 96;       // PE32
    else if (*magic == 0x20B) directories = optional_header + 112;  // PE32+
    else return std::nullopt;
    // Data directories are 8 bytes each, and index 2 is the resource directory.
    auto resource_rva = u32(image, directories + 2 * 8);
    auto resource_size = u32(image, directories + 2 * 8 + 4);
    if (!resource_rva || !resource_size || *resource_rva == 0) return std::nullopt;

    std::vector<Section> sections;
    const std::size_t table = optional_header + *optional_size;
    for (std::size_t i = 0; i < *section_count; ++i) {
        const std::size_t s = table + i * 40;
        auto virtual_size = u32(image, s + 8), virtual_address = u32(image, s + 12);
        auto raw_size = u32(image, s + 16), raw_offset = u32(image, s + 20);
        if (!virtual_size || !virtual_address || !raw_size || !raw_offset) return std::nullopt;
        // Together with the raw size check in `file_offset`, this keeps every mapped range inside
        // the image, which the `subspan` calls below rely on.
        if (static_cast<std::uint64_t>(*raw_offset) + *raw_size > image.size()) return std::nullopt;
        sections.push_back({*virtual_address, *virtual_size, *raw_size, *raw_offset});
    }
    auto base = file_offset(sections, *resource_rva, 16);
    if (!base) return std::nullopt;
    auto resources = image.subspan(*base);

    // The tree has three levels: type, name and language. The first two must lead to
    // subdirectories and the last to a data entry; the first name and the first language found are
    // taken.
    auto type = directory_entry(resources, 0, rt_version);
    if (!type || !type->second) return std::nullopt;
    auto name = directory_entry(resources, type->first, std::nullopt);
    if (!name || !name->second) return std::nullopt;
    auto language = directory_entry(resources, name->first, std::nullopt);
    if (!language || language->second) return std::nullopt;
    // Unlike the offsets inside the tree, a data entry holds an image address, so it goes through
    // the section table again.
    auto data_rva = u32(resources, language->first), data_size = u32(resources, language->first + 4);
    if (!data_rva || !data_size) return std::nullopt;
    auto data = file_offset(sections, *data_rva, *data_size);
    if (!data) return std::nullopt;
    return image.subspan(*data, *data_size);
}

std::optional<VersionResource> parse_version_block(std::span<const std::byte> block) {
    auto root = read_node(block, 0, block.size());
    if (!root || root->key != u"VS_VERSION_INFO") return std::nullopt;
    VersionResource out;
    // The length the root declares, which may be less than the block passed in.
    out.size = static_cast<std::uint32_t>(root->end);
    bool sound = for_each_child(block, *root, [&](const Node& table_kind) {
        if (table_kind.key == u"StringFileInfo") {
            return for_each_child(block, table_kind, [&](const Node& table) {
                // Keys come out like "\StringFileInfo\040904b0\ProductName", with the table's name
                // in lower case; a repeated key keeps its last value.
                const std::string prefix = "\\StringFileInfo\\" + hex4(table.key) + "\\";
                return for_each_child(block, table, [&](const Node& entry) {
                    std::u16string text;
                    for (std::size_t i = 0; i < entry.value_length; ++i) {
                        auto unit = u16(block, entry.value + 2 * i);
                        if (!unit || *unit == 0) break;
                        text.push_back(static_cast<char16_t>(*unit));
                    }
                    // A key that is no text is not one a caller can name.
                    out.strings[prefix + core::shared::unicode::to_utf8_lossy(core::shared::unicode::from_utf16(entry.key))] =
                        std::move(text);
                    return true;
                });
            });
        }
        if (table_kind.key == u"VarFileInfo") {
            return for_each_child(block, table_kind, [&](const Node& var) {
                if (var.key != u"Translation") return true;
                // Four bytes make one pair, and a shorter remainder is ignored: a length of 10
                // gives two pairs.
                for (std::size_t i = 0; i + 4 <= var.value_length; i += 4) {
                    auto language = u16(block, var.value + i), code_page = u16(block, var.value + i + 2);
                    if (!language || !code_page) break;
                    out.translations.emplace_back(*language, *code_page);
                }
                return true;
            });
        }
        return true;
    });
    if (!sound) return std::nullopt;
    return out;
}

}  // namespace quillfern::platform::win32::emulated
