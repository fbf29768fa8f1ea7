/*
 * Builds the startup report for Win32 services from the service control manager. collect_items
 * enumerates the services, opens them one at a time for their configuration, gathers the answers
 * in a ServiceFacts and hands automatic and disabled services to read_item. read_item never talks
 * to the manager: it works from those facts and from the target file on disk. A service that
 * cannot be queried does not stop the walk; its reason is kept and turns the final report from
 * Complete to Partial.
 */
#include "platform/windows/startup/services_source.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/services.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "platform/windows/startup/rules.hpp"
#include "platform/windows/startup/source_support.hpp"

namespace quillfern::platform::windows::startup::services {

namespace {

using namespace core::startup;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;

// Access denied is the one code told apart; any other error, including one without a Windows code,
// reads as ApiUnavailable.
StartupCoverageReason reason_of(const core::shared::IoError& error) {
    return error.windows_code == core::shared::win32_error::access_denied ? StartupCoverageReason::AccessDenied
                                                                           : StartupCoverageReason::ApiUnavailable;
}

}  // namespace

PlatformStartupItem read_item(const ServiceFacts& service) {
    PlatformStartupItem item;
    // Lower-casing keeps the id stable whatever case the name is reported in: "Spooler" and
    // "SPOOLER" both give "service:spooler".
    const std::string lowered_name = unicode::to_lower_full(service.name);
    item.provider_item_id = "service:" + lowered_name;
    item.source_kind = StartupSourceKind::Service;
    item.scope = StartupScope::Machine;
    item.control_capability = StartupControlCapability::ViewOnly;
    item.triggers = {StartupTrigger::Boot};
    // Any start type other than disabled reads as Enabled, so the caller has to filter first: a
    // demand-start service passed in here would be shown as Enabled.
    item.configured_state = service.start_type == win32::service_start::disabled ? StartupConfiguredState::Disabled
                                                                                 : StartupConfiguredState::Enabled;
    item.runtime_state = service.running ? StartupRuntimeState::Running : StartupRuntimeState::Stopped;
    item.display_name = service.display_name;
    item.identity_confidence = StartupIdentityConfidence::Strong;
    item.target.kind = StartupTargetKind::Service;

    const auto expand = [](std::string_view written) { return expand_environment_references(written); };
    // Expansion serves the file probing and the program path; the arguments stay as configured.
    // For an unquoted C:\Program Files\App\svc.exe -k run, the prefix C:\Program is tried first,
    // and the search moves on to the longer prefix if no such file exists.
    const auto command_line = split_program_command_line(service.binary_path, expand);
    const auto& arguments = command_line.words;
    std::optional<std::string> target_path;
    if (!arguments.empty()) {
        // Without a probed file (a quoted program, or no prefix that matched) the first word is
        // expanded instead, so this path may name a file that does not exist.
        target_path = command_line.program_file.value_or(expand(arguments.front()));
        item.target.arguments.assign(arguments.begin() + 1, arguments.end());
    }
    item.target.path = target_path;
    std::string comparison;
    if (target_path) {
        item.target.executable_name = file_name_of(*target_path);
        comparison = fs::path_identity::comparison_key(fs::WindowsPath(*target_path));
        // The key comes from the path, not the service, so services sharing one host executable
        // share an identity, as does a startup folder item with the same target. The service name
        // stands in when there is no program.
        item.target.identity_key = "path:" + comparison;
    } else {
        item.target.identity_key = "service:" + lowered_name;
    }
    item.owner_identity_key = item.target.identity_key;

    std::optional<ExecutableVersionInfo> version;
    if (target_path) version = version_info(*target_path);
    item.owner_name = version && version->product_name ? version->product_name : std::optional(service.display_name);
    if (version) {
        item.publisher = version->company_name;
        item.version = version->product_version;
    }
    // The service's own description wins over the file description in the version resource. With
    // neither, the summary stays empty and the source is SourceLabel.
    if (service.description && !is_blank(*service.description)) {
        item.summary = service.description;
        item.summary_source = StartupSummarySource::ServiceDescription;
    } else if (version && version->file_description) {
        item.summary = version->file_description;
        item.summary_source = StartupSummarySource::VersionInfo;
    } else {
        item.summary_source = StartupSummarySource::SourceLabel;
    }

    TargetFileFacts facts;
    if (target_path) facts = target_file_facts(*target_path);
    if (facts.metadata_readable) item.icon_path = target_path;
    item.modified_at_ms = facts.modified_at_ms;
    // With no target the comparison key is empty, which in_system_folder answers with false.
    item.trust = signature_trust(target_path, in_system_folder(comparison));
    // A blank image path is InvalidData, while a program whose metadata could not be read is
    // MissingTarget; an item gets at most one of the two.
    if (!target_path) item.issues.push_back(StartupItemDiagnostic::InvalidData);
    else if (!facts.metadata_readable) item.issues.push_back(StartupItemDiagnostic::MissingTarget);
    return item;
}

PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    auto report = [&](std::vector<PlatformStartupItem> items, StartupCoverageStatus status, std::optional<StartupCoverageReason> reason) {
        return make_report(source_id::services, true, std::move(items), status, reason, started);
    };
    auto manager_facility = win32::services();
    auto manager = manager_facility->open_sc_manager(win32::service_access::sc_manager_enumerate_service);
    if (!manager) return report({}, StartupCoverageStatus::Unavailable, reason_of(manager.error()));
    // All states are requested because a disabled service is normally stopped and would be absent
    // from a list of active ones.
    auto entries = manager_facility->enum_services_status_ex(*manager, win32::service_type::win32, win32::service_state::all);
    if (!entries) return report({}, StartupCoverageStatus::Unavailable, reason_of(entries.error()));

