// The toolchain cleaner on a sandbox drive: which toolchains are protected, what a preview offers
// and what an execution has rustup remove.
#include "core/cleanup/cleaners/rust_toolchain_pins.hpp"
#include "core/cleanup/cleaners/rust_toolchains.hpp"

#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/cleaners/registry.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace rust_toolchains_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using namespace quillfern::core::cleanup::cleaners::rust_toolchains;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::log::ScopedCapture;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace operation = quillfern::core::shared::operation;

namespace {

using Roots = std::vector<WindowsPath>;

// The reader keeps its own copy of the roots, so a later change to the caller's list does not
// reach a reader already made.
RootIndexReader index_of(Roots roots) {
    return [roots = std::move(roots)]() -> std::expected<Roots, std::string> { return roots; };
}

}  // namespace

namespace {

// rustup as the cleaner sees it: a toolchain list, an override list, and uninstalls that remove
// the toolchain (its folder and its line) unless told otherwise.
struct FakeRustup final : ToolRunnerPort {
    // Set by the fixture's constructor; an uninstall needs it to turn the toolchain's drive path
    // into the host folder it deletes.
    SandboxMachine* machine = nullptr;
    // Mutable because run_tool is const, yet a successful uninstall has to shorten the list that
    // the next listing prints.
    mutable std::vector<RustToolchainEntry> installed;
    // This is the text rustup prints when there are none. A test with an override replaces it by
    // lines of a folder, white space and a toolchain.
    std::string overrides = "no overrides\n";
    std::set<std::string> stays_listed;  // exit 0, still there
    std::set<std::string> refuses;       // exit 1
    // Holds the names in the order asked for, including those that were then refused, cancelled or
    // left listed.
    mutable std::vector<std::string> uninstall_requests;
    // Runs ahead of the cancellation check, so a test can cancel while a given uninstall is under
    // way.
    std::function<void(const std::string&)> before_uninstall;
    mutable std::optional<ToolRunFailure> list_failure;

