/*
 * Walks a directory tree with an explicit stack and reports marker files through callbacks. run
 * takes a directory off the stack, list reads it to its end, and visit counts each entry, pushes
 * subdirectories to enter and hands markers on. Cancellation and a refusal by the marker callback
 * end the walk at once, while a listing error is fatal only for the root. The counters and the
 * last listing error are shared state of one Walk, which serves a single run.
 */
#include "platform/windows/project_markers.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/find_listing.hpp"

#include <unordered_set>
#include <vector>

namespace quillfern::platform::windows::project_markers {

namespace attr = core::filesystem::file_attribute;
using core::cleanup::cleaners::ProjectMarkerScanError;
using core::cleanup::cleaners::ProjectMarkerScanResult;
using core::cleanup::cleaners::ProjectMarkerScanSummary;
using core::filesystem::FindData;
using core::filesystem::WindowsPath;
using core::shared::saturating_add;

namespace {

constexpr std::uint32_t no_more_files = 18;

// Folds only A to Z, so names that differ in the case of other letters remain different.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::unexpected<ProjectMarkerScanError> cancelled_walk() {
    return std::unexpected(ProjectMarkerScanError{ProjectMarkerScanError::Kind::Cancelled, {}});
}

struct StackEntry {
    WindowsPath directory;
    std::uint64_t depth = 0;
    bool is_root = false;
};

// Keeps references to the request and the callbacks, so these must outlive it;
// scan_project_markers does this by running a temporary within one call.
class Walk {
public:
    Walk(const core::cleanup::cleaners::ProjectMarkerScanRequest& request, const std::function<bool()>& cancelled,
         const core::cleanup::cleaners::ProjectDirectoryListed& on_directory, const core::cleanup::cleaners::ProjectMarkerFound& on_marker)
        : request_(request), cancelled_(cancelled), on_directory_(on_directory), on_marker_(on_marker), query_(win32::directory_query()) {
        // Names, suffixes and exclusions are folded once here, since visit compares them with
        // folded entry names.
        for (const auto& name : request.marker_names) names_.insert(ascii_lower(name));
        for (const auto& suffix : request.marker_suffixes) suffixes_.push_back(ascii_lower(suffix));
        for (const auto& name : request.excluded_names) excluded_.insert(ascii_lower(name));
    }

    ProjectMarkerScanResult run() {
        std::vector<StackEntry> stack{{request_.root, 0, true}};
        while (!stack.empty()) {
            // Taken by value, because list pushes onto the same stack and a reference into it
            // could dangle. The last subdirectory pushed is entered first.
            StackEntry entry = std::move(stack.back());
            stack.pop_back();
            if (asked_to_stop()) return cancelled_walk();
            auto listed = list(entry, stack);
            if (!listed) {
                // Cancelled and Marker pass straight through; only Failed goes on to the choice
                // between giving up and skipping.
                if (listed.error().kind != ProjectMarkerScanError::Kind::Failed) return std::unexpected(std::move(listed.error()));
                // An enumeration error: the root makes the walk unavailable, any other directory is skipped.
                const auto& io = *enumeration_error_;
                if (entry.is_root || core::filesystem::path_identity::paths_equal(entry.directory, request_.root))
                    return std::unexpected(ProjectMarkerScanError{ProjectMarkerScanError::Kind::Unavailable,
                                                                  std::string(root_unavailable_prefix) + core::shared::io_error_text(io)});
                // Files and markers seen before the error stay counted and reported, but
                // on_directory is not called for this directory.
                core::log::debug(log_target, "project_marker_directory_skipped platform=windows error_kind={} os_error=Some({})",
                                 core::shared::io_category_name(io.category()), io.windows_code.value_or(0));
            }
        }
        return ProjectMarkerScanSummary{std::string(strategy), candidates_, files_, directories_};
    }

private:
    // An empty function means that the walk cannot be cancelled.
    bool asked_to_stop() const { return cancelled_ && cancelled_(); }

    std::expected<void, ProjectMarkerScanError> enumeration_failed(const core::shared::IoError& error) {
        enumeration_error_ = error;
        return std::unexpected(ProjectMarkerScanError{ProjectMarkerScanError::Kind::Failed, {}});
    }

