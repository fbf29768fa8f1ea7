#pragma once
// The operation history's records: one `OperationRecord` per finished operation, its details
// envelope carrying one payload per category, and the document that holds them ("history.json").
// Plain values that own their strings and arrays. JSON forms: codec.hpp (text) and record_json.hpp
// (values, for results that embed a record).
#include "core/shared/operation/leftover_action_result.hpp"
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/record_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillfern::core::history {

using shared::field;
using shared::record;

using shared::operation::ApplicationLeftoverActionResult;
using shared::operation::ApplicationSourceKind;
using shared::operation::ApplicationUninstallActionStatus;
using shared::operation::ApplicationUninstallComponentKind;
using shared::operation::ApplicationUninstallFailureReason;
using shared::operation::ApplicationUninstallInstallerKind;
using shared::operation::ApplicationUninstallNativeOutcome;
using shared::operation::CleanupActionKind;
using shared::operation::CleanupActionStatus;
using shared::operation::CleanupReasonCode;
using shared::operation::CleanupWithheldReason;
using shared::operation::RepositoryWorkKind;
using shared::operation::FileCleanupItemStatus;
using shared::operation::HistoryItemStatus;
using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;
using shared::operation::StartupHistoryState;
using shared::operation::SystemSettingFailureReason;

// Layout version of every record written now.
inline constexpr std::uint32_t current_record_schema_version = 2;
// Layout version of the document.
inline constexpr std::uint32_t current_document_schema_version = 3;

// ---- file clean-up (large files, duplicates) ---------------------------------------------------

struct FileCleanupHistoryItem {
    std::string path;
    FileCleanupItemStatus status = FileCleanupItemStatus::Deleted;
    // Where a "notDeleted" item went back when the start found its name taken by another item
    // (`path`'s folder, under a free numbered name). Written only when set; absent in older records.
    std::optional<std::string> restored_as;
    friend bool operator==(const FileCleanupHistoryItem&, const FileCleanupHistoryItem&) = default;
};

constexpr auto wire_table(std::type_identity<FileCleanupHistoryItem>) {
    using R = FileCleanupHistoryItem;
    return record("FileCleanupHistoryItem", field("path", &R::path), field("status", &R::status),
                  field("restoredAs", &R::restored_as).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<FileCleanupHistoryItem>) {
    return std::array<std::string_view, 1>{"restoredAs"};
}

// Why a listed item could not be deleted: the reason the screens name in the user's language and
// the deletion's own message as its detail. Records written before reasons were kept have none.
struct FileCleanupHistoryFailure {
    std::string path;
    std::string message;
    std::string reason;
    friend bool operator==(const FileCleanupHistoryFailure&, const FileCleanupHistoryFailure&) = default;
};

constexpr auto wire_table(std::type_identity<FileCleanupHistoryFailure>) {
    using R = FileCleanupHistoryFailure;
    return record("FileCleanupHistoryFailure", field("path", &R::path), field("message", &R::message),
                  field("reason", &R::reason).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<FileCleanupHistoryFailure>) {
    return std::array<std::string_view, 1>{"reason"};
}

struct FileCleanupOperationDetails {
    std::vector<FileCleanupHistoryItem> items;
    std::uint64_t omitted_item_count = 0;
    // The reason of each failed item in `items`, in their order. Records written before reasons
    // were kept have none; a record without failures leaves the field out.
    std::vector<FileCleanupHistoryFailure> failures;
    friend bool operator==(const FileCleanupOperationDetails&, const FileCleanupOperationDetails&) = default;
};

constexpr auto wire_table(std::type_identity<FileCleanupOperationDetails>) {
    using R = FileCleanupOperationDetails;
    return record("FileCleanupOperationDetails", field("items", &R::items),
                  field("omittedItemCount", &R::omitted_item_count),
                  field("failures", &R::failures).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<FileCleanupOperationDetails>) {
    return std::array<std::string_view, 1>{"failures"};
}

// ---- deep clean-up ------------------------------------------------------------------------------

// Why a rule was withheld before it could run, where a repository in its root holds the user's
// work or cannot be read: which repository (display form) and what it holds. The screens name it
// in the user's language.
struct CleanupWithheld {
    CleanupWithheldReason reason = CleanupWithheldReason::RepositoryWork;
    std::string repository;
    std::vector<RepositoryWorkKind> work;
    friend bool operator==(const CleanupWithheld&, const CleanupWithheld&) = default;
};

constexpr auto wire_table(std::type_identity<CleanupWithheld>) {
    using R = CleanupWithheld;
    return record("CleanupWithheld", field("reason", &R::reason), field("repository", &R::repository), field("work", &R::work));
}

// One rule's result; the same record is an element of the clean-up execution's result.
struct CleanupActionResult {
    std::string rule_id;
    CleanupActionKind action_kind = CleanupActionKind::Delete;
    CleanupActionStatus status = CleanupActionStatus::Completed;
    std::optional<CleanupReasonCode> reason_code;
    std::uint64_t bytes_expected = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    std::vector<std::string> running_processes;
    // What some removed file freed is an estimate (its data was stored compressed where the file
    // system does not tell how much room it took): `released_bytes` is not measured exactly.
    // Written only when true.
    bool released_bytes_is_estimate = false;
    // What a cleaner that removes named items (toolchains, models, session files, build folders)
    // removed, in the order it removed them: at most `max_removed_item_names`, the rest counted in
    // `omitted_removed_item_count`. Written only when not empty; absent in older records.
    std::vector<std::string> removed_items;
    std::uint64_t omitted_removed_item_count = 0;
    // A rule withheld before it ran for a repository in its root. Written only when present.
    std::optional<CleanupWithheld> withheld;
    friend bool operator==(const CleanupActionResult&, const CleanupActionResult&) = default;
};

inline constexpr std::size_t max_removed_item_names = 200;

// Adds one removed item's name to `result`, or counts it once the list is full.
inline void note_removed_item(CleanupActionResult& result, std::string name) {
    if (result.removed_items.size() < max_removed_item_names) result.removed_items.push_back(std::move(name));
    else ++result.omitted_removed_item_count;
}

constexpr auto wire_table(std::type_identity<CleanupActionResult>) {
    using R = CleanupActionResult;
    return record("CleanupActionResult", field("ruleId", &R::rule_id), field("actionKind", &R::action_kind),
                  field("status", &R::status), field("reasonCode", &R::reason_code),
                  field("bytesExpected", &R::bytes_expected), field("releasedBytes", &R::released_bytes),
                  field("affectedItemCount", &R::affected_item_count),
                  field("failedItemCount", &R::failed_item_count),
                  field("runningProcesses", &R::running_processes).defaulted(),
                  field("releasedBytesIsEstimate", &R::released_bytes_is_estimate).defaulted(),
                  field("removedItems", &R::removed_items).defaulted(),
                  field("omittedRemovedItemCount", &R::omitted_removed_item_count).defaulted(),
                  field("withheld", &R::withheld).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<CleanupActionResult>) {
    return std::array<std::string_view, 4>{"releasedBytesIsEstimate", "removedItems", "omittedRemovedItemCount", "withheld"};
}

// The name a selected rule had when the run was recorded, for rules whose name the history cannot
// look up later (the user's own rules, which may be renamed or deleted).
struct CleanupRuleName {
    std::string rule_id;
    std::string name;
    friend bool operator==(const CleanupRuleName&, const CleanupRuleName&) = default;
};

constexpr auto wire_table(std::type_identity<CleanupRuleName>) {
    using R = CleanupRuleName;
    return record("CleanupRuleName", field("ruleId", &R::rule_id), field("name", &R::name));
}

struct CleanupOperationDetails {
    std::vector<std::string> selected_rule_ids;
    std::uint64_t expected_bytes = 0;
    std::vector<CleanupActionResult> actions;
    // Absent in records written before names were kept; not written while empty (codec.cpp), so a
    // step that ran none of the user's rules keeps the form it always had.
    std::vector<CleanupRuleName> rule_names;
    friend bool operator==(const CleanupOperationDetails&, const CleanupOperationDetails&) = default;
};

constexpr auto wire_table(std::type_identity<CleanupOperationDetails>) {
    using R = CleanupOperationDetails;
    return record("CleanupOperationDetails", field("selectedRuleIds", &R::selected_rule_ids),
                  field("expectedBytes", &R::expected_bytes), field("actions", &R::actions),
                  field("ruleNames", &R::rule_names).defaulted());
}

struct ApplicationLeftoverOperationDetails {
    std::vector<std::string> candidate_ids;
    std::uint64_t expected_bytes = 0;
    std::vector<ApplicationLeftoverActionResult> actions;
    friend bool operator==(const ApplicationLeftoverOperationDetails&, const ApplicationLeftoverOperationDetails&) =
        default;
};

constexpr auto wire_table(std::type_identity<ApplicationLeftoverOperationDetails>) {
    using R = ApplicationLeftoverOperationDetails;
    return record("ApplicationLeftoverOperationDetails", field("candidateIds", &R::candidate_ids),
                  field("expectedBytes", &R::expected_bytes), field("actions", &R::actions));
}

// Either step may be missing until it has been recorded.
struct DeepCleanupOperationDetails {
    std::optional<CleanupOperationDetails> cleanup;
    std::optional<ApplicationLeftoverOperationDetails> application_leftovers;
    friend bool operator==(const DeepCleanupOperationDetails&, const DeepCleanupOperationDetails&) = default;
};

constexpr auto wire_table(std::type_identity<DeepCleanupOperationDetails>) {
    using R = DeepCleanupOperationDetails;
    return record("DeepCleanupOperationDetails", field("cleanup", &R::cleanup),
                  field("applicationLeftovers", &R::application_leftovers));
}

// ---- application uninstall ---------------------------------------------------------------------

struct ApplicationUninstallActionResult {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::ApplicationBinary;
    ApplicationUninstallActionStatus status = ApplicationUninstallActionStatus::Completed;
    std::optional<ApplicationUninstallFailureReason> reason;
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    // A failed native uninstaller's answer; absent in records written before it was kept.
    std::optional<ApplicationUninstallNativeOutcome> native_outcome;
    std::optional<std::uint32_t> native_code;
    friend bool operator==(const ApplicationUninstallActionResult&, const ApplicationUninstallActionResult&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallActionResult>) {
    using R = ApplicationUninstallActionResult;
    return record("ApplicationUninstallActionResult", field("componentId", &R::component_id),
                  field("kind", &R::kind), field("status", &R::status), field("reason", &R::reason),
                  field("expectedBytes", &R::expected_bytes), field("releasedBytes", &R::released_bytes),
                  field("nativeOutcome", &R::native_outcome), field("nativeCode", &R::native_code));
}

struct ApplicationUninstallApplicationDetails {
    bool restart_required = false;
    std::string plan_id;
    std::string application_id;
    std::string application_name;
    std::string application_identifier;
    std::optional<std::string> application_version;
    std::optional<std::string> application_publisher;
    ApplicationSourceKind application_platform = ApplicationSourceKind::WindowsRegistry;
    std::optional<ApplicationUninstallInstallerKind> installer_kind;
    std::vector<std::string> component_ids;
    std::vector<ApplicationUninstallActionResult> actions;
    // While its uninstaller runs (the batch's record under way): the actions it was started for,
    // as they read once it completes; no result is known yet, so `actions` is empty. A record
    // found interrupted with such an application is settled from the machine at the next start.
    // Kept beside the cancelled `actions` too when the batch was cancelled and left the
    // uninstaller running: the application is settled from the machine once it has ended.
    // Not written while empty.
    std::vector<ApplicationUninstallActionResult> started_actions;
    friend bool operator==(const ApplicationUninstallApplicationDetails&,
                           const ApplicationUninstallApplicationDetails&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallApplicationDetails>) {
    using R = ApplicationUninstallApplicationDetails;
    return record("ApplicationUninstallApplicationDetails", field("restartRequired", &R::restart_required),
                  field("planId", &R::plan_id), field("applicationId", &R::application_id),
                  field("applicationName", &R::application_name),
                  field("applicationIdentifier", &R::application_identifier),
                  field("applicationVersion", &R::application_version),
                  field("applicationPublisher", &R::application_publisher),
                  field("applicationPlatform", &R::application_platform),
                  field("installerKind", &R::installer_kind), field("componentIds", &R::component_ids),
                  field("actions", &R::actions), field("startedActions", &R::started_actions).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<ApplicationUninstallApplicationDetails>) {
    return std::array<std::string_view, 1>{"startedActions"};
}

struct ApplicationUninstallOperationDetails {
    std::string batch_id;
    std::vector<ApplicationUninstallApplicationDetails> applications;
    bool restart_required = false;
    friend bool operator==(const ApplicationUninstallOperationDetails&, const ApplicationUninstallOperationDetails&) =
        default;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallOperationDetails>) {
    using R = ApplicationUninstallOperationDetails;
    return record("ApplicationUninstallOperationDetails", field("batchId", &R::batch_id),
                  field("applications", &R::applications), field("restartRequired", &R::restart_required));
}

// ---- startup management ------------------------------------------------------------------------

struct StartupHistoryItem {
    std::string item_id;
    std::string display_name;
    StartupHistoryState previous_state = StartupHistoryState::Unknown;
    StartupHistoryState desired_state = StartupHistoryState::Unknown;
    HistoryItemStatus status = HistoryItemStatus::Unchanged;
    std::optional<std::string> failure_reason;  // free text
    friend bool operator==(const StartupHistoryItem&, const StartupHistoryItem&) = default;
};

constexpr auto wire_table(std::type_identity<StartupHistoryItem>) {
    using R = StartupHistoryItem;
    return record("StartupHistoryItem", field("itemId", &R::item_id), field("displayName", &R::display_name),
                  field("previousState", &R::previous_state), field("desiredState", &R::desired_state),
                  field("status", &R::status), field("failureReason", &R::failure_reason));
}

struct StartupManagementOperationDetails {
    std::optional<std::string> plan_id;
    std::vector<StartupHistoryItem> items;
    friend bool operator==(const StartupManagementOperationDetails&, const StartupManagementOperationDetails&) =
        default;
};

constexpr auto wire_table(std::type_identity<StartupManagementOperationDetails>) {
    using R = StartupManagementOperationDetails;
    return record("StartupManagementOperationDetails", field("planId", &R::plan_id), field("items", &R::items));
}

// ---- system optimisation -----------------------------------------------------------------------

struct SystemOptimizationHistoryItem {
    std::string setting_id;
    HistoryItemStatus status = HistoryItemStatus::Unchanged;
    std::optional<SystemSettingFailureReason> failure_reason;
    std::optional<bool> desired_optimized;
    friend bool operator==(const SystemOptimizationHistoryItem&, const SystemOptimizationHistoryItem&) = default;
};

constexpr auto wire_table(std::type_identity<SystemOptimizationHistoryItem>) {
    using R = SystemOptimizationHistoryItem;
    return record("SystemOptimizationHistoryItem", field("settingId", &R::setting_id), field("status", &R::status),
                  field("failureReason", &R::failure_reason), field("desiredOptimized", &R::desired_optimized));
}

struct SystemOptimizationOperationDetails {
    std::string plan_id;
    bool restoration = false;
    std::vector<SystemOptimizationHistoryItem> items;
    friend bool operator==(const SystemOptimizationOperationDetails&, const SystemOptimizationOperationDetails&) =
        default;
};

constexpr auto wire_table(std::type_identity<SystemOptimizationOperationDetails>) {
    using R = SystemOptimizationOperationDetails;
    return record("SystemOptimizationOperationDetails", field("planId", &R::plan_id),
                  field("restoration", &R::restoration), field("items", &R::items));
}

// ---- envelope, record, document -----------------------------------------------------------------

// The details of a record: a category and the payload that category carries. Large-file and
// duplicate clean-ups share a payload type, so the category is held beside the payload; the
// constructors keep the two consistent.
class OperationDetails {
public:
    using Payload = std::variant<DeepCleanupOperationDetails, FileCleanupOperationDetails,
                                 ApplicationUninstallOperationDetails, StartupManagementOperationDetails,
                                 SystemOptimizationOperationDetails>;

    OperationDetails() : OperationDetails(DeepCleanupOperationDetails{}) {}
    OperationDetails(DeepCleanupOperationDetails payload)  // NOLINT: implicit on purpose
        : category_(OperationCategory::DeepCleanup), payload_(std::move(payload)) {}
    OperationDetails(ApplicationUninstallOperationDetails payload)  // NOLINT
        : category_(OperationCategory::ApplicationUninstall), payload_(std::move(payload)) {}
    OperationDetails(StartupManagementOperationDetails payload)  // NOLINT
        : category_(OperationCategory::StartupManagement), payload_(std::move(payload)) {}
    OperationDetails(SystemOptimizationOperationDetails payload)  // NOLINT
        : category_(OperationCategory::SystemOptimization), payload_(std::move(payload)) {}
    // `large_files` chooses between the large-file and the duplicate category.
    static OperationDetails file_cleanup(bool large_files, FileCleanupOperationDetails payload) {
        OperationDetails details;
        details.category_ =
            large_files ? OperationCategory::LargeFileCleanup : OperationCategory::DuplicateFileCleanup;
        details.payload_ = std::move(payload);
        return details;
    }

    // The variant name (the `type` of the envelope).
    OperationCategory category() const { return category_; }
    const Payload& payload() const { return payload_; }
    template <typename T>
    const T* get_if() const { return std::get_if<T>(&payload_); }
    template <typename T>
    T* get_if() { return std::get_if<T>(&payload_); }

    friend bool operator==(const OperationDetails&, const OperationDetails&) = default;

private:
    OperationCategory category_;
    Payload payload_;
};

struct OperationRecord {
    std::uint32_t schema_version = current_record_schema_version;
    std::string operation_id;
    OperationCategory category = OperationCategory::DeepCleanup;
    std::uint64_t started_at_ms = 0;
    std::uint64_t finished_at_ms = 0;
    OperationOutcome outcome = OperationOutcome::Completed;
    bool dry_run = false;
    std::uint64_t selected_item_count = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t expected_bytes = 0;
    std::optional<std::uint64_t> released_bytes;
    bool released_bytes_is_estimate = false;
    std::uint64_t failed_item_count = 0;
    OperationDetails details;
    friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

constexpr auto wire_table(std::type_identity<OperationRecord>) {
    using R = OperationRecord;
    // `details` is read and written by the history codec (its envelope has an irregular form).
    return record("OperationRecord", field("schemaVersion", &R::schema_version),
                  field("operationId", &R::operation_id), field("category", &R::category),
                  field("startedAtMs", &R::started_at_ms), field("finishedAtMs", &R::finished_at_ms),
                  field("outcome", &R::outcome), field("dryRun", &R::dry_run),
                  field("selectedItemCount", &R::selected_item_count),
                  field("affectedItemCount", &R::affected_item_count), field("expectedBytes", &R::expected_bytes),
                  field("releasedBytes", &R::released_bytes),
                  field("releasedBytesIsEstimate", &R::released_bytes_is_estimate),
                  field("failedItemCount", &R::failed_item_count), field("details", &R::details));
}

struct HistoryDocument {
    std::uint32_t schema_version = current_document_schema_version;
    std::vector<OperationRecord> records;  // newest first
    friend bool operator==(const HistoryDocument&, const HistoryDocument&) = default;
};

constexpr auto wire_table(std::type_identity<HistoryDocument>) {
    using R = HistoryDocument;
    // Only the document's own members are allowed at its top level.
    return record("HistoryDocument", field("schemaVersion", &R::schema_version), field("records", &R::records))
        .refusing_unknown();
}

}  // namespace quillfern::core::history
