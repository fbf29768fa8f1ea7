#pragma once
// The enumerations that operation records carry, with their wire names, and the readers that
// take one such value from JSON text: the string form "name" or the single-member object form
// {"name": null}. Lookup is exact and case-sensitive; ordinals never appear in JSON.
//
// Further record enumerations join by declaring the enum and a `WireNames` specialisation
// (with `aliases` for legacy names accepted on reading); the readers here and the writers of
// record_json.hpp then serve them unchanged.
#include "core/shared/json_cursor.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace quillfern::core::shared::operation {

enum class OperationCategory : std::uint8_t {
    DeepCleanup = 0,
    LargeFileCleanup = 1,
    DuplicateFileCleanup = 2,
    ApplicationUninstall = 3,
    StartupManagement = 4,
    SystemOptimization = 5,
};
// `Running`: the record of an operation that has begun and not yet ended (its process holds the
// record open); `Interrupted`: such a record whose process ended before completing it.
enum class OperationOutcome : std::uint8_t { Completed = 0, CompletedWithWarnings = 1, Cancelled = 2, Running = 3, Interrupted = 4 };
// `Pending`: an item the operation was asked to handle and has no result for (an open or
// interrupted record); `NotDeleted`: an item of an interrupted record that the next start found
// still in place.
enum class FileCleanupItemStatus : std::uint8_t { Deleted = 0, Failed = 1, Pending = 2, NotDeleted = 3 };
enum class HistoryItemStatus : std::uint8_t { Changed = 0, Unchanged = 1, Failed = 2, Pending = 3 };
// The history's own four-value set; "unknown" is an ordinary stored value.
enum class StartupHistoryState : std::uint8_t { Enabled = 0, Disabled = 1, Removed = 2, Unknown = 3 };
enum class CleanupActionKind : std::uint8_t { Delete = 0, Command = 1, Optimize = 2 };
enum class CleanupActionStatus : std::uint8_t { Blocked = 0, Previewed = 1, Completed = 2, Partial = 3, Failed = 4 };
enum class CleanupReasonCode : std::uint8_t {
    Cancelled = 0,
    RunningProcesses = 1,
    ItemsSkipped = 2,
    RequiredToolUnavailable = 3,
    PreflightFailed = 4,
    ExecutionFailed = 5,
    VerificationFailed = 6,
    CleanerUnavailable = 7,
};
// Why a rule was withheld before it ran: a repository in its root holds the user's work or cannot
// be read, or the repository around it tracks files in it; and what such a repository holds.
enum class CleanupWithheldReason : std::uint8_t { RepositoryWork = 0, RepositoryUnreadable = 1, TrackedByRepository = 2 };
enum class RepositoryWorkKind : std::uint8_t { Changes = 0, Stash = 1, UnpushedCommits = 2, OutsideWorktrees = 3 };
enum class ApplicationSourceKind : std::uint8_t { MacosBundle = 0, WindowsRegistry = 1 };
enum class ApplicationUninstallInstallerKind : std::uint8_t {
    WindowsMsi = 0,
    WindowsAppx = 1,
    WindowsScoop = 2,
    WindowsChocolatey = 3,
    WindowsRegistered = 4,
};
enum class ApplicationUninstallComponentKind : std::uint8_t {
    ApplicationBinary = 0,
    NativeInstaller = 1,
    Cache = 2,
    ApplicationSupport = 3,
    Preferences = 4,
    Logs = 5,
    SavedState = 6,
    SandboxContainer = 7,
    WebData = 8,
};
enum class ApplicationUninstallActionStatus : std::uint8_t { Previewed = 0, Completed = 1, Cancelled = 2, Failed = 3 };
enum class ApplicationUninstallFailureReason : std::uint8_t {
    ApplicationUnavailable = 0,
    ApplicationRunning = 1,
    ProcessStateUnavailable = 2,
    CatalogChanged = 3,
    ComponentUnavailable = 4,
    ComponentChanged = 5,
    UnsupportedExecutor = 6,
    ExecutionAborted = 7,
    ExternalUninstallerContinuing = 8,
    PermanentDeleteFailed = 9,  // also read from the older "moveToTrashFailed"
    RecoveryRequired = 10,
    NativeInstallerFailed = 11,
    VerificationFailed = 12,
};
// How the native uninstall layer failed, beside the failure reason of an uninstall action.
enum class ApplicationUninstallNativeOutcome : std::uint8_t {
    Unsupported = 0,
    RequiresElevation = 1,
    UserCancelled = 2,
    RegistrationChanged = 3,
    NativeFailure = 4,
    NotStarted = 5,  // the uninstaller could not be started; the code is the system's reason
};
enum class ApplicationLeftoverActionStatus : std::uint8_t { Previewed = 0, Completed = 1, Cancelled = 2, Failed = 3 };
enum class ApplicationLeftoverActionReason : std::uint8_t {
    CandidateChanged = 0,
    OwnerReappeared = 1,
    ApplicationRunning = 2,
    PermanentDeleteFailed = 3,  // also read from the older "moveToTrashFailed"
};
// Why the change of one system setting failed.
enum class SystemSettingFailureReason : std::uint8_t {
    SettingChanged = 0,
    PermissionDenied = 1,
    Unsupported = 2,
    VerificationFailed = 3,
    PlatformFailure = 4,
    UserCancelled = 5,
};
// The `type` tag of a platform system-setting snapshot value.
enum class PlatformSystemSettingSnapshotType : std::uint8_t { Text = 0, IntegerMap = 1 };

