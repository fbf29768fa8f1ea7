/*
 * Walks the Task Scheduler's folder tree and turns tasks that start at boot or logon into startup
 * items, and switches one such task on or off. Both jobs open COM, connect to the scheduler, take
 * the root folder and read the interactive user's token into a TaskAccessContext. inspect_task
 * does the judging: the walk calls it per task, and a change calls it before and after the write,
 * so scan and change see a task by the same rules. The context travels by reference, because the
 * access check needs its token and adds to its failure counters.
 */
#include "platform/windows/startup/tasks_source.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/elevation.hpp"
#include "platform/windows/startup/artifact_digest.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "platform/windows/startup/rules.hpp"
#include "platform/windows/startup/source_support.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quillfern::platform::windows::startup::tasks {

namespace {

using namespace core::startup;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

// Folds an HRESULT into the two reasons a report can give for a failed call: access denied stays
// distinct, and whatever else went wrong counts as the API being unavailable.
StartupCoverageReason reason_of(win32::HResult result) {
    return result == win32::e_accessdenied ? StartupCoverageReason::AccessDenied : StartupCoverageReason::ApiUnavailable;
}

// Saturates: a counter at its maximum stays there instead of wrapping to 0, which would read as no
// failures.
void add_one(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// A registration text, exec path or argument string that is used: read, not empty, not blank.
std::optional<std::string> used_text(const win32::ComResult<std::string>& text) {
    // The error test must come first, since dereferencing a failed result is undefined. Blank text
    // becomes none, which lets inspect_task fall through to its next source for a summary or
    // publisher.
    if (!text || is_blank(*text)) return std::nullopt;
    return unicode::to_utf8_lossy(*text);
}

// Whether the interactive user may not change the task without elevation.
bool elevation_needed(win32::RegisteredTask& task, TaskAccessContext& context) {
    // Each path that can't finish the check answers true, so doubt ends in ElevationRequired and
    // not in Toggleable. A missing token isn't counted here; the log line of collect_items shows
    // it as interactive_token_available instead.
    if (!context.interactive_token_available || !context.token) return true;
    // Owner and group are asked for along with the DACL because the Windows access check rejects a
    // descriptor that lacks them.
    auto sddl = task.security_descriptor(win32::owner_group_dacl_information);
    if (!sddl) {
        add_one(context.security_descriptor_failure_count);
        return true;
    }
    auto security = win32::security();
    auto descriptor = security->convert_string_security_descriptor(*sddl, win32::sddl_revision_1);
    if (!descriptor) {
        add_one(context.descriptor_conversion_failure_count);
        return true;
    }
    // Two outcomes are kept apart: a check that could not run is an error and is counted, while a
    // check that ran and refused write access is a normal answer with access_status false.
    auto check = security->access_check(*descriptor, *context.token, win32::file_generic_write, win32::file_generic_mapping);
    if (!check) {
        add_one(context.access_check_failure_count);
        return true;
    }
    return !check->access_status;
}

// Reports a walk failure once: the first reason stays.
void record(std::optional<StartupCoverageReason>& first, win32::HResult result) {
    if (!first) first = reason_of(result);
}

// Handles the tasks of one folder, then calls itself for each subfolder. A task or subfolder that
// can't be read is noted in failure and skipped, so its siblings are still visited. On
// cancellation it returns at once and leaves in items what was gathered so far.
void collect_folder(win32::TaskFolder& folder, const core::shared::CancellationCheck& cancelled, TaskAccessContext& context,
                    std::vector<PlatformStartupItem>& items, std::optional<StartupCoverageReason>& failure) {
    if (cancelled && cancelled()) return;
    auto tasks = folder.tasks(win32::task_enum_hidden);
    if (!tasks) {
        record(failure, tasks.error());
    } else {
        const auto count = (*tasks)->count().value_or(0);
        // Scheduler collections count from 1: with a count of 3 the valid indexes are 1, 2 and 3,
        // and index 0 is an error.
        for (std::int32_t index = 1; index <= count; ++index) {
            if (cancelled && cancelled()) return;
            auto task = (*tasks)->item(index);
            if (!task) {
                record(failure, task.error());
                continue;
            }
            // A NotStartupItem matches neither branch and is dropped silently, as a task without a
            // boot or logon trigger is no gap in coverage.
            auto inspection = inspect_task(**task, context);
            if (auto* item = std::get_if<PlatformStartupItem>(&inspection)) items.push_back(std::move(*item));
            else if (auto* failed = std::get_if<InspectionFailure>(&inspection))
                if (!failure) failure = failed->reason;
        }
    }
    auto folders = folder.folders(0);
    if (!folders) {
        record(failure, folders.error());
        // Without the list of subfolders there is nothing to descend into here; the caller's loop
        // goes on with the next sibling.
        return;
    }
    const auto count = (*folders)->count().value_or(0);
    for (std::int32_t index = 1; index <= count; ++index) {
        if (cancelled && cancelled()) return;
        auto child = (*folders)->item(index);
        if (!child) {
            record(failure, child.error());
            continue;
        }
        // The same items, failure and context go down the tree, so a reason recorded at depth 3
        // also keeps a later one at depth 1 from replacing it.
        collect_folder(**child, cancelled, context, items, failure);
    }
}

// The cast to unsigned makes a negative HRESULT print as its usual eight digits, such as
// 0x80070005. That text takes 10 characters and a NUL, within the 16 of the buffer.
PlatformError scheduler_error(win32::HResult result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(result));
    return PlatformError::make(result == win32::e_accessdenied ? PlatformErrorKind::AccessDenied : PlatformErrorKind::OperationFailed,
                               std::string("task scheduler operation failed: HRESULT ") + code);
}

}  // namespace

