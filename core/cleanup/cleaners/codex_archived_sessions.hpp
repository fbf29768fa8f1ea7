#pragma once
// The archived assistant sessions cleaner: session files (".jsonl") in ".codex\archived_sessions"
// of the user's profile last written at least 30 days ago, offered as the rule
// "special.codex-archived-sessions". Nothing is kept between preview and execution: execution
// finds the sessions again and deletes a selected file only while its size and modification time
// are those it found.
#include "core/cleanup/models.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/history/records.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup {
struct ResolvedSourceSelection;
}

namespace quillfern::core::cleanup::cleaners::codex_archived_sessions {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::codex_archived_sessions";
inline constexpr std::string_view rule_id = "special.codex-archived-sessions";
inline constexpr std::chrono::seconds age_limit{2'592'000};  // 30 days
inline constexpr std::size_t source_list_limit = 256;

struct ArchivedSessionItem {
    std::optional<std::uint64_t> modified_at_ms;
    filesystem::WindowsPath path;
    std::uint64_t bytes = 0;
    friend bool operator==(const ArchivedSessionItem&, const ArchivedSessionItem&) = default;
};

// A discovery that did not finish: something could not be read, or it was cancelled.
enum class UnfinishedDiscovery : std::uint8_t { Incomplete, Cancelled };

// The profile's ".codex/archived_sessions", or none when the known folders are unavailable.
std::optional<filesystem::WindowsPath> root(const filesystem::FilesystemPort& platform);

// The old session files of the folder, by bytes descending, then path (component order).
std::expected<std::vector<ArchivedSessionItem>, UnfinishedDiscovery> discover_sessions(
    filesystem::FileSystem& files, const filesystem::WindowsPath& folder, std::chrono::system_clock::time_point now,
    const std::function<bool()>& cancelled, const std::function<void(const filesystem::WindowsPath&)>& report);

CleanupCandidate preview(filesystem::FileSystem& files, const filesystem::FilesystemPort& platform, const std::function<bool()>& cancelled,
                         const std::function<void(const filesystem::WindowsPath&)>& report);

history::CleanupActionResult clean(filesystem::FileSystem& files, const filesystem::FilesystemPort& platform,
                                   const ResolvedSourceSelection* selection, bool dry_run, const shared::operation::OperationGuard& guard);

}  // namespace quillfern::core::cleanup::cleaners::codex_archived_sessions
