/*
 * Runs the four collectors one after another on a single inventory that they add to, asking for
 * cancellation between them and timing each one. The bounded file readers turn failures into none.
 * The bridge serves collectors that run commands: it turns a check that must be polled into a stop
 * token.
 */
#include "platform/windows/package_sources/package_sources.hpp"

#include "core/shared/log.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/package_sources/sources.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillfern::platform::windows::package_sources {

namespace fs = core::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<std::string> read_bounded_file(const WindowsPath& path, std::uint64_t limit) {
    auto files = win32::files();
    auto handle = files->create_file(path, fs::OpenRequest::read_data());
    if (!handle) return std::nullopt;
    auto information = files->file_information(*handle);
    // The size is tested first to refuse a large file without reading it; the loop tests again
    // because the file can grow meanwhile.
    if (!information || information->is_directory() || information->size > limit) return std::nullopt;
    std::string content;
    std::size_t capacity = 65'536;
    while (true) {
        if (content.size() == capacity) capacity *= 2;
        // Capacity starts at 64 KiB and doubles when full, but never asks for more than one byte
        // past the limit. With a limit of 100 the first read asks for 101 bytes, and getting all
        // of them proves the file too large.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, limit + 1)) - content.size();
        if (wanted == 0) break;
        const std::size_t old_size = content.size();
        content.resize(old_size + wanted);
        auto read = files->read_file(*handle, std::as_writable_bytes(std::span(content.data() + old_size, wanted)));
        if (!read) return std::nullopt;
        // Shrinks the text to the bytes that arrived, or the unread part of the request would
        // remain as zero bytes.
        content.resize(old_size + *read);
        if (*read == 0) break;
        if (content.size() > limit) return std::nullopt;
    }
    if (content.size() > limit) return std::nullopt;
    return content;
}

std::optional<nlohmann::ordered_json> read_json_document(const WindowsPath& path) {
    auto bytes = read_bounded_file(path, json_document_limit);
    if (!bytes || !core::shared::unicode::is_valid_utf8(*bytes)) return std::nullopt;
    try {
        // A document the strict parser rejects ends in an exception, which becomes none here so
        // that callers have one failure path.
        return core::shared::record_codec::parse_strict(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

CancellationBridge::CancellationBridge(const core::shared::CancellationCheck& cancelled) {
    // Without a check no thread is started, and the token is never triggered by this bridge.
    if (!cancelled) return;
    // The thread holds its own copy of the check and calls it there, so the check must tolerate
    // being called from a thread other than the caller's.
    watcher_ = std::jthread([this, cancelled](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            if (cancelled()) {
                source_.request_stop();
                return;
            }
            // Nothing notifies this condition; the wait ends after 20 ms or at once when the
            // destructor requests a stop. The predicate stays false so that a spurious wake-up
            // does not cut the pause short.
            wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
        }
    });
}

CancellationBridge::~CancellationBridge() {
    // Joining in the body means the watcher has finished before any member, source_ included, is
    // destroyed, whatever their order.
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

namespace {

std::uint64_t whole_ms(Clock::duration elapsed) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A negative count would become a huge number when converted to unsigned, so it is reported as
    // 0.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

PackageSourceInventory collect_facts(const core::shared::CancellationCheck& cancelled, const CommandTimeouts& timeouts) {
    const auto asked = [&] { return cancelled && cancelled(); };
    const auto started = Clock::now();
    PackageSourceInventory inventory;
    const auto timed = [&](auto source) {
        const auto begun = Clock::now();
        source(inventory, cancelled);
        return whole_ms(Clock::now() - begun);
    };
    const auto scoop_ms = timed(collect_scoop);
    // A cancelled run still returns the facts gathered so far, marked incomplete, and skips the
    // ready record.
    if (asked()) {
        inventory.complete = false;
        return inventory;
    }
    const auto steam_ms = timed(collect_steam);
    if (asked()) {
        inventory.complete = false;
        return inventory;
    }
    const auto chocolatey_ms = timed([&](auto& out, const auto& check) { collect_chocolatey(out, check, timeouts.chocolatey); });
    if (asked()) {
        inventory.complete = false;
        return inventory;
    }
    // No check follows the last source, so the ready record is written even when cancellation
    // arrives during it.
    const auto winget_ms = timed([&](auto& out, const auto& check) { collect_winget(out, check, timeouts.winget); });
    core::log::info(log_target,
                            "windows_package_source_inventory_ready fact_count={} detected_source_count={} complete={} "
                            "scoop_elapsed_ms={} steam_elapsed_ms={} chocolatey_elapsed_ms={} winget_elapsed_ms={} elapsed_ms={}",
                            inventory.facts.size(), inventory.detected_sources.size(), inventory.complete, scoop_ms, steam_ms,
                            chocolatey_ms, winget_ms, whole_ms(Clock::now() - started));
    return inventory;
}

// Takes the check by value, so the worker thread has its own copy, and runs with the default
// timeouts.
PackageSourceInventory worker_entry(core::shared::CancellationCheck cancelled) { return collect_facts(cancelled); }

}  // namespace quillfern::platform::windows::package_sources