// Gets a token that stands for the user without elevation. An early return leaves the context at
// its defaults, with no token and the flag false, and elevation_needed then answers true for each
// task.
TaskAccessContext read_token_elevation() {
    TaskAccessContext context;
    auto security = win32::security();
    // The query right is needed to read the elevation type, the duplicate right to copy the token
    // below.
    auto process = security->open_current_process_token(win32::token_access::query | win32::token_access::duplicate);
    if (!process) return context;
    auto type = (*process)->elevation_type();
    if (!type) return context;
    core::filesystem::IoResult<std::unique_ptr<win32::SecurityToken>> duplicate;
    // Type full means this process runs elevated, and its linked token is the user's filtered one.
    // Using that one gives the same answer whether or not the process is elevated; with its own
    // token an elevated process would find far more tasks toggleable. The copy is an impersonation
    // token because the access check doesn't accept a primary one, and identification level is
    // enough for checking.
    if (*type == win32::TokenElevationType::full) {
        auto linked = (*process)->linked_token();
        if (!linked) return context;
        duplicate = (*linked)->duplicate(win32::ImpersonationLevel::identification);
    } else {
        duplicate = (*process)->duplicate(win32::ImpersonationLevel::identification);
    }
    if (!duplicate || !*duplicate) return context;
    // Token and flag are set together, after the last step that can fail, so a true flag comes
    // with a token.
    context.token = std::move(*duplicate);
    context.interactive_token_available = true;
    return context;
}

// Folds scheduler trigger types into the kinds a startup item knows. Boot and UserLogon decide in
// inspect_task whether the task is an item at all; the five calendar types share Scheduled, and a
// type without a case becomes Unknown.
StartupTrigger trigger_kind(std::int32_t type) {
    namespace t = win32::task_trigger_type;
    switch (type) {
    case t::boot: return StartupTrigger::Boot;
    case t::logon: return StartupTrigger::UserLogon;
    case t::time:
    case t::daily:
    case t::weekly:
    case t::monthly:
    case t::monthly_dow: return StartupTrigger::Scheduled;
    case t::event: return StartupTrigger::Event;
    default: return StartupTrigger::Unknown;
    }
}

