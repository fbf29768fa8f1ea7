#include "platform/windows/file_layout.hpp"

#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::file_layout {

using core::storage::FileLayoutAnalysisError;

std::optional<WholeVolumePaths> whole_volume_paths(const WindowsPath& root) {
    auto prefix = root.prefix();
    if (!prefix || (prefix->kind != core::filesystem::PrefixKind::Disk && prefix->kind != core::filesystem::PrefixKind::VerbatimDisk)) {
        return std::nullopt;
    }
    auto components = root.components();
    if (components.size() != 2 || components[1].kind != core::filesystem::ComponentKind::RootDir) return std::nullopt;
    auto letter = root.drive_letter();
    if (!letter) return std::nullopt;
    return WholeVolumePaths{WindowsPath(std::string("\\\\.\\") + *letter + ":"), WindowsPath(std::string(1, *letter) + ":\\")};
}

core::storage::FileLayoutOutcome analyze_root(const core::storage::FileLayoutAnalysisRequest& request,
                                              const std::function<bool()>& cancelled,
                                              const core::storage::FileLayoutProgress&,
                                              const core::storage::FileLayoutConsumer&) {
    auto switch_variable = win32::environment()->variable(disable_variable);
    bool switched_off = switch_variable || switch_variable.error().windows_code != win32::error_envvar_not_found;
    if (switched_off) return std::nullopt;
    if (!whole_volume_paths(request.root)) return std::nullopt;
    if (cancelled && cancelled()) return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Cancelled, {}});
    // The placeholder until the layout stream reader lands.
    return std::unexpected(FileLayoutAnalysisError{FileLayoutAnalysisError::Kind::Unavailable,
                                                   "the volume file-layout scan is not available yet"});
}

}  // namespace quillfern::platform::windows::file_layout
