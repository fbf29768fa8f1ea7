/*
 * Measures the Docker build cache from a JSON disk-usage listing and empties it with the builder's
 * prune command. A listing run goes through read_listing to measure_listing, which has parse_size
 * turn each record's size text into bytes and adds up the records that can be freed. An execution
 * lists, prunes and lists again. Its success is judged by comparing the two listings, not by what
 * the prune printed.
 */
#include "core/cleanup/cleaners/docker_build_cache.hpp"

#include "core/cleanup/cleaners/command_clean_flow.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/record_codec.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace quillfern::core::cleanup::cleaners::docker_build_cache {

namespace {

using shared::record_codec::Json;
using Clock = std::chrono::steady_clock;
using u128 = unsigned __int128;

// Both commands name the context, so the listing and the prune reach the same engine whichever
// context is currently selected. The verbose form is needed because it lists the single
// build-cache records.
const std::vector<std::string> listing_arguments{"--context", "default", "system", "df", "--verbose", "--format", "json"};
// With --all the prune is not limited to dangling records, and --force skips the confirmation
// prompt.
const std::vector<std::string> prune_arguments{"--context", "default", "builder", "prune", "--all", "--force"};
constexpr ToolRunLimits listing_limits{4'194'304, 262'144, std::chrono::seconds(10)};
constexpr ToolRunLimits prune_limits{262'144, 262'144, std::chrono::seconds(300)};

struct Unit {
    std::string_view suffix;
    std::uint64_t multiplier;
};
// The order matters: every suffix ends in "B", so the bare "B" must come last. Placed first, it
// would match "12kB" and leave "12k", which is no number. Matching is case-sensitive, so "5KB" is
// refused.
constexpr std::array<Unit, 9> units{{{"TiB", 1'099'511'627'776ULL}, {"GiB", 1'073'741'824ULL}, {"MiB", 1'048'576ULL}, {"KiB", 1'024ULL},
                                     {"TB", 1'000'000'000'000ULL}, {"GB", 1'000'000'000ULL}, {"MB", 1'000'000ULL}, {"kB", 1'000ULL},
                                     {"B", 1ULL}}};

// True for an empty text as well, which lets a size without a fraction pass; parse_size checks for
// an empty whole part itself.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits to a 128-bit value; none on overflow.
std::optional<u128> to_u128(std::string_view digits) {
    // Expects nothing but digits, which the caller has checked; an empty text gives 0.
    u128 value = 0;
    for (char c : digits) {
        // Tested before the step, leaving room for the largest digit: up to this bound, value * 10
        // + 9 still fits.
        if (value > (~u128{0} - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Checks by division before multiplying, since the product itself would wrap unnoticed. The test
// for zero keeps the division valid.
std::optional<u128> multiply(u128 a, u128 b) {
    if (a != 0 && b > ~u128{0} / a) return std::nullopt;
    return a * b;
}

// Failures other than the two named ones, including kinds added later, fall to CommandUnavailable.
DockerCleanError from_failure(ToolRunFailure failure) {
    switch (failure) {
        case ToolRunFailure::Cancelled: return DockerCleanError::Cancelled;
        case ToolRunFailure::ExecutableChanged: return DockerCleanError::ExecutableChanged;
        default: return DockerCleanError::CommandUnavailable;
    }
}

// The listing's text is parsed only after the run took place and exited with 0, so a failed run is
// not mistaken for invalid output.
std::expected<Measurement, DockerCleanError> read_listing(const std::expected<ToolRunOutput, ToolRunFailure>& run) {
    if (!run) return std::unexpected(from_failure(run.error()));
    if (run->exit_code != 0) return std::unexpected(DockerCleanError::NonZeroExit);
    return measure_listing(run->stdout_bytes);
}

void log_failure(std::string_view stage, DockerCleanError error) {
    log::warn(log_target, "docker_build_cache_cleaner_failed stage={} reason={}", stage, error_name(error));
}

CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    return command_result(docker_build_cache_rule_id, CleanupActionKind::Command, status, reason);
}

class DockerBuildCacheCleaner final : public ExternalCommandCleaner {
public:
    std::string_view rule_id() const override { return docker_build_cache_rule_id; }
    std::string_view strategy_id() const override { return "docker-build-cache-v2-local-default-context"; }
    RuleCategory category() const override { return RuleCategory::Container; }
    // Points into this object, so the span is valid as long as the cleaner lives.
    std::span<const std::string> executable_names() const override { return names_; }

    ExternalCommandPreview preview(const ToolRunnerPort& runner, const shared::ExecutableIdentity& tool,
                                   const shared::CancellationCheck& cancelled) const override {
        // Taken before the tool is started, so that the time of the listing is included.
        const auto started = Clock::now();
        return preview_from_measurement(read_listing(runner.run_tool("docker.system-df", tool, listing_arguments, listing_limits, cancelled)),
                                        [](DockerCleanError error) { log_failure("preview", error); }, started);
    }

    CleanupActionResult execute(const ToolRunnerPort& runner, const shared::ExecutableIdentity& tool, bool dry_run,
                                const shared::operation::OperationGuard& guard) const override {
        // Serves both the first listing and the check after the prune, so that the two
        // measurements are made alike.
        const auto measure = [&](const shared::CancellationCheck& cancelled) {
            return read_listing(runner.run_tool("docker.system-df", tool, listing_arguments, listing_limits, cancelled));
        };
        // The prune hands nothing on to the later steps, hence the monostate as its outcome.
        CommandCleanSteps<Measurement, DockerCleanError, std::monostate, Measurement> steps;
        steps.rule_id = docker_build_cache_rule_id;
        steps.measure = measure;
        steps.preflight_failed = [](DockerCleanError error) {
            log_failure("execute_preflight", error);
            return preflight_failed_result(docker_build_cache_rule_id, CleanupActionKind::Command);
        };
        steps.dry_run = [](const Measurement& before) {
            auto out = result(CleanupActionStatus::Previewed, std::nullopt);
            out.bytes_expected = before.bytes;
            return out;
        };
        // Bytes are enough here: measure_listing counts a record only when its size is above 0, so
        // zero bytes also means zero items.
        steps.nothing_to_do = [](const Measurement& before) { return before.bytes == 0; };
        steps.act = [&](const Measurement& before, const shared::CancellationCheck& cancelled)
            -> std::expected<std::monostate, CleanupActionResult> {
            auto prune = runner.run_tool("docker.builder-prune", tool, prune_arguments, prune_limits, cancelled);
            // Two kinds of failure with the same result but different log lines: a run that did
            // not take place has a reason to name, a non-zero exit has run figures to report.
            if (!prune || prune->exit_code != 0) {
                if (!prune)
                    log_failure("prune", from_failure(prune.error()));
                else
                    log::warn(log_target, "docker_build_cache_prune_failed reason=nonZeroExit stderr_bytes={} elapsed_ms={}", prune->stderr_bytes,
                              prune->elapsed_ms);
                return std::unexpected(execution_failed_result(docker_build_cache_rule_id, CleanupActionKind::Command, before.bytes));
            }
            // The prune's output is not parsed; just its length is logged, and the second listing
            // decides what was freed.
            log::info(log_target, "docker_build_cache_prune_completed stdout_bytes={} stderr_bytes={} elapsed_ms={}", prune->stdout_bytes.size(),
                      prune->stderr_bytes, prune->elapsed_ms);
            return std::monostate{};
        };
        steps.verify = [&](const Measurement&, std::monostate, const shared::CancellationCheck& cancelled) { return measure(cancelled); };
        steps.settle = [](const Measurement& before, std::monostate, const std::expected<Measurement, DockerCleanError>& after) {
            if (!after) {
                log_failure("execute_verify", after.error());
                return verification_failed_result(docker_build_cache_rule_id, CleanupActionKind::Command, before.bytes);
            }
            // A prune after which the listing still shows all it was to free freed nothing: not
            // completed, whatever the prune answered.
            if (after->bytes >= before.bytes) {
                log::warn(log_target, "docker_build_cache_prune_unverified bytes_before={} bytes_after={} items_after={}", before.bytes,
                          after->bytes, after->items);
                // No released bytes or affected items are set, as the listing shows no gain.
                auto out = result(CleanupActionStatus::Partial, CleanupReasonCode::VerificationFailed);
                out.bytes_expected = before.bytes;
                out.failed_item_count = after->items != 0 ? after->items : 1;
                return out;
            }
            // From here on the second listing is smaller, so the subtraction cannot wrap. A
            // remainder is accepted: 1000 bytes before and 300 after is completed with 700
            // released.
            auto out = result(CleanupActionStatus::Completed, std::nullopt);
            out.bytes_expected = before.bytes;
            out.released_bytes = before.bytes - after->bytes;
            // The number of records can stay equal or grow even though the bytes fell, for
            // instance when new small ones appeared, so this difference needs its own guard.
            out.affected_item_count = before.items > after->items ? before.items - after->items : 0;
            return out;
        };
        // The steps refer to locals and parameters of this method and must not be kept beyond this
        // call.
        return run_command_clean(steps, dry_run, [&guard] { return guard.is_cancelled(); });
    }

private:
    std::array<std::string, 2> names_{"docker", "docker.exe"};
};

}  // namespace

// Indexed by the enumerator's value, so a new enumerator needs its name at the same position.
std::string_view error_name(DockerCleanError error) {
    static constexpr std::array<std::string_view, 5> names{"Cancelled", "ExecutableChanged", "CommandUnavailable", "NonZeroExit",
                                                           "InvalidOutput"};
    return names[static_cast<std::size_t>(error)];
}

// Works in whole numbers, without floating-point rounding. For "1.5kB" the whole part gives 1 *
// 1000 and the fraction 5 * 1000 / 10, together 1500. "2.25GiB" gives 2147483648 + 268435456 =
// 2415919104.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    const Unit* unit = nullptr;
    for (const auto& candidate : units) {
        if (candidate.suffix.size() == 3 && text.size() < 3) continue;
        if (text.ends_with(candidate.suffix)) {
            unit = &candidate;
            break;
        }
    }
    if (unit == nullptr) return std::nullopt;
    const std::string_view number = text.substr(0, text.size() - unit->suffix.size());
    const auto dot = number.find('.');
    // Without a dot the position is npos and substr takes the whole text.
    const std::string_view whole = number.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    // Signs, spaces and a second dot fail the digit test. ".5kB" is refused for its empty whole
    // part, while "12.B" passes as 12. Nine fraction digits at most keep the scale below within
    // 10^9.
    if (whole.empty() || !all_digits(whole) || !all_digits(fraction) || fraction.size() > 9) return std::nullopt;
    const auto whole_value = to_u128(whole);
    const auto fraction_value = to_u128(fraction);
    if (!whole_value || !fraction_value) return std::nullopt;
    const auto whole_bytes = multiply(*whole_value, unit->multiplier);
    const auto fraction_product = multiply(*fraction_value, unit->multiplier);
    if (!whole_bytes || !fraction_product) return std::nullopt;
    u128 scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    // The multiplication came first so that only parts of a byte are cut off; dividing 5 by 10
    // first would lose the fraction entirely. "0.5B" comes out as 0.
    const u128 fraction_bytes = *fraction_product / scale;
    if (*whole_bytes > ~u128{0} - fraction_bytes) return std::nullopt;
    const u128 bytes = *whole_bytes + fraction_bytes;
    // The 128-bit steps can exceed the result type: "16777216TiB" is exactly 2^64 and is refused,
    // one TiB less still fits.
    if (bytes > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

// One record that cannot be understood refuses the whole listing, because skipping it would make
// the measurement too small without notice.
std::expected<Measurement, DockerCleanError> measure_listing(std::string_view listing) {
    const auto invalid = std::unexpected(DockerCleanError::InvalidOutput);
    Json document;
    try {
        document = shared::record_codec::parse_strict(listing);
    } catch (...) {
        return invalid;
    }
    if (!document.is_object()) return invalid;
    const auto records = document.find("BuildCache");
    // A missing list is an error, but an empty one is a valid measurement of zero.
    if (records == document.end() || !records->is_array()) return invalid;
    Measurement measured;
    for (const auto& record : *records) {
        if (!record.is_object()) return invalid;
        const auto in_use = record.find("InUse");
        const auto shared_flag = record.find("Shared");
        const auto size = record.find("Size");
        if (in_use == record.end() || shared_flag == record.end() || size == record.end()) return invalid;
        if (!in_use->is_string() || !shared_flag->is_string() || !size->is_string()) return invalid;
        const auto& in_use_text = in_use->get_ref<const std::string&>();
        const auto& shared_text = shared_flag->get_ref<const std::string&>();
        // The flags are expected as texts, not JSON booleans, and any other wording is refused
        // rather than taken for false.
        if ((in_use_text != "true" && in_use_text != "false") || (shared_text != "true" && shared_text != "false")) return invalid;
        // Read before the flags are considered, so an unreadable size refuses the listing even on
        // a record that is in use.
        const auto bytes = parse_size(size->get_ref<const std::string&>());
        if (!bytes) return invalid;
        // A free record of 1.5kB, one in use of 2kB and a free one of 0B give 1500 bytes and 1
        // item. Leaving out empty records is what lets nothing_to_do look at the bytes alone.
        if (in_use_text == "false" && shared_text == "false" && *bytes > 0) {
            if (__builtin_add_overflow(measured.bytes, *bytes, &measured.bytes)) return invalid;
            if (__builtin_add_overflow(measured.items, std::uint64_t{1}, &measured.items)) return invalid;
        }
    }
    return measured;
}

// The instance is created on the first call and lasts until the program ends, so the reference may
// be kept.
const ExternalCommandCleaner& cleaner() {
    static const DockerBuildCacheCleaner instance;
    return instance;
}

}  // namespace quillfern::core::cleanup::cleaners::docker_build_cache
