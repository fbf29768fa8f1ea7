#include "platform/windows/directory_aggregate.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/io_failure.hpp"
#include "core/storage/released_space.hpp"
#include "platform/win32/directory_query.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/find_listing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillfern::platform::windows::directory_aggregate {

namespace attr = core::filesystem::file_attribute;
using core::filesystem::FindData;
using core::filesystem::IoResult;
using core::shared::saturating_add;
using core::shared::IoCategory;
using core::shared::IoError;
using core::storage::IoFailure;

namespace {

namespace code {
constexpr std::uint32_t file_not_found = 2;
constexpr std::uint32_t no_more_files = 18;
}  // namespace code

constexpr std::uint32_t placeholder_mask = attr::needs_recall;  // 0x441000
constexpr std::size_t listing_batch = 1024;  // entries per directory query

bool asked_and_cancelled(const CancellationProbe& probe) { return probe && probe(); }
bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

std::string kind_name(const IoError& error) { return std::string(core::shared::io_category_name(error.category())); }

using find_listing::open_listing;

struct WorkItem {
    std::optional<std::size_t> child;  // the child record it counts into; none: the root record
    WindowsPath directory;
};

class Walk {
public:
    Walk(const WindowsPath& root, DirectoryAggregateMode mode, const CancellationProbe& is_cancelled,
         const ProgressSink& progress, std::span<const std::string_view> left_out, const core::storage::OfferedBytes& offered,
         const core::storage::ListedBatch& listed)
        : root_(root),
          mode_(mode),
          left_out_(left_out),
          offered_bytes_(offered),
          listed_(listed),
          is_cancelled_(is_cancelled),
          progress_(progress),
          query_(win32::directory_query()),
          file_system_(win32::files()) {
        root_record_.path = root.text();
    }

    AggregateResult<DirectoryAggregate> run() {
        if (asked_and_cancelled(is_cancelled_)) return std::unexpected(DirectoryAggregateFailure::cancellation());
        auto metadata = core::filesystem::link_metadata(*file_system_, root_);
        if (!metadata)
            return std::unexpected(DirectoryAggregateFailure::failed("validate directory aggregate root: " + kind_name(metadata.error())));
        if (metadata->attributes & placeholder_mask) {
            core::log::info(log_target,
                            "windows_directory_aggregate_blocked reason=remote_placeholder entry_kind=root_directory mode={}",
                            mode_name(mode_));
            return std::unexpected(DirectoryAggregateFailure::failed("directory aggregate root is a remote placeholder"));
        }
        if ((metadata->attributes & (attr::reparse_point | attr::directory)) != attr::directory)
            return std::unexpected(DirectoryAggregateFailure::failed("directory aggregate root is not a physical directory"));

        const WorkItem root_item{std::nullopt, root_};
        std::optional<IoFailure> error = mode_ == DirectoryAggregateMode::Cleanup ? walk_relative(root_item) : walk_found(root_item);
        if (error && asked_and_cancelled(is_cancelled_)) return std::unexpected(DirectoryAggregateFailure::cancellation());
        if (error)
            return std::unexpected(
                DirectoryAggregateFailure::failed("enumerate directory aggregate root: " + std::string(error->category_name())));
        if (entries_ != 0 || files_ != 0 || bytes_ != 0) report(root_.text());
        if (placeholders_ > 0)
            core::log::info(log_target,
                            "windows_directory_aggregate_remote_placeholders_skipped count={} strategy=win32_directory_enumeration",
                            placeholders_);
        return result();
    }

private:
    // A folder below the root that could not be listed (in full) counts as one skipped entry.
    void skip_directory(const IoFailure& error) {
        skipped_ = saturating_add(skipped_, 1);
        core::log::debug(log_target, "directory_aggregate_directory_skipped platform=windows error_kind={} os_error={}",
                         error.category_name(), error.os_error_log_value());
    }

    // The find functions, one directory at a time by its full path (project-artifact mode);
    // answers the error the root's listing ended with, if any.
    std::optional<IoFailure> walk_found(const WorkItem& root) {
        std::vector<WorkItem> stack{root};
        while (!stack.empty()) {
            WorkItem item = std::move(stack.back());
            stack.pop_back();
            if (asked_and_cancelled(is_cancelled_)) return cancelled();
            std::optional<IoFailure> error = list_entries(item, stack);
            if (!error) {
                count_unlisted(item.directory);
                continue;
            }
            if (asked_and_cancelled(is_cancelled_) || !item.child) return error;
            skip_directory(*error);
        }
        return std::nullopt;
    }

