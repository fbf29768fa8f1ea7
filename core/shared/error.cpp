/*
 * Translates errors between the forms the program uses: errno to Windows code, Windows code to
 * category, category to PlatformError, and PlatformError to CoreError. Each step is a fixed table
 * or switch with a fallback, so an unlisted errno or Windows code still gives a usable, less
 * specific result. The text functions give enum values their names for logs and their wire
 * spellings, and the wire spelling of a platform error kind can be parsed back. Apart from
 * constant tables nothing is shared, so the functions can be called in any order.
 */
#include "core/shared/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace quillfern::core::shared {

std::string_view io_category_name(IoCategory category) {
    // Indexed by the enum's numeric value, so the order must match IoCategory exactly: StorageFull
    // is 24 and names[24] is "StorageFull". The size is fixed at 42; a new category needs both a
    // larger size and a name at the same position, and a missing name would leave an empty string
    // at the end rather than fail to compile.
    static constexpr std::array<std::string_view, 42> names{
        "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
        "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
        "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
        "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput",
        "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable", "QuotaExceeded", "FileTooLarge",
        "ResourceBusy", "ExecutableFileBusy", "Deadlock", "CrossesDevices", "TooManyLinks", "InvalidFilename",
        "ArgumentListTooLong", "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "Other",
        "Uncategorized",
    };
    auto index = static_cast<std::size_t>(category);
    // Only a value cast from outside the enum's range takes the fallback.
    return index < names.size() ? names[index] : "Uncategorized";
}

// Several codes can share a category, so the original code cannot be recovered from the result.
// Some categories, such as InvalidData, WriteZero and UnexpectedEof, are not returned for any code
// here; an error gets them only through IoError::built. Codes the header names but this switch
// does not list, such as sharing_violation (32), come out as Uncategorized.
IoCategory classify_windows_error(std::uint32_t code) {
    using C = IoCategory;
    switch (code) {
        case 2: case 3: case 15: case 53: case 67: return C::NotFound;
        case 5: case 10013: return C::PermissionDenied;
        case 10061: return C::ConnectionRefused;
        case 10054: return C::ConnectionReset;
        case 1232: case 10065: return C::HostUnreachable;
        case 1231: case 10051: return C::NetworkUnreachable;
        case 10053: return C::ConnectionAborted;
        case 10057: return C::NotConnected;
        case 10048: return C::AddrInUse;
        case 10049: return C::AddrNotAvailable;
        case 10050: return C::NetworkDown;
        case 109: case 232: return C::BrokenPipe;
        // Both file_exists (80) and already_exists (183) mean the name is taken, so callers can
        // test one category.
        case 80: case 183: return C::AlreadyExists;
        case 10035: return C::WouldBlock;
        case 267: return C::NotADirectory;
        case 336: return C::IsADirectory;
        case 145: return C::DirectoryNotEmpty;
        case 19: return C::ReadOnlyFilesystem;
        case 1921: return C::FilesystemLoop;
        case 87: case 10022: return C::InvalidInput;
        // Besides timeout (1460) this group holds 995, the code that windows_error_from_errno
        // gives for EINTR, so an interrupted POSIX call is classified as TimedOut and not as
        // Interrupted.
        case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910: case 7012:
        case 7040: case 8014: case 8226: case 9705: case 10060: case 13805: case 15402: case 15403:
            return C::TimedOut;
        // StorageFull and the QuotaExceeded group below are the two categories is_no_room()
        // accepts; moving a code out of them changes what counts as a full disk.
        case 39: case 112: return C::StorageFull;
        case 132: return C::NotSeekable;
        case 1295: case 10069: return C::QuotaExceeded;
        case 223: return C::FileTooLarge;
        case 170: return C::ResourceBusy;
        case 1131: return C::Deadlock;
        case 17: return C::CrossesDevices;
        case 1142: return C::TooManyLinks;
        // A malformed name (123), a bad path (161) and an overlong name (206) are one category
        // here.
        case 123: case 161: case 206: return C::InvalidFilename;
        case 120: return C::Unsupported;
        case 8: case 14: return C::OutOfMemory;
        default: return C::Uncategorized;
    }
}

