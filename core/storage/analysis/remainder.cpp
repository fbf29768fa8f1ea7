#include "core/storage/analysis/remainder.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/storage/index/on_disk_size.hpp"

namespace quillfern::core::storage::analysis {

namespace {

using filesystem::WindowsPath;
using filesystem::metadata::saturating_add;
namespace attr = filesystem::file_attribute;

void add(index::TreeTotals& into, const index::TreeTotals& more) {
    into.allocated_bytes = saturating_add(into.allocated_bytes, more.allocated_bytes);
    into.logical_bytes = saturating_add(into.logical_bytes, more.logical_bytes);
    into.file_count = saturating_add(into.file_count, more.file_count);
}

bool counted(std::uint32_t attributes) { return (attributes & attr::refused_on_validated_paths) == 0; }

std::expected<index::TreeTotals, std::string> measure_directory(const filesystem::FilesystemPort& platform,
                                                                filesystem::FileSystem& files, const WindowsPath& directory,
                                                                index::RemainingTree& tree) {
    auto entries = filesystem::list_directory(files, directory);
    if (!entries) return std::unexpected(shared::io_error_text(entries.error()));
    index::TreeTotals totals;
    for (const auto& entry : *entries) {
        if (!counted(entry.attributes)) continue;
        const WindowsPath child = directory.join(WindowsPath(entry.name));
        if (entry.attributes & attr::directory) {
            auto below = measure_directory(platform, files, child, tree);
            if (!below) return below;
            add(totals, *below);
            continue;
        }
        add(totals, index::TreeTotals{index::on_disk_bytes(platform, child, entry.entry_metadata(), entry.allocation_size),
                                      entry.size, 1});
        tree.files.push_back(child);
    }
    tree.directories.emplace_back(directory, totals);
    return totals;
}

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
    auto totals = measure_directory(platform, files, path, tree);
    if (!totals) return std::unexpected(std::move(totals.error()));
    tree.totals = *totals;
    return tree;
}

}  // namespace quillfern::core::storage::analysis