    // Answers by command id. Two listings come straight from the fields above, and whatever is
    // left must be an uninstall. Expectations in here fail the running test if the cleaner passes
    // other arguments or limits.
    std::expected<ToolRunOutput, ToolRunFailure> run_tool(std::string_view command_id, const quillfern::core::shared::ExecutableIdentity&,
                                                          const std::vector<std::string>& args, const ToolRunLimits& limits,
                                                          const quillfern::core::shared::CancellationCheck& cancelled) const override {
        // 2 MiB, asked of each command alike.
        EXPECT_EQ(limits.max_stdout_bytes, 2'097'152u);
        if (command_id == "rustup.toolchain-list") {
            EXPECT_EQ(args, (std::vector<std::string>{"toolchain", "list", "-v"}));
            if (list_failure) return std::unexpected(*list_failure);
            std::string text;
            for (const auto& entry : installed) {
                // Builds lines such as "stable (active, default)
                // C:\Users\alice\.rustup\toolchains\stable"; a toolchain that is neither has no
                // brackets. An entry with an empty path ends after its name and a blank, which one
                // preview case uses as invalid output.
                text += entry.name;
                if (entry.is_default && entry.is_active) text += " (active, default)";
                else if (entry.is_default) text += " (default)";
                else if (entry.is_active) text += " (active)";
                text += " " + entry.path + "\n";
            }
            return ToolRunOutput{text, 0, 1, 0};
        }
        if (command_id == "rustup.override-list") return ToolRunOutput{overrides, 0, 1, 0};
        EXPECT_EQ(command_id, "rustup.toolchain-uninstall");
        // The name is the third argument; at() throws if the cleaner passes fewer.
        const std::string name = args.at(2);
        uninstall_requests.push_back(name);
        if (before_uninstall) before_uninstall(name);
        // The request is already recorded at this point but nothing has been removed, so a
        // cancelled uninstall leaves both folder and list entry in place.
        if (cancelled && cancelled()) return std::unexpected(ToolRunFailure::Cancelled);
        if (refuses.contains(name)) return ToolRunOutput{"", 10, 1, 1};
        // For a name in stays_listed the command reports success and changes nothing, so success
        // alone does not prove a removal; the cleaner has to list again.
        if (!stays_listed.contains(name)) {
            const auto found = std::ranges::find(installed, name, &RustToolchainEntry::name);
            if (found != installed.end()) {
                // The folder goes first, because erasing the entry invalidates the iterator that
                // supplies its path.
                std::filesystem::remove_all(machine->host_path(found->path));
                installed.erase(found);
            }
        }
        return ToolRunOutput{"", 0, 1, 0};
    }
};

struct ToolchainCleaner : ::testing::Test {
    quillfern::test::TempDir runtime;  // before the sandbox, which points the temporary folder into itself
    // The coordinator keeps its operations on this storage, so the cell has to be built before it
    // and the temporary folder before both.
    quillfern::core::shared::storage_paths::StoragePathsCell storage{
        *quillfern::core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    operation::OperationCoordinator coordinator{storage};
    SandboxMachine machine;
    quillfern::core::filesystem::FileSystem& files = *quillfern::core::filesystem::file_system();
    FakeRustup rustup;
    // Read anew by each call of services(), so a test may change it between a scan and an
    // execution.
    Roots indexed;
    quillfern::core::applications::ApplicationInventory inventory = quillfern::core::applications::ApplicationInventory::empty();
    // Ends in a backslash, so a toolchain's folder is this text with the name appended.
    const std::string toolchains = R"(C:\Users\alice\.rustup\toolchains\)";

    ToolchainCleaner() {
        store_preview(std::nullopt);  // what an earlier test's scan offered
        rustup.machine = &machine;
        // The tool is entered both by name and in the set. An empty identity is enough, as the
        // fake rustup ignores the one it is given.
        inventory.tools_by_name.emplace("rustup.exe", quillfern::core::shared::ExecutableIdentity{});
        inventory.tools.insert("rustup.exe");
    }

    // A toolchain whose folder holds `files` files of `size` bytes each.
    void install(const std::string& name, int file_count, std::size_t size, bool is_default = false, bool is_active = false) {
        // The toolchain measures file_count times size bytes, for example 2 files of 5 bytes make
        // 10. The list entry added below keeps installation order, not size order.
        for (int i = 0; i < file_count; ++i) machine.write_file(toolchains + name + "\\lib\\f" + std::to_string(i), std::string(size, 'x'));
        rustup.installed.push_back(RustToolchainEntry{name, toolchains + name, is_default, is_active});
    }

    // Builds a fresh index reader each time; rustup and the file system are the fixture's own.
    RustToolchainServices services() { return RustToolchainServices{rustup, files, index_of(indexed)}; }

    // Besides returning the candidate, a preview leaves behind what it offered, and a later
    // execute() is bound to that. Tests that drop the return value call it for this effect.
    CleanupCandidate scan(std::vector<std::string> roots = {}) { return preview(services(), inventory, roots, {}); }

    // Stands for one complete cleanup: it opens an operation, runs the uninstall under its guard
    // and ends the operation on return, so a test can call it several times. A null selection
    // means everything the last scan offered.
    CleanupActionResult execute(const ResolvedSourceSelection* selection = nullptr, bool dry_run = false, std::vector<std::string> roots = {}) {
        auto guard = coordinator.begin(operation::OperationKind::Cleanup);
        EXPECT_TRUE(guard);
        return uninstall(services(), inventory, roots, selection, dry_run, *guard);
    }

    // Keeps the order of the candidate, so comparing the result also checks the sorting by size.
    std::vector<std::string> source_paths(const CleanupCandidate& candidate) {
        std::vector<std::string> paths;
        for (const auto& source : candidate.sources) paths.push_back(source.path);
        return paths;
    }
};

}  // namespace

// Default, active, overridden and pinned toolchains are never offered; the rest are, largest first.
TEST_F(ToolchainCleaner, ProtectionTable) {
    // The sizes of the five protected toolchains, 10 to 50 bytes, all exceed or equal those of the
    // free ones. Any that slipped through would change both the list and the totals.
    install("stable-x86_64-pc-windows-msvc", 1, 10, true, true);
    install("beta-x86_64-pc-windows-msvc", 1, 20, false, true);
    install("nightly-2024-01-01-x86_64-pc-windows-msvc", 1, 30);  // overridden by its channel
    install("1.70-x86_64-pc-windows-msvc", 1, 40);                // pinned by a request root
    install("1.60-x86_64-pc-windows-msvc", 1, 50);                // pinned by an indexed root
    install("1.61-x86_64-pc-windows-msvc", 2, 5);                 // free
    install("1.62-x86_64-pc-windows-msvc", 1, 10);                // free, same size as 1.61
    install("1.70.1-x86_64-pc-windows-msvc", 1, 7);               // free: "1.70" then "." is not the pin
    // The folder name contains a blank and is followed by blanks and a tab, so the toolchain has
    // to be read from the end of the line. It names just the channel, which must still protect the
    // toolchain with the host suffix.
    rustup.overrides = "C:\\src\\project one \t nightly-2024-01-01\n";
    machine.write_file(R"(C:\src\pinned\rust-toolchain)", "1.70\n");
    // Here the pin is the full toolchain name with its host, while the legacy file above gives the
    // bare channel. Both forms protect.
    machine.write_file(R"(C:\src\old\rust-toolchain.toml)", "[toolchain]\nchannel = \"1.60-x86_64-pc-windows-msvc\"\n");
    indexed = {WindowsPath(R"(C:\src\old)")};

    const auto candidate = scan({R"(C:\src\pinned)"});
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Found);
    // 1.61 and 1.62 tie at 10 bytes and come in this order; 1.70.1 follows with 7.
    EXPECT_EQ(source_paths(candidate), (std::vector<std::string>{toolchains + "1.61-x86_64-pc-windows-msvc", toolchains + "1.62-x86_64-pc-windows-msvc",
                                                                 toolchains + "1.70.1-x86_64-pc-windows-msvc"}));
    // 2 x 5 + 10 + 7 = 27 bytes in 2 + 1 + 1 = 4 files. Protected toolchains add nothing to either
    // total.
    EXPECT_EQ(candidate.bytes, 27u);
    EXPECT_EQ(candidate.file_count, 4u);
    EXPECT_EQ(candidate.source_count, 3u);
    EXPECT_TRUE(candidate.selectable);
    EXPECT_TRUE(candidate.running_processes.empty());
    EXPECT_FALSE(candidate.requires_app_close);
    EXPECT_EQ(candidate.category, RuleCategory::Development);
}

