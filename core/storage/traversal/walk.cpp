#include "core/storage/traversal/walk.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/exact_path.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/special_files.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/index/hard_links.hpp"
#include "core/storage/index/on_disk_size.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace quillfern::core::storage::traversal {

namespace {

using filesystem::EntryMetadata;
using filesystem::FileSystem;
using filesystem::OpenRequest;
using filesystem::SystemProtectionLevel;
using filesystem::WindowsPath;
using filesystem::metadata::EntryIdentity;
using shared::saturating_add;
using index::DirectoryRecord;
using index::LargeFileRecord;
using index::PathKey;
using shared::progress::OperationStage;
using shared::progress::ScanProgressReporter;

// Links, junctions, mount points, offline files and recall placeholders are never entered.
constexpr std::uint32_t never_entered = filesystem::file_attribute::refused_on_validated_paths;

// One directory of the walk. Its sums and child identities are changed by the thread that lists
// it and by the threads that finish its subdirectories, under its mutex; `pending` counts its
// own listing and its unfinished subdirectories.
struct Node {
    Node* parent = nullptr;
    PathKey key;
    EntryMetadata metadata;  // as its parent listed it
    std::mutex mutex;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t logical_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t skipped_count = 0;
    std::vector<EntryIdentity> identities;
    std::atomic<std::size_t> pending{1};
    // Kept open while subdirectories still have to be opened relative to it.
    filesystem::FileHandle handle;
    std::atomic<std::size_t> unopened_children{0};
    // Where its finished record is: the output of the thread that finished it, and the place there.
    std::size_t output = 0;
    std::size_t record = 0;
};

using CountedName = index::CountedName<Node*>;

// What one thread produced; merged into the index once the walk has ended.
struct Output {
    std::deque<Node> nodes;  // the nodes this thread created (stable addresses)
    std::vector<std::pair<PathKey, DirectoryRecord>> directories;
    std::vector<std::pair<PathKey, LargeFileRecord>> large_files;
    // Every counted file with a known index, to count a file of several names once.
    std::vector<CountedName> names;
};

unsigned thread_count(const WalkOptions& options) {
    if (options.threads != 0) return options.threads;
    const auto processors = static_cast<unsigned>(shared::concurrency::available_processors());
    return std::min(processors, WalkOptions::default_thread_limit);
}

class Walk {
public:
    Walk(const core::filesystem::FilesystemPort& files, FileSystem& file_system, const WindowsPath& root,
         SystemProtectionLevel protection, std::uint64_t scanned_at_ms, ScanProgressReporter& reporter,
         const CancellationCheck& cancelled, unsigned threads)
        : files_(files),
          file_system_(&file_system),
          root_(root),
          protection_(protection),
          scanned_at_ms_(scanned_at_ms),
          reporter_(reporter),
          cancelled_(cancelled),
          outputs_(threads) {}

    // Walks the tree; false when it was cancelled.
    bool run(const EntryMetadata& root_metadata) {
        Node& root = outputs_[0].nodes.emplace_back();
        root.key = index::path_key(root_);
        root.metadata = root_metadata;
        push({&root});

        // The calling thread takes part; a helper the system refuses leaves its share to the others.
        shared::concurrency::run_scoped_workers(
            outputs_.size() - 1, [this](std::size_t helper) { work(outputs_[helper + 1]); },
            [this](std::size_t) { work(outputs_[0]); });
        return !stopped_.load(std::memory_order_relaxed) && root_record_.has_value();
    }

    const DirectoryRecord& root_record() const { return *root_record_; }
    bool counts_linked_files() const { return counts_linked_files_; }
    std::vector<Output>& outputs() { return outputs_; }

    // A file listed under several names counts once in every total (index/hard_links.hpp): the
    // other names' sizes come off their folders and the folders above. Run once the walk has ended.
    void count_each_file_once() {
        std::vector<CountedName> names;
        std::size_t total = 0;
        for (const auto& output : outputs_) total += output.names.size();
        names.reserve(total);
        for (auto& output : outputs_) {
            names.insert(names.end(), output.names.begin(), output.names.end());
            output.names = {};
        }
        index::uncount_repeated_names(
            names, [&](const Node* node) -> std::string_view { return record_of(*node).first; },
            [&](const CountedName& name) {
                counts_linked_files_ = true;
                for (const Node* node = name.directory; node != nullptr; node = node->parent) {
                    DirectoryRecord& record = record_of(*node).second;
                    record.allocated_bytes = shared::saturating_subtract(record.allocated_bytes, name.allocated_bytes);
                    record.logical_bytes = shared::saturating_subtract(record.logical_bytes, name.logical_bytes);
                    record.file_count = shared::saturating_subtract(record.file_count, 1);
                    if (node->parent == nullptr) root_record_ = record;
                }
            });
    }

private:

    std::pair<PathKey, DirectoryRecord>& record_of(const Node& node) { return outputs_[node.output].directories[node.record]; }

