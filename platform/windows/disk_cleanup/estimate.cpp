/*
 * Estimates how much space each requested clean-up kind could free, reusing recent results from a
 * cache when the caller allows it. The recycle bin is queried and the system logs are walked
 * directly; the other kinds go through clean-up handlers found in the registry, which run inside a
 * COM apartment opened once for them all. Previous installations are probed on disk first and
 * reach their handler only in an elevated process. A Limited estimate means that the amount could
 * not be fully determined, and it is not cached, so the next scan tries again. Results are finally
 * put back into the order of the request.
 */
#include "platform/windows/disk_cleanup/estimate.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/disk_cleanup/system_logs.hpp"

#include <fmt/format.h>

namespace quillfern::platform::windows::disk_cleanup {

namespace fs = core::filesystem;
namespace log = core::log;
using core::cleanup::DiskCleanupAvailability;
using core::cleanup::DiskCleanupEstimate;
using core::cleanup::DiskCleanupKind;
using core::shared::saturating_add;
using Steady = std::chrono::steady_clock;

namespace {

std::string system_error_text(std::uint32_t code) {
    return fmt::format("{} (os error {})", core::shared::windows_error_message(code), code);
}

// The result for a scan that was cancelled or could not run: zero bytes and items, but the time
// spent so far. ScanCache::store skips it because of its availability.
DiskCleanupEstimate limited(DiskCleanupKind kind, Steady::time_point start) {
    return {0, 0, core::shared::elapsed_ms(start), kind, DiskCleanupAvailability::Limited};
}

}  // namespace

// The members are filled by position, so this list must keep the order in which Facilities
// declares them.
Facilities machine_facilities() {
    auto machine = win32::machine();
    return {machine->files, machine->registry, win32::volume_caches(), win32::recycle_bin(), win32::elevation()};
}

// The names are subkeys of the volume caches key and must match the registry exactly as spelled,
// apart from case. A kind without names yields an empty list, which scan_handler_kind would report
// as NotApplicable.
std::vector<std::string> handler_key_names(DiskCleanupKind kind) {
    switch (kind) {
        case DiskCleanupKind::InternetCache: return {"Internet Cache Files"};
        case DiskCleanupKind::DeliveryOptimization: return {"Delivery Optimization Files"};
        case DiskCleanupKind::DefenderCache: return {"Windows Defender"};
        case DiskCleanupKind::UpdateCleanup: return {"Update Cleanup"};
        case DiskCleanupKind::PreviousInstallations: return {"Previous Installations"};
        default: return {};
    }
}

// Depends on the numeric values of the enumeration: inserting or reordering kinds changes the
// answer, so check this range together with handler_key_names.
bool is_handler_kind(DiskCleanupKind kind) { return static_cast<std::uint8_t>(kind) >= 2 && static_cast<std::uint8_t>(kind) <= 6; }

// ---- cache

void ScanCache::remove_kinds(const std::vector<DiskCleanupKind>& kinds) {
    // A poisoned lock gives no access to the entries. The cache methods then log and do nothing,
    // and lookup reports a miss, so a scan still works, only without reuse.
    auto entries = entries_.lock();
    if (!entries) {
        log::warn(log_target, "windows_disk_cleanup_cache_invalidate_failed reason=poisoned");
        return;
    }
    for (auto kind : kinds) (*entries)->erase(kind);
}

std::optional<DiskCleanupEstimate> ScanCache::lookup(DiskCleanupKind kind) {
    auto entries = entries_.lock();
    if (!entries) {
        log::warn(log_target, "windows_disk_cleanup_cache_unavailable reason=poisoned");
        return std::nullopt;
    }
    const auto now = clock_();
    // Drops expired entries of every kind, not just the one asked for. An entry whose age equals
    // the lifetime exactly is still valid.
    std::erase_if(**entries, [&](const auto& item) { return now - item.second.stored > scan_cache_lifetime; });
    auto found = (*entries)->find(kind);
    if (found == (*entries)->end()) return std::nullopt;
    auto estimate = found->second.estimate;
    // No scanning was done for this answer, so the copy reports no time; the stored entry keeps
    // its original figure.
    estimate.elapsed_ms = 0;
    return estimate;
}

void ScanCache::store(const std::vector<DiskCleanupEstimate>& estimates) {
    auto entries = entries_.lock();
    if (!entries) {
        log::warn(log_target, "windows_disk_cleanup_cache_update_failed reason=poisoned");
        return;
    }
    // One stamp serves the whole batch, and it is taken when storing. The lifetime therefore runs
    // from the end of the scan, not from the moment a kind was measured.
    const auto stamp = clock_();
    // Leaving out Limited keeps a cancelled or failed scan from being served as an answer until
    // the lifetime runs out.
    for (const auto& estimate : estimates)
        if (estimate.availability != DiskCleanupAvailability::Limited) (**entries)[estimate.kind] = Entry{estimate, stamp};
}

void ScanCache::invalidate() {
    auto entries = entries_.lock();
    if (!entries) {
        log::warn(log_target, "windows_disk_cleanup_cache_invalidate_failed reason=poisoned");
        return;
    }
    (*entries)->clear();
}

ScanCache& process_scan_cache() {
    // Created on first use, and that initialisation is thread-safe; later calls share the same
    // object, so invalidate_scan_cache acts on what the short scan overload uses.
    static ScanCache cache;
    return cache;
}

void invalidate_scan_cache() { process_scan_cache().invalidate(); }

// ---- probes and keys

std::expected<bool, std::uint32_t> is_process_elevated(win32::Elevation& elevation) {
    auto token = elevation.current_token_elevation();
    if (!token) return std::unexpected(token.error().windows_code.value_or(31));
    return token->elevated;
}

// Derives the drive root from the Windows directory by text alone: \\?\c:\Windows loses its
// prefix, has its letter raised and gives C:\. A network path is refused, as are a relative path
// and a bare drive such as C: with no separator after it.
core::shared::TextResult<std::string> system_volume_root() {
    auto windows = system_windows_directory();
    if (!windows) return std::unexpected(windows.error());
    const auto& text = windows->text();
    std::string_view rest = text;
    // The longer prefix must be tested first, since it also begins with the two backslashes that
    // mark a network path.
    if (rest.starts_with(R"(\\?\)")) rest.remove_prefix(4);
    else if (rest.starts_with(R"(\\)")) return std::unexpected(std::string("Windows system directory is not on a local drive"));
    const bool drive = rest.size() >= 2 && rest[1] == ':' && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
    if (!drive) {
        // A prefixed path without a drive letter, such as \\?\UNC\server\share, is absolute but
        // not local, so it gets a different message from a relative path.
        if (text.starts_with(R"(\\?\)")) return std::unexpected(std::string("Windows system directory is not on a local drive"));
        return std::unexpected(std::string("Windows system directory is not absolute"));
    }
    if (rest.size() < 3 || (rest[2] != '\\' && rest[2] != '/'))
        return std::unexpected(std::string("Windows system directory has no drive root"));
    char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    return std::string(1, letter) + ":\\";
}

core::shared::TextResult<win32::RegistryKey> open_volume_caches_key(win32::Registry& registry) {
    auto key = registry.open_key(win32::PredefinedKey::LocalMachine, volume_caches_key_path, win32::key_access::read);
    if (!key) return std::unexpected("Windows disk cleanup registry is unavailable: " + system_error_text(key.error().windows_code.value_or(1)));
    return std::move(*key);
}

core::shared::TextResult<RecycleBinContents> query_recycle_bin(win32::RecycleBin& bin) {
    auto info = bin.query(std::nullopt);
    if (!info) return std::unexpected("recycle bin query failed: " + hresult_text(info.error()));
    // Both counts are signed here and unsigned in the result. Without these checks a value of -1
    // would turn into 18,446,744,073,709,551,615.
    if (info->size < 0) return std::unexpected(std::string("recycle bin query returned a negative size"));
    if (info->item_count < 0) return std::unexpected(std::string("recycle bin query returned a negative item count"));
    return RecycleBinContents{static_cast<std::uint64_t>(info->size), static_cast<std::uint64_t>(info->item_count)};
}

// Decides from the entry alone whether an earlier Windows installation is there, without measuring
// it. Present covers both a real directory and one that may not be opened; what cannot be judged
// is Limited, so that a failed probe is not mistaken for absence.
PreviousInstallationsProbe probe_previous_installations(fs::FileSystem& files) {
    auto root = system_volume_root();
    if (!root) return {ProbeOutcome::Limited, "volumeUnavailable"};
    auto handle = files.create_file(fs::WindowsPath(*root + "Windows.old"), fs::OpenRequest::entry_itself());
    // Folds a failed open and a failed query into one error, so the codes below are judged the
    // same way for both.
    auto info = handle ? files.file_information(*handle) : std::unexpected(handle.error());
    if (!info) {
        const auto code = info.error().windows_code.value_or(0xFFFFFFFFu);
        if (is_not_found_error(code)) return {ProbeOutcome::Absent, "absent"};
        // Code 5 is access denied: something exists under that name but this process may not look
        // at it, which probe_estimate settles by the elevation check.
        if (code == 5) return {ProbeOutcome::Present, "accessRestricted"};
        return {ProbeOutcome::Limited, "probeFailed"};
    }
    // A plain file or a reparse point under this name is not accepted as an installation.
    if (info->is_directory() && !info->is_reparse_point()) return {ProbeOutcome::Present, "directoryPresent"};
    return {ProbeOutcome::Limited, "unexpectedEntryType"};
}

Apartment::Apartment(win32::VolumeCaches& caches) : caches_(caches) {
    const auto result = caches.co_initialize_ex();
    // Both results count as a successful initialisation, S_FALSE meaning that the thread already
    // had one, and each must be balanced by one uninitialise call. A changed-mode result means
    // that COM is already running on this thread in another mode: nothing is owed, and it is not a
    // failure either.
    if (result == win32::hresult::s_ok || result == win32::hresult::s_false) owed_ = true;
    else if (result != win32::hresult::rpc_e_changed_mode)
        failure_ = "native disk cleanup COM initialization failed: " + hresult_text(result);
}

void Apartment::leave() {
    if (owed_) caches_.co_uninitialize();
    // Clearing the flag makes a second call harmless, so the balancing call is made at most once.
    owed_ = false;
}

// ---- the kinds

namespace {

// Cancellation is asked about only before the query, which is a single call. A failure is logged
// by digest and becomes a Limited estimate rather than an error for the caller.
DiskCleanupEstimate scan_recycle_bin(win32::RecycleBin& bin, const core::shared::CancellationCheck& cancellation) {
    const auto start = Steady::now();
    if (core::shared::cancellation_requested(cancellation)) return limited(DiskCleanupKind::RecycleBin, start);
    auto contents = query_recycle_bin(bin);
    if (!contents) {
        log::warn(log_target, "windows_recycle_bin_scan_limited error_digest={}", log::error_digest(contents.error()));
        return limited(DiskCleanupKind::RecycleBin, start);
    }
    const auto elapsed = core::shared::elapsed_ms(start);
    log::info(log_target, "windows_recycle_bin_scanned bytes={} item_count={} elapsed_ms={}", contents->size, contents->items, elapsed);
    return {contents->size, contents->items, elapsed, DiskCleanupKind::RecycleBin, DiskCleanupAvailability::Ready};
}

DiskCleanupEstimate scan_system_logs(fs::FileSystem& files, const core::shared::CancellationCheck& cancellation) {
    const auto start = Steady::now();
    auto walk = collect_system_log_candidates(files, cancellation);
    // The walk ends in one of three ways: cancelled gives a Limited estimate without a log line,
    // failed gives one with a warning, and only a finished walk is added up.
    if (std::holds_alternative<WalkCancelled>(walk)) return limited(DiskCleanupKind::SystemLogs, start);
    if (auto* failed = std::get_if<WalkFailed>(&walk)) {
        log::warn(log_target, "windows_system_log_scan_limited error_digest={}", log::error_digest(failed->text));
        return limited(DiskCleanupKind::SystemLogs, start);
    }
    const auto& found = std::get<SystemLogCandidates>(walk);
    std::uint64_t bytes = 0;
    // The sum stays at the maximum instead of wrapping round to a small number.
    for (const auto& candidate : found.candidates) bytes = saturating_add(bytes, candidate.size);
    // No log root at all means that the kind does not apply; roots without candidates are Ready
    // with zero bytes.
    const auto availability = found.root_count == 0 ? DiskCleanupAvailability::NotApplicable : DiskCleanupAvailability::Ready;
    const auto elapsed = core::shared::elapsed_ms(start);
    log::info(log_target,
              "windows_system_log_scanned availability={} bytes={} item_count={} root_count={} skipped_count={} elapsed_ms={}",
              core::cleanup::disk_cleanup_availability_log_name(availability), bytes, found.candidates.size(), found.root_count,
              found.skipped_count, elapsed);
    return {bytes, found.candidates.size(), elapsed, DiskCleanupKind::SystemLogs, availability};
}

// Bytes are always zero here because the probe does not measure; only a handler run can supply a
// size.
DiskCleanupEstimate previous_installations_estimate(DiskCleanupAvailability availability, std::uint64_t items, std::string_view reason,
                                                    Steady::time_point start) {
    const auto elapsed = core::shared::elapsed_ms(start);
    log::info(log_target,
              "windows_disk_cleanup_scanned kind=previous_installations availability={} bytes=0 item_count={} handler_count=0 "
              "failed_handler_count=0 probe_reason={} elapsed_ms={}",
              core::cleanup::disk_cleanup_availability_log_name(availability), items, reason, elapsed);
    return {0, items, elapsed, DiskCleanupKind::PreviousInstallations, availability};
}

// The estimate the probe decides, or none when the kind goes to its handler.
std::optional<DiskCleanupEstimate> probe_estimate(const Facilities& facilities) {
    const auto start = Steady::now();
    auto probe = probe_previous_installations(*facilities.files);
    switch (probe.outcome) {
        case ProbeOutcome::Absent: return previous_installations_estimate(DiskCleanupAvailability::NotApplicable, 0, "absent", start);
        case ProbeOutcome::Limited: return previous_installations_estimate(DiskCleanupAvailability::Limited, 0, probe.reason, start);
        case ProbeOutcome::Present: break;
    }
    auto elevated = is_process_elevated(*facilities.elevation);
    if (!elevated) {
        log::warn(log_target, "windows_previous_installations_probe_limited reason=elevationStateUnavailable error_code={}", elevated.error());
        return previous_installations_estimate(DiskCleanupAvailability::Limited, 0, "elevationStateUnavailable", start);
    }
    // An elevated process returns nothing, which makes scan queue the kind for its handler.
    if (*elevated) return std::nullopt;
    // The single item says that something is there although its size is unknown. This estimate is
    // not Limited, so the cache does keep it.
    return previous_installations_estimate(DiskCleanupAvailability::ElevationRequired, 1, probe.reason, start);
}

DiskCleanupEstimate scan_handler_kind(DiskCleanupKind kind, const win32::RegistryKey& caches_key, const std::string& volume_root,
                                      const core::shared::CancellationCheck& cancellation, const Facilities& facilities) {
    const auto start = Steady::now();
    std::uint64_t handler_count = 0, failed_handler_count = 0, bytes = 0, item_count = 0;
    const auto shared_cancellation = share_cancellation(cancellation);
    for (const auto& name : handler_key_names(kind)) {
        if (core::shared::cancellation_requested(cancellation)) return limited(kind, start);
        // Only a placeholder: each path that reaches the counting below has replaced it with a
        // size or an error text.
        core::shared::TextResult<std::uint64_t> outcome = std::unexpected(std::string());
        {
            auto subkey = facilities.registry->open_key(caches_key, name, win32::key_access::read);
            if (!subkey) {
                const auto code = subkey.error().windows_code.value_or(1);
                // An unregistered handler is skipped before it is counted, so its absence leads to
                // NotApplicable and not to a failure.
                if (is_not_found_error(code)) continue;
                outcome = std::unexpected("cleanup handler registry access failed: " + system_error_text(code));
            } else {
                auto active = activate_handler(*facilities.caches, *facilities.registry, *subkey, name, volume_root, shared_cancellation);
                if (!active) {
                    outcome = std::unexpected(active.error());
                } else {
                    auto measured = measure_handler(*active);
                    // An aborted measurement ends the whole kind and discards the bytes gathered
                    // so far, just as a cancellation before a handler does.
                    if (std::holds_alternative<HandlerAborted>(measured)) return limited(kind, start);
                    if (auto* failed = std::get_if<HandlerFailed>(&measured)) outcome = std::unexpected(failed->text);
                    else outcome = std::get<MeasuredBytes>(measured).bytes;
                }
            }
        }  // the handler is released, then its subkey closed
        handler_count = saturating_add(handler_count, 1);
        if (outcome) {
            bytes = saturating_add(bytes, *outcome);
            // Counts handlers that have something to free, not files. A handler that reports 0
            // bytes still counts as present, giving Ready with zero items.
            if (*outcome > 0) item_count = saturating_add(item_count, 1);
        } else {
            failed_handler_count = saturating_add(failed_handler_count, 1);
            log_handler_failure(kind, "scan", outcome.error());
        }
    }
    // Absence is tested first, then failure. One registered handler that cannot be activated gives
    // counts of 1 and 1, hence Limited; one that is measured gives 1 and 0, hence Ready.
    const auto availability = handler_count == 0           ? DiskCleanupAvailability::NotApplicable
                              : failed_handler_count > 0 ? DiskCleanupAvailability::Limited
                                                         : DiskCleanupAvailability::Ready;
    const auto elapsed = core::shared::elapsed_ms(start);
    log::info(log_target,
              "windows_disk_cleanup_scanned kind={} availability={} bytes={} item_count={} handler_count={} failed_handler_count={} "
              "elapsed_ms={}",
              core::cleanup::disk_cleanup_kind_log_name(kind), core::cleanup::disk_cleanup_availability_log_name(availability), bytes,
              item_count, handler_count, failed_handler_count, elapsed);
    return {bytes, item_count, elapsed, kind, availability};
}

}  // namespace

std::vector<DiskCleanupEstimate> scan(const std::vector<DiskCleanupKind>& kinds, const core::shared::CancellationCheck& cancellation,
                                      bool reuse_cached, const Facilities& facilities, ScanCache& cache) {
    // Old entries must go before scanning: store skips Limited results, so a failed rescan would
    // otherwise leave the outdated estimate in place for later lookups.
    if (!reuse_cached) cache.remove_kinds(kinds);
    std::vector<DiskCleanupEstimate> results;
    std::vector<DiskCleanupKind> pending;
    for (auto kind : kinds) {
        if (reuse_cached)
            if (auto hit = cache.lookup(kind)) {
                results.push_back(*hit);
                continue;
            }
        pending.push_back(kind);
    }
    if (pending.empty()) {
        log::info(log_target, "windows_disk_cleanup_scan_cache_hit kind_count={}", kinds.size());
    } else {
        std::vector<DiskCleanupEstimate> fresh;
        std::vector<DiskCleanupKind> handler_phase;
        for (auto kind : pending) {
            // The kinds that need no COM are finished in this loop; the rest are only collected,
            // so the apartment is not entered unless a handler is really needed.
            if (kind == DiskCleanupKind::RecycleBin) fresh.push_back(scan_recycle_bin(*facilities.recycle_bin, cancellation));
            else if (kind == DiskCleanupKind::SystemLogs) fresh.push_back(scan_system_logs(*facilities.files, cancellation));
            else if (kind == DiskCleanupKind::PreviousInstallations) {
                if (auto decided = probe_estimate(facilities)) fresh.push_back(*decided);
                else handler_phase.push_back(kind);
            } else handler_phase.push_back(kind);
        }
        if (!handler_phase.empty()) {
            const auto start = Steady::now();
            // Declared before the key and outside the handler scans, so it outlives both: each
            // handler is released inside scan_handler_kind while COM is still initialised.
            Apartment apartment(*facilities.caches);
            auto key = open_volume_caches_key(*facilities.registry);
            auto root = system_volume_root();
            if (!apartment.failure() && key && root) {
                for (auto kind : handler_phase) fresh.push_back(scan_handler_kind(kind, *key, *root, cancellation, facilities));
            } else {
                apartment.leave();
                // Only one cause is logged, the apartment's first, then the registry key's, then
                // the volume root's. Every waiting kind becomes Limited, while the estimates
                // already made above are kept.
                const std::string& failure = apartment.failure() ? *apartment.failure() : !key ? key.error() : root.error();
                log::warn(log_target, "windows_disk_cleanup_scan_limited reason=initialization error_digest={}", log::error_digest(failure));
                for (auto kind : handler_phase) fresh.push_back(limited(kind, start));
            }
        }
        cache.store(fresh);
        for (auto& estimate : fresh) results.push_back(estimate);
    }
    // Results hold cached hits first and fresh scans after them. If SystemLogs and RecycleBin are
    // requested and only RecycleBin is cached, they arrive in reverse; the map restores the
    // requested order. For a kind listed twice, the last result answers both places.
    std::map<DiskCleanupKind, DiskCleanupEstimate> by_kind;
    for (const auto& estimate : results) by_kind[estimate.kind] = estimate;
    std::vector<DiskCleanupEstimate> answer;
    answer.reserve(kinds.size());
    // The lookup cannot miss, because every requested kind was either a cache hit or pending, and
    // each pending kind adds one estimate under its own kind, even when cancelled.
    for (auto kind : kinds) answer.push_back(by_kind.at(kind));
    return answer;
}

std::vector<DiskCleanupEstimate> scan(const std::vector<DiskCleanupKind>& kinds, const core::shared::CancellationCheck& cancellation,
                                      bool reuse_cached) {
    return scan(kinds, cancellation, reuse_cached, machine_facilities(), process_scan_cache());
}

}  // namespace quillfern::platform::windows::disk_cleanup