TEST_F(ToolchainCleaner, PreviewOutcomes) {
    // rustup missing: not applicable from a complete inventory, limited otherwise.
    auto missing = quillfern::core::applications::ApplicationInventory::empty();
    // An empty inventory does not claim to be complete, so rustup may exist without having been
    // found. Once both flags are set, its absence is certain and the rule does not apply.
    auto candidate = preview(services(), missing, {}, {});
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Limited);
    missing.system_complete = missing.tools_complete = true;
    candidate = preview(services(), missing, {}, {});
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::NotApplicable);
    EXPECT_FALSE(candidate.available);

    // Only the default toolchain: clean, nothing logged.
    install("stable", 1, 10, true, false);
    {
        ScopedCapture capture;
        candidate = scan();
        EXPECT_EQ(candidate.status, CleanupCandidateStatus::Clean);
        EXPECT_FALSE(candidate.selectable);
        EXPECT_TRUE(capture->matching("rust_toolchains_preview_limited").empty());
    }

    // A folder with an unreadable subfolder is shown but blocked; with nothing else, review only.
    install("1.61", 2, 10);
    // The toolchain's own folder can be read but its lib folder cannot, so its size is unknown. It
    // stays visible with a reason, and since no other source is left, nothing can be selected.
    machine.faults().add(FaultRule::fail("list_directory", toolchains + "1.61\\lib", 5));
    candidate = scan();
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::ReviewOnly);
    EXPECT_FALSE(candidate.selectable);
    ASSERT_EQ(candidate.sources.size(), 1u);
    EXPECT_EQ(candidate.sources[0].block_reason, CleanupSourceBlockReason::IncompleteMeasurement);

    // Failures of the analysis: limited, with the reason logged.
    struct Failure {
        std::function<void()> arrange;
        const char* reason;
    };
    // Each case breaks one input of the analysis: a listing that outgrew its limit, a cancelled
    // listing, a toolchain line without a path, and a pin file with an unclosed table header.
    // Without the full list or all the pins nobody can tell which toolchains are in use, so
    // nothing is offered.
    for (const auto& [arrange, reason] : std::vector<Failure>{
             {[&] { rustup.list_failure = ToolRunFailure::OutputLimitExceeded; }, "commandFailed"},
             {[&] { rustup.list_failure = ToolRunFailure::Cancelled; }, "cancelled"},
             {[&] { rustup.installed.push_back({"lonely", "", false, false}); }, "invalidOutput"},
             {[&] { machine.write_file(R"(C:\src\bad\rust-toolchain.toml)", "[toolchain"); indexed = {WindowsPath(R"(C:\src\bad)")}; },
              "projectContextUnavailable"},
         }) {
        // Copied before the case runs, since one case adds a toolchain to the list.
        const auto saved = rustup.installed;
        arrange();
        // A new capture per case, so exactly one line with this case's reason may match.
        ScopedCapture capture;
        candidate = scan();
        EXPECT_EQ(candidate.status, CleanupCandidateStatus::Limited) << reason;
        // The blocked 1.61 from the step above is not shown either: a failed analysis names no
        // toolchain at all.
        EXPECT_TRUE(candidate.sources.empty());
        EXPECT_EQ(capture->matching("rust_toolchains_preview_limited"),
                  std::vector<std::string>{std::string("rust_toolchains_preview_limited reason=") + reason});
        rustup.list_failure.reset();
        rustup.installed = saved;
        // The broken pin file stays on the drive, but is reached only through the index, so
        // clearing the list is enough.
        indexed.clear();
    }
}