    bool cancelled() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (cancelled_ && cancelled_()) {
            stopped_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    void push(const std::vector<Node*>& nodes) {
        if (nodes.empty()) return;
        {
            std::lock_guard lock(queue_mutex_);
            queue_.insert(queue_.end(), nodes.begin(), nodes.end());
            active_ += nodes.size();
        }
        if (nodes.size() == 1) queue_ready_.notify_one();
        else queue_ready_.notify_all();
    }

    void work(Output& output) {
        for (;;) {
            Node* node = nullptr;
            {
                std::unique_lock lock(queue_mutex_);
                queue_ready_.wait(lock, [&] { return !queue_.empty() || active_ == 0; });
                if (queue_.empty()) return;
                node = queue_.back();  // depth first keeps the queue short
                queue_.pop_back();
            }
            if (!cancelled()) list(*node, output);
            std::lock_guard lock(queue_mutex_);
            if (--active_ == 0) queue_ready_.notify_all();
        }
    }

    // The record of a large file the listing showed, with its identity, change time and number of
    // names read from the file itself (the listing carries none of them), opened through the
    // folder listed; without an identity when the entry is no longer what was listed.
    LargeFileRecord large_file_record(const filesystem::FileHandle& folder, const WindowsPath& path, const filesystem::FindData& listed,
                                      const EntryMetadata& metadata, std::uint64_t size) {
        LargeFileRecord record{filesystem::metadata::modified_at_ms(metadata), size, metadata.size, std::nullopt, 1};
        auto information = filesystem::link_metadata_at(*file_system_, folder, listed.name, filesystem::exact_path(path));
        if (!information || information->is_directory() || information->is_reparse_point() ||
            information->size != listed.size || information->last_write_time != listed.last_write_time)
            return record;
        record.identity = scanned_identity_of(*information);
        record.link_count = std::max<std::uint32_t>(information->number_of_links, 1);
        return record;
    }

    // Lists one directory: files are counted here, subdirectories queued.
    void list(Node& node, Output& output) {
        reporter_.report(OperationStage::Analyzing, node.key);
        auto handle = open(node);
        auto listing = handle ? file_system_->list_directory(*handle) : std::unexpected(handle.error());
        if (!listing) {
            {
                std::lock_guard lock(node.mutex);
                node.skipped_count = saturating_add(node.skipped_count, 1);
            }
            finish_one(node, output);
            return;
        }

        // Entries without a name the listing can show are not counted: the tree is incomplete.
        auto unlisted = file_system_->unlisted_entry_count(*handle);
        std::uint64_t allocated = 0, logical = 0, files = 0, skipped = unlisted ? *unlisted : 1;
        std::vector<EntryIdentity> identities;
        identities.reserve(listing->size());
        std::vector<Node*> subdirectories;
        for (auto& entry : *listing) {
            if (cancelled()) return;  // the node is abandoned; the walk ends as cancelled
            PathKey key = index::join_key(node.key, entry.name);
            const WindowsPath path(key);
            const EntryMetadata metadata = entry.entry_metadata();
            if (files_.is_protected_system_name(path, root_, protection_)) {
                ++skipped;
                continue;
            }
            // A socket, FIFO or device holds nothing to count and is not an entry left unread.
            if (filesystem::is_special_file(metadata.attributes, metadata.reparse_tag)) continue;
            if ((metadata.attributes & never_entered) != 0) {
                ++skipped;
                continue;
            }
            if ((metadata.attributes & filesystem::file_attribute::directory) != 0) {
                Node& child = output.nodes.emplace_back();
                child.parent = &node;
                child.key = std::move(key);
                child.metadata = metadata;
                subdirectories.push_back(&child);
                continue;
            }
            const std::uint64_t size = index::on_disk_bytes(files_, path, metadata, entry.allocation_size);
            allocated = saturating_add(allocated, size);
            logical = saturating_add(logical, metadata.size);
            ++files;
            if (entry.file_index != 0) output.names.push_back(CountedName{entry.file_index, &node, size, metadata.size});
            if (auto identity = filesystem::metadata::entry_identity_digest(path, metadata, std::nullopt)) {
                identities.push_back(std::move(*identity));
            } else {
                ++skipped;
            }
            if (size >= index::index_floor_bytes &&
                !files_.is_protected_system_name(path, root_, SystemProtectionLevel::Standard)) {
                output.large_files.emplace_back(std::move(key), large_file_record(*handle, path, entry, metadata, size));
            }
        }
        if (files > 0) reporter_.record_items(OperationStage::Analyzing, node.key, files, allocated);

        node.pending.fetch_add(subdirectories.size(), std::memory_order_relaxed);
        if (subdirectories.empty()) {
            handle->close();
        } else {
            node.unopened_children.store(subdirectories.size(), std::memory_order_relaxed);
            node.handle = std::move(*handle);
        }
        push(subdirectories);
        {
            std::lock_guard lock(node.mutex);
            node.allocated_bytes = saturating_add(node.allocated_bytes, allocated);
            node.logical_bytes = saturating_add(node.logical_bytes, logical);
            node.file_count = saturating_add(node.file_count, files);
            node.skipped_count = saturating_add(node.skipped_count, skipped);
            if (node.identities.empty()) {
                node.identities = std::move(identities);
            } else {
                std::move(identities.begin(), identities.end(), std::back_inserter(node.identities));
            }
        }
        finish_one(node, output);
    }

    // Opens the directory itself (never a link it might be), relative to its parent's handle;
    // the parent's handle is closed once its last subdirectory is open.
    filesystem::IoResult<filesystem::FileHandle> open(Node& node) {
        if (node.parent == nullptr) return file_system_->create_file(WindowsPath(node.key), OpenRequest::entry_itself());
        Node& parent = *node.parent;
        const std::string_view name = std::string_view(node.key).substr(node.key.rfind('\\') + 1);
        auto handle = file_system_->create_file_at(parent.handle, name, OpenRequest::entry_itself());
        if (parent.unopened_children.fetch_sub(1, std::memory_order_acq_rel) == 1) parent.handle.close();
        return handle;
    }

    // One part of the node is done; the last part finishes it and reports it to its parent,
    // which may in turn be finished.
    void finish_one(Node& first, Output& output) {
        Node* node = &first;
        while (node != nullptr && node->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::unique_lock lock(node->mutex);
            DirectoryRecord record{node->allocated_bytes, node->logical_bytes, node->file_count, node->skipped_count,
                                   scanned_at_ms_, std::nullopt};
            if (record.skipped_count == 0) {
                record.content_fingerprint = filesystem::metadata::directory_identity_digest(std::move(node->identities));
            }
            node->identities = {};
            lock.unlock();

            Node* parent = node->parent;
            if (parent != nullptr) {
                auto identity = filesystem::metadata::entry_identity_digest(WindowsPath(node->key), node->metadata,
                                                                            record.content_fingerprint);
                std::lock_guard parent_lock(parent->mutex);
                parent->allocated_bytes = saturating_add(parent->allocated_bytes, record.allocated_bytes);
                parent->logical_bytes = saturating_add(parent->logical_bytes, record.logical_bytes);
                parent->file_count = saturating_add(parent->file_count, record.file_count);
                parent->skipped_count = saturating_add(parent->skipped_count, record.skipped_count);
                if (identity) {
                    parent->identities.push_back(std::move(*identity));
                } else {
                    parent->skipped_count = saturating_add(parent->skipped_count, 1);
                }
            } else {
                root_record_ = record;
            }
            node->output = static_cast<std::size_t>(&output - outputs_.data());
            node->record = output.directories.size();
            output.directories.emplace_back(std::move(node->key), record);
            node = parent;
        }
    }

    const core::filesystem::FilesystemPort& files_;
    FileSystem* file_system_;
    const WindowsPath& root_;
    const SystemProtectionLevel protection_;
    const std::uint64_t scanned_at_ms_;
    ScanProgressReporter& reporter_;
    const CancellationCheck& cancelled_;
    std::vector<Output> outputs_;
    std::atomic<bool> stopped_{false};
    std::optional<DirectoryRecord> root_record_;  // set by the thread that finishes the root
    bool counts_linked_files_ = false;

    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::vector<Node*> queue_;
    std::size_t active_ = 0;  // queued or being listed
};

}  // namespace

std::expected<index::ScanSnapshot, std::string> walk_scan_root(const core::filesystem::FilesystemPort& files,
                                                              FileSystem& file_system, const WindowsPath& root, SystemProtectionLevel protection,
                                                              std::uint64_t scanned_at_ms,
                                                              std::optional<FilesystemChangeToken> change_token,
                                                              ScanProgressReporter& reporter,
                                                              const CancellationCheck& cancelled, WalkOptions options) {
    reporter.reset_scan_counts();
    index::InMemoryIndex index(change_token);
    auto root_metadata = filesystem::link_metadata(file_system, root);
    if (!root_metadata) {
        return std::unexpected("failed to read scan-root metadata: " + shared::io_error_text(root_metadata.error()));
    }

    Walk walk(files, file_system, root, protection, scanned_at_ms, reporter, cancelled, thread_count(options));
    if (!walk.run(root_metadata->entry_metadata())) return std::unexpected(std::string(cancelled_message));
    walk.count_each_file_once();
    if (walk.counts_linked_files()) index.note_linked_files();

    std::size_t directories = 0, large_files = 0;
    for (const auto& output : walk.outputs()) {
        directories += output.directories.size();
        large_files += output.large_files.size();
    }
    index.reserve(directories, large_files);
    for (auto& output : walk.outputs()) {
        for (auto& [key, record] : output.directories) {
            if (auto inserted = index.insert_directory(std::move(key), record); !inserted) return std::unexpected(inserted.error());
        }
        for (auto& [key, record] : output.large_files) {
            if (auto inserted = index.insert_large_file(std::move(key), record); !inserted) return std::unexpected(inserted.error());
        }
    }
    return index::ScanSnapshot{walk.root_record(), std::move(index)};
}

}  // namespace quillfern::core::storage::traversal
