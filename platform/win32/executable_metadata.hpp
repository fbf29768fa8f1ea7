#pragma once
// What Windows tells about an executable file beyond its bytes: its version resource
// (GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW) and its Authenticode verdict
// (WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2, no UI, no revocation check, URL
// retrieval from the cache only, state action "ignore").
//
// On this machine both come from the emulated machine document
// (platform/win32/emulated/emulated_executable_metadata.hpp).
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::platform::win32 {

using core::filesystem::IoResult;
using core::filesystem::WindowsPath;

inline constexpr std::uint32_t error_resource_type_not_found = 1813;  // ERROR_RESOURCE_TYPE_NOT_FOUND
inline constexpr std::uint32_t trust_e_nosignature = 0x800B0100;      // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t trust_e_bad_digest = 0x80096010;       // TRUST_E_BAD_DIGEST

// A version resource as read by GetFileVersionInfoW, answering VerQueryValueW.
struct VersionResource {
    std::uint32_t size = 0;  // bytes, as GetFileVersionInfoSizeW reports
    // "\VarFileInfo\Translation": (language, code page) pairs in order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
    // "\StringFileInfo\<language><code page>\<name>" (the block key in lower-case hexadecimal)
    // to its UTF-16 text (without the terminating NUL).
    std::map<std::string, std::u16string> strings;

    // VerQueryValueW on a string: none when the block has no such value.
    std::optional<std::u16string> query_string(std::string_view sub_block) const {
        auto found = strings.find(std::string(sub_block));
        if (found == strings.end()) return std::nullopt;
        return found->second;
    }
};

class ExecutableMetadata {
public:
    virtual ~ExecutableMetadata() = default;

    // GetFileVersionInfoSizeW: the size of the file's version resource; 1813 when it has none,
    // 2 or 3 when the file is not there.
    virtual IoResult<std::uint32_t> get_file_version_info_size(const WindowsPath& path) = 0;
    // GetFileVersionInfoW with a buffer of `size` bytes (122 when it is too small).
    virtual IoResult<VersionResource> get_file_version_info(const WindowsPath& path, std::uint32_t size) = 0;
    // WinVerifyTrust: 0 for a trusted signature, else the HRESULT (0x800B0100 no signature,
    // 0x80096010 the content does not match its signature, ...).
    virtual std::uint32_t win_verify_trust(const WindowsPath& path) = 0;
};

}  // namespace quillfern::platform::win32