// Execution removes the complete removable toolchains only; an incompletely measured one is
// skipped and counted, as the scan never offered it, and a toolchain still listed after a
// successful uninstall counts failed.
TEST_F(ToolchainCleaner, UninstallRemovesWhatThePreviewOffers) {
    install("stable", 1, 10, true, true);
    install("1.61", 1, 100);
    install("1.62", 1, 50);
    install("1.63", 1, 20);  // unreadable inside
    // The file of 20 bytes in lib stays readable; one closed folder beside it is enough to make
    // the whole measurement incomplete.
    machine.make_directory(toolchains + "1.63\\locked");
    machine.faults().add(FaultRule::fail("list_directory", toolchains + "1.63\\locked", 5));

    scan();
    // A dry run reports 100 + 50 = 150 bytes for two toolchains and sends no uninstall to rustup;
    // 1.63 is left out of both numbers.
    auto dry = execute(nullptr, true);
    EXPECT_EQ(dry.status, CleanupActionStatus::Previewed);
    EXPECT_EQ(dry.bytes_expected, 150u);
    EXPECT_EQ(dry.affected_item_count, 2u);
    EXPECT_TRUE(dry.removed_items.empty());
    EXPECT_TRUE(rustup.uninstall_requests.empty());

    // From here on rustup claims to have removed 1.62 but keeps listing it.
    rustup.stays_listed = {"1.62"};
    ScopedCapture capture;
    auto done = execute();
    // Largest first, as in the preview, and 1.63 is never asked for.
    EXPECT_EQ(rustup.uninstall_requests, (std::vector<std::string>{"1.61", "1.62"}));
    EXPECT_EQ(done.status, CleanupActionStatus::Partial);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(done.action_kind, CleanupActionKind::Command);
    // The expectation stays at 150, while only the 100 bytes of 1.61 count as released. The 50 of
    // 1.62 are not credited because the new listing still shows it.
    EXPECT_EQ(done.bytes_expected, 150u);
    EXPECT_EQ(done.released_bytes, 100u);
    EXPECT_EQ(done.affected_item_count, 1u);
    EXPECT_EQ(done.failed_item_count, 2u);  // 1.62 still listed, 1.63 skipped
    EXPECT_EQ(done.removed_items, std::vector<std::string>{"1.61"});  // only what the listing no longer shows
    EXPECT_EQ(capture->matching("rust_toolchains_uninstall_finished"),
              std::vector<std::string>{"rust_toolchains_uninstall_finished expected_bytes=150 released_bytes=100 affected_toolchains=1 "
                                       "failed_toolchains=2 cancelled=false"});
    EXPECT_FALSE(machine.exists(toolchains + "1.61"));
    EXPECT_TRUE(machine.exists(toolchains + "stable"));
}

