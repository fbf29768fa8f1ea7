/*
 * Finds installed Rust toolchains that nothing refers to, offers them for removal and uninstalls
 * the chosen ones through rustup. Both the scan and the execution run the same analysis: list the
 * toolchains, gather protected names from defaults, overrides and project pins, then measure what
 * is left. The scan stores its offer in a process-wide slot, and the execution needs that offer,
 * so a scan must succeed before an uninstall can. The execution repeats the analysis, acts on
 * toolchains found both in the offer and in the new result, then lists again and counts as removed
 * what has disappeared.
 */
#include "core/cleanup/cleaners/rust_toolchains.hpp"

#include "core/cleanup/cleaners/command_clean_flow.hpp"
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/rule_execution/matched_size.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ranges>

namespace quillfern::core::cleanup::cleaners::rust_toolchains {

namespace {

using Clock = std::chrono::steady_clock;
using filesystem::WindowsPath;

// Caps the sources shown in the candidate; the totals and the stored offer still cover the
// toolchains beyond it.
constexpr std::size_t max_listed_sources = 256;
const std::array<std::string, 2> executable_names{"rustup", "rustup.exe"};
const std::vector<std::string> list_arguments{"toolchain", "list", "-v"};
const std::vector<std::string> override_arguments{"override", "list"};
constexpr ToolRunLimits listing_limits{max_stdout_bytes, max_stderr_bytes, std::chrono::seconds(30)};
constexpr ToolRunLimits uninstall_limits{max_stdout_bytes, max_stderr_bytes, std::chrono::seconds(300)};

// Dereferences the lookup without a check, so the rule id must stay in the table of fixed rules.
const FixedCleanerRule& rule() { return *find_fixed_rule(rust_toolchains_rule_id); }

// The first Unicode white-space character of valid UTF-8 text: its offset and length in bytes.
std::optional<std::pair<std::size_t, std::size_t>> first_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte gives the sequence length, and the mask keeps its payload bits. The bytes
        // E3 80 80 give length 3 and the mask 0x0F, so the value goes 0x3, 0xC0, 0x3000: the
        // ideographic space, reported with length 3.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        // The bound on `at + i` keeps a sequence cut off at the end of the text from being read
        // past it.
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (shared::unicode::is_white_space(code_point)) return std::pair{at, length};
        at += length;
    }
    return std::nullopt;
}