// Lets POSIX failures go through the same classification as Windows ones: IoError::from_errno
// stores this code and category() later passes it to classify_windows_error. ENOSPC, for example,
// becomes 112 and then StorageFull. When adding a case, choose a code that the classifier also
// lists, or the category will be Uncategorized.
std::uint32_t windows_error_from_errno(int e) {
    switch (e) {
        case 0: return win32_error::success;
        case ENOENT: return win32_error::file_not_found;
        // Both become code 5, so the difference between the two is lost from here on.
        case EACCES: case EPERM: return win32_error::access_denied;
        case EROFS: return 19;  // ERROR_WRITE_PROTECT
        case EEXIST: return win32_error::already_exists;
        case ENOTDIR: return win32_error::directory;
        case EISDIR: return 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
        case ENOTEMPTY: return win32_error::dir_not_empty;
        case ELOOP: return win32_error::cant_resolve_filename;
        case EINVAL: return win32_error::invalid_parameter;
        case ENAMETOOLONG: return win32_error::filename_exced_range;
        case ENOSPC: return win32_error::disk_full;
        // Has to stay a code classified as QuotaExceeded, since is_no_room() relies on that
        // category for a used-up quota.
        case EDQUOT: return 1295;  // ERROR_QUOTA_EXCEEDED-like
        case EFBIG: return 223;    // ERROR_FILE_TOO_LARGE
        case EBUSY: return win32_error::busy;
        // Code 32 has no category of its own, so this is Uncategorized by category; a caller that
        // wants to recognise it must compare the code.
        case ETXTBSY: return win32_error::sharing_violation;
        case EXDEV: return win32_error::not_same_device;
        case EMLINK: return 1142;  // ERROR_TOO_MANY_LINKS
        case ENOMEM: return win32_error::not_enough_memory;
        case EPIPE: return win32_error::broken_pipe;
        case EBADF: return win32_error::invalid_handle;
        case ESPIPE: return 132;  // ERROR_SEEK_ON_DEVICE
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ECONNRESET: return 10054;
        case ECONNABORTED: return 10053;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case EHOSTUNREACH: return 10065;
        case ENOTCONN: return 10057;
        // On Linux EWOULDBLOCK has the same value, so it is covered too, and a separate label for
        // it would not compile there.
        case EAGAIN: return 10035;
        case EDEADLK: return 1131;
        case ENOTSUP: return win32_error::not_supported;
        case EINTR: return 995;  // ERROR_OPERATION_ABORTED
        // Code 31 is itself unlisted in the classifier, so an unknown errno ends as Uncategorized.
        default: return win32_error::gen_failure;
    }
}

// These spellings are also what parse_platform_error_kind compares against, so changing one
// changes both what is written and what is accepted.
std::string_view platform_error_kind_wire(PlatformErrorKind kind) {
    switch (kind) {
        case PlatformErrorKind::AccessDenied: return "accessDenied";
        case PlatformErrorKind::UserCancelled: return "userCancelled";
        case PlatformErrorKind::ItemChanged: return "itemChanged";
        case PlatformErrorKind::InvalidData: return "invalidData";
        case PlatformErrorKind::InvalidPath: return "invalidPath";
        case PlatformErrorKind::Io: return "io";
        case PlatformErrorKind::OperationFailed: return "operationFailed";
        case PlatformErrorKind::Unsupported: return "unsupported";
    }
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new kind lacks a case.
    return "operationFailed";
}

std::string_view platform_error_kind_name(PlatformErrorKind kind) {
    switch (kind) {
        case PlatformErrorKind::AccessDenied: return "AccessDenied";
        case PlatformErrorKind::UserCancelled: return "UserCancelled";
        case PlatformErrorKind::ItemChanged: return "ItemChanged";
        case PlatformErrorKind::InvalidData: return "InvalidData";
        case PlatformErrorKind::InvalidPath: return "InvalidPath";
        case PlatformErrorKind::Io: return "Io";
        case PlatformErrorKind::OperationFailed: return "OperationFailed";
        case PlatformErrorKind::Unsupported: return "Unsupported";
    }
    return "OperationFailed";
}

