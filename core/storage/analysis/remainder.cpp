#include "core/storage/analysis/remainder.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/index/hard_links.hpp"
#include "core/storage/index/on_disk_size.hpp"
#include "core/storage/held_folder.hpp"

#include <unordered_set>

namespace quillfern::core::storage::analysis {

namespace {

using filesystem::WindowsPath;
using shared::saturating_add;
namespace attr = filesystem::file_attribute;

void add(index::TreeTotals& into, const index::TreeTotals& more) {
    into.allocated_bytes = saturating_add(into.allocated_bytes, more.allocated_bytes);
    into.logical_bytes = saturating_add(into.logical_bytes, more.logical_bytes);
    into.file_count = saturating_add(into.file_count, more.file_count);
}

bool counted(std::uint32_t attributes) { return (attributes & attr::refused_on_validated_paths) == 0; }


constexpr std::size_t no_parent = static_cast<std::size_t>(-1);

// One measure of a tree: its directories (each with the place of its parent) and the names of its
// files, to count a file of several names once.
class TreeMeasure {
public:
    TreeMeasure(const filesystem::FilesystemPort& platform, filesystem::FileSystem& files, index::RemainingTree& tree)
        : platform_(platform), files_(files), tree_(tree) {}

    std::expected<index::TreeTotals, std::string> measure(const WindowsPath& directory) {
        auto totals = measure_directory(directory, no_parent);
        if (!totals) return totals;
        count_unlisted();
        index::uncount_repeated_names(
            names_, [&](std::size_t place) { return index::path_key(tree_.directories[place].first); },
            [&](const index::CountedName<std::size_t>& name) {
                for (std::size_t place = name.directory; place != no_parent; place = parents_[place]) {
                    index::TreeTotals& at = tree_.directories[place].second;
                    at.allocated_bytes = shared::saturating_subtract(at.allocated_bytes, name.allocated_bytes);
                    at.logical_bytes = shared::saturating_subtract(at.logical_bytes, name.logical_bytes);
                    at.file_count = shared::saturating_subtract(at.file_count, 1);
                }
            });
        return tree_.directories.front().second;
    }

private:
    // A directory being measured: held open with its listing, the entry the walk is at, its place
    // among the tree's directories and what it holds so far.
    struct Level {
        WindowsPath directory;
        filesystem::FileHandle listing;
        std::vector<filesystem::FindData> entries;
        std::size_t next = 0;
        std::size_t place = 0;
        index::TreeTotals totals;
    };

    // The directory at `directory` and every one below it, depth first: the first by its path,
    // every one below as the entry of the directory holding it, opened through that one's handle
    // as the entry itself, so the names above are never looked up again however deep the tree.
    // The directories on the way wait on a stack of their own, so the depth of the tree never
    // deepens the thread's stack.
    std::expected<index::TreeTotals, std::string> measure_directory(const WindowsPath& directory, std::size_t parent) {
        std::vector<Level> levels;
        auto first = files_.create_file(directory, filesystem::OpenRequest::read_data());
        if (!first) return std::unexpected(shared::io_error_text(first.error()));
        if (auto entered = enter(levels, directory, std::move(*first), parent); !entered) return std::unexpected(std::move(entered.error()));
        for (;;) {
            Level& level = levels.back();
            if (level.next == level.entries.size()) {
                tree_.directories[level.place].second = level.totals;
                const index::TreeTotals totals = level.totals;
                levels.pop_back();
                if (levels.empty()) return totals;
                add(levels.back().totals, totals);
                continue;
            }
            const auto& entry = level.entries[level.next++];
            if (!counted(entry.attributes)) continue;
            WindowsPath child = level.directory.join(WindowsPath(entry.name));
            if (entry.attributes & attr::directory) {
                auto listing = open_below(level.listing, entry.name);
                if (!listing) return std::unexpected(shared::io_error_text(listing.error()));
                const std::size_t holder = level.place;
                if (auto entered = enter(levels, std::move(child), std::move(*listing), holder); !entered)
                    return std::unexpected(std::move(entered.error()));
                continue;
            }
            const std::uint64_t allocated = index::on_disk_bytes(platform_, child, entry.entry_metadata(), entry.allocation_size);
            add(level.totals, index::TreeTotals{allocated, entry.size, 1});
            if (entry.file_index != 0) names_.push_back({entry.file_index, level.place, allocated, entry.size});
            tree_.files.push_back(std::move(child));
        }
    }

    // Lists the directory open at `listing` and puts it on `levels`, in its place among the tree's.
    std::expected<void, std::string> enter(std::vector<Level>& levels, WindowsPath directory, filesystem::FileHandle listing,
                                           std::size_t parent) {
        auto entries = files_.list_directory(listing);
        if (!entries) return std::unexpected(shared::io_error_text(entries.error()));
        auto unlisted = files_.unlisted_entry_count(listing);
        if (!unlisted) return std::unexpected(shared::io_error_text(unlisted.error()));
        if (*unlisted > 0) {
            // What stays under those names is measured through the folder held, as it is on disk.
            auto hidden = files_.unlisted_entry_files(listing);
            if (!hidden) return std::unexpected(shared::io_error_text(hidden.error()));
            tree_.unlisted_names = saturating_add(tree_.unlisted_names, *unlisted);
            for (const auto& file : *hidden)
                if (counted(file.attributes) && !file.is_directory()) unlisted_files_.push_back(file);
        }
        const std::size_t place = tree_.directories.size();
        tree_.directories.emplace_back(directory, index::TreeTotals{});
        parents_.push_back(parent);
        levels.push_back(Level{std::move(directory), std::move(listing), std::move(*entries), 0, place, {}});
        return {};
    }

    // The files under names no listing shows, each once, and none that also has a listed name
    // (that one counts it).
    void count_unlisted() {
        std::unordered_set<std::uint64_t> counted_files;
        for (const auto& name : names_) counted_files.insert(name.file_index);
        for (const auto& file : unlisted_files_) {
            if (file.file_index != 0 && !counted_files.insert(file.file_index).second) continue;
            add(tree_.unlisted, index::TreeTotals{file.allocation_size, file.size, 1});
        }
    }

    filesystem::IoResult<filesystem::FileHandle> open_below(const filesystem::FileHandle& holder, std::string_view name) {
        auto held = hold_folder_at(files_, holder, name, filesystem::access_right::generic_read);
        if (!held) return std::unexpected(held.error());
        return std::move(held->handle);
    }

    const filesystem::FilesystemPort& platform_;
    filesystem::FileSystem& files_;
    index::RemainingTree& tree_;
    std::vector<std::size_t> parents_;  // the place of each directory's parent in `tree_.directories`
    std::vector<index::CountedName<std::size_t>> names_;
    std::vector<filesystem::FileInformation> unlisted_files_;
};

}  // namespace

std::expected<index::RemainingTree, std::string> measure_remaining_tree(const filesystem::FilesystemPort& platform,
                                                                        filesystem::FileSystem& files, const WindowsPath& path) {
    auto information = filesystem::link_metadata(files, path);
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    index::RemainingTree tree;
    if (!counted(information->attributes)) return tree;
    if (!information->is_directory()) {
        tree.totals = index::TreeTotals{
            index::on_disk_bytes(platform, path, information->entry_metadata(), information->allocation_size), information->size, 1};
        return tree;
    }
    auto totals = TreeMeasure(platform, files, tree).measure(path);
    if (!totals) return std::unexpected(std::move(totals.error()));
    tree.totals = *totals;
    return tree;
}

}  // namespace quillfern::core::storage::analysis
