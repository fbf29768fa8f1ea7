/*
 * Looks up facts about the file behind a startup item through the win32 wrappers and folds
 * failures into the answer. The three functions share no state and can be called in any order. The
 * version and signature probes ask names_existing_file first, while target_missing goes by the
 * error code of an open attempt, because it has to tell an absent file from an unreachable one.
 */
#include "platform/windows/startup/executable_metadata.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/startup/rules.hpp"

#include <array>
#include <cstdio>

namespace quillfern::platform::windows::startup {

namespace {

namespace fs = core::filesystem;
using core::startup::StartupTrust;

// Blank text becomes nullopt, so a field holding only spaces looks the same as one that is not
// there. For "  Tool \r\n" first is 2 and last is 5, which cuts out the four characters of "Tool".
std::optional<std::string> trimmed(std::u16string_view units) {
    std::string text = core::shared::unicode::to_utf8_lossy(core::shared::unicode::from_utf16(units));
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<ExecutableVersionInfo> version_info(const std::string& path_text) {
    if (!names_existing_file(path_text)) return std::nullopt;
    const fs::WindowsPath path(path_text);
    auto metadata = win32::executable_metadata();
    auto size = metadata->get_file_version_info_size(path);
    if (!size || *size == 0 || *size > max_version_info_bytes) return std::nullopt;
    auto resource = metadata->get_file_version_info(path, *size);
    if (!resource) return std::nullopt;

    // Fallback for a resource that lists no translation; otherwise its first pair replaces both
    // values.
    std::uint16_t language = 0x0409, code_page = 0x04B0;
    if (!resource->translations.empty()) std::tie(language, code_page) = resource->translations.front();
    // Eight hex digits and the terminator: the fallback pair prints as 040904b0, the name of the
    // string table queried below.
    char block[9];
    std::snprintf(block, sizeof block, "%04x%04x", language, code_page);
    auto query = [&](std::string_view name) -> std::optional<std::string> {
        auto text = resource->query_string("\\StringFileInfo\\" + std::string(block) + "\\" + std::string(name));
        if (!text) return std::nullopt;
        return trimmed(*text);
    };
    return ExecutableVersionInfo{query("ProductName"), query("FileDescription"), query("CompanyName"),
                                 query("ProductVersion")};
}

StartupTrust signature_trust(const std::optional<std::string>& path, bool system_location) {
    if (!path || !names_existing_file(*path)) return StartupTrust::Unknown;
    const std::uint32_t verdict = win32::executable_metadata()->win_verify_trust(fs::WindowsPath(*path));
    // Tested before the general failure, since this code is nonzero too and would otherwise come
    // out as Invalid.
    if (verdict == win32::trust_e_nosignature) return StartupTrust::Unsigned;
    if (verdict != 0) return StartupTrust::Invalid;
    return system_location ? StartupTrust::System : StartupTrust::Verified;
}

TargetPresence target_missing(const std::string& path_text) {
    const fs::WindowsPath path(path_text);
    if (!path.is_absolute()) return TargetPresence::Undetermined;
    if (path_text.starts_with("\\\\")) return TargetPresence::Undetermined;
    auto ancestors = path.ancestors();
    if (ancestors.empty()) return TargetPresence::Undetermined;
    auto files = win32::files();
    // The root: a drive that is not there leaves the answer open.
    if (!files->create_file(ancestors.back(), fs::OpenRequest::following_links())) return TargetPresence::Undetermined;
    auto handle = files->create_file(path, fs::OpenRequest::following_links());
    if (handle) return TargetPresence::Present;
    // Only codes 2 and 3 count as absence; any other failure, or one without a code, leaves the
    // answer open.
    const auto code = handle.error().windows_code;
    if (code && (*code == 2 || *code == 3)) return TargetPresence::Missing;
    return TargetPresence::Undetermined;
}

}  // namespace quillfern::platform::windows::startup