// Searches by producing each kind's wire text and comparing, so there is no second table to keep
// in step. "io" matches at i = 5; "Io", the log form, matches nothing and gives nullopt, as does
// empty text.
std::optional<PlatformErrorKind> parse_platform_error_kind(std::string_view wire) {
    // 7 is Unsupported, the last kind. A kind added after it is not parsed until this bound is
    // raised.
    for (int i = 0; i <= 7; ++i) {
        auto kind = static_cast<PlatformErrorKind>(i);
        if (platform_error_kind_wire(kind) == wire) return kind;
    }
    return std::nullopt;
}

// Keeps the category's name in the message but not the Windows code, so a caller that needs the
// code must read it from the IoError first. With context "open", code 5 gives "open:
// PermissionDenied" and kind AccessDenied, while code 2 gives "open: NotFound" and kind Io.
PlatformError PlatformError::from_io(std::string_view context, const IoError& error) {
    IoCategory category = error.category();
    PlatformErrorKind kind = PlatformErrorKind::Io;
    // Just these three categories change the kind. A bad file name (InvalidFilename) therefore
    // stays Io, and does not become InvalidPath.
    if (category == IoCategory::PermissionDenied) kind = PlatformErrorKind::AccessDenied;
    else if (category == IoCategory::InvalidInput || category == IoCategory::InvalidData)
        kind = PlatformErrorKind::InvalidData;
    return PlatformError{fmt::format("{}: {}", context, io_category_name(category)), false, kind};
}

std::string_view core_error_code_name(CoreErrorCode code) {
    switch (code) {
        case CoreErrorCode::InvalidInput: return "InvalidInput";
        case CoreErrorCode::OperationBusy: return "OperationBusy";
        case CoreErrorCode::OperationCancelled: return "OperationCancelled";
        case CoreErrorCode::OperationFailed: return "OperationFailed";
        case CoreErrorCode::PermissionDenied: return "PermissionDenied";
        case CoreErrorCode::Persistence: return "Persistence";
        case CoreErrorCode::Platform: return "Platform";
    }
    // The same code a default-constructed CoreError carries, used for values outside the enum.
    return "OperationFailed";
}

