#pragma once
// Error values of the Windows layer (PlatformError) and of the core (CoreError),
// the native I/O error categories and the conversion between them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::core::shared {

// ---- native I/O errors -------------------------------------------------------

enum class IoCategory : std::uint8_t {
    NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
    ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
    WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
    StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
    QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
    InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
    Other, Uncategorized,
};

std::string_view io_category_name(IoCategory category);

// Windows error code -> category (every code not in the table is Uncategorized).
IoCategory classify_windows_error(std::uint32_t code);

// The Windows error code that a POSIX errno stands for on this machine's seam
// (ENOENT -> 2, EACCES -> 5, ...); unknown values map to 31 (ERROR_GEN_FAILURE).
std::uint32_t windows_error_from_errno(int errno_value);

// Well-known Windows error codes used across the seam.
namespace win32_error {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t invalid_function = 1;
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t path_not_found = 3;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t not_same_device = 17;
inline constexpr std::uint32_t no_more_files = 18;
inline constexpr std::uint32_t not_ready = 21;
inline constexpr std::uint32_t gen_failure = 31;
inline constexpr std::uint32_t sharing_violation = 32;
inline constexpr std::uint32_t lock_violation = 33;
inline constexpr std::uint32_t handle_eof = 38;
inline constexpr std::uint32_t not_supported = 50;
inline constexpr std::uint32_t bad_netpath = 53;
inline constexpr std::uint32_t file_exists = 80;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t broken_pipe = 109;
inline constexpr std::uint32_t disk_full = 112;
inline constexpr std::uint32_t insufficient_buffer = 122;
inline constexpr std::uint32_t invalid_name = 123;
inline constexpr std::uint32_t dir_not_empty = 145;
inline constexpr std::uint32_t bad_pathname = 161;
inline constexpr std::uint32_t busy = 170;
inline constexpr std::uint32_t already_exists = 183;
inline constexpr std::uint32_t filename_exced_range = 206;
inline constexpr std::uint32_t more_data = 234;
inline constexpr std::uint32_t no_more_items = 259;
inline constexpr std::uint32_t directory = 267;
inline constexpr std::uint32_t no_access = 998;  // a misaligned buffer (STATUS_DATATYPE_MISALIGNMENT)
inline constexpr std::uint32_t not_a_reparse_point = 4390;
inline constexpr std::uint32_t reparse_tag_mismatch = 4394;
inline constexpr std::uint32_t cant_access_file = 1920;
inline constexpr std::uint32_t cant_resolve_filename = 1921;
inline constexpr std::uint32_t timeout = 1460;
inline constexpr std::uint32_t cancelled = 1223;
}  // namespace win32_error

// A native I/O error: a Windows error code, or an error the program built itself with a category.
struct IoError {
    std::optional<std::uint32_t> windows_code;
    IoCategory built_category = IoCategory::Other;

    static IoError from_windows(std::uint32_t code) { return IoError{code, IoCategory::Uncategorized}; }
    static IoError from_errno(int errno_value) { return from_windows(windows_error_from_errno(errno_value)); }
    static IoError built(IoCategory category) { return IoError{std::nullopt, category}; }
    IoCategory category() const { return windows_code ? classify_windows_error(*windows_code) : built_category; }
};

// The error's Windows code; ERROR_GEN_FAILURE for an error the program built itself.
inline std::uint32_t windows_code_of(const IoError& error) { return error.windows_code.value_or(win32_error::gen_failure); }

// No room for a new entry on the disk: no free space, no free file records, or the quota used up.
inline bool is_no_room(const IoError& error) {
    const IoCategory category = error.category();
    return category == IoCategory::StorageFull || category == IoCategory::QuotaExceeded;
}

// ---- PlatformError -----------------------------------------------------------

enum class PlatformErrorKind : std::uint8_t {
    AccessDenied = 0, UserCancelled = 1, ItemChanged = 2, InvalidData = 3,
    InvalidPath = 4, Io = 5, OperationFailed = 6, Unsupported = 7,
};

std::string_view platform_error_kind_wire(PlatformErrorKind kind);
// "AccessDenied", "UserCancelled", ...: the form log records give a platform error's kind.
std::string_view platform_error_kind_name(PlatformErrorKind kind);
// Exact, case-sensitive; any other text is an unknown variant.
std::optional<PlatformErrorKind> parse_platform_error_kind(std::string_view wire);

struct PlatformError {
    std::string message;
    bool mutation_possible = false;
    PlatformErrorKind kind = PlatformErrorKind::OperationFailed;

    static PlatformError make(PlatformErrorKind kind, std::string message, bool mutation_possible = false) {
        return PlatformError{std::move(message), mutation_possible, kind};
    }
    // "<context>: <CategoryName>", kind from the category, never mutation_possible.
    static PlatformError from_io(std::string_view context, const IoError& error);
};

