/*
 * Decides whether hashes tied to a set of change tokens still hold. capture_tokens takes one token
 * per root; validate_tokens later reads the volume's history since each token and keeps the clean
 * answers, which revalidate asks again before the cache is relied on. The first of these
 * validations can run on its own thread through spawn_validation and is collected by
 * join_validation or given up by the handle's destructor. Throughout, an error means cancellation,
 * while an empty or false answer only means the cache cannot be used.
 */
#include "core/storage/duplicates/cache_validation.hpp"

#include "core/shared/log.hpp"


#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillfern::core::storage::duplicates::cache_validation {

namespace {

constexpr std::string_view cancelled_message = "operation cancelled";

void log_validation(const LogContext& context, CacheValidationPhase phase, std::string_view status, std::size_t root_count) {
    log::info(log_target, "duplicate_hash_cache_validation operation_id={} phase={} status={} root_count={}", context.operation_id,
              phase_name(phase), status, root_count);
}

// The kernel keeps 15 bytes of a thread's name; the full name is the constant above.
void name_this_thread() {
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), std::string(kernel_thread_name).c_str());
#endif
}

// Reads the change history of one root: its status, or none after a logged failure / absence.
std::expected<std::optional<FilesystemChangeValidation>, std::string> read_history(const ValidationServices& services,
                                                                                   const ScanRootToken& entry,
                                                                                   const std::function<bool()>& cancelled,
                                                                                   CacheValidationPhase phase) {
    // The cancellation check comes before the result is looked at, so a read that failed because
    // it was cancelled ends the scan instead of being logged as a cache error.
    auto history = services.scans.read_changes_since(entry.root, entry.token, cancelled);
    if (cancelled()) return std::unexpected(std::string(cancelled_message));
    if (!history) {
        log_cache_error(services.log, phase_name(phase), history.error().message);
        return std::optional<FilesystemChangeValidation>();
    }
    return std::optional<FilesystemChangeValidation>(std::move(*history));
}

}  // namespace

std::string_view phase_name(CacheValidationPhase phase) {
    switch (phase) {
        case CacheValidationPhase::ExistingStart: return "existing_start";
        case CacheValidationPhase::ExistingEnd: return "existing_end";
        case CacheValidationPhase::FreshEnd: return "fresh_end";
    }
    // Reached only by a value outside the enumeration; the named phases all return above.
    return "existing_start";
}

// The error text is written as a digest, since it may contain a path.
void log_cache_error(const LogContext& context, std::string_view stage, std::string_view error) {
    log::warn(log_target, "duplicate_hash_cache_error operation_id={} stage={} error_digest={}", context.operation_id, stage,
              log::error_digest(error));
}

// All or nothing: one root without a token makes the whole list useless, because the cache covers
// all roots together. An empty root list gives an empty token list, not none.
std::optional<TokenList> capture_tokens(const ValidationServices& services, const std::vector<filesystem::WindowsPath>& roots) {
    TokenList tokens;
    for (const auto& root : roots) {
        if (services.cancel.stop_requested()) return std::nullopt;
        auto captured = services.scans.capture_change_token(root);
        if (!captured) {
            log_cache_error(services.log, "capture_token", captured.error().message);
            return std::nullopt;
        }
        if (!captured->has_value()) {
            log::info(log_target, "duplicate_hash_cache_token_unavailable operation_id={} reason=unsupported", services.log.operation_id);
            return std::nullopt;
        }
        tokens.push_back(ScanRootToken{root, **captured});
    }
    return tokens;
}

// Stops at the first root that is not clean. Handles are appended in token order, so handles[i]
// always answers for tokens[i]; revalidate pairs them by index and relies on this.
ValidationOutcome validate_tokens(const ValidationServices& services, const TokenList& tokens, const std::function<bool()>& cancelled,
                                  CacheValidationPhase phase) {
    ValidatedCacheTokens validated;
    for (const auto& entry : tokens) {
        if (cancelled()) return std::unexpected(std::string(cancelled_message));
        auto history = read_history(services, entry, cancelled, phase);
        if (!history) return std::unexpected(std::move(history.error()));
        if (!history->has_value()) return std::optional<ValidatedCacheTokens>();
        const FilesystemChangeStatus status = (*history)->status();
        if (status != FilesystemChangeStatus::Clean) {
            log_validation(services.log, phase, change_status_word(status), tokens.size());
            return std::optional<ValidatedCacheTokens>();
        }
        validated.handles.push_back(std::move(**history));
    }
    log_validation(services.log, phase, "clean", tokens.size());
    validated.tokens = tokens;
    return std::optional<ValidatedCacheTokens>(std::move(validated));
}

ValidationOutcome validate_now(const ValidationServices& services, const TokenList& tokens, CacheValidationPhase phase) {
    auto cancel = services.cancel;
    return validate_tokens(services, tokens, [cancel] { return cancel.stop_requested(); }, phase);
}

