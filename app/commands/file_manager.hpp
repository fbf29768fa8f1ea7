#pragma once
// File manager commands: open an entry of a scan result with its default application, reveal a
// path in its folder, open the application's log folder. Opener failures are reported by a short
// digest of the opener's text, never by the text itself.
#include "app/commands/invocation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::commands::file_manager {

inline constexpr std::string_view log_target = "quillfern_lib::commands::file_manager";

// The arguments of the three open commands (analysis, large files, duplicate files).
struct ScanEntryArgs {
    std::uint64_t scan_id = 0;
    std::string selected_path;
};
std::optional<ScanEntryArgs> decode_scan_entry(Invocation& invocation);

struct RevealArgs {
    std::string path;
};
std::optional<RevealArgs> decode_reveal(Invocation& invocation);

// "<prefix> error_digest=" and the first 12 lower-case hex digits of the BLAKE3 digest of `error_text`.
std::string failure_message(std::string_view prefix, std::string_view error_text);
std::string open_failure_message(std::string_view error_text);                  // "opener_open_failed ..."
std::string reveal_failure_message(std::string_view error_text);                // "opener_reveal_failed ..."
std::string log_directory_failure_message(std::string_view error_text);         // "application_log_directory_open_failed ..."

void open_analysis_entry(Invocation& invocation);
void open_large_file_entry(Invocation& invocation);
void reveal_in_file_manager(Invocation& invocation);
void open_application_log_directory(Invocation& invocation);

}  // namespace quillfern::app::commands::file_manager