TEST_F(ToolchainCleaner, SelectionsAndRefusals) {
    install("stable", 1, 10, true, true);
    install("1.61", 1, 100);
    install("1.62", 1, 50);
    scan();

    // A selection names sources by the comparison key of their folder, not by toolchain name.
    ResolvedSourceSelection pick{{quillfern::core::filesystem::path_identity::comparison_key(WindowsPath(toolchains + "1.62"))},
                                 CleanupSourceSelectionMode::Include};
    auto done = execute(&pick);
    // The run is complete although 1.61 is still there: what was not selected counts neither as
    // skipped nor as failed.
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    EXPECT_EQ(done.released_bytes, 50u);
    EXPECT_EQ(rustup.uninstall_requests, std::vector<std::string>{"1.62"});

    // Naming a protected toolchain (or one gone) resolves to nothing removable.
    ResolvedSourceSelection protected_pick{{quillfern::core::filesystem::path_identity::comparison_key(WindowsPath(toolchains + "stable"))},
                                           CleanupSourceSelectionMode::Include};
    // The default toolchain was never offered, so the selection matches nothing and the run fails
    // before any uninstall. The one name asked for is counted as failed.
    done = execute(&protected_pick);
    EXPECT_EQ(done.status, CleanupActionStatus::Failed);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::PreflightFailed);
    EXPECT_EQ(done.failed_item_count, 1u);

    // The offer of the first scan still stands, but 1.62 is gone by now and is not counted. That
    // leaves 1.61, and when rustup refuses it nothing was removed, so the status is Failed and not
    // Partial.
    rustup.refuses = {"1.61"};
    done = execute();
    EXPECT_EQ(done.status, CleanupActionStatus::Failed);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(done.failed_item_count, 1u);

    auto without_tool = quillfern::core::applications::ApplicationInventory::empty();
    // Calls uninstall() directly, because execute() always uses the fixture's inventory, which has
    // rustup. The missing tool decides the outcome even though a scan offered something.
    auto guard = coordinator.begin(operation::OperationKind::Cleanup);
    done = uninstall(services(), without_tool, {}, nullptr, false, *guard);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::RequiredToolUnavailable);
}

// Cancelled during the second of three uninstalls: the first is verified and released.
TEST_F(ToolchainCleaner, CancellationKeepsWhatWasRemoved) {
    install("1.61", 1, 300);
    install("1.62", 1, 200);
    install("1.63", 1, 100);
    scan();
    // The test holds the guard itself, so that the hook below can cancel this very operation while
    // uninstall() is running.
    auto guard = coordinator.begin(operation::OperationKind::Cleanup);
    ASSERT_TRUE(guard);
    // 1.61 goes through untouched. At 1.62 the hook cancels, and the check that follows it in
    // run_tool then reports the cancellation before anything is deleted.
    rustup.before_uninstall = [&](const std::string& name) {
        if (name == "1.62") coordinator.cancel_kind(operation::OperationKind::Cleanup);
    };
    const auto done = uninstall(services(), inventory, {}, nullptr, false, *guard);
    // 1.62 appears because its request was made; 1.63 was never reached.
    EXPECT_EQ(rustup.uninstall_requests, (std::vector<std::string>{"1.61", "1.62"}));
    EXPECT_EQ(done.status, CleanupActionStatus::Partial);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(done.released_bytes, 300u);
    EXPECT_EQ(done.affected_item_count, 1u);
    // Neither the interrupted 1.62 nor the unasked 1.63 counts as failed; the reason code alone
    // tells that the run was cut short.
    EXPECT_EQ(done.failed_item_count, 0u);
}