    std::vector<PlatformStartupItem> items;
    std::optional<StartupCoverageReason> first_failure;
    for (const auto& entry : *entries) {
        if (entry.service_name.empty()) continue;
        // Items gathered so far are still delivered, marked Cancelled, even if an earlier service
        // had failed.
        if (cancelled && cancelled()) return report(std::move(items), StartupCoverageStatus::Cancelled, StartupCoverageReason::Cancelled);
        ServiceFacts facts;
        facts.name = unicode::to_utf8_lossy(entry.service_name);
        facts.display_name = entry.display_name.empty() ? facts.name : unicode::to_utf8_lossy(entry.display_name);
        facts.running = entry.current_state == win32::service_state::running;
        std::optional<StartupCoverageReason> failure;
        auto service = manager_facility->open_service(*manager, entry.service_name,
                                                      win32::service_access::query_status | win32::service_access::query_config);
        if (!service) {
            failure = reason_of(service.error());
        } else {
            auto config = manager_facility->query_service_config(*service);
            if (!config) {
                failure = reason_of(config.error());
            } else {
                facts.start_type = config->start_type;
                facts.binary_path = unicode::to_utf8_lossy(config->binary_path_name.value_or(""));
                // A description that cannot be read is not counted as a failure, since read_item
                // can fall back to the version resource.
                if (auto description = manager_facility->query_service_description(*service); description && *description)
                    facts.description = unicode::to_utf8_lossy(**description);
                // The filter needs the start type, so it runs after the configuration query. A
                // service that cannot be opened therefore counts as a failure even if it might
                // have been filtered out here.
                if (facts.start_type == win32::service_start::auto_start || facts.start_type == win32::service_start::disabled)
                    items.push_back(read_item(facts));
            }
        }
        // The first reason is kept: access denied on one service followed by another error on a
        // later one reports AccessDenied.
        if (failure && !first_failure) first_failure = failure;
    }
    if (first_failure) return report(std::move(items), StartupCoverageStatus::Partial, first_failure);
    return report(std::move(items), StartupCoverageStatus::Complete, std::nullopt);
}

}  // namespace quillfern::platform::windows::startup::services
