#include "platform/windows/large_files.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/log.hpp"
#include "core/shared/port.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/work_stack.hpp"
#include "core/storage/io_failure.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/file_layout.hpp"
#include "platform/windows/find_listing.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quillfern::platform::windows::large_files {

namespace attr = core::filesystem::file_attribute;
using core::filesystem::FindData;
using core::filesystem::WindowsPath;
using core::shared::saturating_add;
using core::storage::IoFailure;
using core::storage::LargeFileStreamError;
using core::storage::LargeFileStreamSummary;

namespace {

using Clock = std::chrono::steady_clock;

// How one directory ended when it did not end normally.
struct ConsumerFailed {
    std::string error;
};
using DirectoryError = std::variant<IoFailure, ConsumerFailed>;

// Folders listed by the workers and not yet gone through by the walk, at most.
constexpr std::size_t listed_ahead_limit = 4096;
// Threads listing at once, the calling thread included: one per processor, as many as the
// directory walk of the disk analysis takes.
constexpr std::size_t thread_limit = 8;

// One folder of the walk and, once listed, what its listing holds for the walk in listing order:
// the entries the walk acts on, and how many it passes over before each ("." and "..", files below
// the minimum). Listed by a worker ahead of the walk or by the walk itself, whichever comes first;
// the walk then goes through it on the calling thread exactly as if it had just listed it.
struct Folder {
    enum class Step : std::uint8_t { Candidate, Skipped, Placeholder, Subfolder };
    struct Entry {
        std::uint64_t passed_before = 0;
        Step step = Step::Skipped;
        WindowsPath path;                // a candidate's
        std::shared_ptr<Folder> folder;  // a subfolder's
    };
    static constexpr int unlisted = 0, listing = 1, listed = 2;

    explicit Folder(WindowsPath folder_path) : path(std::move(folder_path)) {}

    const WindowsPath path;
    std::atomic<int> state{unlisted};
    // Written by the thread that lists the folder before `state` becomes `listed`.
    bool listed_by_worker = false;
    std::vector<Entry> entries;
    std::uint64_t passed_after = 0;
    std::optional<IoFailure> failure;  // the listing ended with it after `entries`
};

using FolderRef = std::shared_ptr<Folder>;

class Walk {
public:
    Walk(const WindowsPath& root, std::uint64_t minimum, const std::function<bool()>& is_cancelled,
         const core::storage::LargeFileCandidateConsumer& consumer)
        : root_(root),
          minimum_(minimum),
          is_cancelled_(is_cancelled),
          consumer_(consumer),
          query_(win32::directory_query()),
          helpers_(std::min(core::shared::concurrency::available_processors(), thread_limit) - 1),
          ahead_(listed_ahead_limit) {}

