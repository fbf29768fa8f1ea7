/*
 * Sizes and empties conda's index cache, package tarballs and log files through conda's own clean
 * command. A measuring run goes through read_run, which sorts out runs that failed, and then
 * measure_report, which turns the JSON report into bytes and items. A preview needs one such dry
 * run. An execution fills in a set of steps for the shared command flow: measure, clean, measure
 * again, then settle the result by comparing the two measurements.
 */
#include "core/cleanup/cleaners/conda_cache.hpp"

#include "core/cleanup/cleaners/command_clean_flow.hpp"
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/record_codec.hpp"

#include <array>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace quillfern::core::cleanup::cleaners::conda_cache {

namespace {

using shared::record_codec::Json;
using Clock = std::chrono::steady_clock;

// Both lists must name the same caches. If they drifted apart, the measurements before and after
// would cover something other than what the clean removes.
const std::vector<std::string> preview_arguments{"clean", "--index-cache", "--tarballs", "--logfiles", "--dry-run", "--json"};
// With --yes conda does not stop at its confirmation prompt.
const std::vector<std::string> clean_arguments{"clean", "--index-cache", "--tarballs", "--logfiles", "--yes", "--json"};
constexpr ToolRunLimits preview_limits{4'194'304, 262'144, std::chrono::seconds(30)};
// The clean gets ten times as long as a dry run, 300 seconds against 30.
constexpr ToolRunLimits clean_limits{4'194'304, 262'144, std::chrono::seconds(300)};

// A well-formed report (duplicate keys refused, every member of its type), not yet judged.
struct Report {
    // Passed on as the report states it; the callers decide what a false means.
    bool success = false;
    Measurement measured;
    // The total conda states itself, kept apart from the summed sizes so that measure_report can
    // compare them. It stays 0 when the report gives none.
    std::uint64_t total_size = 0;
};
// Declared ahead because the cleaner class below already calls it.
std::optional<Report> read_report(std::string_view report);

// Cancellation and a changed executable keep their own reason; every other failure, including
// kinds added later, falls to CommandUnavailable.
CondaCleanError from_failure(ToolRunFailure failure) {
    switch (failure) {
        case ToolRunFailure::Cancelled: return CondaCleanError::Cancelled;
        case ToolRunFailure::ExecutableChanged: return CondaCleanError::ExecutableChanged;
        default: return CondaCleanError::CommandUnavailable;
    }
}

// A list of texts, or none when the value is not one.
std::optional<std::uint64_t> text_count(const Json& value) {
    // An empty array gives a count of 0, which differs from none: none makes read_report refuse
    // the whole report.
    if (!value.is_array()) return std::nullopt;
    for (const auto& item : value)
        if (!item.is_string()) return std::nullopt;
    return value.size();
}

// The checks run from the outside in. The exit code is judged before the text, so a failed run is
// NonZeroExit even if it printed a readable report.
std::expected<Measurement, CondaCleanError> read_run(const std::expected<ToolRunOutput, ToolRunFailure>& run) {
    if (!run) return std::unexpected(from_failure(run.error()));
    if (run->exit_code != 0) return std::unexpected(CondaCleanError::NonZeroExit);
    return measure_report(run->stdout_bytes);
}

void log_failure(std::string_view stage, CondaCleanError error) {
    log::warn(log_target, "conda_cache_cleaner_failed stage={} reason={}", stage, error_name(error));
}

const FixedCleanerRule& rule() { return *find_fixed_rule(conda_cache_rule_id); }

CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    return command_result(conda_cache_rule_id, CleanupActionKind::Command, status, reason);
}

// Holds nothing but its executable names; what a call needs comes in as arguments, so one constant
// instance can serve every caller.
class CondaCacheCleaner final : public ExternalCommandCleaner {
public:
    std::string_view rule_id() const override { return conda_cache_rule_id; }
    std::string_view strategy_id() const override { return "conda-cache-v1-safe-metadata-tarballs-logs"; }
    RuleCategory category() const override { return RuleCategory::Development; }
    // The span points into this object and is valid as long as the cleaner lives, which for the
    // instance of cleaner() is until the program ends.
    std::span<const std::string> executable_names() const override { return names_; }

    ExternalCommandPreview preview(const ToolRunnerPort& runner, const shared::ExecutableIdentity& tool,
                                   const shared::CancellationCheck& cancelled) const override {
        // Taken before the tool is started, so that time counted from it includes conda's run.
        const auto started = Clock::now();
        return preview_from_measurement(read_run(runner.run_tool("conda.clean-preview", tool, preview_arguments, preview_limits, cancelled)),
                                        [](CondaCleanError error) { log_failure("preview", error); }, started);
    }

    CleanupActionResult execute(const ToolRunnerPort& runner, const shared::ExecutableIdentity& tool, bool dry_run,
                                const shared::operation::OperationGuard& guard) const override {
        // Used for the measurement before and the one after the clean, so both ask conda the same
        // question and their numbers can be compared.
        const auto measure = [&](const shared::CancellationCheck& cancelled) {
            return read_run(runner.run_tool("conda.clean-preview", tool, preview_arguments, preview_limits, cancelled));
        };
        // The monostate stands for the outcome of the clean: once it succeeded it has nothing to
        // hand on to verify and settle.
        CommandCleanSteps<Measurement, CondaCleanError, std::monostate, Measurement> steps;
        steps.rule_id = conda_cache_rule_id;
        steps.measure = measure;
        // The precise error goes to the log alone; the result is built without it.
        steps.preflight_failed = [](CondaCleanError error) {
            log_failure("execute_preflight", error);
            return preflight_failed_result(conda_cache_rule_id, CleanupActionKind::Command);
        };
        steps.dry_run = [](const Measurement& before) {
            auto out = result(CleanupActionStatus::Previewed, std::nullopt);
            out.bytes_expected = before.bytes;
            return out;
        };
        // Bytes alone would not do, since index-cache and log files count as items without a size:
        // 0 bytes with 3 log files is still something to clean.
        steps.nothing_to_do = [](const Measurement& before) { return before.bytes == 0 && before.items == 0; };
        steps.act = [&](const Measurement& before, const shared::CancellationCheck& cancelled)
            -> std::expected<std::monostate, CleanupActionResult> {
            auto clean = runner.run_tool("conda.clean", tool, clean_arguments, clean_limits, cancelled);
            // The clean counts as done only if it ran, exited with 0 and reported success. Its
            // report goes through read_report, not measure_report, so here the tarball sizes need
            // not add up to the total.
            std::optional<CondaCleanError> clean_error;
            if (!clean) clean_error = from_failure(clean.error());
            else if (clean->exit_code != 0) clean_error = CondaCleanError::NonZeroExit;
            else if (auto report = read_report(clean->stdout_bytes); !report || !report->success) clean_error = CondaCleanError::InvalidOutput;
            if (!clean_error) return std::monostate{};
            log_failure("clean", *clean_error);
            // What a clean that broke off had already removed is not known here, so just the bytes
            // measured beforehand are handed on.
            return std::unexpected(execution_failed_result(conda_cache_rule_id, CleanupActionKind::Command, before.bytes));
        };
        steps.verify = [&](const Measurement&, std::monostate, const shared::CancellationCheck& cancelled) { return measure(cancelled); };
        steps.settle = [](const Measurement& before, std::monostate, const std::expected<Measurement, CondaCleanError>& after) {
            // The clean reported success, but without a second measurement nothing confirms it, so
            // it is not answered as completed.
            if (!after) {
                log_failure("execute_verify", after.error());
                return verification_failed_result(conda_cache_rule_id, CleanupActionKind::Command, before.bytes);
            }
            log::info(log_target, "conda_cache_clean_completed bytes_before={} bytes_after={} items_before={} items_after={}", before.bytes,
                      after->bytes, before.items, after->items);
            // Nothing is left, so everything measured before counts as released.
            if (after->bytes == 0 && after->items == 0) {
                auto out = result(CleanupActionStatus::Completed, std::nullopt);
                out.bytes_expected = out.released_bytes = before.bytes;
                out.affected_item_count = before.items;
                return out;
            }
            // Something remains. With 500 bytes in 10 items before and 200 bytes in 4 items after,
            // this gives 300 released, 6 affected and 4 failed.
            auto out = result(CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed);
            out.bytes_expected = before.bytes;
            // The caches may have grown between the runs; without the comparison the unsigned
            // subtraction would wrap to a huge number. The same holds for the items below.
            out.released_bytes = before.bytes > after->bytes ? before.bytes - after->bytes : 0;
            out.affected_item_count = before.items > after->items ? before.items - after->items : 0;
            // At least 1, so that a partial result does not show zero failed items.
            out.failed_item_count = after->items != 0 ? after->items : 1;
            return out;
        };
        // The steps hold references to locals and parameters of this method, so they must not
        // outlive this call.
        return run_command_clean(steps, dry_run, [&guard] { return guard.is_cancelled(); });
    }

private:
    std::array<std::string, 2> names_{"conda", "conda.exe"};
};

}  // namespace

// The enumerator's value is the index, so the names must stand in the order of the enum:
// NonZeroExit is 3 and finds the fourth name.
std::string_view error_name(CondaCleanError error) {
    static constexpr std::array<std::string_view, 5> names{"Cancelled", "ExecutableChanged", "CommandUnavailable", "NonZeroExit",
                                                           "InvalidOutput"};
    return names[static_cast<std::size_t>(error)];
}

// Tarballs of 300 and 200 bytes with a stated total of 500 give 500 bytes; a stated total of 600
// is refused. A report without tarballs passes, as both sides are 0.
std::expected<Measurement, CondaCleanError> measure_report(std::string_view text) {
    const auto report = read_report(text);
    // A report that says it failed is not a measurement; the sizes must add up to the total.
    if (!report || !report->success || report->measured.bytes != report->total_size) return std::unexpected(CondaCleanError::InvalidOutput);
    return report->measured;
}

namespace {

// A missing section counts as nothing, while a section of the wrong type refuses the whole report,
// so that a half-understood report does not yield too small a measurement.
std::optional<Report> read_report(std::string_view report) {
    const std::optional<Report> invalid;
    Json document;
    // Turns a parser exception into none, as malformed output from the tool is an expected case
    // here.
    try {
        document = shared::record_codec::parse_strict(report);
    } catch (...) {
        return invalid;
    }
    if (!document.is_object()) return invalid;
    const auto success = document.find("success");
    if (success == document.end() || !success->is_boolean()) return invalid;

    Measurement measured;
    if (const auto index_cache = document.find("index_cache"); index_cache != document.end()) {
        if (!index_cache->is_object()) return invalid;
        if (const auto files = index_cache->find("files"); files != index_cache->end()) {
            const auto count = text_count(*files);
            if (!count) return invalid;
            // A plain assignment will do, because nothing has been counted yet; the later sections
            // add to it and check for overflow.
            measured.items = *count;
        }
    }
    if (const auto logfiles = document.find("logfiles"); logfiles != document.end()) {
        const auto count = text_count(*logfiles);
        if (!count || __builtin_add_overflow(measured.items, *count, &measured.items)) return invalid;
    }
    std::uint64_t total_size = 0;
    if (const auto tarballs = document.find("tarballs"); tarballs != document.end()) {
        if (!tarballs->is_object()) return invalid;
        if (const auto total = tarballs->find("total_size"); total != tarballs->end()) {
            // Lets through whole numbers from 0 up; a negative or fractional size refuses the
            // report.
            if (!total->is_number_unsigned()) return invalid;
            total_size = total->get<std::uint64_t>();
        }
        if (const auto sizes = tarballs->find("pkg_sizes"); sizes != tarballs->end()) {
            if (!sizes->is_object()) return invalid;
            // Sizes are nested by folder and then by package. One folder with packages of 300 and
            // 200 bytes adds 500 bytes and 2 items.
            for (const auto& [folder, packages] : sizes->items()) {
                if (!packages.is_object()) return invalid;
                for (const auto& [name, size] : packages.items()) {
                    if (!size.is_number_unsigned()) return invalid;
                    // The builtin returns true when the sum does not fit; the wrapped value it
                    // stored is then dropped with the rest.
                    if (__builtin_add_overflow(measured.bytes, size.get<std::uint64_t>(), &measured.bytes)) return invalid;
                    if (__builtin_add_overflow(measured.items, std::uint64_t{1}, &measured.items)) return invalid;
                }
            }
        }
    }
    return Report{success->get<bool>(), measured, total_size};
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const ExternalCommandCleaner& cleaner() {
    static const CondaCacheCleaner instance;
    return instance;
}

}  // namespace quillfern::core::cleanup::cleaners::conda_cache
