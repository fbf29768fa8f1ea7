#pragma once
// Whether the duplicate scan may reuse the hashes of its last scan, and publish its own: a
// change token is captured per root at scan start, and the volume's change history since a token
// tells whether anything below the root changed. The published cache's tokens are validated on
// the thread "quillfern-duplicate-cache-validation" while the scan enumerates; the others on the
// scan's own thread. Failures only withhold the cache and are logged; cancellation ends the scan.
#include "core/filesystem/windows_path.hpp"
#include "core/storage/change_tracking.hpp"
#include "core/storage/scan_port.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillfern::core::storage::duplicates::cache_validation {

inline constexpr std::string_view log_target = "quillfern_core::storage::duplicates::cache_validation";
inline constexpr std::string_view thread_name = "quillfern-duplicate-cache-validation";
// What a Linux kernel keeps of it (15 bytes at most).
inline constexpr std::string_view kernel_thread_name = "qf-dup-cache";
inline constexpr std::string_view worker_panicked_message = "duplicate cache validation worker panicked";

struct ScanRootToken {
    filesystem::WindowsPath root;
    FilesystemChangeToken token;
};
using TokenList = std::vector<ScanRootToken>;

struct ValidatedCacheTokens {
    TokenList tokens;
    std::vector<FilesystemChangeValidation> handles;  // the clean answer of each root
};

enum class CacheValidationPhase : std::uint8_t { ExistingStart, ExistingEnd, FreshEnd };
std::string_view phase_name(CacheValidationPhase phase);

// Validated tokens, or none for "not valid"; the error is "operation cancelled".
using ValidationOutcome = std::expected<std::optional<ValidatedCacheTokens>, std::string>;

struct LogContext {
    std::uint64_t operation_id = 0;
};

// What validation needs of the platform and the operation.
struct ValidationServices {
    const core::storage::StorageScanPort& scans;
    LogContext log;
    std::stop_token cancel;
};

void log_cache_error(const LogContext& context, std::string_view stage, std::string_view error);

// A token per root, or none (a root without change history, a failure, or cancellation).
std::optional<TokenList> capture_tokens(const ValidationServices& services, const std::vector<filesystem::WindowsPath>& roots);

ValidationOutcome validate_tokens(const ValidationServices& services, const TokenList& tokens, const std::function<bool()>& cancelled,
                                  CacheValidationPhase phase);
// On the scan's thread with the operation's cancellation.
ValidationOutcome validate_now(const ValidationServices& services, const TokenList& tokens, CacheValidationPhase phase);
// True while every root is still clean.
std::expected<bool, std::string> revalidate(const ValidationServices& services, const ValidatedCacheTokens& validated,
                                            CacheValidationPhase phase);

// The background validation of the published cache's tokens ("existing_start"). Destroying a
// handle that was not joined abandons the validation and waits for its thread.
class CacheValidationHandle {
public:
    CacheValidationHandle(CacheValidationHandle&&) noexcept;
    CacheValidationHandle& operator=(CacheValidationHandle&&) = delete;
    ~CacheValidationHandle();

private:
    friend std::optional<CacheValidationHandle> spawn_validation(const ValidationServices& services, TokenList tokens);
    friend ValidationOutcome join_validation(CacheValidationHandle& handle);
    struct Shared;
    explicit CacheValidationHandle(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// None when the thread cannot be started (logged with stage "spawn_validation").
std::optional<CacheValidationHandle> spawn_validation(const ValidationServices& services, TokenList tokens);
ValidationOutcome join_validation(CacheValidationHandle& handle);
// Abandons and waits (what the destructor does).
void drop_validation(CacheValidationHandle handle);

}  // namespace quillfern::core::storage::duplicates::cache_validation
