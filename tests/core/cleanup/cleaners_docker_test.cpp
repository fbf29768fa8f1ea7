/*
 * Exercises the Docker build-cache cleaner against queued answers, so no Docker is needed. The
 * checks build up in layers: size texts to bytes, listings to a total of reclaimable records, and
 * then whole executions through the scripted runner. An execution lists the cache, prunes it and
 * lists it again; the difference between the two listings, not what the prune prints, gives the
 * released bytes. Each run takes the next queued answer, so the scripts follow that order, and a
 * script ends where the execution is expected to stop.
 */
#include "core/cleanup/cleaners/docker_build_cache.hpp"

#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace cleaners_docker_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using docker_build_cache::DockerCleanError;
using docker_build_cache::Measurement;
using quillfern::core::log::ScopedCapture;
namespace operation = quillfern::core::shared::operation;

namespace {

struct ScriptedRunner final : ToolRunnerPort {
    mutable std::deque<std::expected<ToolRunOutput, ToolRunFailure>> answers;
    mutable std::vector<std::string> started;
    mutable std::vector<std::vector<std::string>> arguments;

    void answer(std::string stdout_text, int exit_code = 0, std::uint64_t stderr_bytes = 0) {
        // The 4 is the elapsed time and turns up as elapsed_ms=4 in the log check at the end, next
        // to the scripted stderr byte count.
        answers.push_back(ToolRunOutput{std::move(stdout_text), stderr_bytes, 4, exit_code});
    }
    void fail(ToolRunFailure failure) { answers.push_back(std::unexpected(failure)); }

    std::expected<ToolRunOutput, ToolRunFailure> run_tool(std::string_view command_id, const quillfern::core::shared::ExecutableIdentity&,
                                                          const std::vector<std::string>& args, const ToolRunLimits&,
                                                          const quillfern::core::shared::CancellationCheck&) const override {
        started.emplace_back(command_id);
        arguments.push_back(args);
        // An exhausted script answers SpawnFailed instead of reading an empty deque, and the
        // unplanned command is already recorded.
        if (answers.empty()) return std::unexpected(ToolRunFailure::SpawnFailed);
        auto next = answers.front();
        answers.pop_front();
        return next;
    }
};

// Joins raw JSON records with commas inside BuildCache. They are not checked, so tests can pass in
// broken ones; the Images section shows that other parts of the listing are ignored.
std::string listing(std::initializer_list<const char*> records) {
    std::string text = R"({"Images": [], "BuildCache": [)";
    bool first = true;
    for (const char* record : records) {
        if (!first) text += ",";
        text += record;
        first = false;
    }
    return text + "]}";
}

}  // namespace