// Must cover the same reasons as the enum and as the name table in CoreError::debug(); the wire
// form differs from that table only in its lower-case first letter.
std::string_view core_error_reason_wire(CoreErrorReason reason) {
    switch (reason) {
        case CoreErrorReason::ResourceBusy: return "resourceBusy";
        case CoreErrorReason::AccessDeniedOrBusy: return "accessDeniedOrBusy";
        case CoreErrorReason::ItemChanged: return "itemChanged";
        case CoreErrorReason::ScanResourcesReleasing: return "scanResourcesReleasing";
        case CoreErrorReason::UninstallerRunning: return "uninstallerRunning";
        case CoreErrorReason::DiskFull: return "diskFull";
        case CoreErrorReason::ReferenceCopy: return "referenceCopy";
        case CoreErrorReason::FolderNotFound: return "folderNotFound";
        case CoreErrorReason::NotAFolder: return "notAFolder";
        case CoreErrorReason::FolderUnreachable: return "folderUnreachable";
        case CoreErrorReason::ProtectedItem: return "protectedItem";
        case CoreErrorReason::ScanExpired: return "scanExpired";
        case CoreErrorReason::NotInScan: return "notInScan";
        case CoreErrorReason::InvalidPath: return "invalidPath";
        case CoreErrorReason::PlanUnavailable: return "planUnavailable";
        case CoreErrorReason::ExecutionUnknown: return "executionUnknown";
        case CoreErrorReason::HistoryBusy: return "historyBusy";
        case CoreErrorReason::EmptySelection: return "emptySelection";
        case CoreErrorReason::RepeatedSelection: return "repeatedSelection";
        case CoreErrorReason::InvalidAuthorizationPrompt: return "invalidAuthorizationPrompt";
        case CoreErrorReason::CannotCancelNow: return "cannotCancelNow";
        case CoreErrorReason::RelativePath: return "relativePath";
        case CoreErrorReason::UnselectedRule: return "unselectedRule";
        case CoreErrorReason::TooManySources: return "tooManySources";
        case CoreErrorReason::TooManyCustomRules: return "tooManyCustomRules";
        case CoreErrorReason::CustomRuleSchemaUnsupported: return "customRuleSchemaUnsupported";
        case CoreErrorReason::CustomRuleIdentifierInvalid: return "customRuleIdentifierInvalid";
        case CoreErrorReason::CustomRuleIdentifierRepeated: return "customRuleIdentifierRepeated";
        case CoreErrorReason::CustomRuleNameInvalid: return "customRuleNameInvalid";
        case CoreErrorReason::CustomRuleFolderCountInvalid: return "customRuleFolderCountInvalid";
        case CoreErrorReason::CustomRulePatternCountInvalid: return "customRulePatternCountInvalid";
        case CoreErrorReason::CustomRulePatternInvalid: return "customRulePatternInvalid";
        case CoreErrorReason::CustomRuleSizeRangeInvalid: return "customRuleSizeRangeInvalid";
        case CoreErrorReason::CustomRuleAgeInvalid: return "customRuleAgeInvalid";
        case CoreErrorReason::SameTaskRunning: return "sameTaskRunning";
        case CoreErrorReason::TaskUnavailable: return "taskUnavailable";
        case CoreErrorReason::ElevationUnavailable: return "elevationUnavailable";
        case CoreErrorReason::CheckAgainFirst: return "checkAgainFirst";
    }
    // For a value outside the enum. It agrees with core_error_reason_is_final, which returns false
    // both for such a value and for ResourceBusy.
    return "resourceBusy";
}

// Lists the final reasons and leaves the rest to the default. The ones that may pass on a later
// try are ResourceBusy, AccessDeniedOrBusy, ScanResourcesReleasing, UninstallerRunning, DiskFull,
// FolderUnreachable, HistoryBusy and SameTaskRunning.
bool core_error_reason_is_final(CoreErrorReason reason) {
    switch (reason) {
        // The item is not as its scan showed it: the same request meets the same change, a new
        // scan (or analysis) is needed first.
        case CoreErrorReason::ItemChanged:
        case CoreErrorReason::ReferenceCopy:
        case CoreErrorReason::FolderNotFound:
        case CoreErrorReason::NotAFolder:
        case CoreErrorReason::ProtectedItem:
        case CoreErrorReason::ScanExpired:
        case CoreErrorReason::NotInScan:
        case CoreErrorReason::InvalidPath:
        case CoreErrorReason::PlanUnavailable:
        case CoreErrorReason::ExecutionUnknown:
        case CoreErrorReason::EmptySelection:
        case CoreErrorReason::RepeatedSelection:
        case CoreErrorReason::InvalidAuthorizationPrompt:
        case CoreErrorReason::CannotCancelNow:
        case CoreErrorReason::RelativePath:
        case CoreErrorReason::UnselectedRule:
        case CoreErrorReason::TooManySources:
        case CoreErrorReason::TooManyCustomRules:
        case CoreErrorReason::CustomRuleSchemaUnsupported:
        case CoreErrorReason::CustomRuleIdentifierInvalid:
        case CoreErrorReason::CustomRuleIdentifierRepeated:
        case CoreErrorReason::CustomRuleNameInvalid:
        case CoreErrorReason::CustomRuleFolderCountInvalid:
        case CoreErrorReason::CustomRulePatternCountInvalid:
        case CoreErrorReason::CustomRulePatternInvalid:
        case CoreErrorReason::CustomRuleSizeRangeInvalid:
        case CoreErrorReason::CustomRuleAgeInvalid:
        case CoreErrorReason::TaskUnavailable:
        case CoreErrorReason::ElevationUnavailable:
        case CoreErrorReason::CheckAgainFirst: return true;
        // Because of this default a newly added reason counts as retryable, without a warning from
        // the usual switch checks, until it is listed above.
        default: return false;
    }
}

