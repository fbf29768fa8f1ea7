/*
 * Opens scan results, reveals paths in the file manager and opens the application's log folder.
 * The two scan commands resolve a scan id and a selected path through their own session store,
 * then share open_scan_entry and open_path. Revealing takes a path directly and sorts failures
 * into refusals, which carry a reason, and general failures. Those commands call the system in a
 * blocking answer, while the log folder is opened in place. Failure messages carry a digest in
 * place of the raw error text.
 */
#include "app/commands/file_manager.hpp"

#include "app/commands/arguments.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/large_files/service.hpp"
#include "app/shell/app_dirs.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/name_rules.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/windows/shell.hpp"

namespace quillfern::app::commands::file_manager {

using core::filesystem::WindowsPath;
namespace qlog = core::log;

namespace {

// How a path that is not valid Unicode is named in an error text: in double quotes, with
// backslashes and quotes escaped and each unpaired surrogate written as \u{XXXX}.
std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // WTF-8 encodes a surrogate as ED A0..BF xx.
        if (lead == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
            // Rebuilds the surrogate from its three bytes: ED A0 80 gives 0xD000 | 0x20 << 6 | 0 =
            // 0xD800, and ED BF BF gives 0xDFFF. A second byte of 80 to 9F after ED belongs to an
            // ordinary character below U+D800, so the test above leaves it alone.
            unsigned unit = 0xD000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            out += fmt::format("\\u{{{:x}}}", unit);
            i += 3;
            continue;
        }
        if (lead == '\\' || lead == '"') out.push_back('\\');
        // Other bytes are copied one at a time, which keeps valid multi-byte characters intact.
        out.push_back(static_cast<char>(lead));
        ++i;
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Puts a digest in place of the error text, so equal errors can be matched across messages without
// the text itself, which may hold a path, being shown.
std::string failure_message(std::string_view prefix, std::string_view error_text) {
    return fmt::format("{} error_digest={}", prefix, qlog::error_digest(error_text, 12));
}

std::string open_failure_message(std::string_view error_text) { return failure_message("opener_open_failed", error_text); }

std::string reveal_failure_message(std::string_view error_text) {
    return failure_message("opener_reveal_failed", error_text);
}

std::string log_directory_failure_message(std::string_view error_text) {
    return failure_message("application_log_directory_open_failed", error_text);
}

// The label is computed once so that the log lines of one attempt name the path alike. On failure
// the caller gets the same message that was logged.
std::expected<void, std::string> open_path(const WindowsPath& path, std::string_view domain, std::uint64_t scan_id) {
    const std::string label = core::filesystem::metadata::path_log_label(path);
    qlog::info(log_target, "storage_entry_open_requested domain={} scan_id={} path={}", domain, scan_id, label);
    auto opened = platform::windows::shell::open_with_default_handler(path);
    if (!opened) {
        std::string message = open_failure_message(opened.error());
        qlog::warn(log_target, "storage_entry_open_failed domain={} scan_id={} path={} {}", domain, scan_id, label, message);
        return std::unexpected(std::move(message));
    }
    qlog::info(log_target, "storage_entry_open_dispatched domain={} scan_id={} path={}", domain, scan_id, label);
    return {};
}

namespace {

// The reason a path that cannot be revealed for what it is gets; none for a failure of the system.
std::optional<std::string_view> reveal_refusal(const WindowsPath& path, const core::shared::IoError& error) {
    using core::shared::IoCategory;
    // Tested before the category, so a relative path that also was not found is answered with
    // "relativePath", not "itemNotFound".
    if (!path.is_absolute()) return "relativePath";
    switch (error.category()) {
        case IoCategory::InvalidFilename:
        case IoCategory::InvalidInput: return "invalidPath";
        case IoCategory::NotFound:
        case IoCategory::NotADirectory: return "itemNotFound";
        default: return std::nullopt;
    }
}

}  // namespace

// The reason is worked out after the system call has failed, so a path is not refused here in
// advance. An empty reason in the failure tells the caller to treat it as a general error.
std::expected<void, RevealFailure> reveal_path(const WindowsPath& path) {
    const std::string label = core::filesystem::metadata::path_log_label(path);
    qlog::info(log_target, "file_manager_reveal_requested path={}", label);
    auto revealed = platform::windows::shell::reveal_in_folder(path);
    if (!revealed) {
        std::string message = reveal_failure_message(core::shared::io_error_text(revealed.error()));
        qlog::warn(log_target, "file_manager_reveal_failed path={} {}", label, message);
        return std::unexpected(RevealFailure{std::move(message), reveal_refusal(path, revealed.error())});
    }
    qlog::info(log_target, "file_manager_reveal_finished path={}", label);
    return {};
}

// The closure takes its own copy of the domain text and owns the path, so it does not depend on
// the caller's view or locals still existing when it runs.
void open_scan_entry(Invocation& invocation, std::string_view domain, std::uint64_t scan_id, WindowsPath path) {
    answer_blocking(invocation, [domain = std::string(domain), scan_id, path = std::move(path)] {
        return open_path(path, domain, scan_id);
    });
}

void open_analysis_entry(Invocation& invocation) {
    auto args = decode_arguments<ScanEntryArgs>(invocation);
    if (!args) return;
    // Resolved on the task itself: one lookup under the session's lock.
    auto path = core::storage::analysis::resolve_entry_path(core::storage::analysis::process_sessions(), args->scan_id,
                                                            args->selected_path);
    if (!path) return invocation.fail(error::core_error_to_command_error(invocation.command(), std::move(path.error())));
    open_scan_entry(invocation, domain::analysis, args->scan_id, std::move(*path));
}

// Takes the same steps as open_analysis_entry but looks in the large-file sessions, so a scan id
// is resolved among the scans of its own kind.
void open_large_file_entry(Invocation& invocation) {
    auto args = decode_arguments<ScanEntryArgs>(invocation);
    if (!args) return;
    auto path = core::storage::large_files::resolve_entry_path(core::storage::large_files::process_sessions(), args->scan_id,
                                                               args->selected_path);
    if (!path) return invocation.fail(error::core_error_to_command_error(invocation.command(), std::move(path.error())));
    // This lookup does not yield a WindowsPath as the analysis one does, hence the conversion.
    open_scan_entry(invocation, domain::large_files, args->scan_id, WindowsPath(std::move(*path)));
}

void reveal_in_file_manager(Invocation& invocation) {
    auto args = decode_arguments<RevealArgs>(invocation);
    if (!args) return;
    // A path given with a name Windows does not allow is refused before the system is asked.
    if (core::filesystem::first_forbidden_name(WindowsPath(args->path))) {
        return invocation.fail(error::refusal_to_command_error(invocation.command(), "the path holds a name Windows does not allow",
                                                               "invalidPath"));
    }
    // The path is moved out of the arguments here, which is why the name check above works on a
    // temporary copy.
    answer_blocking(invocation, [operation = std::string(invocation.command()),
                                 path = WindowsPath(std::move(args->path))]() -> error::CommandResult<void> {
        auto revealed = reveal_path(path);
        if (revealed) return {};
        // A failure with a reason is answered as a refusal that carries it; one without is
        // answered as a general application error.
        if (revealed.error().reason)
            return std::unexpected(error::refusal_to_command_error(operation, std::move(revealed.error().message), *revealed.error().reason));
        return std::unexpected(error::app_error_to_command_error(operation, std::move(revealed.error().message)));
    });
}

// Synchronous: one path resolution and one request to the system, answered in the dispatcher.
void open_application_log_directory(Invocation& invocation) {
    // The lambda brings three failures, no folder, a name that is not valid Unicode and a failed
    // open, to one error text, so a single place below answers them. The request is logged after
    // the first two checks, so a folder that fails them leaves no such line.
    auto opened = [&]() -> std::expected<void, std::string> {
        auto folder = shell::application_log_folder();
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (core::shared::unicode::has_unpaired_surrogate(folder->text()))
            return std::unexpected("non-unicode path: " + quoted_escaped(folder->text()));
        qlog::info(log_target, "application_log_directory_open_requested");
        if (auto done = platform::windows::shell::open_with_default_handler(*folder); !done) return done;
        qlog::info(log_target, "application_log_directory_open_finished");
        return {};
    }();
    if (!opened) {
        invocation.fail(error::app_error_to_command_error(invocation.command(), log_directory_failure_message(opened.error())));
        return;
    }
    invocation.succeed("null");
}

}  // namespace quillfern::app::commands::file_manager