// Reads triggers first and stops there for a task that starts at neither boot nor logon, before
// files are opened or access is checked. An error in definition, triggers, path or actions ends
// the inspection with a failure, because the item's identity or target would be in doubt. Name,
// registration texts, enabled flag and state have fallbacks instead.
TaskInspection inspect_task(win32::RegisteredTask& task, TaskAccessContext& context) {
    auto failure = [](win32::HResult result) -> TaskInspection { return InspectionFailure{reason_of(result)}; };
    auto definition = task.definition();
    if (!definition) return failure(definition.error());
    auto triggers = (*definition)->triggers();
    if (!triggers) return failure(triggers.error());
    auto trigger_count = (*triggers)->count();
    if (!trigger_count) return failure(trigger_count.error());
    std::vector<StartupTrigger> kinds;
    for (std::int32_t index = 1; index <= *trigger_count; ++index) {
        auto trigger = (*triggers)->item(index);
        if (!trigger) return failure(trigger.error());
        auto type = (*trigger)->type();
        if (!type) return failure(type.error());
        const auto kind = trigger_kind(*type);
        // Each kind is kept once, in order of first appearance: daily, weekly and logon triggers
        // give Scheduled, UserLogon.
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    const bool boot = std::find(kinds.begin(), kinds.end(), StartupTrigger::Boot) != kinds.end();
    const bool logon = std::find(kinds.begin(), kinds.end(), StartupTrigger::UserLogon) != kinds.end();
    if (!boot && !logon) return NotStartupItem{};

    auto path = task.path();
    if (!path) return failure(path.error());
    const std::string task_path = unicode::to_utf8_lossy(*path);
    auto name = task.name();
    const std::string display_name = name ? unicode::to_utf8_lossy(*name) : task_path;
    auto enabled = task.enabled();
    auto state = task.state();

    auto actions = (*definition)->actions();
    if (!actions) return failure(actions.error());
    auto action_count = (*actions)->count();
    if (!action_count) return failure(action_count.error());
    // Takes the first exec action that can be queried and stops looking. An action passed over on
    // the way, including an exec action whose query fails, sets other_before_exec.
    std::unique_ptr<win32::ExecAction> exec;
    bool other_before_exec = false;
    for (std::int32_t index = 1; index <= *action_count; ++index) {
        auto action = (*actions)->item(index);
        if (!action) return failure(action.error());
        auto type = (*action)->type();
        if (!type) return failure(type.error());
        if (*type == win32::task_action_type::exec) {
            if (auto queried = (*action)->query_exec_action(); queried && *queried) {
                exec = std::move(*queried);
                break;
            }
        }
        other_before_exec = true;
    }

    const std::string lowered_path = unicode::ascii_lower(task_path);
    PlatformStartupItem item;
    item.provider_item_id = "task:" + lowered_path;
    item.source_kind = StartupSourceKind::ScheduledTask;
    item.triggers = kinds;
    // Boot wins when both triggers are present, since a boot trigger fires without a user logging
    // on.
    item.scope = boot ? StartupScope::Machine : StartupScope::User;
    item.display_name = display_name;
    std::optional<std::string> program;
    // With an exec action the identity comes from the program's path, so two tasks that start the
    // same program share a key. Without one the task stands as its own target. The owner key below
    // copies whichever was chosen.
    if (exec) {
        auto exec_path = exec->path();
        program = expand_environment_references(exec_path ? unicode::to_utf8_lossy(*exec_path) : std::string());
        item.target.kind = target_kind(program);
        item.target.identity_key = "path:" + fs::path_identity::comparison_key(fs::WindowsPath(*program));
        item.target.path = program;
        if (auto file_name = file_name_of(*program); file_name && !unicode::has_unpaired_surrogate(*file_name))
            item.target.executable_name = file_name;
        if (auto arguments = used_text(exec->arguments())) item.target.arguments = split_command_line(*arguments);
    } else {
        item.target.kind = StartupTargetKind::Task;
        item.target.identity_key = "task:" + lowered_path;
    }
    item.owner_identity_key = item.target.identity_key;

    std::optional<std::string> description, author;
    if (auto registration = (*definition)->registration_info()) {
        description = used_text((*registration)->description());
        author = used_text((*registration)->author());
    }
    const bool system_item = lowered_path.size() >= 19 && lowered_path.starts_with(R"(\microsoft\windows\)");

    // Marks tasks that one program can't describe in full. A single exec action passes; an exec
    // action followed by a second action is marked because the count is 2.
    if (!exec || other_before_exec || *action_count >= 2) item.issues.push_back(StartupItemDiagnostic::UnsupportedFormat);
    TargetFileFacts facts;
    if (program) facts = target_file_facts(*program);
    // Needs a program: a task without an exec action has no target file that could be missing.
    if (program && !facts.metadata_readable) item.issues.push_back(StartupItemDiagnostic::MissingTarget);
    if (facts.metadata_readable) item.icon_path = program;

    item.trust = signature_trust(program, system_item);
    std::optional<ExecutableVersionInfo> version;
    if (program) version = version_info(*program);
    // Owner and publisher prefer different sources: the owner is the product name in the file,
    // else the task's name, while the publisher is the registered author first and the file's
    // company name second.
    item.owner_name = version && version->product_name ? version->product_name : std::optional(display_name);
    item.publisher = author ? author : (version ? version->company_name : std::nullopt);
    // The task's own description outranks the file's. With neither, summary stays unset and
    // summary_source says the source label is to serve instead.
    if (description) {
        item.summary = description;
        item.summary_source = StartupSummarySource::TaskDescription;
    } else if (version && version->file_description) {
        item.summary = version->file_description;
        item.summary_source = StartupSummarySource::VersionInfo;
    } else {
        item.summary_source = StartupSummarySource::SourceLabel;
    }
    if (version) item.version = version->product_version;
    item.identity_confidence = StartupIdentityConfidence::Strong;
    // A flag or state that could not be read counts as Disabled or Stopped.
    item.configured_state = enabled && *enabled ? StartupConfiguredState::Enabled : StartupConfiguredState::Disabled;
    item.runtime_state = state && *state == win32::task_state::running ? StartupRuntimeState::Running : StartupRuntimeState::Stopped;

    const bool needs_elevation = elevation_needed(task, context);
    item.control_capability = system_item      ? StartupControlCapability::SystemManaged
                              : needs_elevation ? StartupControlCapability::ElevationRequired
                                                : StartupControlCapability::Toggleable;
    return item;
}

core::shared::PlatformResult<std::optional<FoundTask>> find_task(win32::TaskFolder& root, std::string_view provider_item_id,
                                                                 TaskAccessContext& context) {
    // An id of another source has no task prefix and yields none, not an error.
    constexpr std::string_view prefix = "task:";
    if (!provider_item_id.starts_with(prefix)) return std::optional<FoundTask>();
    // The scheduler finds a task by its path without regard to case; the id holds it lowered.
    auto task = root.task(provider_item_id.substr(prefix.size()));
    // Win32 errors 2 and 3, file not found and path not found, mean that the task or its folder is
    // gone. That is an answer, which apply_change reports as ItemChanged; other codes are real
    // errors.
    if (!task) {
        if (task.error() == win32::hresult_from_win32(2) || task.error() == win32::hresult_from_win32(3))
            return std::optional<FoundTask>();
        return std::unexpected(scheduler_error(task.error()));
    }
    auto inspection = inspect_task(**task, context);
    if (auto* failed = std::get_if<InspectionFailure>(&inspection))
        return std::unexpected(PlatformError::make(
            PlatformErrorKind::OperationFailed,
            "inspect scheduled task: " + core::startup::capitalised(core::shared::wire_name(failed->reason))));
    auto* item = std::get_if<PlatformStartupItem>(&inspection);
    // The id is compared exactly with the one derived from the task. The scheduler would also find
    // task:\Vendor\App, but the derived id is task:\vendor\app, so the result is none.
    if (!item || item->provider_item_id != provider_item_id) return std::optional<FoundTask>();
    return std::optional<FoundTask>(FoundTask{std::move(*item), std::move(*task)});
}

PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    auto report = [&](std::vector<PlatformStartupItem> items, StartupCoverageStatus status, std::optional<StartupCoverageReason> reason) {
        return make_report(source_id::scheduled_tasks, true, std::move(items), status, reason, started);
    };
    // Declared before the scheduler objects so that it is destroyed after them: COM pointers have
    // to be released before COM is closed on this thread.
    const win32::ComScope com(win32::com());
    if (!com.initialised()) return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable);
    auto scheduler = win32::task_scheduler();

    auto service = scheduler->create_task_service();
    // Two ways to fail: an error brings its HRESULT along, while success with a null pointer has
    // none and is reported as ApiUnavailable. The root folder below is handled alike.
    if (!service || !*service)
        return report({}, StartupCoverageStatus::Unavailable, service ? StartupCoverageReason::ApiUnavailable : reason_of(service.error()));
    if (auto connected = (*service)->connect(); !connected)
        return report({}, StartupCoverageStatus::Unavailable, reason_of(connected.error()));
    auto root = (*service)->folder("\\");
    if (!root || !*root)
        return report({}, StartupCoverageStatus::Unavailable, root ? StartupCoverageReason::ApiUnavailable : reason_of(root.error()));

    // Read once for the whole walk, so the tasks are judged by one token and the counters cover
    // the entire run.
    auto context = read_token_elevation();
    std::vector<PlatformStartupItem> items;
    std::optional<StartupCoverageReason> failure;
    collect_folder(**root, cancelled, context, items, failure);

    std::size_t toggleable = 0, elevation_required = 0, system_managed = 0;
    for (const auto& item : items) {
        if (item.control_capability == StartupControlCapability::Toggleable) ++toggleable;
        else if (item.control_capability == StartupControlCapability::ElevationRequired) ++elevation_required;
        else if (item.control_capability == StartupControlCapability::SystemManaged) ++system_managed;
    }
    core::log::info(log_target,
                    "windows_scheduled_task_access_classified item_count={} toggleable_count={} elevation_required_count={} "
                    "system_managed_count={} interactive_token_available={} security_descriptor_failure_count={} "
                    "descriptor_conversion_failure_count={} access_check_failure_count={}",
                    items.size(), toggleable, elevation_required, system_managed, context.interactive_token_available,
                    context.security_descriptor_failure_count, context.descriptor_conversion_failure_count,
                    context.access_check_failure_count);

    // Cancellation is tested before failure, so a cancelled walk that also met an error reports
    // Cancelled. Items found up to then are kept in either case.
    if (cancelled && cancelled()) return report(std::move(items), StartupCoverageStatus::Cancelled, StartupCoverageReason::Cancelled);
    if (failure) return report(std::move(items), StartupCoverageStatus::Partial, failure);
    return report(std::move(items), StartupCoverageStatus::Complete, std::nullopt);
}