TEST(DockerSizes, TextsToBytes) {
    // Units are case-sensitive: kB is 1000 bytes, KiB is 1024, and KB and kb are refused. A digit
    // is needed before the point but not after it, and nine fraction digits are the most accepted.
    // 2.25GiB is 2.25 * 1'073'741'824 = 2'415'919'104, while parts of a byte are dropped:
    // 0.0000001kB is 0.0001 bytes, so 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"512B", 512},
        {"1.5kB", 1500},
        {"2.25GiB", 2'415'919'104},
        {"1.GB", 1'000'000'000},
        {"0.0000001kB", 0},
        {"0B", 0},
        {"3KiB", 3072},
        {"1.123456789GB", 1'123'456'789},
        {"16777216TiB", std::nullopt},  // 2^64 bytes: does not fit 64 bits
        {"1KB", std::nullopt},
        {"1 kB", std::nullopt},
        {"-1B", std::nullopt},
        {"1.1234567891GB", std::nullopt},  // ten fraction digits
        {"1.2.3MB", std::nullopt},
        {".5MB", std::nullopt},
        {"+1B", std::nullopt},
        {"1kb", std::nullopt},
        {"12", std::nullopt},
        {"B", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999999999999999999999999TB", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(docker_build_cache::parse_size(text), bytes) << text;
}

TEST(DockerListings, ReclaimableRecordsOnly) {
    EXPECT_EQ(docker_build_cache::measure_listing(listing({})), (Measurement{0, 0}));
    // Only records that are neither in use nor shared count: 1000 + 24 = 1024 bytes. The 0B record
    // qualifies too but adds no item, so the count is 2, not 3.
    EXPECT_EQ(docker_build_cache::measure_listing(listing({R"({"InUse": "false", "Shared": "false", "Size": "1kB", "ID": "a"})",
                                                           R"({"InUse": "true", "Shared": "false", "Size": "5GB"})",
                                                           R"({"InUse": "false", "Shared": "true", "Size": "5GB"})",
                                                           R"({"InUse": "false", "Shared": "false", "Size": "0B"})",
                                                           R"({"InUse": "false", "Shared": "false", "Size": "24B"})"})),
              (Measurement{1024, 2}));
    // The flags must be the texts true or false in lower case; a JSON boolean is refused. Each
    // 10000000TB is 10^19 bytes and fits 64 bits, but the sum 2 * 10^19 does not. A missing
    // BuildCache is refused, where an empty one measures as zero.
    const std::vector<std::string> refused{
        R"({"Images": []})",
        listing({R"({"InUse": "false", "Shared": "false"})"}),
        listing({R"({"InUse": false, "Shared": "false", "Size": "1B"})"}),
        listing({R"({"InUse": "False", "Shared": "false", "Size": "1B"})"}),
        listing({R"({"InUse": "false", "Shared": "false", "Size": 1})"}),
        listing({R"({"InUse": "true", "Shared": "true", "Size": "1KB"})"}),  // refused even when not counted
        listing({R"({"InUse": "false", "InUse": "false", "Shared": "false", "Size": "1B"})"}),
        listing({R"({"InUse": "false", "Shared": "false", "Size": "10000000TB"})", R"({"InUse": "false", "Shared": "false", "Size": "10000000TB"})"}),
        R"({"BuildCache": [], "BuildCache": []})",
        R"({"BuildCache": {}})",
        "",
    };
    for (const auto& text : refused)
        EXPECT_EQ(docker_build_cache::measure_listing(text), std::unexpected(DockerCleanError::InvalidOutput)) << text;
}

namespace {

// Built in declaration order: runtime gives storage its paths, and coordinator is constructed from
// storage.
struct DockerCleaner : ::testing::Test {
    quillfern::test::TempDir runtime;
    quillfern::core::shared::storage_paths::StoragePathsCell storage{
        *quillfern::core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    operation::OperationCoordinator coordinator{storage};
    ScriptedRunner runner;
    quillfern::core::shared::ExecutableIdentity tool;
    const ExternalCommandCleaner& docker = docker_build_cache::cleaner();
};

}  // namespace

TEST_F(DockerCleaner, ExecutionOutcomes) {
    using S = CleanupActionStatus;
    using R = CleanupReasonCode;
    // Both non-empty listings hold a single record, so between them only the bytes differ and not
    // the item count.
    const std::string thousand = listing({R"({"InUse": "false", "Shared": "false", "Size": "1kB"})"});
    const std::string hundred = listing({R"({"InUse": "false", "Shared": "false", "Size": "100B"})"});
    const std::string none = listing({});
    struct Row {
        const char* name;
        std::function<void(ScriptedRunner&)> script;
        bool dry_run;
        S status;
        std::optional<R> reason;
        std::uint64_t expected, released, affected, failed;
        std::vector<std::string> commands;
    };
    // With 100 bytes left, 1000 - 100 = 900 are released and the outcome is Completed, yet
    // affected is 0 because one record was listed before and one after. When the second listing is
    // larger, 100 before and 1000 after, released must stay 0 instead of wrapping below zero. The
    // prune text is not needed for the result: an empty one passes as well. In the last row {}
    // fails the verification since it has no BuildCache.
    const std::vector<Row> rows{
        {"dry run", [&](ScriptedRunner& r) { r.answer(thousand); }, true, S::Previewed, std::nullopt, 1000, 0, 0, 0, {"docker.system-df"}},
        {"empty", [&](ScriptedRunner& r) { r.answer(none); }, false, S::Completed, std::nullopt, 0, 0, 0, 0, {"docker.system-df"}},
        {"preflight exits 1", [&](ScriptedRunner& r) { r.answer(thousand, 1); }, false, S::Failed, R::PreflightFailed, 0, 0, 0, 1,
         {"docker.system-df"}},
        {"prune", [&](ScriptedRunner& r) { r.answer(thousand); r.answer("Total: 1kB"); r.answer(none); }, false, S::Completed, std::nullopt,
         1000, 1000, 1, 0, {"docker.system-df", "docker.builder-prune", "docker.system-df"}},
        {"100 left", [&](ScriptedRunner& r) { r.answer(thousand); r.answer(""); r.answer(hundred); }, false, S::Completed, std::nullopt, 1000,
         900, 0, 0, {"docker.system-df", "docker.builder-prune", "docker.system-df"}},
        // The listing after the prune still shows the whole cache: nothing of it was freed.
        {"all left", [&](ScriptedRunner& r) { r.answer(thousand); r.answer(""); r.answer(thousand); }, false, S::Partial, R::VerificationFailed,
         1000, 0, 0, 1, {"docker.system-df", "docker.builder-prune", "docker.system-df"}},
        {"more after", [&](ScriptedRunner& r) { r.answer(hundred); r.answer(""); r.answer(thousand); }, false, S::Partial, R::VerificationFailed,
         100, 0, 0, 1, {"docker.system-df", "docker.builder-prune", "docker.system-df"}},
        {"prune exits 1", [&](ScriptedRunner& r) { r.answer(thousand); r.answer("", 1, 33); }, false, S::Failed, R::ExecutionFailed, 1000, 0,
         0, 1, {"docker.system-df", "docker.builder-prune"}},
        {"executable changed", [&](ScriptedRunner& r) { r.answer(thousand); r.fail(ToolRunFailure::ExecutableChanged); }, false, S::Failed,
         R::ExecutionFailed, 1000, 0, 0, 1, {"docker.system-df", "docker.builder-prune"}},
        {"verify fails", [&](ScriptedRunner& r) { r.answer(thousand); r.answer(""); r.answer("{}"); }, false, S::Partial, R::VerificationFailed,
         1000, 0, 0, 1, {"docker.system-df", "docker.builder-prune", "docker.system-df"}},
    };
    auto guard = coordinator.begin(operation::OperationKind::Cleanup);
    // Must stop the test here, because the guard is dereferenced below.
    ASSERT_TRUE(guard);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears answers and recorded commands, so each row sees only its own runs.
        runner = ScriptedRunner{};
        row.script(runner);
        const auto result = docker.execute(runner, tool, row.dry_run, *guard);
        EXPECT_EQ(result.rule_id, "special.docker-build-cache");
        EXPECT_EQ(result.action_kind, CleanupActionKind::Command);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.reason_code, row.reason);
        EXPECT_EQ(result.bytes_expected, row.expected);
        EXPECT_EQ(result.released_bytes, row.released);
        EXPECT_EQ(result.affected_item_count, row.affected);
        EXPECT_EQ(result.failed_item_count, row.failed);
        EXPECT_EQ(runner.started, row.commands);
    }
    ScopedCapture capture;
    runner = ScriptedRunner{};
    runner.answer(thousand);
    runner.answer("", 1, 33);
    (void)docker.execute(runner, tool, false, *guard);
    const auto lines = capture->matching("docker_build_cache_prune_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("reason=nonZeroExit stderr_bytes=33 elapsed_ms=4"), std::string::npos) << lines[0];
    // Listing and prune both name the context default, so the cache that was measured is the one
    // pruned.
    EXPECT_EQ(runner.arguments.at(0), (std::vector<std::string>{"--context", "default", "system", "df", "--verbose", "--format", "json"}));
    EXPECT_EQ(runner.arguments.at(1), (std::vector<std::string>{"--context", "default", "builder", "prune", "--all", "--force"}));

    runner = ScriptedRunner{};
    // The space in 1 kB makes the size unreadable and with it the whole listing. The preview then
    // reports Limited, not Clean, so an unreadable listing is not taken for an empty cache.
    runner.answer(listing({R"({"InUse": "false", "Shared": "false", "Size": "1 kB"})"}));
    const auto candidate = docker.candidate_from_preview(docker.preview(runner, tool, {}));
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Limited);
    EXPECT_EQ(candidate.category, RuleCategory::Container);
    EXPECT_EQ(candidate.group, CleanupGroup::Container);
}

}  // namespace cleaners_docker_test