    // A directory of the handle-relative walk: held open while its subdirectories are walked,
    // with the subdirectories its listing found, the one the walk is at, and the error its own
    // listing ended with.
    struct Listed {
        core::filesystem::FileHandle handle;
        WorkItem item;
        std::vector<WorkItem> subdirectories;
        std::size_t next = 0;
        std::optional<IoFailure> failure;
    };

    // Handle-relative directory queries (clean-up mode): each directory is listed in batches through
    // a handle opened relative to its parent's, which stays open while its subdirectories are
    // walked, so no full path is resolved again below the root. Depth first; the directories on the
    // way wait on a stack of their own, so the depth of the tree never deepens the thread's stack.
    // A subdirectory that cannot be walked counts as skipped. Answers the error the root's listing
    // ended with, if any.
    std::optional<IoFailure> walk_relative(const WorkItem& root) {
        auto handle = file_system_->create_file(root.directory, core::filesystem::OpenRequest::entry_itself());
        if (!handle) return IoFailure::system(handle.error());
        std::vector<Listed> levels;
        std::optional<IoFailure> ended;
        if (!list_relative(levels, std::move(*handle), root, ended)) return ended;
        // What the directory walked last came to, to be settled in the one holding it.
        std::optional<std::optional<IoFailure>> returned;
        while (!levels.empty()) {
            Listed& level = levels.back();
            if (returned) {
                std::optional<IoFailure> error = std::move(*returned);
                returned.reset();
                if (error && asked_and_cancelled(is_cancelled_)) {
                    returned = std::move(error);
                    levels.pop_back();
                    continue;
                }
                if (error) skip_directory(*error);
            }
            if (level.next == level.subdirectories.size()) {
                returned = std::move(level.failure);
                levels.pop_back();
                continue;
            }
            if (asked_and_cancelled(is_cancelled_)) {
                returned = cancelled();
                levels.pop_back();
                continue;
            }
            const WorkItem subdirectory = level.subdirectories[level.next++];
            const std::string& path = subdirectory.directory.text();
            const std::string_view name = std::string_view(path).substr(path.rfind('\\') + 1);
            auto child = file_system_->create_file_at(level.handle, name, core::filesystem::OpenRequest::entry_itself());
            if (!child) {
                returned = IoFailure::system(child.error());
                continue;
            }
            if (!list_relative(levels, std::move(*child), subdirectory, ended)) returned = std::move(ended);
        }
        return returned ? std::move(*returned) : std::nullopt;
    }

    // Lists one directory, counting its entries, and puts it on `levels` to walk the subdirectories
    // it found (also those listed before a listing failure); false, with what it came to in
    // `ended`, when the walk was cancelled or the root's listing failed.
    bool list_relative(std::vector<Listed>& levels, core::filesystem::FileHandle handle, const WorkItem& item,
                       std::optional<IoFailure>& ended) {
        Listed level{std::move(handle), item, {}, 0, std::nullopt};
        for (;;) {
            if (asked_and_cancelled(is_cancelled_)) {
                ended = cancelled();
                return false;
            }
            auto batch = file_system_->list_directory_batch(level.handle, listing_batch);
            if (!batch) {
                level.failure = IoFailure::system(batch.error());
                if (!item.child) {  // the root: the aggregate fails
                    ended = std::move(level.failure);
                    return false;
                }
                break;
            }
            if (batch->empty()) break;
            if (listed_) listed_(item.directory, *batch);
            for (const FindData& entry : *batch) {
                if (asked_and_cancelled(is_cancelled_)) {
                    ended = cancelled();
                    return false;
                }
                count(item, entry, level.subdirectories);
            }
        }
        if (!level.failure) {
            auto unlisted = file_system_->unlisted_entry_count(level.handle);
            skipped_ = saturating_add(skipped_, unlisted ? *unlisted : 1);
        }
        levels.push_back(std::move(level));
        return true;
    }

    static IoFailure cancelled() { return IoFailure::raised(IoCategory::Interrupted, std::string(cancelled_message)); }

