#include "platform/windows/large_files.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/storage/io_failure.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/file_layout.hpp"
#include "platform/windows/find_listing.hpp"

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace quillfern::platform::windows::large_files {

namespace attr = core::filesystem::file_attribute;
using core::filesystem::FindData;
using core::filesystem::WindowsPath;
using core::filesystem::metadata::saturating_add;
using core::storage::IoFailure;
using core::storage::LargeFileStreamError;
using core::storage::LargeFileStreamSummary;

namespace {

using Clock = std::chrono::steady_clock;

bool asked(const std::function<bool()>& probe) { return probe && probe(); }

// How one directory ended when it did not end normally.
struct ConsumerFailed {
    std::string error;
};
using DirectoryError = std::variant<IoFailure, ConsumerFailed>;

class Walk {
public:
    Walk(std::uint64_t minimum, const std::function<bool()>& is_cancelled, const core::storage::LargeFileCandidateConsumer& consumer)
        : minimum_(minimum), is_cancelled_(is_cancelled), consumer_(consumer), query_(win32::directory_query()) {}

    core::storage::LargeFileStreamResult run(const WindowsPath& root) {
        std::vector<WindowsPath> stack;
        stack.reserve(1);
        stack.push_back(root);
        while (!stack.empty()) {
            WindowsPath directory = std::move(stack.back());
            stack.pop_back();
            if (asked(is_cancelled_)) return cancelled();
            auto error = list(directory, root, stack);
            if (!error) continue;
            if (asked(is_cancelled_)) return cancelled();
            if (auto* consumer = std::get_if<ConsumerFailed>(&*error))
                return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Consumer, std::move(consumer->error)});
            const IoFailure& failure = std::get<IoFailure>(*error);
            if (directory.text() == root.text()) {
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
        return LargeFileStreamSummary{large_fetch_ ? "win32_large_fetch_resident_stream_v2" : "win32_resident_stream_v2",
                                      candidates_,
                                      skipped_,
                                      consumer_ms,
                                      consumer_ms,
                                      candidates_ > 0 ? 1u : 0u};
    }

private:
    static std::unexpected<LargeFileStreamError> cancelled() {
        return std::unexpected(LargeFileStreamError{LargeFileStreamError::Kind::Cancelled, {}});
    }

    // Lists one directory, pushing its subdirectories and handing over its candidates.
    std::optional<DirectoryError> list(const WindowsPath& directory, const WindowsPath& root, std::vector<WindowsPath>& stack) {
        auto opened = find_listing::open_listing(*query_, directory, large_fetch_);
        if (!opened) return IoFailure::system(opened.error());
        std::optional<FindData> entry = std::move(opened->first);
        while (entry) {
            if (asked(is_cancelled_)) return IoFailure::raised(core::shared::IoCategory::Interrupted, "scan cancelled");
            if (auto failed = visit(directory, root, *entry, stack)) return failed;
            auto next = query_->find_next_file(opened->handle);
            if (!next) {
                if (next.error().windows_code == 18) return std::nullopt;  // ERROR_NO_MORE_FILES
                return IoFailure::system(next.error());
            }
            entry = std::move(*next);
        }
        return std::nullopt;
    }

    std::optional<DirectoryError> visit(const WindowsPath& directory, const WindowsPath& root, const FindData& entry,
                                        std::vector<WindowsPath>& stack) {
        if (entry.name == "." || entry.name == "..") return std::nullopt;
        if (entry.attributes & attr::needs_recall) {
            placeholders_ = saturating_add(placeholders_, 1);
            skipped_ = saturating_add(skipped_, 1);
            return std::nullopt;
        }
        if (entry.attributes & attr::reparse_point) {
            skipped_ = saturating_add(skipped_, 1);
            return std::nullopt;
        }
        // A file below the minimum is passed over before its path is built.
        if (!(entry.attributes & attr::directory) && entry.size < minimum_) return std::nullopt;
        WindowsPath child = directory.join(WindowsPath(entry.name));
        if (entry.attributes & attr::directory) {
            if (directories::is_protected_system_name(child, root, core::filesystem::SystemProtectionLevel::Standard)) {
                skipped_ = saturating_add(skipped_, 1);
            } else {
                stack.push_back(std::move(child));
            }
            return std::nullopt;
        }
        const auto started = Clock::now();
        auto accepted = consumer_(std::move(child));
        if (!accepted) return ConsumerFailed{std::move(accepted.error())};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
        consumer_ns_ = saturating_add(consumer_ns_, static_cast<std::uint64_t>(ns));
        candidates_ = saturating_add(candidates_, 1);
        return std::nullopt;
    }

    std::uint64_t minimum_;
    const std::function<bool()>& is_cancelled_;
    const core::storage::LargeFileCandidateConsumer& consumer_;
    std::shared_ptr<win32::DirectoryQuery> query_;
    bool large_fetch_ = true;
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
    return Walk(minimum_bytes, is_cancelled, consumer).run(root);
}

}  // namespace quillfern::platform::windows::large_files
