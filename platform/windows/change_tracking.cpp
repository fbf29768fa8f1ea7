#include "platform/windows/change_tracking.hpp"

#include "core/shared/log.hpp"

namespace quillfern::platform::windows::change_tracking {

using core::storage::FilesystemChangeStatus;

namespace {

// The one placeholder of this module: says at run time that the reader is missing.
void log_reader_missing(std::string_view stage) {
    core::log::info(log_target, "windows_change_journal_unavailable stage={} reason=change_journal_reader_not_available_yet",
                    stage);
}

}  // namespace

std::expected<std::optional<FilesystemChangeToken>, std::string> capture_token(const WindowsPath&) {
    log_reader_missing("capture");
    return std::nullopt;
}

std::expected<FilesystemChangeValidation, std::string> read_changes_since(const WindowsPath&, const FilesystemChangeToken&,
                                                                          const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) return std::unexpected(std::string("scan cancelled"));
    log_reader_missing("read");
    core::log::info(log_target, "filesystem_change_validation_finished platform=windows status={} elapsed_ms=0",
                    core::storage::change_status_word(FilesystemChangeStatus::HistoryUnavailable));
    return FilesystemChangeValidation::make(FilesystemChangeStatus::HistoryUnavailable);
}

}  // namespace quillfern::platform::windows::change_tracking