    // Names that the file system holds but a listing cannot show are counted as skipped, so that
    // the aggregate never claims to be complete without them.
    void count_unlisted(const WindowsPath& directory) {
        auto handle = file_system_->create_file(directory, core::filesystem::OpenRequest::entry_itself());
        auto unlisted = handle ? file_system_->unlisted_entry_count(*handle) : std::unexpected(handle.error());
        skipped_ = saturating_add(skipped_, unlisted ? *unlisted : 1);
    }

    std::optional<IoFailure> list_entries(const WorkItem& item, std::vector<WorkItem>& subdirectories) {
        auto opened = open_listing(*query_, item.directory, large_fetch_);
        if (!opened) {
            if (opened.error().windows_code == code::file_not_found) return std::nullopt;  // an empty directory
            return IoFailure::system(opened.error());
        }
        std::optional<FindData> entry = std::move(opened->first);
        while (entry) {
            if (asked_and_cancelled(is_cancelled_)) return cancelled();
            if (!is_dot_entry(entry->name)) count(item, *entry, subdirectories);
            auto next = query_->find_next_file(opened->handle);
            if (!next) {
                if (next.error().windows_code == code::no_more_files) return std::nullopt;
                return IoFailure::system(next.error());
            }
            entry = std::move(*next);
        }
        return std::nullopt;
    }

    DirectoryAggregateRecord& record_of(const WorkItem& item) { return item.child ? children_[*item.child] : root_record_; }

    // Counts one listed entry; a subdirectory is added to `subdirectories` to be listed later.
    void count(const WorkItem& item, const FindData& entry, std::vector<WorkItem>& subdirectories) {
        if (is_left_out(entry.name)) return;
        const std::uint32_t attributes = entry.attributes;
        if (attributes & placeholder_mask) {
            ++entries_;
            skipped_ = saturating_add(skipped_, 1);
            ++placeholders_;
        } else if (attributes & attr::reparse_point) {
            if (mode_ == DirectoryAggregateMode::ProjectArtifact) {
                count_file(item, entry);
            } else {
                // A link or junction is left in place by design: not measured, and not skipped.
                ++entries_;
                if (!core::filesystem::is_name_surrogate_reparse_point(attributes, entry.reparse_tag))
                    skipped_ = saturating_add(skipped_, 1);
            }
        } else if (attributes & attr::directory) {
            ++entries_;
            WindowsPath child = item.directory.join(WindowsPath(entry.name));
            std::optional<std::size_t> attribution = item.child;
            if (!item.child) {
                children_.push_back(DirectoryAggregateRecord{std::nullopt, child.text(), 0, 0});
                attribution = children_.size() - 1;
            }
            subdirectories.push_back(WorkItem{attribution, std::move(child)});
        } else {
            count_file(item, entry);
        }
        if (entries_ >= progress_entry_interval) report(item.directory.text());
    }

    // A file counts what deleting it frees: less than its length when it is sparse or compressed,
    // and, for a clean-up, nothing when a name of it lies outside the root (see OfferedNames). The
    // project-artifact measure serves the run's check of the files still there, which counts names;
    // its listing does not tell how many names a file has, and asking each would cost a lookup.
    void count_file(const WorkItem& item, const FindData& entry) {
        DirectoryAggregateRecord& record = record_of(item);
        const std::uint64_t occupied = core::storage::permanent_delete::listed_occupied_bytes(*file_system_, item.directory, entry);
        const std::uint64_t bytes = mode_ != DirectoryAggregateMode::Cleanup ? occupied
                                    : offered_bytes_                     ? offered_bytes_(item.directory, entry, occupied)
                                                                         : offered_.offered(*file_system_, item.directory, entry, occupied);
        record.bytes = saturating_add(record.bytes, bytes);
        record.file_count = saturating_add(record.file_count, 1);
        if (entry.last_write_time >= core::filesystem::file_time_unix_epoch) {
            const std::uint64_t ms = (entry.last_write_time - core::filesystem::file_time_unix_epoch) / 10'000;
            if (!record.latest_modified_ms || ms > *record.latest_modified_ms) record.latest_modified_ms = ms;
        }
        ++entries_;
        files_ = saturating_add(files_, 1);
        bytes_ = saturating_add(bytes_, bytes);
    }

    bool is_left_out(std::string_view name) const {
        return std::ranges::any_of(left_out_, [&](std::string_view out) { return core::shared::unicode::ascii_iequals(name, out); });
    }