std::expected<bool, std::string> revalidate(const ValidationServices& services, const ValidatedCacheTokens& validated,
                                            CacheValidationPhase phase) {
    auto cancel = services.cancel;
    const std::function<bool()> cancelled = [cancel] { return cancel.stop_requested(); };
    // The smaller count keeps the index inside both lists should a caller fill them unevenly.
    const std::size_t pairs = std::min(validated.tokens.size(), validated.handles.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        if (cancelled()) return std::unexpected(std::string(cancelled_message));
        FilesystemChangeStatus status = validated.handles[i].status();
        // A handle that cannot be asked again says nothing about later changes, so the history is
        // read afresh from the root's original token. That covers the whole span since the token
        // was captured, not just the time since the last validation. The new answer is used for
        // its status only and is not stored in `validated`.
        if (!validated.handles[i].is_reusable()) {
            auto history = read_history(services, validated.tokens[i], cancelled, phase);
            if (!history) return std::unexpected(std::move(history.error()));
            if (!history->has_value()) return false;
            status = (*history)->status();
        }
        if (status != FilesystemChangeStatus::Clean) {
            log_validation(services.log, phase, change_status_word(status), validated.tokens.size());
            return false;
        }
    }
    log_validation(services.log, phase, "clean", validated.tokens.size());
    return true;
}

// State shared by the handle and its worker. The worker reads `log`, `cancel` and `abandoned`;
// `joined` belongs to the owning side and makes a second join or the destructor do nothing.
struct CacheValidationHandle::Shared {
    LogContext log;
    std::stop_token cancel;
    std::atomic<bool> abandoned{false};
    std::thread thread;
    bool joined = false;
    // The thread's outcome; an exception stands for a panic of the worker.
    std::optional<ValidationOutcome> outcome;
    bool panicked = false;
};

CacheValidationHandle::CacheValidationHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
CacheValidationHandle::CacheValidationHandle(CacheValidationHandle&&) noexcept = default;

// A moved-from handle has no shared state and returns at once. Otherwise the flag is set before
// the join, so that the worker stops at its next cancellation check rather than reading the
// remaining roots, and the join keeps the state alive until the worker is done with it.
CacheValidationHandle::~CacheValidationHandle() {
    if (!shared_ || shared_->joined) return;
    shared_->abandoned.store(true);
    if (shared_->thread.joinable()) shared_->thread.join();
    shared_->joined = true;
    if (shared_->panicked) log_cache_error(shared_->log, "drop_validation", worker_panicked_message);
}

std::optional<CacheValidationHandle> spawn_validation(const ValidationServices& services, TokenList tokens) {
    auto shared = std::make_shared<CacheValidationHandle::Shared>();
    // Filled in before the thread starts, because the worker reads both without a lock. The scan
    // port is captured by reference and must outlive the thread.
    shared->log = services.log;
    shared->cancel = services.cancel;
    try {
        // The thread writes only `outcome` and `panicked`, read after the join.
        shared->thread = std::thread([shared_raw = shared.get(), &scans = services.scans, tokens = std::move(tokens)] {
            name_this_thread();
            const ValidationServices own{scans, shared_raw->log, shared_raw->cancel};
            const std::function<bool()> cancelled = [shared_raw] {
                return shared_raw->cancel.stop_requested() || shared_raw->abandoned.load();
            };
            // An exception leaving a thread's function would end the process, so it is turned into
            // a flag that the joining side logs.
            try {
                shared_raw->outcome = validate_tokens(own, tokens, cancelled, CacheValidationPhase::ExistingStart);
            } catch (...) {
                shared_raw->panicked = true;
            }
        });
    } catch (const std::system_error& error) {
        log_cache_error(services.log, "spawn_validation", error.what());
        return std::nullopt;
    }
    return CacheValidationHandle(std::move(shared));
}

// Waits for the worker and takes its result once; a later call gives none. Cancellation of the
// operation wins over whatever the worker found, even a clean result. A panic or an error is
// logged and becomes none, so the scan goes on without the cache.
ValidationOutcome join_validation(CacheValidationHandle& handle) {
    auto shared = handle.shared_;
    if (!shared || shared->joined) return std::optional<ValidatedCacheTokens>();
    if (shared->thread.joinable()) shared->thread.join();
    shared->joined = true;
    if (shared->cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
    if (shared->panicked) {
        log_cache_error(shared->log, "join_validation", worker_panicked_message);
        return std::optional<ValidatedCacheTokens>();
    }
    // Without a panic the worker has stored an outcome, so the optional is filled here.
    ValidationOutcome outcome = std::move(*shared->outcome);
    if (!outcome) {
        log_cache_error(shared->log, "join_validation", outcome.error());
        return std::optional<ValidatedCacheTokens>();
    }
    return outcome;
}

// The handle is taken by value, so its destructor runs as the call ends and does the abandoning
// and waiting.
void drop_validation(CacheValidationHandle handle) { (void)handle; }

}  // namespace quillfern::core::storage::duplicates::cache_validation
