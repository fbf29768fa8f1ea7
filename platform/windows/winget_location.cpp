/*
 * Finds the winget executable through the current user's app execution alias. The alias's reparse
 * data is read and decoded into strings, whose package identity and target path are then checked
 * against the expected values and the WindowsApps folder. A failure at any step gives nullopt, so
 * callers do not learn which one it was; nothing is cached between calls.
 */
#include "platform/windows/winget_location.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"

#include <cstring>

namespace quillfern::platform::windows::native_uninstall {

namespace fs = core::filesystem;

namespace {

// Reads little-endian byte by byte, so the offset needs no alignment. The caller must make sure
// that four bytes are there.
std::uint32_t u32_at(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

}  // namespace

std::optional<std::vector<std::string>> app_exec_link_texts(std::span<const std::byte> buffer) {
    if (buffer.size() < 8) return std::nullopt;
    if (u32_at(buffer, 0) != win32::io_reparse_tag_app_exec_link) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(buffer[4]) | (static_cast<std::size_t>(buffer[5]) << 8);
    // The length counts the bytes after the 8-byte header and includes the 4-byte number checked
    // next. A length of 20 thus needs a buffer of at least 28 bytes and leaves 16 bytes of text,
    // or 8 UTF-16 units, starting at offset 12.
    if (length < 4 || 8 + length > buffer.size()) return std::nullopt;
    if (u32_at(buffer, 8) != 3) return std::nullopt;
    const auto data = buffer.subspan(12, length - 4);
    std::vector<std::string> texts;
    std::u16string current;
    // Each NUL ends one string, and two in a row give an empty string, which keeps later strings
    // at their positions. An odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<std::uint16_t>(data[i]) | (static_cast<std::uint16_t>(data[i + 1]) << 8));
        if (unit != u'\0') {
            current.push_back(unit);
            continue;
        }
        auto text = core::shared::unicode::from_utf16(current);
        if (!core::shared::unicode::is_valid_utf8(text)) return std::nullopt;  // an unpaired surrogate
        texts.push_back(std::move(text));
        current.clear();
    }
    // The last string counts even without a closing NUL.
    if (!current.empty()) {
        auto text = core::shared::unicode::from_utf16(current);
        if (!core::shared::unicode::is_valid_utf8(text)) return std::nullopt;
        texts.push_back(std::move(text));
    }
    return texts;
}

std::optional<fs::WindowsPath> resolve_winget_executable() {
    auto local = directories::known_folder_path(win32::KnownFolderId::LocalAppData, "LocalAppData");
    if (!local) return std::nullopt;
    const auto alias = local->join(fs::WindowsPath(R"(Microsoft\WindowsApps\winget.exe)"));
    auto reparse = win32::reparse_data();
    if (!reparse) return std::nullopt;
    std::vector<std::byte> buffer;
    {
        // The alias has to be opened as itself, because the reparse data belongs to it and not to
        // its target.
        auto handle = win32::files()->create_file(alias, fs::OpenRequest::entry_itself());
        if (!handle) return std::nullopt;
        auto data = reparse->get_reparse_point(*handle);
        if (!data) return std::nullopt;
        buffer = std::move(*data);
    }
    if (buffer.size() > win32::maximum_reparse_data_buffer_size) return std::nullopt;
    auto texts = app_exec_link_texts(buffer);
    // The first three strings are used as package family, application id and target path; further
    // ones are ignored.
    if (!texts || texts->size() < 3) return std::nullopt;
    if ((*texts)[0] != app_installer_family || (*texts)[1] != winget_application_id) return std::nullopt;
    const fs::WindowsPath target((*texts)[2]);

    auto program_files = directories::program_files_folders();
    if (!program_files || program_files->empty()) return std::nullopt;
    const auto windows_apps = program_files->front().join(fs::WindowsPath("WindowsApps"));
    // What remains must be a package folder followed directly by the file name. Splitting at the
    // first backslash leaves any deeper folder in file, so "package\sub\winget.exe" fails the
    // comparison below.
    auto remainder = fs::path_identity::strip_root(target, windows_apps);
    if (!remainder) return std::nullopt;
    const auto separator = remainder->find('\\');
    if (separator == std::string::npos) return std::nullopt;
    const std::string package = core::shared::unicode::ascii_lower(remainder->substr(0, separator));
    const std::string file = core::shared::unicode::ascii_lower(remainder->substr(separator + 1));
    if (package.size() <= 29 || !package.starts_with("microsoft.desktopappinstaller_") || !package.ends_with("__8wekyb3d8bbwe"))
        return std::nullopt;
    if (file != "winget.exe") return std::nullopt;
    return target;
}

}  // namespace quillfern::platform::windows::native_uninstall