    void report(const std::string& directory) {
        if (progress_) progress_(directory, files_, bytes_);
        entries_ = files_ = bytes_ = 0;
    }

    DirectoryAggregate result() {
        DirectoryAggregate aggregate;
        if (root_record_.file_count > 0) aggregate.records.push_back(std::move(root_record_));
        for (auto& child : children_) aggregate.records.push_back(std::move(child));
        aggregate.strategy = mode_ == DirectoryAggregateMode::Cleanup ? "win32-relative-directory-query-resident-files-v1"
                             : large_fetch_                            ? "win32-find-large-fetch-resident-files-v2"
                                                                       : "win32-find-resident-files-v2";
        for (const auto& record : aggregate.records) {
            aggregate.bytes = saturating_add(aggregate.bytes, record.bytes);
            aggregate.file_count = saturating_add(aggregate.file_count, record.file_count);
        }
        aggregate.skipped_count = skipped_;
        return aggregate;
    }

    const WindowsPath& root_;
    DirectoryAggregateMode mode_;
    std::span<const std::string_view> left_out_;
    const core::storage::OfferedBytes& offered_bytes_;
    const core::storage::ListedBatch& listed_;
    const CancellationProbe& is_cancelled_;
    const ProgressSink& progress_;
    std::shared_ptr<win32::DirectoryQuery> query_;
    std::shared_ptr<core::filesystem::FileSystem> file_system_;

    DirectoryAggregateRecord root_record_;
    std::vector<DirectoryAggregateRecord> children_;
    core::storage::permanent_delete::OfferedNames offered_;
    bool large_fetch_ = true;
    std::uint64_t entries_ = 0, files_ = 0, bytes_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t placeholders_ = 0;
};

}  // namespace

std::string_view mode_name(DirectoryAggregateMode mode) {
    return mode == DirectoryAggregateMode::Cleanup ? "cleanup" : "project_artifact";
}

AggregateResult<DirectoryAggregate> aggregate_root(const WindowsPath& root, DirectoryAggregateMode mode,
                                                   const CancellationProbe& is_cancelled, const ProgressSink& progress,
                                                   std::span<const std::string_view> left_out,
                                                   const core::storage::OfferedBytes& offered,
                                                   const core::storage::ListedBatch& listed) {
    return Walk(root, mode, is_cancelled, progress, left_out, offered, listed).run();
}

AggregateResult<PhysicalDirectoryListing> enumerate_direct_physical_directories(const WindowsPath& directory,
                                                                                std::uint64_t limit,
                                                                                const CancellationProbe& is_cancelled) {
    if (asked_and_cancelled(is_cancelled)) return std::unexpected(DirectoryAggregateFailure::cancellation());
    auto query = win32::directory_query();
    bool large_fetch = true;
    auto opened = open_listing(*query, directory, large_fetch);
    PhysicalDirectoryListing listing;
    if (!opened) {
        if (opened.error().windows_code == code::file_not_found) {
            listing.strategy = "win32-direct-physical-directory-enumeration-v2";
            return listing;
        }
        return std::unexpected(DirectoryAggregateFailure::failed("enumerate direct physical directories: " + kind_name(opened.error())));
    }
    listing.strategy = large_fetch ? "win32-direct-physical-directory-large-fetch-v2"
                                   : "win32-direct-physical-directory-enumeration-v2";
    std::optional<FindData> entry = std::move(opened->first);
    while (entry) {
        if (asked_and_cancelled(is_cancelled)) return std::unexpected(DirectoryAggregateFailure::cancellation());
        if (!is_dot_entry(entry->name)) {
            if (listing.examined_count >= limit) return listing;
            ++listing.examined_count;
            if ((entry->attributes & (placeholder_mask | attr::reparse_point | attr::directory)) == attr::directory)
                listing.directories.push_back(directory.join(WindowsPath(entry->name)).text());
        }
        auto next = query->find_next_file(opened->handle);
        if (!next) {
            if (next.error().windows_code == code::no_more_files) break;
            return std::unexpected(
                DirectoryAggregateFailure::failed("continue direct physical directory enumeration: " + kind_name(next.error())));
        }
        entry = std::move(*next);
    }
    return listing;
}

}  // namespace quillfern::platform::windows::directory_aggregate