// The execution removes what the scan offered and is still removable: never a toolchain installed
// after the scan, nor one that came into use since (counted skipped); one the user removed
// meanwhile is not counted at all.
TEST_F(ToolchainCleaner, ExecutionRemovesOnlyWhatTheScanOffered) {
    struct Case {
        const char* name;
        bool scanned;
        // Changes the machine between the scan and the execution, which is the gap these cases are
        // about.
        std::function<void()> after_scan;
        // Called right before the execution. A null pointer selects all that was offered.
        std::function<const ResolvedSourceSelection*()> selection;
        std::vector<std::string> uninstalled;
        CleanupActionStatus status;
        std::optional<CleanupReasonCode> reason;
        std::uint64_t released;
        std::uint64_t failed;
    };
    const auto key = [&](const std::string& name) { return quillfern::core::filesystem::path_identity::comparison_key(WindowsPath(toolchains + name)); };
    const ResolvedSourceSelection nightly_only{{key("nightly")}, CleanupSourceSelectionMode::Include};
    const ResolvedSourceSelection older_only{{key("1.60.0")}, CleanupSourceSelectionMode::Include};
    // Moves both flags to the named toolchain and takes them from all others. "stable" thus loses
    // its protection, but as the scan never offered it, it must still be neither removed nor
    // counted.
    const auto set_default = [&](const std::string& name) {
        for (auto& entry : rustup.installed) entry.is_default = entry.is_active = entry.name == name;
    };
    // The scan offers 1.61.0 with 600 bytes and 1.60.0 with 300, so 900 is the most a run can
    // release. An offered toolchain that became default or pinned is skipped and counts 1; one
    // that the user removed drops out, leaving 300 bytes and no failure. The two failing
    // selections differ in reason: a toolchain the scan never offered is PreflightFailed, an
    // offered one now in use is ItemsSkipped.
    const std::vector<Case> cases{
        {"a toolchain installed after the scan", true, [&] { install("nightly", 1, 5000); }, [] { return nullptr; }, {"1.61.0", "1.60.0"},
         CleanupActionStatus::Completed, std::nullopt, 900, 0},
        {"the default changed after the scan", true, [&] { set_default("1.60.0"); }, [] { return nullptr; }, {"1.61.0"},
         CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 600, 1},
        {"a project pins an offered toolchain after the scan", true, [&] { machine.write_file(R"(C:\src\late\rust-toolchain)", "1.61.0\n"); },
         [] { return nullptr; }, {"1.60.0"}, CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 300, 1},
        {"the user removed an offered toolchain meanwhile", true,
         [&] { std::erase_if(rustup.installed, [](const RustToolchainEntry& e) { return e.name == "1.61.0"; }); }, [] { return nullptr; },
         {"1.60.0"}, CleanupActionStatus::Completed, std::nullopt, 300, 0},
        {"a selection of a toolchain installed after the scan", true, [&] { install("nightly", 1, 5000); }, [&] { return &nightly_only; }, {},
         CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 1},
        {"a selection of an offered toolchain now the default", true, [&] { set_default("1.60.0"); }, [&] { return &older_only; }, {},
         CleanupActionStatus::Failed, CleanupReasonCode::ItemsSkipped, 0, 1},
        {"no scan", false, [] {}, [] { return nullptr; }, {}, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the offer of the previous case. Without this the "no scan" case would run on an
        // old offer.
        store_preview(std::nullopt);
        std::filesystem::remove_all(machine.host_path(toolchains));
        // Removes the late pin; left in place, it would protect 1.61.0 in the scans that follow.
        std::filesystem::remove_all(machine.host_path(R"(C:\src)"));
        rustup.installed.clear();
        rustup.uninstall_requests.clear();
        install("stable", 1, 100, true, true);
        install("1.61.0", 1, 600);
        install("1.60.0", 1, 300);
        if (c.scanned) {
            // C:\src\late does not exist yet. A missing root is no failure, the search just finds
            // no pin on its way up, so both toolchains are offered.
            const auto candidate = scan({R"(C:\src\late)"});
            ASSERT_EQ(source_paths(candidate), (std::vector<std::string>{toolchains + "1.61.0", toolchains + "1.60.0"}));
        }
        c.after_scan();
        // The same request root is passed again, so a pin written there since the scan is noticed
        // now.
        const auto done = execute(c.selection(), false, {R"(C:\src\late)"});
        EXPECT_EQ(rustup.uninstall_requests, c.uninstalled);
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.reason_code, c.reason);
        EXPECT_EQ(done.released_bytes, c.released);
        EXPECT_EQ(done.failed_item_count, c.failed);
        EXPECT_TRUE(machine.exists(toolchains + "stable"));
        if (machine.exists(toolchains + "nightly")) EXPECT_TRUE(std::ranges::find(rustup.installed, "nightly", &RustToolchainEntry::name) != rustup.installed.end());
    }
}

