// Executing an AI model rule against an adversary: entries edited after the scan with their time
// restored, an entry swapped for a link, a change made between the deletion target's opening and
// its re-measurement, selections naming what the scan never showed, a provider that started
// running, cancellation. Nothing outside the deleted entries may change.
#include "tests/platform/cleanup/ai_model_fixture.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/windows/repository_adapter.hpp"
#include "tests/support/git_repositories.hpp"
#include "tests/support/tree_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace ai_model_execution_test {

using namespace quillfern;
using namespace quillfern::core::cleanup::cleaners::ai_model_storage;
using core::cleanup::CleanupSourceSelectionMode;
using core::cleanup::ResolvedSourceSelection;
using core::filesystem::WindowsPath;
using core::history::CleanupActionResult;
using core::history::CleanupActionStatus;
using core::history::CleanupReasonCode;
using platform::win32::emulated::FaultRule;

namespace {

const std::string hub = R"(C:\Users\alice\.cache\huggingface\hub)";
const std::string hf = "special.ai-model-hugging-face";

class AiModelExecution : public tests::AiModelStores {
protected:
    std::filesystem::path runtime = machine.root() / "runtime";
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime, runtime)};
    core::shared::operation::OperationCoordinator coordinator{storage};
    std::optional<core::shared::operation::OperationGuard> guard;

    AiModelExecution() {
        file(hub + R"(\models--a--one\blobs\x)", 10);
        file(hub + R"(\models--a--one\snapshots\main\config.json)", 2);
        file(hub + R"(\models--b--two\blobs\y)", 20);
        file(hub + R"(\models--c--three\blobs\z)", 30);
        file(hub + R"(\datasets--d\keep)", 1);
        auto begun = coordinator.begin(core::shared::operation::OperationKind::Cleanup);
        EXPECT_TRUE(begun);
        guard.emplace(std::move(*begun));
    }

    CleanupActionResult run(std::string_view rule_id, const ResolvedSourceSelection* selection = nullptr, bool dry_run = false) {
        return execute(ports(), rule_id, selection, dry_run, *guard);
    }

    static ResolvedSourceSelection include(std::initializer_list<std::string> paths,
                                           CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include) {
        ResolvedSourceSelection selection;
        for (const auto& path : paths) selection.keys.insert(core::filesystem::path_identity::comparison_key(WindowsPath(path)));
        selection.mode = mode;
        return selection;
    }

    tests::TreeSnapshot tree() const { return tests::snapshot_tree(machine.drive_root('C')); }
    static std::string relative(const std::string& windows_path) {
        std::string text = windows_path.substr(3);
        std::ranges::replace(text, '\\', '/');
        return text;
    }

    // Appends a byte to a host file and puts its modification time back.
    void grow_keeping_time(const std::string& windows_path) {
        const auto host = machine.host_path(windows_path);
        struct stat before {};
        ASSERT_EQ(::stat(host.c_str(), &before), 0);
        std::ofstream(host, std::ios::binary | std::ios::app) << 'x';
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    }
};

struct Counts {
    CleanupActionStatus status;
    std::optional<CleanupReasonCode> reason;
    std::uint64_t expected, released, affected, failed;
};

void expect_counts(const CleanupActionResult& result, const Counts& counts) {
    EXPECT_EQ(result.status, counts.status);
    EXPECT_EQ(result.reason_code, counts.reason);
    EXPECT_EQ(result.bytes_expected, counts.expected);
    EXPECT_EQ(result.released_bytes, counts.released);
    EXPECT_EQ(result.affected_item_count, counts.affected);
    EXPECT_EQ(result.failed_item_count, counts.failed);
}

}  // namespace

