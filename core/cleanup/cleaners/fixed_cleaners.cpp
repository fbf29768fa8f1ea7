/*
 * Runs the cleaners of the fixed rules, once for the scan and once for the execution. The scan
 * goes through the groups in a set order and collects their candidates in one list, with
 * placeholders where a group lacks a port it needs. The execution picks one cleaner by the rule's
 * kind and answers a missing port with a failed result. Both build the same service bundles from
 * the ports, which matters for cleaners that compare the execution with what the scan stored.
 */
#include "core/cleanup/cleaners/fixed_cleaners.hpp"

#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "core/cleanup/cleaners/codex_archived_sessions.hpp"
#include "core/cleanup/cleaners/contract.hpp"
#include "core/cleanup/cleaners/dropbox_cache.hpp"
#include "core/cleanup/cleaners/external_command.hpp"
#include "core/cleanup/cleaners/project_root_index.hpp"
#include "core/cleanup/cleaners/rust_toolchains.hpp"
#include "core/cleanup/cleaners/windows_system_items.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"

#include <chrono>

namespace quillfern::core::cleanup::cleaners {

namespace {

constexpr std::string_view fixed_cleaners_log_target = "quillfern_core::cleanup::cleaners";
using Clock = std::chrono::steady_clock;

// The placeholders of every fixed rule of one kind, in table order, for a cleaner whose platform
// part is missing.
void append_unreachable_group(std::vector<CleanupCandidate>& out, FixedCleanerKind kind, std::string_view group) {
    // One warning covers the group, while each of its rules still gets a candidate, so none is
    // absent from the scan's list.
    log::warn(fixed_cleaners_log_target, "{} group={} reason=noPlatform", cleaner_unavailable_log_event, group);
    for (const auto& rule : fixed_cleaner_rules)
        if (rule.kind == kind) out.push_back(placeholder_candidate(rule));
}

// No cleaner is consulted for this rule: the scan reports it as not applicable, and
// execute_fixed_rule answers with a fixed unavailable result.
CleanupCandidate universal_binary_candidate(const FixedCleanerRule& rule) {
    CleanupCandidate candidate = placeholder_candidate(rule);
    candidate.status = CleanupCandidateStatus::NotApplicable;
    candidate.available = false;
    return candidate;
}

// The result of a fixed rule whose cleaner cannot run: its platform part is missing, or (a broken
// table) no cleaner serves it.
CleanupActionResult unavailable_result(const FixedCleanerRule& rule, std::string_view reason = "noPlatform") {
    // The reason goes to the log only; the result carries CleanerUnavailable in either case. This
    // is logged as an error because an action was asked for, while the scan only warns.
    log::error(fixed_cleaners_log_target, "{} rule_id={} reason={}", cleaner_unavailable_log_event, rule.id, reason);
    return failed_fixed_result(rule, CleanupActionStatus::Failed, CleanupReasonCode::CleanerUnavailable);
}

// A reader supplied in the ports wins. The default wraps the read in a function, so the index is
// read when the cleaner asks for it and not while the services are being built.
rust_toolchains::RootIndexReader project_index_reader(const CleanerPorts& ports) {
    if (ports.project_index) return ports.project_index;
    return [] { return project_artifacts::read_root_index(); };
}

}  // namespace

void log_group_finished(std::string_view group, Clock::time_point started) {
    log::debug(fixed_cleaners_log_target, "cleanup_cleaner_group_preview_finished group={} elapsed_ms={}", group, shared::elapsed_ms(started));
}

// Cancellation does not end this function early: the check is handed down to the cleaners, and
// each later group is still entered and adds what its cleaner returns. The output order is the
// order of the blocks below, not that of the rule table.
std::vector<CleanupCandidate> preview_fixed_groups(const applications::ApplicationInventory& inventory, const CleanerPorts& ports,
                                                   const PreviewCancelled& cancelled, const PreviewReport& report, const PreviewRecord& record,
                                                   const FixedPreviewReach& reach) {
    std::vector<CleanupCandidate> out;
    out.reserve(fixed_cleaner_rules.size());

    // One variable serves all groups and is reset before each, so every log entry gives the time
    // of its own group.
    auto started = Clock::now();
    for (const auto& rule : fixed_cleaner_rules) {
        // Walks the rule table and not the list of cleaners, so a rule without a cleaner still
        // yields a placeholder.
        if (rule.kind != FixedCleanerKind::ExternalCommand) continue;
        const auto* cleaner = external_command_cleaner(rule.id);
        if (cleaner != nullptr && ports.tools != nullptr) {
            out.push_back(cleaner->preview_with_inventory(*ports.tools, inventory, cancelled));
        } else {
            // A missing cleaner is named first: if both the cleaner and the tools port are absent,
            // the log says "noCleaner".
            log::warn(fixed_cleaners_log_target, "{} rule_id={} reason={}", cleaner_unavailable_log_event, rule.id, cleaner ? "noPlatform" : "noCleaner");
            out.push_back(placeholder_candidate(rule));
        }
    }
    log_group_finished("registered", started);

    started = Clock::now();
    if (ports.environment != nullptr && reach.files != nullptr && reach.platform != nullptr) {
        // The bundle is filled by dereferencing the ports, so it may only be built after the null
        // checks above.
        const ai_model_storage::AiModelPorts ai_ports{*reach.files, *reach.platform, *ports.environment, ports.process_snapshot,
                                                     ports.repositories};
        for (auto& candidate : ai_model_storage::preview(ai_ports, {cancelled, report, record})) out.push_back(std::move(candidate));
    } else {
        // Empties the stored preview of each provider, so a list from an earlier scan does not
        // outlast a scan that could not look.
        for (const auto& provider : ai_model_storage::providers()) ai_model_storage::store_preview(provider.rule_id, std::nullopt);
        append_unreachable_group(out, FixedCleanerKind::AiModel, "aiModel");
    }
    log_group_finished("aiModel", started);

    started = Clock::now();
    if (reach.files != nullptr && reach.platform != nullptr) {
        out.push_back(codex_archived_sessions::preview(*reach.files, *reach.platform, cancelled, report));
    } else {
        append_unreachable_group(out, FixedCleanerKind::CodexArchivedSessions, "codexArchivedSessions");
    }
    log_group_finished("codexArchivedSessions", started);

    started = Clock::now();
    // This group needs the tools and the files but not the platform port; the projects come from
    // the index reader and reach.project_roots.
    if (ports.tools != nullptr && reach.files != nullptr) {
        const rust_toolchains::RustToolchainServices services{*ports.tools, *reach.files, project_index_reader(ports)};
        out.push_back(rust_toolchains::preview(services, inventory, reach.project_roots, {cancelled, report, record}));
    } else {
        // Drops the list of an earlier scan here too, before the placeholder is added.
        rust_toolchains::store_preview(std::nullopt);
        append_unreachable_group(out, FixedCleanerKind::RustToolchains, "rustToolchains");
    }
    log_group_finished("rustToolchains", started);

    started = Clock::now();
    // Needs no port, so there is no fallback branch. The table must contain this id, since the
    // pointer is dereferenced directly.
    out.push_back(universal_binary_candidate(*find_fixed_rule(universal_binaries_rule_id)));
    log_group_finished("universalBinary", started);

    started = Clock::now();
    if (reach.files != nullptr && reach.platform != nullptr) {
        // The process snapshot may be an empty function: the preview then reports a limited
        // candidate and stores nothing, so it needs no check here.
        const dropbox_cache::DropboxCacheServices services{*reach.files, *reach.platform, ports.process_snapshot, ports.repositories};
        out.push_back(dropbox_cache::preview(services, {cancelled, report, record}));
    } else {
        append_unreachable_group(out, FixedCleanerKind::DropboxCache, "dropboxCache");
    }
    log_group_finished("dropboxCache", started);

    started = Clock::now();
    if (ports.disk_cleanup != nullptr) {
        for (auto& candidate : windows_system_cleanup::preview(*ports.disk_cleanup, cancelled)) out.push_back(std::move(candidate));
    } else {
        append_unreachable_group(out, FixedCleanerKind::WindowsSystem, "windowsSystem");
    }
    log_group_finished("windowsSystem", started);
    return out;
}

// Every case tests the pointers it needs before dereferencing them, and a missing one ends in
// unavailable_result before the cleaner is called.
CleanupActionResult execute_fixed_rule(const CleanerExecutionContext& context, const FixedCleanerRule& rule,
                                       const FixedRuleProgress& progress) {
    // Used by the kinds that have no sources and must refuse any selection. The other kinds pass
    // the pointer itself on, where null says that nothing was selected.
    const bool has_selection = context.source_selections != nullptr && context.source_selections->get(rule.id) != nullptr;
    switch (rule.kind) {
        case FixedCleanerKind::UniversalBinary:
            return universal_binaries_unavailable_result();
        case FixedCleanerKind::AiModel: {
            if (context.files == nullptr || context.operation == nullptr || context.platform == nullptr || context.ports.environment == nullptr)
                return unavailable_result(rule);
            const ai_model_storage::AiModelPorts ai_ports{*context.files, context.platform->files, *context.ports.environment,
                                                         context.ports.process_snapshot, context.ports.repositories};
            const auto* selection = context.source_selections != nullptr ? context.source_selections->get(rule.id) : nullptr;
            return ai_model_storage::execute(ai_ports, rule.id, selection, context.dry_run, *context.operation);
        }
        case FixedCleanerKind::CodexArchivedSessions: {
            if (context.files == nullptr || context.operation == nullptr || context.platform == nullptr) return unavailable_result(rule);
            const auto* selection = context.source_selections != nullptr ? context.source_selections->get(rule.id) : nullptr;
            return codex_archived_sessions::clean(*context.files, context.platform->files, selection, context.dry_run, *context.operation);
        }
        case FixedCleanerKind::RustToolchains: {
            if (context.ports.tools == nullptr || context.files == nullptr || context.operation == nullptr) return unavailable_result(rule);
            const rust_toolchains::RustToolchainServices services{*context.ports.tools, *context.files, project_index_reader(context.ports)};
            // A named local, so the reference passed to the cleaner stays valid for the whole call
            // when the context has no inventory.
            const auto empty = applications::ApplicationInventory::empty();
            return rust_toolchains::uninstall(services, context.inventory ? *context.inventory : empty, context.project_roots,
                                              context.source_selections ? context.source_selections->get(rule.id) : nullptr, context.dry_run,
                                              *context.operation);
        }
        case FixedCleanerKind::DropboxCache: {
            if (context.files == nullptr || context.platform == nullptr || context.operation == nullptr) return unavailable_result(rule);
            // These services must match those of the scan. If the scan withheld an entry because
            // of a repository and this bundle had no repositories port, the repeated discovery
            // would find one entry more and the clean would be refused.
            const dropbox_cache::DropboxCacheServices services{*context.files, context.platform->files, context.ports.process_snapshot,
                                                               context.ports.repositories};
            return dropbox_cache::clean(services, context.source_selections ? context.source_selections->get(rule.id) : nullptr, context.dry_run,
                                        *context.operation);
        }
        case FixedCleanerKind::WindowsSystem:
            // The items have no sources: a selection names something they cannot honour.
            if (has_selection) return failed_fixed_result(rule, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
            // Comes after the selection test, so a selection is answered with PreflightFailed even
            // where the port is missing too.
            if (context.ports.disk_cleanup == nullptr || context.operation == nullptr) return unavailable_result(rule);
            return windows_system_cleanup::run(*context.ports.disk_cleanup, rule.id, context.dry_run, *context.operation,
                                               [&progress](const DiskCleanupProgress& so_far) {
                                                   // The caller may pass no progress function; nothing
                                                   // is converted then.
                                                   if (!progress) return;
                                                   rule_execution::RuleExecutionTotals totals;
                                                   // The port's expected bytes become the measured
                                                   // bytes of the common totals; the other three
                                                   // figures keep their meaning.
                                                   totals.measured_bytes = so_far.bytes_expected;
                                                   totals.released_bytes = so_far.released_bytes;
                                                   totals.affected_items = so_far.affected_item_count;
                                                   totals.failed_items = so_far.failed_item_count;
                                                   progress(totals);
                                               });
        case FixedCleanerKind::ExternalCommand: {
            // These cleaners have no sources: a selection names something they cannot honour.
            if (has_selection) return failed_fixed_result(rule, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
            // Looked up before the ports are tested, so a missing cleaner is logged as "noCleaner"
            // here just as in the scan.
            const auto* cleaner = external_command_cleaner(rule.id);
            if (cleaner == nullptr) return unavailable_result(rule, "noCleaner");
            if (context.ports.tools == nullptr || context.operation == nullptr) return unavailable_result(rule);
            // With the empty inventory the tool lookup finds nothing, so the result says that the
            // required tool is unavailable and not that the cleaner is.
            const auto empty = applications::ApplicationInventory::empty();
            return cleaner->execute_with_inventory(*context.ports.tools, context.inventory ? *context.inventory : empty, context.dry_run,
                                                   *context.operation);
        }
    }
    // Every case above returns, so this is reached only by a kind that none of them names.
    return unavailable_result(rule, "noCleaner");
}

}  // namespace quillfern::core::cleanup::cleaners
