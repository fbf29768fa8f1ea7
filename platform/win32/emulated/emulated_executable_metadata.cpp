/*
 * Produces version resources and signature verdicts for paths of the emulated file system. Both
 * kinds of answer open the file first, so a file that cannot be opened fails before the document
 * is looked at. The two version calls share resource_of, which prefers what the image itself
 * contains and falls back to the document; the verdict compares the file's content with a digest
 * from the document. The parse functions turn the document sections into maps that the section
 * caches hand out, and both filling and searching them must go through key_of.
 */
#include "platform/win32/emulated/emulated_executable_metadata.hpp"

#include "platform/win32/emulated/pe_version_resource.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"

#include <array>
#include <cstdio>

namespace quillfern::platform::win32::emulated {

namespace {

using core::shared::PlatformErrorKind;
namespace fs = core::filesystem;

constexpr std::uint32_t error_insufficient_buffer = 122;

std::unexpected<PlatformError> malformed(std::string_view section, const std::string& what) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                               "emulated machine document: \"" + std::string(section) + "\": " + what));
}

// Both sides of a lookup use this key, so a path finds its entry whatever spelling differences the
// file system ignores. Two document paths with the same key share one slot, and the one read later
// replaces the other.
std::string key_of(std::string_view path) { return fs::path_identity::comparison_key(fs::WindowsPath(path)); }

// The document's member name on the left, the resource's string name on the right. Members outside
// this table and the two optional ones below are ignored.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> version_fields{{
    {"productName", "ProductName"},
    {"fileDescription", "FileDescription"},
    {"companyName", "CompanyName"},
    {"productVersion", "ProductVersion"},
}};

// Builds the whole map or fails: one malformed entry rejects the section, so the good entries
// beside it are lost too. A section that is null gives an empty map.
PlatformResult<std::map<std::string, VersionInfoEntry>> parse_versions(const nlohmann::json& section) {
    std::map<std::string, VersionInfoEntry> out;
    if (section.is_null()) return out;
    if (!section.is_object()) return malformed("versionInfo", "must be an object keyed by path");
    for (auto entry = section.begin(); entry != section.end(); ++entry) {
        const auto& item = entry.value();
        if (!item.is_object()) return malformed("versionInfo", "an entry must be an object");
        VersionInfoEntry parsed;
        for (const auto& [member, name] : version_fields)
            if (auto text = item.find(std::string(member)); text != item.end()) {
                if (!text->is_string()) return malformed("versionInfo", "\"" + std::string(member) + "\" must be a text");
                parsed.strings[std::string(name)] = text->get<std::string>();
            }
        if (auto translation = item.find("translation"); translation != item.end()) {
            // The unsigned test rejects negative numbers and fractions, so [-1, 1200] is
            // malformed.
            if (!translation->is_array() || translation->size() != 2 || !(*translation)[0].is_number_unsigned() ||
                !(*translation)[1].is_number_unsigned())
                return malformed("versionInfo", "\"translation\" must be [language, code page]");
            parsed.translation = std::pair{(*translation)[0].get<std::uint16_t>(), (*translation)[1].get<std::uint16_t>()};
        }
        if (auto size = item.find("size"); size != item.end()) {
            if (!size->is_number_unsigned()) return malformed("versionInfo", "\"size\" must be a number");
            parsed.size = size->get<std::uint32_t>();
        }
        out[key_of(entry.key())] = std::move(parsed);
    }
    return out;
}

// Like parse_versions, one bad entry fails the section. The digest is only checked for being a
// text; one of the wrong length is accepted here and leads to a bad-digest verdict later, as it
// can never equal the computed one.
PlatformResult<std::map<std::string, SignatureEntry>> parse_signatures(const nlohmann::json& section) {
    std::map<std::string, SignatureEntry> out;
    if (section.is_null()) return out;
    if (!section.is_object()) return malformed("signatures", "must be an object keyed by path");
    for (auto entry = section.begin(); entry != section.end(); ++entry) {
        const auto& item = entry.value();
        if (!item.is_object() || !item.contains("blake3") || !item["blake3"].is_string())
            return malformed("signatures", "an entry needs the \"blake3\" digest of the signed content");
        SignatureEntry parsed;
        parsed.blake3 = item["blake3"].get<std::string>();
        if (auto result = item.find("result"); result != item.end()) {
            if (!result->is_number_unsigned()) return malformed("signatures", "\"result\" must be a number");
            parsed.result = result->get<std::uint32_t>();
        }
        out[key_of(entry.key())] = std::move(parsed);
    }
    return out;
}

// The block key of a translation: language and code page as lower-case hexadecimal digits.
std::string block_key(std::uint16_t language, std::uint16_t code_page) {
    // Room for two 16-bit values of at most four digits each and the closing zero: 1033 and 1200
    // give "040904b0".
    char text[9];
    std::snprintf(text, sizeof text, "%04x%04x", language, code_page);
    return text;
}