// A dry run changes nothing; one byte appended after the scan (its time put back) keeps that
// model, the others go; the store then holds only the survivor, so a second run fails on it alone
// and the disk outside the deleted models is untouched.
TEST_F(AiModelExecution, DeletesOnlyUnchangedPreviewedModels) {
    run_preview();
    const auto stored = stored_preview(hf);
    ASSERT_EQ(stored->size(), 3u);
    const auto before = tree();

    const auto dry = run(hf, nullptr, true);
    expect_counts(dry, {CleanupActionStatus::Previewed, std::nullopt, 62, 0, 4, 0});
    EXPECT_TRUE(dry.removed_items.empty());
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(stored_preview(hf), stored);

    grow_keeping_time(hub + R"(\models--b--two\blobs\y)");
    core::log::ScopedCapture capture;
    const auto done = run(hf);
    expect_counts(done, {CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 62, 42, 3, 1});
    // The models removed whole are named; the one left alone is not.
    EXPECT_EQ(done.removed_items, (std::vector<std::string>{hub + R"(\models--a--one)", hub + R"(\models--c--three)"}));
    EXPECT_EQ(done.omitted_removed_item_count, 0u);
    auto expected_tree = tests::without(before, {relative(hub + R"(\models--a--one)"), relative(hub + R"(\models--c--three)")});
    expected_tree[relative(hub + R"(\models--b--two\blobs\y)")] += "x";
    EXPECT_EQ(tree(), expected_tree);
    EXPECT_TRUE(capture->matching("ai_model_permanent_delete_failed").empty());  // a refusal is no failed deletion
    ASSERT_EQ(stored_preview(hf)->size(), 1u);
    EXPECT_EQ(stored_preview(hf)->front().path, WindowsPath(hub + R"(\models--b--two)"));

    expect_counts(run(hf), {CleanupActionStatus::Failed, CleanupReasonCode::ItemsSkipped, 20, 0, 0, 1});
    EXPECT_EQ(tree(), expected_tree);
}

// A selection keeps or leaves out models by path in any letter case; one naming a path the scan
// never showed refuses the whole rule; a rule never previewed, or not an AI rule, is refused too.
TEST_F(AiModelExecution, SelectionsAndPreflightRefusals) {
    const auto before = tree();
    expect_counts(run(hf), {CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 0, 0, 1});
    expect_counts(run("special.ai-model-nothing"), {CleanupActionStatus::Failed, CleanupReasonCode::CleanerUnavailable, 0, 0, 0, 1});
    run_preview();
    auto unknown = include({hub + R"(\models--a--one)", hub + R"(\datasets--d)"});
    expect_counts(run(hf, &unknown), {CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 0, 0, 1});
    EXPECT_EQ(tree(), before);

    auto exclude = include({R"(c:\USERS\alice\.cache\huggingface\hub\MODELS--A--ONE)"}, CleanupSourceSelectionMode::Exclude);
    expect_counts(run(hf, &exclude), {CleanupActionStatus::Completed, std::nullopt, 50, 50, 2, 0});
    EXPECT_EQ(tree(), tests::without(before, {relative(hub + R"(\models--b--two)"), relative(hub + R"(\models--c--three)")}));
    auto chosen = include({hub + R"(\models--a--one)"});
    expect_counts(run(hf, &chosen), {CleanupActionStatus::Completed, std::nullopt, 12, 12, 2, 0});
    EXPECT_FALSE(machine.exists(hub + R"(\models--a--one)"));
    EXPECT_TRUE(machine.exists(hub + R"(\datasets--d\keep)"));
    EXPECT_EQ(stored_preview(hf), std::vector<AiModelCandidate>{});
}

// Changes the re-measurement or the deletion target must catch: a file renamed inside a model
// between the target's opening and its measurement, a model swapped for a link to another folder
// after the scan, and a model folder whose name ends in a dot.
TEST_F(AiModelExecution, ChangesAfterTheScanAreLeftAlone) {
    file(hub + R"(\models--d--dot.\w)", 4);
    file(R"(C:\Users\alice\precious\w)", 40);
    run_preview();
    ASSERT_EQ(stored_preview(hf)->size(), 4u);
    // Swap "three" for a link to the precious folder, with the same name.
    std::filesystem::remove_all(machine.host_path(hub + R"(\models--c--three)"));
    machine.make_symlink(hub + R"(\models--c--three)", machine.host_path(R"(C:\Users\alice\precious)").string());
    // Rename a file inside "one" once its deletion target is open.
    machine.faults().add(FaultRule::run("create_file", hub + R"(\models--a--one)", [&] {
                             std::filesystem::rename(machine.host_path(hub + R"(\models--a--one\blobs\x)"),
                                                     machine.host_path(hub + R"(\models--a--one\blobs\x2)"));
                         }).after(1).only(1));
    const auto before = tree();
    expect_counts(run(hf), {CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 66, 24, 2, 2});
    auto expected_tree = tests::without(before, {relative(hub + R"(\models--b--two)"), relative(hub + R"(\models--d--dot.)")});
    expected_tree[relative(hub + R"(\models--a--one\blobs\x2)")] = expected_tree.at(relative(hub + R"(\models--a--one\blobs\x)"));
    expected_tree.erase(relative(hub + R"(\models--a--one\blobs\x)"));
    EXPECT_EQ(tree(), expected_tree);
    EXPECT_TRUE(machine.exists(R"(C:\Users\alice\precious\w)"));
}

