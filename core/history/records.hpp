#pragma once
// The operation history's records: one `OperationRecord` per finished operation, its details
// envelope carrying one payload per category, and the document that holds them ("history.json").
// Plain values that own their strings and arrays. JSON forms: codec.hpp (text) and record_json.hpp
// (values, for results that embed a record).
#include "core/shared/operation/leftover_action_result.hpp"
#include "core/shared/operation/record_enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillfern::core::history {

using shared::operation::ApplicationLeftoverActionResult;
using shared::operation::ApplicationSourceKind;
using shared::operation::ApplicationUninstallActionStatus;
using shared::operation::ApplicationUninstallComponentKind;
using shared::operation::ApplicationUninstallFailureReason;
using shared::operation::ApplicationUninstallInstallerKind;
using shared::operation::CleanupActionKind;
using shared::operation::CleanupActionStatus;
using shared::operation::CleanupReasonCode;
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
    friend bool operator==(const FileCleanupHistoryItem&, const FileCleanupHistoryItem&) = default;
};

struct FileCleanupOperationDetails {
    std::vector<FileCleanupHistoryItem> items;
    std::uint64_t omitted_item_count = 0;
    friend bool operator==(const FileCleanupOperationDetails&, const FileCleanupOperationDetails&) = default;
};

// ---- deep clean-up ------------------------------------------------------------------------------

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
    friend bool operator==(const CleanupActionResult&, const CleanupActionResult&) = default;
};

struct CleanupOperationDetails {
    std::vector<std::string> selected_rule_ids;
    std::uint64_t expected_bytes = 0;
    std::vector<CleanupActionResult> actions;
    friend bool operator==(const CleanupOperationDetails&, const CleanupOperationDetails&) = default;
};

struct ApplicationLeftoverOperationDetails {
    std::vector<std::string> candidate_ids;
    std::uint64_t expected_bytes = 0;
    std::vector<ApplicationLeftoverActionResult> actions;
    friend bool operator==(const ApplicationLeftoverOperationDetails&, const ApplicationLeftoverOperationDetails&) =
        default;
};

// Either step may be missing until it has been recorded.
struct DeepCleanupOperationDetails {
    std::optional<CleanupOperationDetails> cleanup;
    std::optional<ApplicationLeftoverOperationDetails> application_leftovers;
    friend bool operator==(const DeepCleanupOperationDetails&, const DeepCleanupOperationDetails&) = default;
};

// ---- application uninstall ---------------------------------------------------------------------

struct ApplicationUninstallActionResult {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::ApplicationBinary;
    ApplicationUninstallActionStatus status = ApplicationUninstallActionStatus::Completed;
    std::optional<ApplicationUninstallFailureReason> reason;
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    friend bool operator==(const ApplicationUninstallActionResult&, const ApplicationUninstallActionResult&) = default;
};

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
    friend bool operator==(const ApplicationUninstallApplicationDetails&,
                           const ApplicationUninstallApplicationDetails&) = default;
};

struct ApplicationUninstallOperationDetails {
    std::string batch_id;
    std::vector<ApplicationUninstallApplicationDetails> applications;
    bool restart_required = false;
    friend bool operator==(const ApplicationUninstallOperationDetails&, const ApplicationUninstallOperationDetails&) =
        default;
};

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

struct StartupManagementOperationDetails {
    std::optional<std::string> plan_id;
    std::vector<StartupHistoryItem> items;
    friend bool operator==(const StartupManagementOperationDetails&, const StartupManagementOperationDetails&) =
        default;
};

// ---- system optimisation -----------------------------------------------------------------------

struct SystemOptimizationHistoryItem {
    std::string setting_id;
    HistoryItemStatus status = HistoryItemStatus::Unchanged;
    std::optional<SystemSettingFailureReason> failure_reason;
    std::optional<bool> desired_optimized;
    friend bool operator==(const SystemOptimizationHistoryItem&, const SystemOptimizationHistoryItem&) = default;
};

struct SystemOptimizationOperationDetails {
    std::string plan_id;
    bool restoration = false;
    std::vector<SystemOptimizationHistoryItem> items;
    friend bool operator==(const SystemOptimizationOperationDetails&, const SystemOptimizationOperationDetails&) =
        default;
};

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

struct HistoryDocument {
    std::uint32_t schema_version = current_document_schema_version;
    std::vector<OperationRecord> records;  // newest first
    friend bool operator==(const HistoryDocument&, const HistoryDocument&) = default;
};

}  // namespace quillfern::core::history