PlatformStartupChangeResult apply_change(const PlatformStartupChange& change) {
    const win32::ComScope com(win32::com());
    if (!com.initialised()) return std::unexpected(scheduler_error(com.result()));
    auto service = win32::task_scheduler()->create_task_service();
    if (!service) return std::unexpected(scheduler_error(service.error()));
    // A null service carries no HRESULT, so the general e_fail stands in for it.
    if (!*service) return std::unexpected(scheduler_error(win32::e_fail));
    if (auto connected = (*service)->connect(); !connected) return std::unexpected(scheduler_error(connected.error()));
    auto root = (*service)->folder("\\");
    if (!root) return std::unexpected(scheduler_error(root.error()));
    if (!*root) return std::unexpected(scheduler_error(win32::e_fail));

    auto context = read_token_elevation();
    auto found = find_task(**root, change.provider_item_id, context);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "scheduled task no longer exists"));
    const PlatformStartupItem& item = (*found)->item;
    // Compares the task as it is now with the item the change was based on. This has to come
    // before the write, or a task altered since the scan would be switched unseen.
    if (startup_helper::artifact_digest(item) != startup_helper::artifact_digest(change.item))
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "scheduled task changed after preflight"));
    // ElevationRequired passes too, because the capability describes the user's unelevated token:
    // an elevated process still sees it. If this process lacks the right, set_enabled fails and
    // its error is returned.
    if (item.control_capability != StartupControlCapability::Toggleable &&
        item.control_capability != StartupControlCapability::ElevationRequired)
        return std::unexpected(PlatformError::make(PlatformErrorKind::Unsupported, "scheduled task is not available for controlled changes"));
    if (change.desired_state == StartupDesiredState::Removed)
        return std::unexpected(PlatformError::make(PlatformErrorKind::Unsupported, "scheduled tasks cannot be removed by startup management"));
    const bool want_enabled = change.desired_state == StartupDesiredState::Enabled;
    // Writes when the state differs; a task already in the wanted state is left alone and still
    // goes through the inspection below.
    if ((item.configured_state == StartupConfiguredState::Enabled) != want_enabled)
        if (auto written = (*found)->task->set_enabled(want_enabled); !written)
            return std::unexpected(scheduler_error(written.error()));

    auto inspection = inspect_task(*(*found)->task, context);
    if (auto* failed = std::get_if<InspectionFailure>(&inspection))
        return std::unexpected(PlatformError::make(
            PlatformErrorKind::OperationFailed,
            "verify scheduled task: " + core::startup::capitalised(core::shared::wire_name(failed->reason))));
    auto* now = std::get_if<PlatformStartupItem>(&inspection);
    // No failure and no item means that the boot and logon triggers are gone.
    if (!now) return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "scheduled task trigger changed"));
    const auto wanted = want_enabled ? StartupConfiguredState::Enabled : StartupConfiguredState::Disabled;
    // Carries the state before, the state read back, and whether that is the wanted one. If
    // Enabled was wanted but Disabled is read back, this is Disabled, Disabled, false: a result,
    // not an error.
    return PlatformStartupChangeOutcome{item.configured_state, now->configured_state, now->configured_state == wanted};
}

}  // namespace quillfern::platform::windows::startup::tasks