// A provider that started running after the scan blocks its rule without deleting anything; a
// failed snapshot refuses it; cancelling stops at the next model with one failed item.
TEST_F(AiModelExecution, RunningProvidersSnapshotsAndCancellation) {
    file(R"(C:\Users\alice\.lmstudio\models\pub\m1\a.gguf)", 5);
    file(R"(C:\Users\alice\.lmstudio\models\pub\m2\b.gguf)", 6);
    run_preview();
    const auto before = tree();
    const std::string lm = "special.ai-model-lm-studio";
    running = {"LM Studio.exe", "lms.exe"};
    auto blocked = run(lm);
    expect_counts(blocked, {CleanupActionStatus::Blocked, CleanupReasonCode::RunningProcesses, 11, 0, 0, 2});
    EXPECT_EQ(blocked.running_processes, (std::vector<std::string>{"LM Studio", "lms"}));
    running.clear();
    snapshot_fails = true;
    expect_counts(run(lm), {CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 11, 0, 0, 1});
    expect_counts(run(hf, nullptr, true), {CleanupActionStatus::Previewed, std::nullopt, 62, 0, 4, 0});  // no applications to ask
    EXPECT_EQ(tree(), before);

    snapshot_fails = false;
    coordinator.cancel_kind(core::shared::operation::OperationKind::Cleanup);
    expect_counts(run(hf), {CleanupActionStatus::Failed, CleanupReasonCode::ItemsSkipped, 62, 0, 0, 1});
    EXPECT_EQ(tree(), before);
}