template <typename T>
using PlatformResult = std::expected<T, PlatformError>;

inline std::unexpected<PlatformError> platform_failure(PlatformErrorKind kind, std::string message, bool mutation_possible = false) {
    return std::unexpected(PlatformError::make(kind, std::move(message), mutation_possible));
}

// ---- CoreError -----------------------------------------------------------------

enum class CoreErrorCode : std::uint8_t {
    InvalidInput = 0, OperationBusy = 1, OperationCancelled = 2, OperationFailed = 3,
    PermissionDenied = 4, Persistence = 5, Platform = 6,
};
std::string_view core_error_code_name(CoreErrorCode code);  // "InvalidInput", ...

enum class CoreErrorReason : std::uint8_t {
    ResourceBusy = 0, AccessDeniedOrBusy = 1, ItemChanged = 2, ScanResourcesReleasing = 3,
    UninstallerRunning = 4,  // an uninstaller this process started for the application still runs
    DiskFull = 5,            // no room on the disk: no free space, no free file entries, or the quota used up
    ReferenceCopy = 6,       // a copy kept with the duplicate folder that stays in its folder group
    FolderNotFound = 7,      // the folder asked for does not exist (nor its drive)
    NotAFolder = 8,          // the path names a file, not a folder
    FolderUnreachable = 9,   // the folder's network location or device does not answer
    ProtectedItem = 10,      // a guarded folder (profile, system, programs, the application's data) or inside one
    ScanExpired = 11,        // the scan (or catalogue) the request names is no longer held: scan again
    NotInScan = 12,          // the request names an item its scan does not hold
    InvalidPath = 13,        // a path with a name Windows does not allow (a forbidden character, over 255 characters)
    PlanUnavailable = 14,    // the plan the request names is not one this run prepared, or no longer held: prepare again
    ExecutionUnknown = 15,   // the execution the request names is not one this run holds
    HistoryBusy = 16,        // the operation history stayed locked (another process holds it): no disk task is involved
    EmptySelection = 17,     // the request chooses nothing: no item, no rule, no folder
    RepeatedSelection = 18,  // the request chooses one item twice
    InvalidAuthorizationPrompt = 19,  // the text for the administrator prompt is blank, over one line or too long
    CannotCancelNow = 20,     // the running step cannot be stopped safely: it ends by itself
    RelativePath = 21,        // a path that does not say where it starts (no drive or share)
    UnselectedRule = 22,      // the request narrows a rule it does not choose
    TooManySources = 23,      // the request narrows its rules to more sources than one request takes
    // The user's own clean-up rules, by the limit the first failing rule breaks.
    TooManyCustomRules = 24,
    CustomRuleSchemaUnsupported = 25,
    CustomRuleIdentifierInvalid = 26,
    CustomRuleIdentifierRepeated = 27,
    CustomRuleNameInvalid = 28,
    CustomRuleFolderCountInvalid = 29,
    CustomRulePatternCountInvalid = 30,
    CustomRulePatternInvalid = 31,
    CustomRuleSizeRangeInvalid = 32,
    CustomRuleAgeInvalid = 33,
    SameTaskRunning = 34,       // the same task is already running or queued (asked twice, or from another window)
    TaskUnavailable = 35,       // the maintenance task is unavailable on this system, or not needed now
    ElevationUnavailable = 36,  // the task needs administrator rights that this session cannot get
    CheckAgainFirst = 37,       // the task already ran since the last check: check again before running it once more
};
// A refusal that stands whatever is tried again: the item or the request must change first.
bool core_error_reason_is_final(CoreErrorReason reason);
std::string_view core_error_reason_wire(CoreErrorReason reason);  // "resourceBusy", ...

struct CoreError {
    CoreErrorCode code = CoreErrorCode::OperationFailed;
    std::string diagnostic;
    std::optional<CoreErrorReason> reason;

    static CoreError make(CoreErrorCode code, std::string diagnostic,
                          std::optional<CoreErrorReason> reason = std::nullopt) {
        return CoreError{code, std::move(diagnostic), reason};
    }
    // Debug form: CoreError { code: ..., diagnostic: "...", reason: ... }
    std::string debug() const;
};

template <typename T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreErrorCode code, std::string diagnostic,
                                       std::optional<CoreErrorReason> reason = std::nullopt) {
    return std::unexpected(CoreError::make(code, std::move(diagnostic), reason));
}

}  // namespace quillfern::core::shared

namespace quillfern::core::shared::operation {

CoreError core_error_from_platform(PlatformError error);
CoreError operation_cancelled_error();

}  // namespace quillfern::core::shared::operation
