/*
 * Opens a path to find out whether it can serve as a folder to scan, and turns what goes wrong
 * into one of three refusal reasons or none. folder_refusal does the probing and hands failed
 * calls to refusal_of; scan_root_error runs that probe to choose between an input error and an
 * operation failure.
 */
#include "core/filesystem/folder_refusal.hpp"

namespace quillfern::core::filesystem {

using shared::CoreError;
using shared::CoreErrorCode;
using shared::CoreErrorReason;
using shared::IoCategory;

namespace {

std::optional<CoreErrorReason> refusal_of(const IoError& error) {
    // The Windows code is tried first because it can be narrower than the category; a code not
    // listed here leaves the decision to the category below.
    if (error.windows_code) {
        switch (*error.windows_code) {
            case 21:    // ERROR_NOT_READY: a drive with no medium
            case 53:    // ERROR_BAD_NETPATH
            case 67:    // ERROR_BAD_NET_NAME
            case 1222:  // ERROR_NO_NETWORK
                return CoreErrorReason::FolderUnreachable;
            default: break;
        }
    }
    switch (error.category()) {
        case IoCategory::NotFound:
        case IoCategory::NotADirectory: return CoreErrorReason::FolderNotFound;
        case IoCategory::HostUnreachable:
        case IoCategory::NetworkUnreachable:
        case IoCategory::NetworkDown:
        case IoCategory::NotConnected:
        case IoCategory::TimedOut: return CoreErrorReason::FolderUnreachable;
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<CoreErrorReason> folder_refusal(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return refusal_of(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return refusal_of(information.error());
    if (!information->is_directory()) return CoreErrorReason::NotAFolder;
    return std::nullopt;
}

CoreError scan_root_error(FileSystem& files, const WindowsPath& requested, std::string diagnostic) {
    // The path is probed anew here, so a folder that opens by now yields no reason and ends as
    // OperationFailed.
    if (auto reason = folder_refusal(files, requested))
        return CoreError::make(CoreErrorCode::InvalidInput, std::move(diagnostic), reason);
    return CoreError::make(CoreErrorCode::OperationFailed, std::move(diagnostic));
}

}  // namespace quillfern::core::filesystem
