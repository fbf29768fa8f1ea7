#include "app/commands/file_manager.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "core/shared/log.hpp"

namespace quillfern::app::commands::file_manager {

std::optional<ScanEntryArgs> decode_scan_entry(Invocation& invocation) {
    ArgumentReader args(invocation);
    ScanEntryArgs decoded{args.required<std::uint64_t>("scanId"), args.required<std::string>("selectedPath")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<RevealArgs> decode_reveal(Invocation& invocation) {
    ArgumentReader args(invocation);
    RevealArgs decoded{args.required<std::string>("path")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::string failure_message(std::string_view prefix, std::string_view error_text) {
    return fmt::format("{} error_digest={}", prefix, core::log::error_digest(error_text, 12));
}

std::string open_failure_message(std::string_view error_text) { return failure_message("opener_open_failed", error_text); }

std::string reveal_failure_message(std::string_view error_text) {
    return failure_message("opener_reveal_failed", error_text);
}

std::string log_directory_failure_message(std::string_view error_text) {
    return failure_message("application_log_directory_open_failed", error_text);
}

void open_analysis_entry(Invocation& invocation) {
    if (!decode_scan_entry(invocation)) return;
    unavailable::answer(invocation);
}

void open_large_file_entry(Invocation& invocation) {
    if (!decode_scan_entry(invocation)) return;
    unavailable::answer(invocation);
}

void reveal_in_file_manager(Invocation& invocation) {
    if (!decode_reveal(invocation)) return;
    unavailable::answer(invocation);
}

// Synchronous: one path resolution and one request to the system, answered in the dispatcher.
void open_application_log_directory(Invocation& invocation) { unavailable::answer(invocation); }

}  // namespace quillfern::app::commands::file_manager