    // Lists one directory to its end, pushing the subdirectories to enter.
    std::expected<void, ProjectMarkerScanError> list(const StackEntry& entry, std::vector<StackEntry>& stack) {
        // The counters run over the whole walk, so the figures for this directory are differences:
        // 40 files before and 52 after report 12.
        const std::uint64_t files_before = files_, directories_before = directories_;
        auto opened = find_listing::open_listing(*query_, entry.directory, large_fetch_);
        if (!opened) return enumeration_failed(opened.error());
        std::optional<FindData> current = std::move(opened->first);
        for (;;) {
            // Asked on both sides of visit, as the marker callback may take long and the next
            // fetch may block.
            if (asked_to_stop()) return cancelled_walk();
            if (auto visited = visit(entry, *current, stack); !visited) return visited;
            if (asked_to_stop()) return cancelled_walk();
            auto next = query_->find_next_file(opened->handle);
            if (!next) {
                // An error without a Windows code also differs from 18 and so counts as a failure,
                // not as the end of the listing.
                if (next.error().windows_code != no_more_files) return enumeration_failed(next.error());
                if (on_directory_) on_directory_(entry.directory, files_ - files_before, directories_ - directories_before);
                return {};
            }
            current = std::move(*next);
        }
    }

    std::expected<void, ProjectMarkerScanError> visit(const StackEntry& entry, const FindData& found, std::vector<StackEntry>& stack) {
        // Skipped before any counting, so links and junctions appear in neither total, and not
        // following them keeps the walk from looping.
        if (found.name == "." || found.name == ".." || (found.attributes & attr::reparse_point)) return {};
        const std::string lower = ascii_lower(found.name);
        WindowsPath path = entry.directory.join(WindowsPath(found.name));
        if (found.attributes & attr::directory) {
            // Counted even when it is not entered below.
            directories_ = saturating_add(directories_, 1);
            // The root has depth 0, so max_depth 0 lists the root alone and max_depth 2 lists two
            // levels below it. Hidden here means a name that starts with a dot; the hidden
            // attribute is not consulted.
            if (entry.depth < request_.max_depth && !lower.starts_with('.') && !excluded_.contains(lower))
                stack.push_back({std::move(path), entry.depth + 1, false});
            return {};
        }
        files_ = saturating_add(files_, 1);
        if (!is_marker(lower)) return {};
        if (on_marker_) {
            auto accepted = on_marker_(path);
            // The callback can refuse a marker; its error text then ends the walk, and that marker
            // is not counted.
            if (!accepted) return std::unexpected(ProjectMarkerScanError{ProjectMarkerScanError::Kind::Marker, std::move(accepted.error())});
        }
        candidates_ = saturating_add(candidates_, 1);
        return {};
    }

    bool is_marker(const std::string& lower) const {
        // A name must match whole, a suffix only at the end: the suffix ".sln" accepts "App.SLN",
        // folded to "app.sln". An empty suffix would accept every file.
        if (names_.contains(lower)) return true;
        for (const auto& suffix : suffixes_)
            if (lower.ends_with(suffix)) return true;
        return false;
    }

    const core::cleanup::cleaners::ProjectMarkerScanRequest& request_;
    const std::function<bool()>& cancelled_;
    const core::cleanup::cleaners::ProjectDirectoryListed& on_directory_;
    const core::cleanup::cleaners::ProjectMarkerFound& on_marker_;
    std::shared_ptr<win32::DirectoryQuery> query_;
    std::unordered_set<std::string> names_;
    std::vector<std::string> suffixes_;
    std::unordered_set<std::string> excluded_;
    bool large_fetch_ = true;
    std::optional<core::shared::IoError> enumeration_error_;
    std::uint64_t candidates_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t directories_ = 0;
};

}  // namespace

ProjectMarkerScanResult scan_project_markers(const core::cleanup::cleaners::ProjectMarkerScanRequest& request,
                                             const std::function<bool()>& cancelled,
                                             const core::cleanup::cleaners::ProjectDirectoryListed& on_directory,
                                             const core::cleanup::cleaners::ProjectMarkerFound& on_marker) {
    return Walk(request, cancelled, on_directory, on_marker).run();
}

}  // namespace quillfern::platform::windows::project_markers