// A model holding another user's file cannot be deleted whole: the engine's failure is counted and
// logged, what it released is reported, and the other user's file stays where it was.
TEST_F(AiModelExecution, AnotherUsersFileFailsItsModel) {
    run_preview();
    const std::string foreign = hub + R"(\models--c--three\blobs\z)";
    ASSERT_EQ(::lchown(machine.host_path(foreign).c_str(), 54321, 54321), 0);
    core::log::ScopedCapture capture;
    auto only_three = include({hub + R"(\models--c--three)"});
    const auto result = run(hf, &only_three);
    EXPECT_EQ(result.status, CleanupActionStatus::Failed);
    EXPECT_EQ(result.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(result.failed_item_count, 1u);
    EXPECT_EQ(result.released_bytes, 0u);
    const auto warnings = capture->matching("ai_model_permanent_delete_failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("ai_model_permanent_delete_failed provider_id=special.ai-model-hugging-face path=models--c--three#"))
        << warnings[0];
    EXPECT_TRUE(machine.exists(foreign));
    EXPECT_EQ(stored_preview(hf)->size(), 3u);
}

// An Ollama store is one source, the store folder: its blobs and manifests go together or not at
// all (a manifest without its blobs, or blobs without their manifests, would be a broken store);
// what else the folder holds stays, and so does the folder.
TEST_F(AiModelExecution, OllamaStoreIsCleanedWhole) {
    const std::string store = R"(C:\Users\alice\.ollama\models)";
    const std::string ollama = "special.ai-model-ollama";
    struct Case {
        const char* name;
        std::vector<std::string> selected;  // none: no selection
        std::function<void()> after_scan;
        Counts counts;
        bool cleaned;
    };
    const std::vector<Case> cases{
        {"every source", {}, [] {}, {CleanupActionStatus::Completed, std::nullopt, 410, 410, 2, 0}, true},
        {"the store selected", {store}, [] {}, {CleanupActionStatus::Completed, std::nullopt, 410, 410, 2, 0}, true},
        {"the blobs alone", {store + R"(\blobs)"}, [] {}, {CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 0, 0, 1}, false},
        {"the manifests alone", {store + R"(\manifests)"}, [] {}, {CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, 0, 0, 0, 1}, false},
        {"a manifest changed after the scan", {}, [&] { file(store + R"(\manifests\registry\library\n\latest)", 3); },
         {CleanupActionStatus::Failed, CleanupReasonCode::ItemsSkipped, 410, 0, 0, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machine.host_path(store));
        file(store + R"(\blobs\sha256-1)", 400);
        file(store + R"(\manifests\registry\library\m\latest)", 10);
        file(store + R"(\notes.txt)", 5);
        const auto results = run_preview();
        const auto& candidate = *std::ranges::find(results, ollama, &core::cleanup::CleanupCandidate::rule_id);
        ASSERT_EQ(candidate.sources.size(), 1u);
        EXPECT_EQ(candidate.sources[0].path, store);
        EXPECT_EQ(candidate.sources[0].bytes, 410u);
        EXPECT_EQ(candidate.sources[0].file_count, 2u);
        c.after_scan();
        std::optional<ResolvedSourceSelection> selection;
        if (!c.selected.empty()) {
            selection.emplace();
            for (const auto& path : c.selected) selection->keys.insert(core::filesystem::path_identity::comparison_key(WindowsPath(path)));
        }
        expect_counts(run(ollama, selection ? &*selection : nullptr), c.counts);
        EXPECT_EQ(machine.exists(store + R"(\blobs)"), !c.cleaned);
        EXPECT_EQ(machine.exists(store + R"(\manifests)"), !c.cleaned);
        EXPECT_TRUE(machine.exists(store + R"(\notes.txt)"));
    }
}

// A file of several names is offered once among a store's models: with the first model in path
// order holding a name of it; a name outside every model leaves the file counted with its model.
// Deleting every model then frees exactly what was offered.
TEST_F(AiModelExecution, HardLinkedFilesCountOnce) {
    struct Case {
        const char* name;
        std::string target, link;
        std::vector<std::pair<std::string, std::uint64_t>> sources;  // model -> offered bytes
        std::uint64_t items;
    };
    const std::vector<Case> cases{
        {"a blob shared by two models", hub + R"(\models--a--one\blobs\x)", hub + R"(\models--b--two\blobs\x)",
         {{"models--c--three", 30}, {"models--b--two", 20}, {"models--a--one", 12}}, 4},
        {"a blob linked twice in one model", hub + R"(\models--c--three\blobs\z)", hub + R"(\models--c--three\snapshots\z)",
         {{"models--c--three", 30}, {"models--b--two", 20}, {"models--a--one", 12}}, 4},
        {"a name outside every model", hub + R"(\models--a--one\blobs\x)", R"(C:\Users\alice\elsewhere\x)",
         {{"models--c--three", 30}, {"models--b--two", 20}, {"models--a--one", 12}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(machine.host_path(c.link).parent_path());
        std::filesystem::create_hard_link(machine.host_path(c.target), machine.host_path(c.link));
        const auto results = run_preview();
        const auto& candidate = results.front();
        ASSERT_EQ(candidate.rule_id, hf);
        std::vector<std::pair<std::string, std::uint64_t>> offered;
        for (const auto& source : candidate.sources) offered.emplace_back(WindowsPath(source.path).file_name().value_or(""), source.bytes);
        EXPECT_EQ(offered, c.sources);
        EXPECT_EQ(candidate.bytes, 62u);
        EXPECT_EQ(candidate.file_count, c.items);
        std::filesystem::remove(machine.host_path(c.link));
    }

    // Two models sharing a blob, both deleted: what was offered is what left the disk.
    std::filesystem::create_hard_link(machine.host_path(hub + R"(\models--a--one\blobs\x)"), machine.host_path(hub + R"(\models--b--two\blobs\x)"));
    run_preview();
    const auto done = run(hf);
    expect_counts(done, {CleanupActionStatus::Completed, std::nullopt, 62, 62, 4, 0});
}

}  // namespace ai_model_execution_test

namespace ai_model_execution_test {

// A model that is the user's work is neither offered nor deleted, judged as a catalogue root is: a
// model cloned with git and committed or edited in, one holding a bare repository with a branch of
// its own, a model file the repository around its store tracks. Clones as they were fetched go. A
// model the repository around the store begins to track after the scan is kept by the execution,
// and the scan and the result say why.
TEST_F(AiModelExecution, ModelsHoldingTheUsersRepositoryWorkAreWithheldAtScanAndExecution) {
    namespace fs = std::filesystem;
    using core::history::CleanupWithheld;
    using core::shared::operation::CleanupWithheldReason;
    using core::shared::operation::RepositoryWorkKind;
    using tests::git;
    const auto remote = machine.host_path(R"(C:\remote\model.git)");
    tests::make_remote(remote);
    const platform::windows::WindowsRepositoryAdapter repositories;
    auto judged = ports();
    judged.repositories = &repositories;
    const std::string whisper = R"(C:\Users\alice\.cache\whisper)";
    const std::string whisper_rule = "special.ai-model-whisper";

    struct Case {
        std::string name;
        std::string model;
        std::function<void(const fs::path&)> make;
        std::optional<CleanupWithheld> withheld;
    };
    const auto commit_in = [](const fs::path& clone) {
        std::ofstream(clone / "lib.txt") << "tuned";
        git(clone, "commit -q -am tune");
    };
    const std::vector<Case> cases{
        {"a clone as it was fetched", hub + R"(\models--e--fetched)", [&](const fs::path& at) { tests::clone(remote, at); }, std::nullopt},
        {"a shallow clone at a fetched tag", hub + R"(\models--f--tagged)",
         [&](const fs::path& at) { tests::clone(remote, at, "--depth 1 --branch v1"); }, std::nullopt},
        {"a clone with a local commit", hub + R"(\models--g--committed)",
         [&](const fs::path& at) {
             tests::clone(remote, at);
             commit_in(at);
         },
         CleanupWithheld{CleanupWithheldReason::RepositoryWork, hub + R"(\models--g--committed)", {RepositoryWorkKind::UnpushedCommits}}},
        {"a clone with an edit", hub + R"(\models--h--edited)",
         [&](const fs::path& at) {
             tests::clone(remote, at);
             std::ofstream(at / "lib.txt") << "edited";
         },
         CleanupWithheld{CleanupWithheldReason::RepositoryWork, hub + R"(\models--h--edited)", {RepositoryWorkKind::Changes}}},
        {"a bare repository with a branch of its own", hub + R"(\models--i--bare)",
         [&](const fs::path& at) {
             fs::create_directories(at / "x.git");
             git(at / "x.git", "init -q --bare");
             const auto work = machine.host_path(R"(C:\work\model)");
             tests::clone(remote, work);
             commit_in(work);
             git(work, "push -q " + (at / "x.git").string() + " HEAD:refs/heads/mine");
         },
         CleanupWithheld{CleanupWithheldReason::RepositoryWork, hub + R"(\models--i--bare\x.git)", {RepositoryWorkKind::UnpushedCommits}}},
        {"a model file the repository around its store tracks", whisper + R"(\base.pt)",
         [&](const fs::path& at) {
             std::ofstream(at) << "weights";
             git(at.parent_path(), "init -q");
             git(at.parent_path(), "add base.pt");
             git(at.parent_path(), "commit -q -m weights");
         },
         CleanupWithheld{CleanupWithheldReason::TrackedByRepository, whisper + R"(\base.pt)", {}}},
    };
    for (const auto& c : cases) {
        fs::create_directories(machine.host_path(c.model).parent_path());
        c.make(machine.host_path(c.model));
    }

    const auto scan = preview(judged, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto withholding = repository_withholding(judged, hf, AiModelCandidate{WindowsPath(c.model), {}, {}});
        ASSERT_EQ(withholding.has_value(), c.withheld.has_value()) << (withholding ? withholding->message : "");
        if (withholding) EXPECT_EQ(core::cleanup::rule_execution::withheld_record(*withholding), *c.withheld);
        const auto stored = stored_preview(c.model.starts_with(hub) ? hf : whisper_rule);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(std::ranges::count(*stored, WindowsPath(c.model), &AiModelCandidate::path), c.withheld ? 0 : 1);
    }
    const auto rule = [&](const std::string& id) { return *std::ranges::find(scan, id, &core::cleanup::CleanupCandidate::rule_id); };
    EXPECT_EQ(rule(hf).withheld, cases[2].withheld);  // the first in path order
    EXPECT_TRUE(rule(hf).selectable);
    EXPECT_EQ(rule(whisper_rule).withheld, cases[5].withheld);
    EXPECT_FALSE(rule(whisper_rule).selectable);

    // After the scan the store becomes a repository that tracks one model: the execution keeps it.
    const auto store = machine.host_path(hub);
    git(store, "init -q");
    git(store, "add models--a--one");
    git(store, "commit -q -m models");
    const auto done = execute(judged, hf, nullptr, false, *guard);
    EXPECT_EQ(done.status, CleanupActionStatus::Partial);
    EXPECT_EQ(done.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(done.failed_item_count, 1u);
    EXPECT_EQ(done.withheld, (CleanupWithheld{CleanupWithheldReason::TrackedByRepository, hub + R"(\models--a--one)", {}}));
    for (const auto& kept : {R"(\models--a--one)", R"(\models--g--committed)", R"(\models--h--edited)", R"(\models--i--bare)"})
        EXPECT_TRUE(machine.exists(hub + kept)) << kept;
    for (const auto& gone : {R"(\models--b--two)", R"(\models--c--three)", R"(\models--e--fetched)", R"(\models--f--tagged)"})
        EXPECT_FALSE(machine.exists(hub + gone)) << gone;
}

}  // namespace ai_model_execution_test
