#pragma once
// File manager commands: open an entry of a scan result with its default application, reveal a
// path in its folder, open the application's log folder. Opener failures are reported by a short
// digest of the opener's text, never by the text itself.
//
// The open commands of the scan results (analysis, large files, duplicate files) resolve their
// entry in their own result session, then hand it to `open_scan_entry`, which runs the shared
// blocking body `open_path` and answers the command.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::commands::file_manager {

inline constexpr std::string_view log_target = "quillfern_lib::commands::file_manager";

// The result a scan entry comes from, as written into the open records.
namespace domain {
inline constexpr std::string_view analysis = "analysis";
inline constexpr std::string_view large_files = "large_files";
inline constexpr std::string_view duplicate_files = "duplicate_files";
}  // namespace domain

// The arguments of the three open commands (analysis, large files, duplicate files).
struct ScanEntryArgs {
    std::uint64_t scan_id = 0;
    std::string selected_path;
};
constexpr auto wire_table(std::type_identity<ScanEntryArgs>) {
    using R = ScanEntryArgs;
    using core::shared::field;
    return core::shared::record("ScanEntryArgs", field("scanId", &R::scan_id), field("selectedPath", &R::selected_path));
}

struct RevealArgs {
    std::string path;
};
constexpr auto wire_table(std::type_identity<RevealArgs>) {
    using R = RevealArgs;
    using core::shared::field;
    return core::shared::record("RevealArgs", field("path", &R::path));
}

// "<prefix> error_digest=" and the first 12 lower-case hex digits of the BLAKE3 digest of `error_text`.
std::string failure_message(std::string_view prefix, std::string_view error_text);
std::string open_failure_message(std::string_view error_text);                  // "opener_open_failed ..."
std::string reveal_failure_message(std::string_view error_text);                // "opener_reveal_failed ..."
std::string log_directory_failure_message(std::string_view error_text);         // "application_log_directory_open_failed ..."

// Blocking: opens a resolved scan entry with its default handler (a folder in the file manager),
// logging the request and its outcome under the domain and scan id. The error is the failure message.
std::expected<void, std::string> open_path(const core::filesystem::WindowsPath& path, std::string_view domain,
                                           std::uint64_t scan_id);
// Why a reveal failed: the failure message, and the reason the screen is given when the path itself
// cannot be shown ("relativePath", "invalidPath", "itemNotFound"); none when the system failed.
struct RevealFailure {
    std::string message;
    std::optional<std::string_view> reason;
};
// Blocking: shows any path selected in its folder.
std::expected<void, RevealFailure> reveal_path(const core::filesystem::WindowsPath& path);

// Runs `open_path` on the blocking pool and answers the invocation: null, or "operationFailed"
// (retryable) carrying the invocation's command name.
void open_scan_entry(Invocation& invocation, std::string_view domain, std::uint64_t scan_id,
                     core::filesystem::WindowsPath path);

void open_analysis_entry(Invocation& invocation);
void open_large_file_entry(Invocation& invocation);
void reveal_in_file_manager(Invocation& invocation);
void open_application_log_directory(Invocation& invocation);

}  // namespace quillfern::app::commands::file_manager