// The bytes of an image small enough to look into; none for larger files or read errors.
std::optional<std::vector<std::byte>> read_image(fs::FileSystem& files, const fs::FileHandle& handle) {
    constexpr std::uint64_t largest_image = 64ull * 1024 * 1024;
    auto information = files.file_information(handle);
    // Both limits are inclusive: files of exactly 64 bytes and of exactly 64 MiB are still read.
    if (!information || information->is_directory() || information->size > largest_image || information->size < 64)
        return std::nullopt;
    std::vector<std::byte> bytes(static_cast<std::size_t>(information->size));
    std::size_t filled = 0;
    // A read may deliver less than asked, so the loop goes on from what is filled. Reaching the
    // end early means the file shrank; the image is then dropped, as the rest of the buffer would
    // be zeros and not content.
    while (filled < bytes.size()) {
        auto read = files.read_file_at(handle, filled, std::span<std::byte>(bytes).subspan(filled));
        if (!read || *read == 0) return std::nullopt;
        filled += *read;
    }
    return bytes;
}

}  // namespace

// The caches take the document from the member state_, because the parameter has been moved from
// by then. This needs state_ to stay declared before them in the class.
EmulatedExecutableMetadata::EmulatedExecutableMetadata(std::shared_ptr<MachineState> state,
                                                       std::shared_ptr<fs::FileSystem> files)
    : state_(std::move(state)),
      files_(std::move(files)),
      versions_(state_->document, "versionInfo", parse_versions),
      signatures_(state_->document, "signatures", parse_signatures) {}

IoResult<VersionResource> EmulatedExecutableMetadata::resource_of(const WindowsPath& path) {
    auto handle = files_->create_file(path, fs::OpenRequest::read_data());
    if (!handle) return std::unexpected(handle.error());
    // The file's own version resource comes first.
    if (auto image = read_image(*files_, *handle))
        if (auto block = pe_version_block(*image))
            if (auto parsed = parse_version_block(*block)) return std::move(*parsed);
    // Reached when the image is unreadable, has no version block or has one that does not parse. A
    // section that fails to parse gives the same error as a path without an entry.
    auto versions = versions_.current();
    if (!versions) return fs::win32_failure(error_resource_type_not_found);
    auto found = (*versions)->find(key_of(path.text()));
    if (found == (*versions)->end()) return fs::win32_failure(error_resource_type_not_found);
    const VersionInfoEntry& entry = found->second;
    VersionResource resource;
    // A resource of this size holds its strings comfortably; the document may say otherwise.
    resource.size = entry.size.value_or(1024);
    // Without a translation table the strings sit under the block Windows falls back to.
    std::string key = entry.translation ? block_key(entry.translation->first, entry.translation->second) : "040904b0";
    // Without a translation the list stays empty even though the strings below sit under
    // "040904b0", so a caller has to try that block itself.
    if (entry.translation) resource.translations.push_back(*entry.translation);
    // With the translation [1033, 1200], productName ends up under
    // "\StringFileInfo\040904b0\ProductName".
    for (const auto& [name, text] : entry.strings)
        resource.strings["\\StringFileInfo\\" + key + "\\" + name] = core::shared::unicode::to_utf16(text);
    return resource;
}

// Reads the resource in full just to report its size; get_file_version_info does the same work
// again and keeps nothing from this call.
IoResult<std::uint32_t> EmulatedExecutableMetadata::get_file_version_info_size(const WindowsPath& path) {
    if (auto fault = state_->fault("get_file_version_info_size", path.text())) return std::unexpected(*fault);
    auto resource = resource_of(path);
    if (!resource) return std::unexpected(resource.error());
    return resource->size;
}

IoResult<VersionResource> EmulatedExecutableMetadata::get_file_version_info(const WindowsPath& path, std::uint32_t size) {
    if (auto fault = state_->fault("get_file_version_info", path.text())) return std::unexpected(*fault);
    auto resource = resource_of(path);
    if (!resource) return std::unexpected(resource.error());
    // A larger size is accepted. If the resource is 1024, a caller passing 1000 fails here, which
    // can also happen when the file changed after its size was asked.
    if (size < resource->size) return fs::win32_failure(error_insufficient_buffer);
    return resource;
}

// The answer is a bare status code, so failures have to be expressed as one too: an injected fault
// without a Windows code, a file that cannot be opened and a failed read all give the
// file-not-found value.
std::uint32_t EmulatedExecutableMetadata::win_verify_trust(const WindowsPath& path) {
    constexpr std::uint32_t file_not_found_hresult = 0x80070002;
    if (auto fault = state_->fault("win_verify_trust", path.text()))
        return fault->windows_code.value_or(file_not_found_hresult);
    auto handle = files_->create_file(path, fs::OpenRequest::read_data());
    if (!handle) return file_not_found_hresult;
    // The entry is looked up before the content is read, so unsigned files are never hashed. A
    // section that fails to parse makes every file count as unsigned.
    auto signatures = signatures_.current();
    if (!signatures) return trust_e_nosignature;
    auto found = (*signatures)->find(key_of(path.text()));
    if (found == (*signatures)->end()) return trust_e_nosignature;
    core::shared::Blake3Hasher hasher;
    std::array<std::byte, 65536> buffer;
    // Hashes the file in pieces of at most 64 KiB, so its size does not matter for memory; a read
    // of zero bytes marks the end.
    for (;;) {
        auto read = files_->read_file(*handle, buffer);
        if (!read) return file_not_found_hresult;
        if (*read == 0) break;
        hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *read));
    }
    // Letter case is ignored, so the document may hold the digest in upper case. Only matching
    // content gets the entry's own result, which may itself be a failure code.
    if (!core::shared::unicode::ascii_iequals(core::shared::hex_lower(hasher.finalize()), found->second.blake3))
        return trust_e_bad_digest;
    return found->second.result;
}

}  // namespace quillfern::platform::win32::emulated