    core::storage::LargeFileStreamResult run() {
        auto root_folder = std::make_shared<Folder>(root_);
        if (helpers_ > 0) ahead_.push(root_folder);
        std::optional<core::storage::LargeFileStreamResult> result;
        core::shared::concurrency::run_scoped_workers(
            helpers_, [this](std::size_t) { work(); },
            [&](std::size_t) {
                try {
                    result = walk(std::move(root_folder));
                } catch (...) {
                    ahead_.close();
                    throw;
                }
                ahead_.close();
            });
        return std::move(*result);
    }

private:
    static std::unexpected<LargeFileStreamError> cancelled() {
        return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Cancelled, {}});
    }

    // The walk proper, on the calling thread: depth first, the last folder pushed taken next.
    core::storage::LargeFileStreamResult walk(FolderRef root_folder) {
        std::vector<FolderRef> stack;
        stack.reserve(1);
        stack.push_back(std::move(root_folder));
        while (!stack.empty()) {
            FolderRef folder = std::move(stack.back());
            stack.pop_back();
            if (core::shared::cancellation_requested(is_cancelled_)) return cancelled();
            take_listing(*folder);
            auto error = go_through(*folder, stack);
            if (folder->listed_by_worker) ahead_.release();
            const bool is_root = folder->path.text() == root_.text();
            folder.reset();
            if (!error) continue;
            if (core::shared::cancellation_requested(is_cancelled_)) return cancelled();
            if (auto* consumer = std::get_if<ConsumerFailed>(&*error))
                return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Consumer, std::move(consumer->error)});
            const IoFailure& failure = std::get<IoFailure>(*error);
            if (is_root) {
                return std::unexpected(LargeFileStreamError{
                    LargeFileStreamError::Kind::RootEnumerationFailed,
                    "scan_root_enumeration_failed error_kind=" + std::string(failure.category_name()) +
                        " os_error=" + failure.os_error_log_value()});
            }
            core::log::debug(log_target, "windows_large_file_directory_skipped error_kind={} os_error={}", failure.category_name(),
                             failure.os_error_log_value());
            skipped_ = saturating_add(skipped_, 1);
        }
        if (placeholders_ > 0)
            core::log::info(log_target, "windows_large_file_remote_placeholders_skipped count={} strategy=win32_directory_enumeration",
                            placeholders_);
        const std::uint64_t consumer_ms = consumer_ns_ / 1'000'000;
        return LargeFileStreamSummary{large_fetch_.load(std::memory_order_relaxed) ? "win32_large_fetch_resident_stream_v2"
                                                                                  : "win32_resident_stream_v2",
                                      candidates_,
                                      skipped_,
                                      consumer_ms,
                                      consumer_ms,
                                      candidates_ > 0 ? 1u : 0u};
    }

    // A worker: lists the newest folder found that nobody has taken yet.
    void work() {
        while (auto item = ahead_.pop()) {
            Folder& folder = **item;
            int expected = Folder::unlisted;
            if (!folder.state.compare_exchange_strong(expected, Folder::listing, std::memory_order_acq_rel)) {
                ahead_.release();  // the walk took it itself
                continue;
            }
            folder.listed_by_worker = true;
            list(folder);
            folder.state.store(Folder::listed, std::memory_order_release);
            folder.state.notify_all();
        }
    }

    // The folder's listing: taken here when no worker has begun it, else awaited.
    void take_listing(Folder& folder) {
        for (;;) {
            int state = Folder::unlisted;
            if (folder.state.compare_exchange_strong(state, Folder::listing, std::memory_order_acq_rel)) {
                list(folder);
                folder.state.store(Folder::listed, std::memory_order_release);
                return;
            }
            if (state == Folder::listed) return;
            folder.state.wait(state, std::memory_order_acquire);
        }
    }

    // Lists one folder (any thread): what the walk will act on, subfolders handed to the workers.
    void list(Folder& folder) {
        try {
            bool large_fetch = large_fetch_.load(std::memory_order_relaxed);
            auto opened = find_listing::open_listing(*query_, folder.path, large_fetch);
            if (!large_fetch) large_fetch_.store(false, std::memory_order_relaxed);
            if (!opened) {
                folder.failure = IoFailure::system(opened.error());
                return;
            }
            std::uint64_t passed = 0;
            std::optional<FindData> entry = std::move(opened->first);
            while (entry) {
                keep(folder, *entry, passed);
                auto next = query_->find_next_file(opened->handle);
                if (!next) {
                    if (next.error().windows_code != 18) folder.failure = IoFailure::system(next.error());  // 18: ERROR_NO_MORE_FILES
                    break;
                }
                entry = std::move(*next);
            }
            folder.passed_after = passed;
        } catch (const std::exception&) {  // out of memory: the listing ends here, as a failed one does
            folder.failure = IoFailure::raised(core::shared::IoCategory::OutOfMemory, "listing failed");
        }
    }

    // What the walk does with one entry; files below the minimum are passed over before their
    // path is built.
    void keep(Folder& folder, const FindData& entry, std::uint64_t& passed) {
        auto add = [&](Folder::Step step, WindowsPath path = {}, FolderRef subfolder = {}) {
            folder.entries.push_back(Folder::Entry{passed, step, std::move(path), std::move(subfolder)});
            passed = 0;
        };
        if (entry.name == "." || entry.name == "..") {
            ++passed;
        } else if (entry.attributes & attr::needs_recall) {
            add(Folder::Step::Placeholder);
        } else if (entry.attributes & attr::reparse_point) {
            add(Folder::Step::Skipped);
        } else if (!(entry.attributes & attr::directory) && entry.size < minimum_) {
            ++passed;
        } else if (!(entry.attributes & attr::directory)) {
            add(Folder::Step::Candidate, folder.path.join(WindowsPath(entry.name)));
        } else {
            WindowsPath child = folder.path.join(WindowsPath(entry.name));
            if (directories::is_protected_system_name(child, root_, core::filesystem::SystemProtectionLevel::Standard)) {
                add(Folder::Step::Skipped);
            } else {
                auto subfolder = std::make_shared<Folder>(std::move(child));
                if (helpers_ > 0) ahead_.push(subfolder);
                add(Folder::Step::Subfolder, {}, std::move(subfolder));
            }
        }
    }

    // Goes through a listed folder on the calling thread: the probe asked before each entry,
    // subfolders pushed, candidates handed to the consumer.
    std::optional<DirectoryError> go_through(Folder& folder, std::vector<FolderRef>& stack) {
        auto interrupted = [] { return IoFailure::raised(core::shared::IoCategory::Interrupted, "scan cancelled"); };
        for (auto& entry : folder.entries) {
            for (std::uint64_t i = 0; i <= entry.passed_before; ++i)
                if (core::shared::cancellation_requested(is_cancelled_)) return interrupted();
            switch (entry.step) {
                case Folder::Step::Placeholder:
                    placeholders_ = saturating_add(placeholders_, 1);
                    skipped_ = saturating_add(skipped_, 1);
                    break;
                case Folder::Step::Skipped: skipped_ = saturating_add(skipped_, 1); break;
                case Folder::Step::Subfolder: stack.push_back(std::move(entry.folder)); break;
                case Folder::Step::Candidate: {
                    const auto started = Clock::now();
                    auto accepted = consumer_(std::move(entry.path));
                    if (!accepted) return ConsumerFailed{std::move(accepted.error())};
                    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
                    consumer_ns_ = saturating_add(consumer_ns_, static_cast<std::uint64_t>(ns));
                    candidates_ = saturating_add(candidates_, 1);
                    break;
                }
            }
        }
        for (std::uint64_t i = 0; i < folder.passed_after; ++i)
            if (core::shared::cancellation_requested(is_cancelled_)) return interrupted();
        if (folder.failure) return *folder.failure;
        return std::nullopt;
    }

    const WindowsPath& root_;
    std::uint64_t minimum_;
    const std::function<bool()>& is_cancelled_;
    const core::storage::LargeFileCandidateConsumer& consumer_;
    std::shared_ptr<win32::DirectoryQuery> query_;
    const std::size_t helpers_;
    core::shared::concurrency::WorkStack<FolderRef> ahead_;
    std::atomic<bool> large_fetch_{true};
    std::uint64_t candidates_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t placeholders_ = 0;
    std::uint64_t consumer_ns_ = 0;
};

}  // namespace

core::storage::LargeFileStreamResult scan_root(const WindowsPath& root, std::uint64_t minimum_bytes,
                                               const std::function<bool()>& is_cancelled,
                                               const core::storage::LargeFileCandidateConsumer& consumer) {
    auto fast = file_layout::scan_large_files(root, minimum_bytes, is_cancelled, consumer);
    if (!fast) return std::unexpected(std::move(fast.error()));
    if (*fast) return std::move(**fast);
    return Walk(root, minimum_bytes, is_cancelled, consumer).run();
}

}  // namespace quillfern::platform::windows::large_files