// The lines of an output, each trimmed, empty ones left out.
std::vector<std::string_view> trimmed_lines(std::string_view output) {
    // The views point into `output`, so the caller must keep that text alive while it uses the
    // lines.
    std::vector<std::string_view> lines;
    for (auto piece : output | std::views::split('\n')) {
        std::string_view line(piece.begin(), piece.end());
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = shared::unicode::trim_white_space(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Cancellation stays distinct because the execution reports it as blocked; other runner failures
// merge into CommandFailed.
RustToolchainFailure from_run(ToolRunFailure failure) {
    return failure == ToolRunFailure::Cancelled ? RustToolchainFailure::Cancelled : RustToolchainFailure::CommandFailed;
}

// The standard output of a run that exited with 0, as UTF-8 text.
std::expected<std::string, RustToolchainFailure> run_listing(const ToolRunnerPort& runner, std::string_view command_id,
                                                             const shared::ExecutableIdentity& rustup, const std::vector<std::string>& arguments,
                                                             const shared::CancellationCheck& cancelled) {
    auto run = runner.run_tool(command_id, rustup, arguments, listing_limits, cancelled);
    if (!run) return std::unexpected(from_run(run.error()));
    if (run->exit_code != 0) return std::unexpected(RustToolchainFailure::CommandFailed);
    // Checked before parsing, because first_white_space takes sequence lengths from lead bytes and
    // relies on valid UTF-8.
    if (!shared::unicode::is_valid_utf8(run->stdout_bytes)) return std::unexpected(RustToolchainFailure::InvalidOutput);
    return std::move(run->stdout_bytes);
}

// The scan passes pointers to its own callbacks, which must outlive the analysis; the execution
// passes null. A pointer may also lead to an empty function, so both are tested before a call.
struct AnalysisCallbacks {
    shared::CancellationCheck cancelled;
    const PreviewReport* report = nullptr;
    const PreviewRecord* record = nullptr;
};

// What one analysis found: the removable toolchains, largest first (equal sizes by name), and
// the names of every toolchain listed.
struct Analysis {
    std::vector<RemovableRustToolchain> removable;
    std::set<std::string> listed;
};

// A toolchain folder that is itself a link (rustup's linked toolchains point at a build of the
// user's own): never measured through, never offered.
bool is_linked_folder(filesystem::FileSystem& files, const WindowsPath& folder) {
    const auto metadata = filesystem::link_metadata(files, folder);
    return metadata && (metadata->attributes & filesystem::file_attribute::refused_on_validated_paths) != 0;
}

std::expected<Analysis, RustToolchainFailure> analyse(const RustToolchainServices& services, const shared::ExecutableIdentity& rustup,
                                                      std::span<const std::string> project_roots, const AnalysisCallbacks& callbacks) {
    // Protection is gathered in full before a toolchain is measured, and a failure in the listing,
    // the overrides or the project pins ends the analysis. Carrying on without one of these
    // sources could offer a toolchain that is in use.
    auto entries = list_toolchains(services.runner, rustup, callbacks.cancelled);
    if (!entries) return std::unexpected(entries.error());
    std::set<std::string> protected_names;
    for (const auto& entry : *entries)
        if (entry.is_default || entry.is_active) protected_names.insert(entry.name);
    auto overrides = run_listing(services.runner, "rustup.override-list", rustup, override_arguments, callbacks.cancelled);
    if (!overrides) return std::unexpected(overrides.error());
    parse_override_list(*overrides, protected_names);
    auto pinned = load_project_context(services.files, services.read_index, project_roots);
    if (!pinned) return std::unexpected(RustToolchainFailure::ProjectContextUnavailable);
    protected_names.insert(pinned->begin(), pinned->end());

    Analysis analysis;
    for (auto& entry : *entries) {
        if (callbacks.cancelled && callbacks.cancelled()) return std::unexpected(RustToolchainFailure::Cancelled);
        // Recorded before the protection and link checks, so that the execution can tell a
        // toolchain that is now protected from one that is gone.
        analysis.listed.insert(entry.name);
        if (is_protected(entry.name, protected_names)) continue;
        const WindowsPath folder(entry.path);
        if (is_linked_folder(services.files, folder)) continue;
        if (callbacks.report && *callbacks.report) (*callbacks.report)(folder);
        // The predicate accepts every entry, so the totals describe the whole toolchain folder.
        const auto totals = rule_execution::measure_matching_tree(services.files, folder, folder, nullptr,
                                                                  [](const WindowsPath&, const filesystem::EntryMetadata&) { return true; });
        if (callbacks.record && *callbacks.record) (*callbacks.record)(folder, totals.files, totals.bytes);
        // A single skipped entry makes the measurement incomplete: the toolchain stays in the
        // result, but the execution will not uninstall it.
        analysis.removable.push_back(RemovableRustToolchain{std::move(entry), totals.bytes, totals.files, totals.skipped == 0});
    }
    std::ranges::stable_sort(analysis.removable, [](const RemovableRustToolchain& a, const RemovableRustToolchain& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return a.entry.name < b.entry.name;
    });
    return analysis;
}

// Name and path must both agree, so a toolchain reinstalled under the same name in another folder
// does not pass for the one that was offered.
bool same_toolchain(const RustToolchainEntry& a, const RustToolchainEntry& b) {
    return a.name == b.name && filesystem::path_identity::comparison_key(WindowsPath(a.path)) ==
                                   filesystem::path_identity::comparison_key(WindowsPath(b.path));
}

// One slot for the whole process, created on first use and reached through its lock. It holds the
// latest offer, or nothing after a scan that ended early.
shared::PoisoningMutex<std::optional<RustToolchainPreview>>& preview_slot() {
    static shared::PoisoningMutex<std::optional<RustToolchainPreview>> slot;
    return slot;
}

CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    return command_result(rust_toolchains_rule_id, CleanupActionKind::Command, status, reason);
}

// What the execution will do: uninstall `chosen`; `skipped` were chosen but measured incompletely.
struct UninstallPlan {
    // Holds copies, so the plan does not depend on the analysis it was made from.
    std::vector<RemovableRustToolchain> chosen;
    // Also counts offered toolchains that are still installed but no longer removable; settle adds
    // this number to the failures.
    std::uint64_t skipped = 0;
    std::uint64_t bytes_expected = 0;
};

// Cancelled leads to a blocked result, while the other two both end as a failed preflight.
enum class UninstallStop : std::uint8_t { Cancelled, AnalysisFailed, SelectionUnresolved };

struct Uninstalled {
    // Points into the plan's `chosen`, so the plan must stay alive and unchanged until settle has
    // read these.
    std::vector<const RemovableRustToolchain*> uninstalled;  // exit code 0, in order
    std::uint64_t failed = 0;                                 // runner failures and non-zero exits
    bool cancelled = false;
};

}  // namespace

std::string_view failure_text(RustToolchainFailure failure) {
    // Indexed by the enumerator's value: the order must follow RustToolchainFailure, and a new
    // enumerator needs a text here or the index runs past the array.
    static constexpr std::array<std::string_view, 4> texts{"cancelled", "commandFailed", "invalidOutput", "projectContextUnavailable"};
    return texts[static_cast<std::size_t>(failure)];
}

// Expects a name, an optional group of markers in parentheses and a path. In "stable-x (active,
// default) C:\my tools\s" the name ends at the first space, both flags are set, and the remainder
// is the path, spaces included. One line that does not fit fails the whole list, since a toolchain
// dropped silently could lose its protection.
std::expected<std::vector<RustToolchainEntry>, RustToolchainFailure> parse_toolchain_list(std::string_view output) {
    std::vector<RustToolchainEntry> entries;
    for (const auto line : trimmed_lines(output)) {
        const auto space = first_white_space(line);
        if (!space) return std::unexpected(RustToolchainFailure::InvalidOutput);
        RustToolchainEntry entry;
        entry.name = std::string(line.substr(0, space->first));
        auto rest = shared::unicode::trim_white_space(line.substr(space->first + space->second));
        if (rest.starts_with('(')) {
            const auto close = rest.find(')');
            if (close == std::string_view::npos) return std::unexpected(RustToolchainFailure::InvalidOutput);
            // With "(active, default)" the closing bracket is at index 16, so 15 characters from
            // index 1 give "active, default". Unknown markers are ignored.
            for (auto piece : rest.substr(1, close - 1) | std::views::split(',')) {
                const auto marker = shared::unicode::trim_white_space(std::string_view(piece.begin(), piece.end()));
                if (marker == "default") entry.is_default = true;
                if (marker == "active") entry.is_active = true;
            }
            rest = shared::unicode::trim_white_space(rest.substr(close + 1));
        }
        if (rest.empty()) return std::unexpected(RustToolchainFailure::InvalidOutput);
        entry.path = std::string(rest);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Adds to `names` without clearing it, so the defaults collected earlier stay protected.
void parse_override_list(std::string_view output, std::set<std::string>& names) {
    for (auto line : trimmed_lines(output)) {
        if (line.find("no overrides") != std::string_view::npos) continue;
        // The last word: the text after the last white-space character.
        std::size_t start = 0;
        // The folder in front of the toolchain may contain spaces, so the loop goes on to the last
        // one. In "C:\my app nightly" `start` moves to 6, then to 10, and "nightly" remains. The
        // line is already trimmed, so the last word is not empty.
        for (std::string_view rest = line; auto space = first_white_space(rest);) {
            start += space->first + space->second;
            rest = line.substr(start);
        }
        names.insert(std::string(line.substr(start)));
    }
}

bool is_protected(std::string_view name, const std::set<std::string>& protected_names) {
    for (const auto& channel : protected_names) {
        if (name == channel) return true;
        // A channel also protects its longer names: "stable" covers
        // "stable-x86_64-pc-windows-msvc". The '-' must follow directly, so "1.7" does not cover
        // "1.75.0". The size test comes first to keep the index in range.
        if (name.size() > channel.size() && name.starts_with(channel) && name[channel.size()] == '-') return true;
    }
    return false;
}

// Serves both the analysis and the check after uninstalling, so names are parsed alike before and
// after.
std::expected<std::vector<RustToolchainEntry>, RustToolchainFailure> list_toolchains(const ToolRunnerPort& runner,
                                                                                     const shared::ExecutableIdentity& rustup,
                                                                                     const shared::CancellationCheck& cancelled) {
    auto output = run_listing(runner, "rustup.toolchain-list", rustup, list_arguments, cancelled);
    if (!output) return std::unexpected(output.error());
    return parse_toolchain_list(*output);
}

void store_preview(std::optional<RustToolchainPreview> preview) {
    auto slot = preview_slot().lock();
    // When the lock cannot be had the offer is dropped, and stored_preview answers none in the
    // same situation, which makes the execution stop at its preflight.
    if (!slot) return;
    **slot = std::move(preview);
}

std::optional<RustToolchainPreview> stored_preview() {
    auto slot = preview_slot().lock();
    if (!slot) return std::nullopt;
    // Returns a copy, so the caller works on it without holding the lock.
    return **slot;
}

CleanupCandidate preview(const RustToolchainServices& services, const applications::ApplicationInventory& inventory,
                         std::span<const std::string> project_roots, const PreviewCallbacks& callbacks) {
    const auto started = Clock::now();
    // The old offer goes first: a scan that stops early then leaves nothing behind for an
    // execution to act on.
    store_preview(std::nullopt);
    CleanupCandidate candidate = placeholder_candidate(rule());
    const auto rustup = inventory.find_tool(executable_names);
    if (!rustup) {
        // When rustup is missing, the candidate becomes not applicable just in this case;
        // otherwise the placeholder's state stands.
        if (missing_tool_preview(inventory, 0).kind == ExternalCommandPreview::Kind::NotApplicable) {
            candidate.status = CleanupCandidateStatus::NotApplicable;
            candidate.available = false;
        }
        candidate.scan_elapsed_ms = shared::elapsed_ms(started);
        return candidate;
    }
    // On failure the placeholder is returned with the elapsed time and no offer is stored, so the
    // reason appears in the log alone.
    auto analysis = analyse(services, *rustup, project_roots, AnalysisCallbacks{callbacks.cancelled, &callbacks.report, &callbacks.record});
    if (!analysis) {
        log::warn(log_target, "rust_toolchains_preview_limited reason={}", failure_text(analysis.error()));
        candidate.scan_elapsed_ms = shared::elapsed_ms(started);
        return candidate;
    }
    const auto& removable = analysis->removable;
    RustToolchainPreview offered;
    // Kept with the offer so that the execution can honour the pins of these projects even when
    // its own request names other roots.
    offered.project_roots.assign(project_roots.begin(), project_roots.end());
    bool any_complete = false;
    for (const auto& toolchain : removable) {
        offered.offered.push_back(toolchain.entry);
        candidate.bytes = shared::saturating_add(candidate.bytes, toolchain.bytes);
        candidate.file_count = shared::saturating_add(candidate.file_count, toolchain.file_count);
        any_complete = any_complete || toolchain.measurement_complete;
        // Placed after the totals and the offer on purpose. With 300 removable toolchains, 256
        // sources are listed, source_count is 300 and sources_truncated is true, while the bytes
        // and the offer include all 300.
        if (candidate.sources.size() == max_listed_sources) continue;
        CleanupSource source;
        source.path = filesystem::path_identity::display_path(WindowsPath(toolchain.entry.path));
        source.bytes = toolchain.bytes;
        source.file_count = toolchain.file_count;
        // An incompletely measured toolchain is still shown, but marked as blocked.
        if (!toolchain.measurement_complete) source.block_reason = CleanupSourceBlockReason::IncompleteMeasurement;
        candidate.sources.push_back(std::move(source));
    }
    store_preview(std::move(offered));
    candidate.source_count = removable.size();
    candidate.sources_truncated = removable.size() > max_listed_sources;
    candidate.available = true;
    // One complete measurement is enough to make the candidate selectable. Without one, an empty
    // result is Clean and a result of incomplete measurements is ReviewOnly.
    candidate.selectable = any_complete;
    candidate.status = removable.empty() ? CleanupCandidateStatus::Clean
                       : any_complete    ? CleanupCandidateStatus::Found
                                         : CleanupCandidateStatus::ReviewOnly;
    candidate.scan_elapsed_ms = shared::elapsed_ms(started);
    return candidate;
}

// A null `selection` means everything the scan offered; otherwise the selected paths narrow it
// down.
CleanupActionResult uninstall(const RustToolchainServices& services, const applications::ApplicationInventory& inventory,
                              std::span<const std::string> project_roots, const ResolvedSourceSelection* selection, bool dry_run,
                              const shared::operation::OperationGuard& guard) {
    const auto rustup = inventory.find_tool(executable_names);
    if (!rustup) return tool_unavailable_result(rule());

    // The steps below capture local variables by reference, so `steps` must not outlive this call;
    // it is run before the function returns.
    CommandCleanSteps<UninstallPlan, UninstallStop, Uninstalled, std::vector<RustToolchainEntry>> steps;
    steps.rule_id = rust_toolchains_rule_id;
    steps.measure = [&](const shared::CancellationCheck& cancelled) -> std::expected<UninstallPlan, UninstallStop> {
        // Only what the scan offered: a toolchain installed, or one no longer in use, since then
        // was never shown to the user.
        const auto offered = stored_preview();
        if (!offered) return std::unexpected(UninstallStop::AnalysisFailed);
        // Joins the roots of this request with those of the scan, so a pin that counted in the
        // scan is looked up again. Roots that occur in both are merged by load_project_context.
        std::vector<std::string> roots(project_roots.begin(), project_roots.end());
        roots.insert(roots.end(), offered->project_roots.begin(), offered->project_roots.end());
        auto analysis = analyse(services, *rustup, roots, AnalysisCallbacks{cancelled, nullptr, nullptr});
        if (!analysis)
            return std::unexpected(analysis.error() == RustToolchainFailure::Cancelled ? UninstallStop::Cancelled : UninstallStop::AnalysisFailed);
        if (selection != nullptr) {
            ComparisonKeySet found;
            // Built from the offer and not from the new analysis: a selected toolchain that has
            // since become protected still resolves here and is counted as skipped below, instead
            // of failing the whole selection.
            for (const auto& entry : offered->offered) found.insert(filesystem::path_identity::comparison_key(WindowsPath(entry.path)));
            if (!check_selection_resolved(*selection, found)) return std::unexpected(UninstallStop::SelectionUnresolved);
        }
        const auto chosen = [&](const RustToolchainEntry& entry) {
            return selection == nullptr || path_set_contains(*selection, WindowsPath(entry.path));
        };
        UninstallPlan plan;
        for (const auto& toolchain : analysis->removable) {
            if (!chosen(toolchain.entry)) continue;
            // Filters out toolchains that turned up after the scan; they are not counted as
            // skipped, since they were not part of the offer.
            if (std::ranges::none_of(offered->offered, [&](const RustToolchainEntry& entry) { return same_toolchain(entry, toolchain.entry); }))
                continue;
            // The scan never offers what it could not measure completely; neither does the execution.
            if (!toolchain.measurement_complete) {
                ++plan.skipped;
                continue;
            }
            plan.bytes_expected = shared::saturating_add(plan.bytes_expected, toolchain.bytes);
            plan.chosen.push_back(toolchain);
        }
        // Offered and still installed, but protected (a new default, override or pin) or linked
        // now: left alone and counted.
        for (const auto& entry : offered->offered) {
            // An offered toolchain that is no longer listed is already gone and needs no count.
            // One with an incomplete measurement is still in `removable`, so the test below does
            // not count it a second time.
            if (!chosen(entry) || !analysis->listed.contains(entry.name)) continue;
            if (std::ranges::none_of(analysis->removable, [&](const RemovableRustToolchain& t) { return same_toolchain(t.entry, entry); }))
                ++plan.skipped;
        }
        return plan;
    };
    // A cancelled analysis is blocked with every count 0; any other failure is a failed preflight.
    steps.preflight_failed = [](UninstallStop stop) {
        if (stop == UninstallStop::Cancelled) return result(CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled);
        return preflight_failed_result(rust_toolchains_rule_id, CleanupActionKind::Command);
    };
    // Reports what would be uninstalled from the plan alone; no uninstall command is run.
    steps.dry_run = [](const UninstallPlan& plan) {
        auto out = result(CleanupActionStatus::Previewed, std::nullopt);
        out.bytes_expected = plan.bytes_expected;
        out.affected_item_count = plan.chosen.size();
        return out;
    };
    steps.act = [&](const UninstallPlan& plan, const shared::CancellationCheck& cancelled) -> std::expected<Uninstalled, CleanupActionResult> {
        Uninstalled acted;
        // Toolchains go one at a time, largest first as the analysis sorted them. A failed run is
        // counted and the loop goes on, while cancellation ends it.
        for (const auto& toolchain : plan.chosen) {
            if (cancelled()) {
                acted.cancelled = true;
                break;
            }
            auto run = services.runner.run_tool("rustup.toolchain-uninstall", *rustup, {"toolchain", "uninstall", toolchain.entry.name},
                                                uninstall_limits, cancelled);
            // The interrupted toolchain is counted neither as failed nor as uninstalled, because
            // how far rustup got is unknown.
            if (!run && run.error() == ToolRunFailure::Cancelled) {
                acted.cancelled = true;
                break;
            }
            if (!run || run->exit_code != 0)
                ++acted.failed;
            else
                acted.uninstalled.push_back(&toolchain);
        }
        return acted;
    };
    // The listing after uninstalling cannot be cancelled: a cancelled execution still reports what went.
    steps.verify = [&](const UninstallPlan&, const Uninstalled&,
                       const shared::CancellationCheck&) -> std::expected<std::vector<RustToolchainEntry>, UninstallStop> {
        // The check passes a callback that is always false instead of the one it is given.
        auto listed = list_toolchains(services.runner, *rustup, [] { return false; });
        if (!listed) return std::unexpected(UninstallStop::AnalysisFailed);
        return std::move(*listed);
    };
    // Turns exit codes into outcomes by way of the new listing. Say one toolchain was skipped, one
    // run failed, and two exited with 0 but one of those is still listed: failed is 1 + 1 + 1 = 3,
    // affected is 1, and the result is Partial with ItemsSkipped.
    steps.settle = [](const UninstallPlan& plan, const Uninstalled& acted,
                      const std::expected<std::vector<RustToolchainEntry>, UninstallStop>& listed) {
        std::uint64_t failed = shared::saturating_add(acted.failed, plan.skipped);
        std::uint64_t affected = 0, released = 0;
        // A separate holder is needed because `out` is assigned as a whole further down, which
        // would wipe names noted in it directly.
        CleanupActionResult named;  // the names of the toolchains uninstalled
        for (const auto* toolchain : acted.uninstalled) {
            // Without a new listing nothing proves a removal, so each toolchain counts as still
            // there and no bytes are claimed as released.
            const bool still_listed = !listed || std::ranges::any_of(*listed, [&](const RustToolchainEntry& entry) {
                return entry.name == toolchain->entry.name;
            });
            if (still_listed) {
                failed = shared::saturating_add(failed, std::uint64_t{1});
            } else {
                ++affected;
                released = shared::saturating_add(released, toolchain->bytes);
                history::note_removed_item(named, toolchain->entry.name);
            }
        }
        log::info(log_target,
                  "rust_toolchains_uninstall_finished expected_bytes={} released_bytes={} affected_toolchains={} failed_toolchains={} cancelled={}",
                  plan.bytes_expected, released, affected, failed, acted.cancelled);
        CleanupActionResult out;
        // Cancellation takes precedence over failures, and removals already confirmed turn Blocked
        // into Partial. A plan with nothing chosen and nothing skipped has failed at 0 and ends as
        // Completed.
        if (acted.cancelled)
            out = result(affected == 0 ? CleanupActionStatus::Blocked : CleanupActionStatus::Partial, CleanupReasonCode::Cancelled);
        else if (failed == 0)
            out = result(CleanupActionStatus::Completed, std::nullopt);
        else
            out = result(affected == 0 ? CleanupActionStatus::Failed : CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped);
        out.bytes_expected = plan.bytes_expected;
        out.released_bytes = released;
        out.affected_item_count = affected;
        out.failed_item_count = failed;
        out.removed_items = std::move(named.removed_items);
        out.omitted_removed_item_count = named.omitted_removed_item_count;
        return out;
    };
    // The guard is asked anew at each check, so a cancellation that arrives midway is noticed.
    return run_command_clean(steps, dry_run, [&guard] { return guard.is_cancelled(); });
}

}  // namespace quillfern::core::cleanup::cleaners::rust_toolchains