// A toolchain rustup was told to link to a folder of the user's (a build of their own) is left as
// the link it is: not measured through, not offered, not counted when the execution runs.
TEST_F(ToolchainCleaner, LinkedToolchainIsNeitherOfferedNorCounted) {
    install("stable", 1, 10, true, true);
    install("1.61", 1, 100);
    // Its 70 bytes would raise the total to 170 if the scan measured through the link.
    machine.write_file(R"(C:\Users\alice\rust\build\stage1\bin\rustc.exe)", std::string(70, 'x'));
    machine.make_symlink(toolchains + "stage1", machine.host_path(R"(C:\Users\alice\rust\build\stage1)").string());
    // The fake's list is filled by hand here, because install() would write a real folder in the
    // link's place.
    rustup.installed.push_back(RustToolchainEntry{"stage1", toolchains + "stage1", false, false});

    const auto candidate = scan();
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Found);
    EXPECT_EQ(source_paths(candidate), std::vector<std::string>{toolchains + "1.61"});
    EXPECT_EQ(candidate.bytes, 100u);

    const auto done = execute();
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    // This differs from the unreadable 1.63 of the earlier test, which turned the run into a
    // partial one. A link is left out without a reason code or a failure count.
    EXPECT_EQ(done.reason_code, std::nullopt);
    EXPECT_EQ(done.failed_item_count, 0u);
    EXPECT_EQ(rustup.uninstall_requests, std::vector<std::string>{"1.61"});
    // The user's build has to survive behind the link.
    EXPECT_TRUE(machine.exists(R"(C:\Users\alice\rust\build\stage1\bin\rustc.exe)"));
}

// A project the scan's own walk of the selected volume found pins its toolchain, although the
// project index lists only the profile's projects (none here).
TEST_F(ToolchainCleaner, ProjectsTheScanWalkedPinTheirToolchains) {
    install("stable", 1, 10, true, true);
    install("1.72.0", 1, 100);
    install("1.61", 1, 50);
    machine.write_file(R"(C:\work\other\Cargo.toml)", "[package]\nname = \"other\"\n");
    machine.write_file(R"(C:\work\other\rust-toolchain.toml)", "[toolchain]\nchannel = \"1.72.0\"\n");

    // This test goes through the full group preview instead of scan(), because the walk over the
    // volume happens there.
    const auto scan_platform = quillfern::tests::windows_ports().scan_platform();
    CleanerPorts ports;
    ports.tools = &rustup;
    // The index is empty and no request root is given, so the pin on 1.72.0 can only come from the
    // walk over C:\.
    ports.project_index = index_of(indexed);
    const std::vector<std::string> volumes{R"(C:\)"};
    const auto candidates = preview_groups(files, scan_platform, inventory, {}, volumes, true, [] { return false; }, {}, {}, ports);
    // The preview returns candidates of other rules too, so the toolchain rule is picked out by
    // its id.
    const auto found = std::ranges::find(candidates, std::string(rust_toolchains_rule_id), &CleanupCandidate::rule_id);
    ASSERT_NE(found, candidates.end());
    EXPECT_EQ(source_paths(*found), std::vector<std::string>{toolchains + "1.61"});

    // The execution reads the same projects' pins.
    const auto done = execute();
    EXPECT_EQ(rustup.uninstall_requests, std::vector<std::string>{"1.61"});
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    EXPECT_TRUE(machine.exists(toolchains + "1.72.0"));
}