std::string CoreError::debug() const {
    // Read by the reason's numeric value, so entries must follow the order of CoreErrorReason:
    // ItemChanged is 2 and the third entry. The lookup has no range check, so a new reason needs
    // its entry here in the same change.
    static constexpr std::string_view reason_names[] = {"ResourceBusy", "AccessDeniedOrBusy", "ItemChanged",
                                                        "ScanResourcesReleasing", "UninstallerRunning",
                                                        "DiskFull",           "ReferenceCopy",
                                                        "FolderNotFound",     "NotAFolder",
                                                        "FolderUnreachable",  "ProtectedItem",
                                                        "ScanExpired",        "NotInScan",
                                                        "InvalidPath",        "PlanUnavailable",
                                                        "ExecutionUnknown",   "HistoryBusy",
                                                        "EmptySelection",     "RepeatedSelection",
                                                        "InvalidAuthorizationPrompt",
                                                        "CannotCancelNow",    "RelativePath",
                                                        "UnselectedRule",     "TooManySources",
                                                        "TooManyCustomRules", "CustomRuleSchemaUnsupported",
                                                        "CustomRuleIdentifierInvalid",
                                                        "CustomRuleIdentifierRepeated",
                                                        "CustomRuleNameInvalid",
                                                        "CustomRuleFolderCountInvalid",
                                                        "CustomRulePatternCountInvalid",
                                                        "CustomRulePatternInvalid",
                                                        "CustomRuleSizeRangeInvalid",
                                                        "CustomRuleAgeInvalid",
                                                        "SameTaskRunning",    "TaskUnavailable",
                                                        "ElevationUnavailable", "CheckAgainFirst"};
    // An absent reason prints as None and a present one is wrapped, for example Some(DiskFull).
    std::string reason_text =
        reason ? fmt::format("Some({})", reason_names[static_cast<int>(*reason)]) : std::string("None");
    // Doubled braces are fmt's escape for literal ones. A Platform error with diagnostic x and no
    // reason prints as CoreError { code: Platform, diagnostic: "x", reason: None }.
    return fmt::format("CoreError {{ code: {}, diagnostic: \"{}\", reason: {} }}", core_error_code_name(code),
                       diagnostic, reason_text);
}

}  // namespace quillfern::core::shared

namespace quillfern::core::shared::operation {

// Takes the error by value so that its message can be moved into the diagnostic unchanged. The
// mutation_possible flag has no counterpart in CoreError and is dropped, so a caller that must
// know whether something may already have changed has to read it before converting.
CoreError core_error_from_platform(PlatformError error) {
    switch (error.kind) {
        case PlatformErrorKind::AccessDenied:
            return CoreError::make(CoreErrorCode::PermissionDenied, std::move(error.message));
        case PlatformErrorKind::ItemChanged:
            // The one branch that sets a reason. core_error_reason_is_final returns true for it,
            // which tells callers that repeating the same request will not help.
            return CoreError::make(CoreErrorCode::OperationFailed, std::move(error.message),
                                   CoreErrorReason::ItemChanged);
        // The remaining kinds share the Platform code, UserCancelled included: it does not become
        // OperationCancelled, and after conversion only the diagnostic text can tell these kinds
        // apart.
        default:
            return CoreError::make(CoreErrorCode::Platform, std::move(error.message));
    }
}

// Carries no reason, so a cancellation is recognised by its code.
CoreError operation_cancelled_error() {
    return CoreError::make(CoreErrorCode::OperationCancelled, "operation cancelled");
}

}  // namespace quillfern::core::shared::operation