// How one enumeration is looked up by the non-template readers.
struct EnumReadTable {
    std::optional<std::size_t> (*lookup)(std::string_view name);
    std::string (*unknown_variant)(std::string_view name);
};

template <typename E>
constexpr EnumReadTable enum_read_table() {
    return EnumReadTable{
        [](std::string_view name) -> std::optional<std::size_t> {
            auto value = from_wire_name<E>(name);
            if (!value) return std::nullopt;
            return static_cast<std::size_t>(*value);
        },
        [](std::string_view name) { return unknown_variant_message<E>(name); },
    };
}

// The string form: whitespace, then a JSON string naming an accepted name.
std::expected<std::size_t, JsonError> read_enum_string(JsonCursor& cursor, const EnumReadTable& table);
// The member name of the object form, after the opening brace; leaves the cursor after the colon.
std::expected<std::size_t, JsonError> read_enum_member_name(JsonCursor& cursor, const EnumReadTable& table);
// The null value of the object form.
std::expected<void, JsonError> read_unit_value(JsonCursor& cursor);
// Either form.
std::expected<std::size_t, JsonError> read_enum_ordinal(JsonCursor& cursor, const EnumReadTable& table);
// The literal null gives nothing; anything else is read as a value.
std::expected<std::optional<std::size_t>, JsonError> read_optional_enum_ordinal(JsonCursor& cursor,
                                                                                const EnumReadTable& table);

template <typename E>
std::expected<E, JsonError> read_enum(JsonCursor& cursor) {
    static constexpr EnumReadTable table = enum_read_table<E>();
    auto ordinal = read_enum_ordinal(cursor, table);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    return static_cast<E>(*ordinal);
}

template <typename E>
std::expected<std::optional<E>, JsonError> read_optional_enum(JsonCursor& cursor) {
    static constexpr EnumReadTable table = enum_read_table<E>();
    auto ordinal = read_optional_enum_ordinal(cursor, table);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    if (!*ordinal) return std::optional<E>{};
    return std::optional<E>{static_cast<E>(**ordinal)};
}

}  // namespace quillfern::core::shared::operation