// A scan of the system drive walks the folders at its top by what they are, not by their names: a
// developer's C:\dev is walked, and its project pins its toolchain, as C:\work's does; the Windows
// folder, the program folders and a folder the system marks as its own stay out, so a pin there
// protects nothing.
TEST_F(ToolchainCleaner, FoldersAtTheTopOfTheSystemDriveAreJudgedByWhatTheyAre) {
    namespace attr = quillfern::core::filesystem::file_attribute;
    // 1.72.0 is larger than 1.61, so when its pin is not seen it heads the expected list.
    install("stable", 1, 10, true, true);
    install("1.72.0", 1, 100);
    install("1.61", 1, 50);
    machine.make_directory(R"(C:\Windows)");
    struct Case {
        const char* project;
        // True if the walk enters the folder and the pin therefore keeps 1.72.0 out of the offer.
        bool pins;
    };
    const std::vector<Case> cases{
        {R"(C:\dev\other)", true},
        {R"(C:\usr\other)", true},
        {R"(C:\work\other)", true},
        {R"(C:\Windows\other)", false},
        {R"(C:\Program Files\other)", false},
        {R"(C:\Kept\other)", false},  // the system attribute
    };
    const auto scan_platform = quillfern::tests::windows_ports().scan_platform();
    CleanerPorts ports;
    ports.tools = &rustup;
    ports.project_index = index_of(indexed);
    const std::vector<std::string> volumes{R"(C:\)"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        const std::string project = c.project;
        machine.write_file(project + R"(\Cargo.toml)", "[package]\nname = \"other\"\n");
        machine.write_file(project + R"(\rust-toolchain.toml)", "[toolchain]\nchannel = \"1.72.0\"\n");
        // The attribute goes on the top folder C:\Kept, not on the project in it, and has to wait
        // until write_file has created that folder.
        if (project.starts_with(R"(C:\Kept)")) ASSERT_TRUE(files.set_file_attributes(WindowsPath(R"(C:\Kept)"), attr::system));
        const auto candidates = preview_groups(files, scan_platform, inventory, {}, volumes, true, [] { return false; }, {}, {}, ports);
        const auto found = std::ranges::find(candidates, std::string(rust_toolchains_rule_id), &CleanupCandidate::rule_id);
        ASSERT_NE(found, candidates.end());
        // Checking the full list in both directions shows that an unseen pin really frees 1.72.0,
        // and not merely that 1.61 is offered.
        const std::vector<std::string> offered = c.pins ? std::vector<std::string>{toolchains + "1.61"}
                                                        : std::vector<std::string>{toolchains + "1.72.0", toolchains + "1.61"};
        EXPECT_EQ(source_paths(*found), offered);
        // Only the project goes, its top folder stays behind empty. Otherwise the pin under C:\dev
        // would still protect 1.72.0 in the cases that expect it to be offered.
        std::filesystem::remove_all(machine.host_path(project));
    }
    // The execution reads the same projects' pins: C:\dev\other's keeps 1.72.0.
    machine.write_file(R"(C:\dev\other\Cargo.toml)", "[package]\nname = \"other\"\n");
    machine.write_file(R"(C:\dev\other\rust-toolchain.toml)", "[toolchain]\nchannel = \"1.72.0\"\n");
    // Called for the offer it stores. The last case of the loop left one that includes 1.72.0, and
    // this scan replaces it now that the project is back.
    preview_groups(files, scan_platform, inventory, {}, volumes, true, [] { return false; }, {}, {}, ports);
    const auto done = execute();
    EXPECT_EQ(rustup.uninstall_requests, std::vector<std::string>{"1.61"});
    EXPECT_EQ(done.status, CleanupActionStatus::Completed);
    EXPECT_TRUE(machine.exists(toolchains + "1.72.0"));
}

}  // namespace rust_toolchains_test
