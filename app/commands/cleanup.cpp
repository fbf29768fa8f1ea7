#include "app/commands/cleanup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "app/events.hpp"
#include "core/cleanup/models_json.hpp"
#include "core/cleanup/scan/driver.hpp"
#include "core/cleanup/volume_scope.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "platform/contracts/windows_platform.hpp"
#include "platform/windows/root_environment.hpp"

#include <thread>

namespace quillfern::app::commands::cleanup {

namespace {

using decode::RecordReader;
using decode::UnknownKeys;

const std::vector<std::string_view> source_mode_names = {"include", "exclude"};

// The variant index named by the "mode" tag of a tagged union.
std::size_t read_tag(const nlohmann::json& value, std::string_view union_name, const std::vector<std::string_view>& tags) {
    if (!value.is_object()) decode::fail_invalid_type(value, fmt::format("internally tagged enum {}", union_name));
    const auto tag = value.find("mode");
    if (tag == value.end()) throw decode::Error("missing field `mode`");
    return decode::read_enum_index(*tag, tags);
}

}  // namespace

void from_json(const nlohmann::json& value, CustomCleanupModifiedTime& out) {
    static const std::vector<std::string_view> tags = {"any", "olderThan", "newerThan"};
    const std::size_t variant = read_tag(value, "CustomCleanupModifiedTime", tags);
    if (variant == 0) {
        out = AnyModifiedTime{};  // further keys are dropped
        return;
    }
    RecordReader record(value, tags[variant], {"days"}, UnknownKeys::Reject, "mode");
    std::uint64_t days = 0;
    record.field(days);
    if (variant == 1) {
        out = OlderThan{days};
    } else {
        out = NewerThan{days};
    }
}

void from_json(const nlohmann::json& value, CustomCleanupRule& out) {
    RecordReader record(value, "CustomCleanupRule",
                        {"schemaVersion", "id", "name", "roots", "namePatterns", "minimumBytes", "maximumBytes",
                         "modifiedTime", "recursive"},
                        UnknownKeys::Reject);
    record.field(out.schema_version);
    record.field(out.id);
    record.field(out.name);
    record.field(out.roots);
    record.field(out.name_patterns);
    record.optional_field(out.minimum_bytes);
    record.optional_field(out.maximum_bytes);
    record.field(out.modified_time);
    record.field(out.recursive);
}

void from_json(const nlohmann::json& value, CleanupScanScope& out) {
    static const std::vector<std::string_view> tags = {"standard", "selectedVolumes", "custom"};
    const std::size_t variant = read_tag(value, "CleanupScanScope", tags);
    if (variant == 0) {
        out = StandardScope{};  // further keys are dropped
    } else if (variant == 1) {
        SelectedVolumesScope scope;
        RecordReader record(value, "selectedVolumes", {"volumeMountPoints"}, UnknownKeys::Reject, "mode");
        record.field(scope.volume_mount_points);
        out = std::move(scope);
    } else {
        CustomScope scope;
        RecordReader record(value, "custom", {"rules", "includeStandardRules", "scanId"}, UnknownKeys::Reject, "mode");
        record.field(scope.rules);
        record.defaulted_field(scope.include_standard_rules);
        record.optional_field(scope.scan_id);
        out = std::move(scope);
    }
}

std::string_view wire_name(CleanupSourceSelectionMode mode) { return source_mode_names[static_cast<std::size_t>(mode)]; }

void from_json(const nlohmann::json& value, CleanupSourceSelectionMode& out) {
    decode::read_enum(value, source_mode_names, out);
}

void from_json(const nlohmann::json& value, CleanupSourceSelection& out) {
    RecordReader record(value, "CleanupSourceSelection", {"ruleId", "mode", "paths"}, UnknownKeys::Reject);
    record.field(out.rule_id);
    record.field(out.mode);
    record.field(out.paths);
}

void from_json(const nlohmann::json& value, CleanupRequest& out) {
    RecordReader record(value, "CleanupRequest", {"ruleIds", "dryRun", "projectRoots", "sourceSelections"},
                        UnknownKeys::Skip);
    record.field(out.rule_ids);
    record.field(out.dry_run);
    record.defaulted_field(out.project_roots);
    record.defaulted_field(out.source_selections);
}

void from_json(const nlohmann::json& value, CleanupApplicationCloseRequest& out) {
    RecordReader record(value, "CleanupApplicationCloseRequest", {"ruleIds", "mode"}, UnknownKeys::Reject);
    record.field(out.rule_ids);
    record.field(out.mode);
}

std::optional<ScanCleanupCandidatesArgs> decode_scan_cleanup_candidates(Invocation& invocation) {
    ArgumentReader args(invocation);
    ScanCleanupCandidatesArgs decoded{args.optional<CleanupScanScope>("scanScope")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteCleanupArgs> decode_execute_cleanup(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteCleanupArgs decoded{args.required<CleanupRequest>("request"), args.optional<CleanupScanScope>("scanScope"),
                               args.required<std::string>("deepCleanupOperationId")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<CloseCleanupApplicationsArgs> decode_close_cleanup_applications(Invocation& invocation) {
    ArgumentReader args(invocation);
    CloseCleanupApplicationsArgs decoded{args.required<CleanupApplicationCloseRequest>("request")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

namespace {

// What the scope fixes before the scan starts; a selected-volume scope is resolved here, before
// any operation begins.
core::shared::Result<core::cleanup::scan::ScanRequest> scan_request(const std::optional<CleanupScanScope>& scope,
                                                                     const platform::contracts::FilesystemPlatform& platform) {
    core::cleanup::scan::ScanRequest request;
    if (!scope) return request;
    if (const auto* volumes = std::get_if<SelectedVolumesScope>(&*scope)) {
        auto resolved = core::cleanup::volume_scope::resolve(volumes->volume_mount_points,
                                                            core::cleanup::volume_scope::VolumeScopeOperation::Scan, platform);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        request.selected_volumes = std::move(*resolved);
        request.volumes_selected = true;
    } else if (const auto* custom = std::get_if<CustomScope>(&*scope)) {
        request.custom_rules.resize(custom->rules.size());
        request.include_standard_rules = custom->include_standard_rules;
    }
    return request;
}

}  // namespace

void scan_cleanup_candidates(Invocation& invocation) {
    auto args = decode_scan_cleanup_candidates(invocation);
    if (!args) return;
    events::ScanProgressCallback progress(invocation.context().events, events::name::cleanup_scan_progress);
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress)]() mutable
                        -> core::shared::Result<nlohmann::ordered_json> {
        const auto& platform = platform::contracts::windows_platform();
        auto request = scan_request(args.scan_scope, platform);
        if (!request) return std::unexpected(std::move(request.error()));
        const platform::windows::ProcessRootEnvironment environment;
        auto files = core::filesystem::file_system();
        const core::cleanup::scan::ScanServices services{core::shared::operation::OperationCoordinator::instance(),
                                                         platform,
                                                         platform,
                                                         platform,
                                                         environment,
                                                         *files,
                                                         std::thread::hardware_concurrency()};
        auto result = core::cleanup::scan::scan_candidates(
            services, *request, [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); });
        if (!result) return std::unexpected(std::move(result.error()));
        return core::cleanup::to_json(*result);
    });
}

void execute_cleanup(Invocation& invocation) {
    if (!decode_execute_cleanup(invocation)) return;
    unavailable::answer(invocation);
}

void close_cleanup_applications(Invocation& invocation) {
    if (!decode_close_cleanup_applications(invocation)) return;
    unavailable::answer(invocation);
}

void scan_windows_previous_installations_with_privileges(Invocation& invocation) { unavailable::answer(invocation); }

}  // namespace quillfern::app::commands::cleanup