namespace quillfern::core::shared {

template <>
struct WireNames<operation::OperationCategory> {
    static constexpr std::array<std::string_view, 6> names{"deepCleanup",          "largeFileCleanup",
                                                           "duplicateFileCleanup", "applicationUninstall",
                                                           "startupManagement",    "systemOptimization"};
};
template <>
struct WireNames<operation::OperationOutcome> {
    static constexpr std::array<std::string_view, 5> names{"completed", "completedWithWarnings", "cancelled", "running",
                                                           "interrupted"};
};
template <>
struct WireNames<operation::FileCleanupItemStatus> {
    static constexpr std::array<std::string_view, 4> names{"deleted", "failed", "pending", "notDeleted"};
};
template <>
struct WireNames<operation::HistoryItemStatus> {
    static constexpr std::array<std::string_view, 4> names{"changed", "unchanged", "failed", "pending"};
};
template <>
struct WireNames<operation::StartupHistoryState> {
    static constexpr std::array<std::string_view, 4> names{"enabled", "disabled", "removed", "unknown"};
};
template <>
struct WireNames<operation::CleanupActionKind> {
    static constexpr std::array<std::string_view, 3> names{"delete", "command", "optimize"};
};
template <>
struct WireNames<operation::CleanupActionStatus> {
    static constexpr std::array<std::string_view, 5> names{"blocked", "previewed", "completed", "partial", "failed"};
};
template <>
struct WireNames<operation::CleanupReasonCode> {
    static constexpr std::array<std::string_view, 8> names{
        "cancelled",       "runningProcesses", "itemsSkipped",       "requiredToolUnavailable",
        "preflightFailed", "executionFailed",  "verificationFailed", "cleanerUnavailable"};
};
template <>
struct WireNames<operation::CleanupWithheldReason> {
    static constexpr std::array<std::string_view, 3> names{"repositoryWork", "repositoryUnreadable", "trackedByRepository"};
};
template <>
struct WireNames<operation::RepositoryWorkKind> {
    static constexpr std::array<std::string_view, 4> names{"changes", "stash", "unpushedCommits", "outsideWorktrees"};
};
template <>
struct WireNames<operation::ApplicationUninstallInstallerKind> {
    static constexpr std::array<std::string_view, 5> names{"windowsMsi", "windowsAppx", "windowsScoop",
                                                           "windowsChocolatey", "windowsRegistered"};
};
template <>
struct WireNames<operation::ApplicationUninstallComponentKind> {
    static constexpr std::array<std::string_view, 9> names{
        "applicationBinary", "nativeInstaller", "cache",           "applicationSupport", "preferences",
        "logs",              "savedState",      "sandboxContainer", "webData"};
};
template <>
struct WireNames<operation::ApplicationUninstallActionStatus> {
    static constexpr std::array<std::string_view, 4> names{"previewed", "completed", "cancelled", "failed"};
};
template <>
struct WireNames<operation::ApplicationUninstallFailureReason> {
    static constexpr std::array<std::string_view, 13> names{
        "applicationUnavailable", "applicationRunning",  "processStateUnavailable",       "catalogChanged",
        "componentUnavailable",   "componentChanged",    "unsupportedExecutor",           "executionAborted",
        "externalUninstallerContinuing", "permanentDeleteFailed", "recoveryRequired", "nativeInstallerFailed",
        "verificationFailed"};
    static constexpr std::array<WireAlias<operation::ApplicationUninstallFailureReason>, 1> aliases{
        {{"moveToTrashFailed", operation::ApplicationUninstallFailureReason::PermanentDeleteFailed}}};
};
template <>
struct WireNames<operation::ApplicationUninstallNativeOutcome> {
    static constexpr std::array<std::string_view, 6> names{"unsupported",         "requiresElevation", "userCancelled",
                                                           "registrationChanged", "nativeFailure",     "notStarted"};
};
template <>
struct WireNames<operation::SystemSettingFailureReason> {
    static constexpr std::array<std::string_view, 6> names{"settingChanged",     "permissionDenied", "unsupported",
                                                           "verificationFailed", "platformFailure",  "userCancelled"};
};
template <>
struct WireNames<operation::ApplicationSourceKind> {
    static constexpr std::array<std::string_view, 2> names{"macosBundle", "windowsRegistry"};
};
template <>
struct WireNames<operation::ApplicationLeftoverActionStatus> {
    static constexpr std::array<std::string_view, 4> names{"previewed", "completed", "cancelled", "failed"};
};
template <>
struct WireNames<operation::ApplicationLeftoverActionReason> {
    static constexpr std::array<std::string_view, 4> names{"candidateChanged", "ownerReappeared",
                                                           "applicationRunning", "permanentDeleteFailed"};
    static constexpr std::array<WireAlias<operation::ApplicationLeftoverActionReason>, 1> aliases{
        {{"moveToTrashFailed", operation::ApplicationLeftoverActionReason::PermanentDeleteFailed}}};
};
template <>
struct WireNames<operation::PlatformSystemSettingSnapshotType> {
    static constexpr std::array<std::string_view, 2> names{"text", "integerMap"};
};

}  // namespace quillfern::core::shared
