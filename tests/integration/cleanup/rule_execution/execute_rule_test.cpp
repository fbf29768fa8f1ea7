// Rule execution on a sandbox machine, against an adversary: only the entries the rule's matcher
// selects and the plan gives to the rule are removed, the rule root stays (contents mode), folders
// the run emptied go, links, mount points and placeholders are never followed or opened, names
// with a trailing dot or space are never confused with their namesakes, and items changed after
// they were opened are kept and counted as failed. Every test compares the whole drive before and
// after, so nothing outside the rule's matches may change.
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/cleanup/rule_execution/matched_size.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/rules/custom_rules.hpp"
#include "core/cleanup/scan/root_task_measurement.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/storage/deletion_guard.hpp"
#include "platform/windows/files_adapter.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace quillfern::core::cleanup::rule_execution::execute_rule_test {
namespace {

namespace stdfs = std::filesystem;
namespace qlog = core::log;
using filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using rules::CleanupMatcher;
using rules::CleanupMatcherKind;
using rules::CleanupRule;
using tests::SandboxMachine;
using tests::TreeSnapshot;

const std::string cache = R"(C:\Users\alice\AppData\Local\Cache)";
const std::string cache_host = "Users/alice/AppData/Local/Cache";
const std::string outside = R"(C:\Users\alice\AppData\Local\Outside)";

std::string in_cache(std::string_view relative) { return cache + "\\" + std::string(relative); }
std::string host_of(std::string_view relative) { return cache_host + "/" + std::string(relative); }

CleanupMatcher glob(std::string pattern) {
    CleanupMatcher matcher;
    matcher.kind = CleanupMatcherKind::NameGlob;
    matcher.values = {std::move(pattern)};
    return matcher;
}

CleanupRule catalogue_rule(std::string id, std::vector<WindowsPath> roots, CleanupMatcher matcher = {},
                           rules::ExecutionKind kind = rules::ExecutionKind::DeleteMatchingContents) {
    CleanupRule rule;
    rule.id = std::move(id);
    rule.roots = std::move(roots);
    rule.matcher = std::move(matcher);
    rule.execution_kind = kind;
    rule.category = rules::RuleCategory::System;
    rule.rule_version = 1;
    return rule;
}

// A custom rule as the user writes it (recursive, any age), compiled against the sandbox's home
// folder C:\Users\alice.
CleanupRule custom_rule(std::vector<std::string> roots, std::vector<std::string> patterns) {
    CustomCleanupRule rule;
    rule.schema_version = 1;
    rule.id = "mine";
    rule.name = "Mine";
    rule.roots = std::move(roots);
    rule.name_patterns = std::move(patterns);
    rule.modified_time = AnyModifiedTime{};
    rule.recursive = true;
    std::unordered_set<std::string> seen;
    auto compiled = rules::custom::validate_rules(*filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
    EXPECT_TRUE(compiled) << compiled.error().diagnostic;
    return compiled.value_or(CleanupRule{});
}

struct RuleExecution : ::testing::Test {
    SandboxMachine machine;
    applications::ProcessNameIndex running;
    std::stop_source cancel;
    std::vector<std::pair<std::string, RuleExecutionTotals>> reports;
    // The port the execution-time root checks ask.
    const core::filesystem::FilesystemPort* root_platform = &quillfern::tests::windows_ports().files;

    stdfs::path host_root() const { return machine.drive_root('C'); }
    TreeSnapshot snapshot() const { return tests::snapshot_tree(host_root()); }

    CleanupActionResult run(std::vector<CleanupRule> rules, std::size_t index = 0, const ResolvedSourceSelection* selection = nullptr,
                            bool dry_run = false, std::optional<std::uint64_t> expected = std::nullopt,
                            const scanned_sources::RuleSources* scanned = nullptr) {
        const std::vector<bool> applicable(rules.size(), true);
        auto plan = rules::scan_plan::compile(std::move(rules), applicable, {});
        EXPECT_TRUE(plan) << plan.error();
        const auto& platform = *root_platform;
        RootValidator validate = [&platform](const CleanupRule& rule, const WindowsPath& root) {
            return validate_rule_root(*quillfern::core::filesystem::file_system(), platform, rule, root);
        };
        RuleExecutionContext context{*quillfern::core::filesystem::file_system(), *plan, running, cancel.get_token(), selection, dry_run, validate, scanned};
        return execute_rule(index, expected, context, [this](const WindowsPath& path, const RuleExecutionTotals& totals) {
            reports.emplace_back(path.text(), totals);
        });
    }
};

TEST_F(RuleExecution, MatchingContentsRemovesOnlyMatchesAndTheFoldersItEmptied) {
    machine.write_file(in_cache("x.tmp"), "12345");
    machine.write_file(in_cache("keep.txt"), "k");
    machine.write_file(in_cache(R"(sub\y.tmp)"), "123");
    machine.write_file(in_cache(R"(sub\deeper\z.tmp)"), "1");
    machine.write_file(in_cache(R"(mixed\z.tmp)"), "12");
    machine.write_file(in_cache(R"(mixed\keep.log)"), "k");
    machine.make_directory(in_cache("empty-before"));
    // Namesakes that differ by a trailing dot or space: only the exact names match.
    machine.write_file(in_cache("t.tmp."), "dot");
    machine.write_file(in_cache("t.tmp "), "space");
    machine.write_file(in_cache(R"(alias.\a.tmp)"), "1234");
    machine.write_file(in_cache(R"(alias\keep.txt)"), "namesake");
    const TreeSnapshot before = snapshot();

    auto result = run({catalogue_rule("system.tmp", {cache}, glob("*.tmp"))});

    EXPECT_EQ(result.status, CleanupActionStatus::Completed);
    EXPECT_EQ(result.reason_code, std::nullopt);
    EXPECT_EQ(result.affected_item_count, 5u);
    EXPECT_EQ(result.released_bytes, 15u);
    EXPECT_EQ(result.bytes_expected, 15u);  // not measured before: what the walk found
    EXPECT_EQ(result.failed_item_count, 0u);
    EXPECT_EQ(snapshot(), tests::without(before, {host_of("x.tmp"), host_of("sub"), host_of("mixed/z.tmp"), host_of("alias.")}));
    EXPECT_TRUE(machine.exists(cache));
    EXPECT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports.back().second.affected_items, 5u);
}

TEST_F(RuleExecution, TheAllMatcherRemovesChildFoldersWholeAndKeepsTheRoot) {
    machine.write_file(in_cache("a.bin"), "1234567890");
    machine.write_file(in_cache(R"(d1\b.bin)"), "12");
    machine.write_file(in_cache(R"(d1\d2\c.bin)"), "1");
    machine.make_directory(in_cache("d3"));  // empty before the run: it stays
    const TreeSnapshot before = snapshot();

    auto result = run({catalogue_rule("system.all", {cache})}, 0, nullptr, false, 99);

    EXPECT_EQ(result.status, CleanupActionStatus::Completed);
    EXPECT_EQ(result.affected_item_count, 3u);
    EXPECT_EQ(result.released_bytes, 13u);
    EXPECT_EQ(result.bytes_expected, 99u);  // the validation stage's figure wins
    EXPECT_EQ(snapshot(), tests::without(before, {host_of("a.bin"), host_of("d1")}));
}

TEST_F(RuleExecution, LinksMountPointsAndPlaceholdersAreNeverFollowedOrOpened) {
    machine.write_file(outside + R"(\secret.tmp)", "secret");
    machine.write_file(outside + R"(\deep\other.tmp)", "other");
    machine.write_file(in_cache("real.tmp"), "1");
    machine.make_symlink(in_cache("dir-link"), (host_root() / "Users/alice/AppData/Local/Outside").string());
    machine.make_symlink(in_cache("file-link.tmp"), (host_root() / "Users/alice/AppData/Local/Outside/secret.tmp").string());
    machine.write_file(in_cache("cloud.tmp"), "not here");
    ASSERT_TRUE(filesystem::file_system()->set_file_attributes(WindowsPath(in_cache("cloud.tmp")),
                                                               filesystem::file_attribute::offline));
    machine.make_directory(in_cache("mnt"));
    const stdfs::path mount_host = machine.host_path(in_cache("mnt"));
    const bool mounted = ::mount("quillfern-test", mount_host.c_str(), "tmpfs", 0, "size=1m") == 0;
    struct Unmount {
        stdfs::path path;
        bool active;
        ~Unmount() {
            if (active) ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mount_host, mounted};
    if (mounted) machine.write_file(in_cache(R"(mnt\inside.tmp)"), "mounted");
    const TreeSnapshot before = snapshot();

    for (const auto& matcher : {glob("*.tmp"), CleanupMatcher{}}) {
        qlog::ScopedCapture capture;
        auto result = run({catalogue_rule("system.links", {cache}, matcher)});
        EXPECT_EQ(result.affected_item_count, matcher.kind == CleanupMatcherKind::All ? 0u : 1u);
        // The placeholder matches and is counted: left alone as the scan leaves it out, it stays on
        // disk and the rule did not clean everything it selects. The links and the mount point are
        // left by design, never followed and not counted.
        const auto skipped = 1u;
        EXPECT_EQ(result.status, CleanupActionStatus::Partial);
        EXPECT_EQ(result.reason_code, CleanupReasonCode::ItemsSkipped);
        EXPECT_EQ(result.failed_item_count, skipped);
        EXPECT_EQ(capture->matching("cleanup_rule_entries_skipped rule_id=system.links skipped_count=" + std::to_string(skipped)).size(), 1u);
    }
    EXPECT_EQ(snapshot(), tests::without(before, {host_of("real.tmp")}));
    if (!mounted) GTEST_SKIP() << "no mount point could be made here; links and placeholders were checked";
}

// The adversary changes the disk at one of the calls the run makes: a folder becomes a link to a
// folder outside, or a matching file grows after it was opened. Whatever the moment, nothing
// outside the rule's matches changes and a changed file is kept.
TEST_F(RuleExecution, ItemsSwappedOrChangedDuringTheRunAreKept) {
    const stdfs::path outside_host = host_root() / "Users/alice/AppData/Local/Outside";
    for (std::uint64_t moment = 0; moment < 8; ++moment) {
        SCOPED_TRACE(moment);
        stdfs::remove_all(host_root() / cache_host);
        stdfs::remove_all(outside_host);
        machine.write_file(outside + R"(\victim.tmp)", "victim");
        machine.write_file(in_cache(R"(sub\a.tmp)"), "aa");
        machine.write_file(in_cache("grow.tmp"), "small");
        const TreeSnapshot before = snapshot();

        auto swap = [&] {
            std::error_code ignored;
            stdfs::rename(host_root() / host_of("sub"), host_root() / host_of("sub-moved"), ignored);
            stdfs::create_directory_symlink(outside_host, host_root() / host_of("sub"), ignored);
        };
        auto grow = [&] { machine.write_file(in_cache("grow.tmp"), "grown bigger"); };
        machine.faults().add(FaultRule::run("create_file", in_cache("sub"), swap).after(moment).only(1));
        machine.faults().add(FaultRule::run("create_file", in_cache("grow.tmp"), grow).after(moment).only(1));
        // The same at the opens through the folder's handle, which the walk makes.
        machine.faults().add(FaultRule::run("create_file_at", in_cache("sub"), swap).after(moment).only(1));
        machine.faults().add(FaultRule::run("create_file_at", in_cache("grow.tmp"), grow).after(moment).only(1));

        auto result = run({catalogue_rule("system.swap", {cache}, glob("*.tmp"))});
        machine.faults().clear();

        const TreeSnapshot after = snapshot();
        EXPECT_EQ(after.at("Users/alice/AppData/Local/Outside/victim.tmp"), "file:victim");
        // The grown file is either deleted before it grew or kept whole, grown.
        if (after.contains(host_of("grow.tmp"))) {
            EXPECT_EQ(after.at(host_of("grow.tmp")), "file:grown bigger");
            EXPECT_GE(result.failed_item_count, 1u);
        }
        for (const auto& [path, kind] : after) {
            if (!before.contains(path)) {
                EXPECT_TRUE(path.starts_with(host_of("sub"))) << path;  // only the swap itself
            }
        }
        EXPECT_NE(result.status, CleanupActionStatus::Failed);
    }
}

TEST_F(RuleExecution, AFileChangedAfterItWasOpenedIsCountedAndKept) {
    // It changes after it was opened for deletion (once, through its folder's handle): before the
    // re-check, which reads it again through that handle (its second read of information), or
    // after it, when it is moved to be staged.
    struct Moment {
        const char* operation;
        std::uint64_t after;
    };
    for (const Moment moment : {Moment{"file_information", 1}, Moment{"move_file", 0}}) {
        SCOPED_TRACE(moment.operation);
        machine.write_file(in_cache("changed.tmp"), "before");
        machine.write_file(in_cache("other.tmp"), "123");
        bool changed = false;
        machine.faults().add(FaultRule::run(moment.operation, in_cache("changed.tmp"), [&] {
                                 machine.write_file(in_cache("changed.tmp"), "after, longer");
                                 changed = true;
                             })
                                 .after(moment.after)
                                 .only(1));

        auto result = run({catalogue_rule("system.tmp", {cache}, glob("*.tmp"))});
        machine.faults().clear();

        ASSERT_TRUE(changed);
        EXPECT_EQ(result.status, CleanupActionStatus::Partial);
        EXPECT_EQ(result.reason_code, CleanupReasonCode::ItemsSkipped);
        EXPECT_EQ(result.failed_item_count, 1u);
        EXPECT_EQ(result.affected_item_count, 1u);
        EXPECT_EQ(machine.read_file(in_cache("changed.tmp")), "after, longer");
        EXPECT_FALSE(machine.exists(in_cache("other.tmp")));
    }
}

TEST_F(RuleExecution, WholeRootRemovesTheRootOrFallsBack) {
    const std::string root = in_cache("whole");
    machine.write_file(root + R"(\a.bin)", "1234");
    machine.write_file(root + R"(\d\b.bin)", "12");
    qlog::ScopedCapture capture;

    auto whole = catalogue_rule("dev.whole", {root}, {}, rules::ExecutionKind::DeleteWholeRoot);
    auto result = run({whole});
    EXPECT_EQ(result.status, CleanupActionStatus::Completed);
    EXPECT_EQ(result.affected_item_count, 2u);
    EXPECT_EQ(result.released_bytes, 6u);
    EXPECT_FALSE(machine.exists(root));
    EXPECT_EQ(capture->matching("cleanup_whole_root_completed rule_id=dev.whole affected_item_count=2 released_bytes=6").size(), 1u);

    // Another rule's root inside: the contents are cleaned instead, and the root stays.
    machine.write_file(root + R"(\a.bin)", "1234");
    machine.write_file(root + R"(\inner\b.bin)", "12");
    auto inner = catalogue_rule("app.inner", {root + R"(\inner)"});
    inner.category = rules::RuleCategory::Application;
    result = run({whole, inner});
    EXPECT_EQ(result.status, CleanupActionStatus::Completed);
    EXPECT_EQ(result.affected_item_count, 1u);  // b.bin belongs to the inner rule
    EXPECT_TRUE(machine.exists(root + R"(\inner\b.bin)"));
    EXPECT_FALSE(machine.exists(root + R"(\a.bin)"));
    EXPECT_EQ(capture->matching("cleanup_whole_root_fallback rule_id=dev.whole reason=nested_ownership").size(), 1u);

    // A source selection narrows it: only the kept source goes.
    machine.write_file(root + R"(\s1\x.bin)", "1");
    machine.write_file(root + R"(\s2\y.bin)", "1");
    const ResolvedSourceSelection keep_s1{{filesystem::path_identity::comparison_key(WindowsPath(root + R"(\s1)"))},
                                          CleanupSourceSelectionMode::Include};
    result = run({whole}, 0, &keep_s1);
    EXPECT_EQ(result.affected_item_count, 1u);
    EXPECT_FALSE(machine.exists(root + R"(\s1)"));
    EXPECT_TRUE(machine.exists(root + R"(\s2\y.bin)"));
    EXPECT_EQ(capture->matching("cleanup_whole_root_fallback rule_id=dev.whole reason=source_scope").size(), 1u);
}

TEST_F(RuleExecution, BlockedDryRunCancelledAndRefusedRoots) {
    machine.write_file(in_cache("a.tmp"), "1");
    auto rule = catalogue_rule("dev.tool", {cache}, glob("*.tmp"));
    rule.required_stopped_processes = {"Tool.exe", "helper", "idle.exe"};
    running.keys = {"helper", "tool"};
    qlog::ScopedCapture capture;

    for (bool dry_run : {false, true}) {
        auto blocked = run({rule}, 0, nullptr, dry_run, 7);
        EXPECT_EQ(blocked.status, CleanupActionStatus::Blocked);
        EXPECT_EQ(blocked.reason_code, CleanupReasonCode::RunningProcesses);
        EXPECT_EQ(blocked.running_processes, (std::vector<std::string>{"Tool.exe", "helper"}));
        EXPECT_EQ(blocked.failed_item_count, 1u);
        EXPECT_EQ(blocked.bytes_expected, 7u);
    }
    EXPECT_EQ(capture->matching("cleanup_rule_blocked rule_id=dev.tool running_processes=Tool.exe,helper").size(), 2u);
    running.keys.clear();

    auto previewed = run({rule}, 0, nullptr, true, 1);
    EXPECT_EQ(previewed.status, CleanupActionStatus::Previewed);
    EXPECT_EQ(previewed.bytes_expected, 1u);
    EXPECT_TRUE(machine.exists(in_cache("a.tmp")));

    // A root that is a link fails validation, counts once, and the next root is still cleaned.
    machine.write_file(outside + R"(\b.tmp)", "1");
    machine.make_symlink(R"(C:\Users\alice\AppData\Local\Linked)", (host_root() / "Users/alice/AppData/Local/Outside").string());
    auto two_roots = catalogue_rule("system.two", {R"(C:\Users\alice\AppData\Local\Linked)", R"(C:\Users\alice\AppData\Local\Missing)", cache},
                                    glob("*.tmp"));
    auto refused = run({two_roots});
    EXPECT_EQ(refused.status, CleanupActionStatus::Partial);
    EXPECT_EQ(refused.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(refused.failed_item_count, 1u);
    EXPECT_EQ(refused.affected_item_count, 1u);
    EXPECT_TRUE(machine.exists(outside + R"(\b.tmp)"));
    EXPECT_EQ(capture->matching("cleanup_root_validation_failed rule_id=system.two path=Linked#").size(), 1u);

    machine.write_file(in_cache("c.tmp"), "1");
    cancel.request_stop();
    auto cancelled = run({rule});
    EXPECT_EQ(cancelled.status, CleanupActionStatus::Partial);
    EXPECT_EQ(cancelled.reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(cancelled.failed_item_count, 1u);
    EXPECT_TRUE(machine.exists(in_cache("c.tmp")));

    const auto skipped = cancelled_result("dev.next", CleanupActionKind::Delete, 5);
    EXPECT_EQ(skipped.status, CleanupActionStatus::Blocked);
    EXPECT_EQ(skipped.reason_code, CleanupReasonCode::Cancelled);
    EXPECT_EQ(skipped.failed_item_count, 1u);
    EXPECT_EQ(skipped.bytes_expected, 5u);
}

// What a listing shows that the scan never measures: a socket, a FIFO, a link to a file outside
// and a name the listing cannot spell, at the top of the root and inside a folder. None is opened
// or deleted; each is counted, and the rule ends partial because they stay.
TEST_F(RuleExecution, SocketsFifosLinksAndUnspellableNamesAreSkippedAndCounted) {
    machine.write_file(outside + R"(\target.log)", "target");
    machine.write_file(in_cache("old.log"), "12345");
    machine.write_file(in_cache(R"(session\old.log)"), "12");
    const auto socket_path = machine.host_path(in_cache(R"(session\agent.sock)"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_listener{listener};
    ASSERT_EQ(::mkfifo(machine.host_path(in_cache("pipe")).c_str(), 0600), 0);
    machine.make_symlink(in_cache("link.log"), (host_root() / "Users/alice/AppData/Local/Outside/target.log").string());
    std::ofstream(machine.host_path(cache) / "bad-\xff-name.log") << "not Unicode";  // not UTF-8: no Windows name
    const TreeSnapshot before = snapshot();
    qlog::ScopedCapture capture;

    auto result = run({catalogue_rule("system.temp", {cache})});

    // The socket, the FIFO and the unspellable name count; the link is left by design.
    EXPECT_EQ(result.status, CleanupActionStatus::Partial);
    EXPECT_EQ(result.reason_code, CleanupReasonCode::ItemsSkipped);
    EXPECT_EQ(result.failed_item_count, 3u);
    EXPECT_EQ(result.affected_item_count, 2u);
    EXPECT_EQ(result.released_bytes, 7u);
    EXPECT_EQ(capture->matching("cleanup_rule_entries_skipped rule_id=system.temp skipped_count=3").size(), 1u);
    // The folder holding the socket stays with it; the rest of the tree is as it was.
    EXPECT_EQ(snapshot(), tests::without(before, {host_of("old.log"), host_of("session/old.log")}));
}

// One custom rule, written on files the rule's patterns match; what the policy protects stays, is
// not the rule's (neither counted as skipped nor failed: the rule completes), the rest goes, and
// nothing else on the drive changes.
struct PolicyCase {
    std::string label;
    std::vector<std::string> roots;
    std::vector<std::string> patterns;
    std::vector<std::string> kept;     // matching files the policy keeps from the rule
    std::vector<std::string> removed;  // matching files the rule deletes
    std::vector<std::string> gone;     // drive-relative host paths of what is gone afterwards
};

void expect_policy_case(RuleExecution& fixture, const PolicyCase& c) {
    SCOPED_TRACE(c.label);
    for (const auto& file : c.kept) fixture.machine.write_file(file, "kept");
    for (const auto& file : c.removed) fixture.machine.write_file(file, "go");
    // Beside them, what the user keeps in the protected places of the home folder.
    fixture.machine.write_file(R"(C:\Users\alice\.ssh\id_rsa)", "key");
    fixture.machine.write_file(R"(C:\Users\alice\Documents\thesis.docx)", "thesis");
    const TreeSnapshot before = fixture.snapshot();
    qlog::ScopedCapture capture;

    auto result = fixture.run({custom_rule(c.roots, c.patterns)});

    EXPECT_EQ(result.status, CleanupActionStatus::Completed);
    EXPECT_EQ(result.reason_code, std::nullopt);
    EXPECT_EQ(result.failed_item_count, 0u);
    EXPECT_EQ(result.affected_item_count, c.removed.size());
    EXPECT_EQ(result.released_bytes, 2 * c.removed.size());
    EXPECT_TRUE(capture->matching("cleanup_rule_entries_skipped ").empty());
    EXPECT_EQ(fixture.snapshot(), tests::without(before, c.gone));
    for (const auto& file : c.kept) EXPECT_EQ(fixture.machine.read_file(file), "kept") << file;
}

// A custom rule on an allowed folder never takes what the protected-root policy protects below the
// home folder: credentials and repository metadata inside a developer folder, the personal stores
// below Library.
TEST_F(RuleExecution, CustomRulesLeaveProtectedContentBelowHome) {
    const PolicyCase cases[] = {
        {"a developer folder",
         {R"(C:\Users\alice\code)"},
         {"id_rsa", "*.docx", "config"},
         {R"(C:\Users\alice\code\app\.git\config)", R"(C:\Users\alice\code\app\.git\hooks\id_rsa)",
          R"(C:\Users\alice\code\lib\.GIT\info\notes.docx)"},
         {R"(C:\Users\alice\code\app\config)", R"(C:\Users\alice\code\app\docs\plan.docx)"},
         {"Users/alice/code/app/config", "Users/alice/code/app/docs"}},
        {"the Library folder",
         {R"(C:\Users\alice\Library)"},
         {"*.db"},
         {R"(C:\Users\alice\Library\Mail\inbox.db)", R"(C:\Users\alice\Library\Caches\com.apple.bird\c.db)",
          R"(C:\Users\alice\Library\Application Support\CloudDocs\d.db)"},
         {R"(C:\Users\alice\Library\Caches\other\o.db)"},
         {"Users/alice/Library/Caches/other"}},
    };
    for (const auto& c : cases) {
        expect_policy_case(*this, c);
        stdfs::remove_all(host_root() / "Users/alice/code");
        stdfs::remove_all(host_root() / "Users/alice/Library");
    }
}

// The application's own folder (history, its lock, the open-operation mark, logs, the runtime lock)
// is no rule's: a rule over the folder that holds it, built-in or custom, whatever it matches,
// never opens what is in it, nor counts it (the rule completes), and never removes a folder that
// holds it; a root inside it is refused.
TEST_F(RuleExecution, TheApplicationsOwnFolderIsNeverCleaned) {
    const std::string local = R"(C:\Users\alice\AppData\Local)";
    const std::string own = local + R"(\app.quillfern.desktop)";
    const quillfern::platform::windows::WindowsFilesAdapter guarding([own] { return std::vector<WindowsPath>{WindowsPath(own)}; });
    root_platform = &guarding;
    const std::vector<std::string> own_files{own + R"(\history.json)", own + R"(\.history.lock)", own + R"(\operations\open.mark)",
                                             own + R"(\logs\quillfern.log)", own + R"(\runtime\instance.lock)"};
    auto with_own_folders = [&](CleanupRule rule) {
        rule.application_folders = guarding.application_folders();
        return rule;
    };
    struct Case {
        std::string label;
        CleanupRule rule;
        std::uint64_t failed;  // 0: the rule completes, its own folders withheld without a word
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"a custom rule, every name", with_own_folders(custom_rule({local}, {"*"})), 0, {"Users/alice/AppData/Local/Other"}},
        {"a custom rule, lock files", with_own_folders(custom_rule({local}, {"*.lock"})), 0, {"Users/alice/AppData/Local/Other/a.lock"}},
        // A built-in rule's root comes from the environment: one that is the application-data
        // folder, or holds it, is refused as a root, and nothing of it goes (the one failed item).
        {"a built-in rule, every entry", with_own_folders(catalogue_rule("system.local", {WindowsPath(local)})), 1, {}},
        {"a built-in rule on the folder above, whole", with_own_folders(catalogue_rule("system.appdata", {WindowsPath(R"(C:\Users\alice\AppData)")}, {}, rules::ExecutionKind::DeleteWholeRoot)), 1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& file : own_files) machine.write_file(file, "own");
        machine.write_file(local + R"(\Other\a.lock)", "go");
        machine.write_file(local + R"(\Other\b.txt)", "go");
        machine.make_directory(R"(C:\Users\alice\AppData\Roaming)");
        const TreeSnapshot before = snapshot();

        auto result = run({c.rule});

        EXPECT_EQ(result.status, c.failed == 0 ? CleanupActionStatus::Completed : CleanupActionStatus::Partial);
        EXPECT_EQ(result.reason_code, c.failed == 0 ? std::nullopt : std::optional(CleanupReasonCode::ItemsSkipped));
        EXPECT_EQ(result.failed_item_count, c.failed);
        EXPECT_EQ(snapshot(), tests::without(before, c.gone));
        for (const auto& file : own_files) EXPECT_EQ(machine.read_file(file), "own") << file;
        stdfs::remove_all(host_root() / "Users/alice/AppData/Local/Other");
    }

    for (const std::string& root : {own, own + R"(\logs)", std::string(R"(c:\users\ALICE\appdata\local\APP.QUILLFERN.DESKTOP\runtime)")}) {
        auto refused = validate_custom_root(*filesystem::file_system(), guarding, WindowsPath(root));
        ASSERT_FALSE(refused) << root;
        EXPECT_EQ(refused.error(), "cleanup cannot own the application's own data") << root;
    }
    EXPECT_TRUE(validate_custom_root(*filesystem::file_system(), guarding, WindowsPath(local)));
}

// C:\Users\alice is a link to C:\Profiles\alice and the environment's folders name the real path:
// the home folder is compared as configured and as resolved, for a rule's roots and for what the
// rule meets below them.
TEST_F(RuleExecution, AHomeFolderReachedThroughALinkIsProtectedUnderItsRealPath) {
    stdfs::create_directories(host_root() / "Profiles");
    stdfs::rename(host_root() / "Users/alice", host_root() / "Profiles/alice");
    machine.make_symlink(R"(C:\Users\alice)", (host_root() / "Profiles/alice").string());
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "TEMP", "TMP"}) {
        std::string value = std::getenv(name);
        value.replace(0, std::string(R"(C:\Users)").size(), R"(C:\Profiles)");
        machine.set_environment(name, value);
    }
    machine.write_file(R"(C:\Profiles\alice\.ssh\id_rsa)", "key");
    const std::string content = "custom cleanup cannot own protected user content";
    const std::string home = "custom cleanup cannot own the user home directory";
    const std::pair<std::string, std::string> roots[] = {
        {R"(C:\Profiles\alice\.ssh)", content},
        {R"(c:\profiles\ALICE\.SSH)", content},
        {R"(C:\Profiles\alice)", home},
        {R"(C:\Profiles)", home},
        {R"(C:\)", "cleanup root is a volume root"},
        {R"(C:\Profiles\alice\AppData\Local\Temp)", "ok"},
    };
    for (const auto& [root, expected] : roots) {
        auto checked = validate_custom_root(*filesystem::file_system(), *root_platform, WindowsPath(root));
        EXPECT_EQ(checked ? "ok" : checked.error(), expected) << root;
    }

    // Below an allowed root, the personal stores the custom path test protects stay.
    const PolicyCase below{"the Library folder under its real path",
                           {R"(C:\Profiles\alice\Library)"},
                           {"*.db"},
                           {R"(C:\Profiles\alice\Library\Mail\inbox.db)", R"(C:\Profiles\alice\Library\Caches\com.apple.bird\c.db)"},
                           {R"(C:\Profiles\alice\Library\Caches\other\o.db)"},
                           {"Profiles/alice/Library/Caches/other"}};
    expect_policy_case(*this, below);
    EXPECT_EQ(machine.read_file(R"(C:\Profiles\alice\.ssh\id_rsa)"), "key");
}

// The protected folders are known by identity: drive D shows the profile folder (what `subst`
// makes) and the application's data folder lives elsewhere, linked back. A custom rule over any
// name of them leaves them and counts nothing of them, as the scan, judging by the same guard,
// offers none of it.
TEST_F(RuleExecution, ProtectedFoldersReachedByAnotherNameAreNeverCleaned) {
    const std::string own = R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)";
    const std::vector<std::string> kept{own + R"(\logs\quillfern.log)", own + R"(\cache\updates\setup.exe)",
                                        own + R"(\runtime\operation-kind-cleanup.lock)", R"(C:\Data\qf-real\history.json)",
                                        R"(C:\Users\alice\.ssh\id_rsa)"};
    for (const auto& file : kept) machine.write_file(file, "kept");
    machine.make_symlink(own + R"(\data)", machine.host_path(R"(C:\Data\qf-real)").string());
    const std::string profile = machine.host_path(R"(C:\Users\alice)").string();
    machine.update_document([&](nlohmann::json& document) {
        document["drives"]["D"] = {{"root", profile}, {"fileSystem", "NTFS"}, {"type", "fixed"}, {"label", "Alias"}, {"serial", 7}};
    });
    auto& files = *filesystem::file_system();
    storage::DeletionGuard::Folders folders;
    folders.kept = {WindowsPath(own)};
    folders.guarded = {WindowsPath(R"(C:\Users\alice)")};
    folders.personal = personal_folders(files, WindowsPath(R"(C:\Users\alice)"));
    const storage::DeletionGuardScope scope(storage::DeletionGuard::take(files, folders));

    struct Case {
        std::string label;
        std::string root;
        std::string gone;  // a file beside them that goes; empty: none
    };
    // The credentials folder through drive D is what it is under C:: no custom rule's root.
    auto credentials = rule_execution::validate_custom_root(files, quillfern::tests::windows_ports().files, WindowsPath(R"(D:\.ssh)"));
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error(), "custom cleanup cannot own protected user content");
    const Case cases[] = {
        {"the application's folder through drive D", R"(D:\AppData\Local)", R"(C:\Users\alice\AppData\Local\Other\b.txt)"},
        {"the linked data folder where it lives", R"(C:\Data)", R"(C:\Data\other.txt)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.gone.empty()) machine.write_file(c.gone, "go");
        auto result = run({custom_rule({c.root}, {"*"})});
        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.reason_code, std::nullopt);
        EXPECT_EQ(result.failed_item_count, 0u);
        if (!c.gone.empty()) {
            EXPECT_FALSE(machine.exists(c.gone));
        }
        for (const auto& file : kept) EXPECT_EQ(machine.read_file(file), "kept") << file;
    }
}

// What a deleted file frees is what it occupies: a sparse file made to look like a terabyte frees
// its few allocated blocks, an ordinary file its length.
TEST_F(RuleExecution, ASparseFileReleasesWhatItOccupies) {
    struct Case {
        std::string_view name;
        std::function<void(const stdfs::path& host)> make;
        bool sparse;
    };
    constexpr std::uintmax_t terabyte = std::uintmax_t{1} << 40;
    const std::vector<Case> cases{
        {"ordinary", [](const stdfs::path& host) { std::ofstream(host, std::ios::binary) << std::string(5000, 'o'); }, false},
        {"sparse, nothing written",
         [&](const stdfs::path& host) {
             std::ofstream(host, std::ios::binary).close();
             stdfs::resize_file(host, terabyte);
         },
         true},
        {"sparse, one block written",
         [&](const stdfs::path& host) {
             std::ofstream(host, std::ios::binary).close();
             stdfs::resize_file(host, terabyte);
             std::fstream file(host, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(1 << 20);
             file << std::string(8192, 'd');
         },
         true},
    };
    const std::string root = R"(C:\Data\junk)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.make_directory(root);
        const stdfs::path host = host_root() / "Data/junk/big.bin";
        c.make(host);
        struct ::stat st {};
        ASSERT_EQ(::stat(host.c_str(), &st), 0);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto occupied = static_cast<std::uint64_t>(st.st_blocks) * 512;

        auto result = run({custom_rule({root}, {"*.bin"})});

        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.affected_item_count, 1u);
        EXPECT_EQ(result.released_bytes, std::min(size, occupied));
        if (c.sparse) EXPECT_LT(result.released_bytes, size);
        else EXPECT_EQ(result.released_bytes, size);
        EXPECT_FALSE(stdfs::exists(host));
        stdfs::remove_all(host_root() / "Data");
    }
}

// Nothing inside repository metadata (.git, .hg, .svn, .bzr, in any letter case and at any depth)
// is deleted by a custom rule, below the home folder or elsewhere.
TEST_F(RuleExecution, CustomRulesNeverDeleteInsideRepositoryMetadata) {
    auto layout = [](const std::string& app, const std::string& host) {
        return PolicyCase{app,
                          {app},
                          {"*.pack"},
                          {app + R"(\.git\objects\pack\p.pack)", app + R"(\.hg\store\h.pack)", app + R"(\lib\.SVN\s.pack)",
                           app + R"(\vendor\dep\.bzr\deep\b.pack)"},
                          {app + R"(\build\out.pack)", app + R"(\top.pack)"},
                          {host + "/build", host + "/top.pack"}};
    };
    const PolicyCase cases[] = {
        layout(R"(C:\Users\alice\code\app)", "Users/alice/code/app"),
        layout(R"(C:\Work\app)", "Work/app"),
    };
    for (const auto& c : cases) expect_policy_case(*this, c);
}

// A catalogue rule whose root is no clone-cache root (a folder an environment variable names, such
// as the temporary folder) never deletes inside repository metadata either: a checkout there loses
// everything but its .git folder, file by file, whether the rule removes folders whole, the whole
// root or only what its matcher selects; what stays is not the rule's, so the rule completes.
TEST_F(RuleExecution, CatalogueRulesNeverDeleteInsideRepositoryMetadata) {
    struct Case {
        std::string label;
        CleanupRule rule;
        std::vector<std::string> gone;  // below the cache
    };
    const Case cases[] = {
        {"every entry, folders whole", catalogue_rule("dev.cache", {cache}), {"checkout/src", "old.bin", "plain"}},
        {"the whole root", catalogue_rule("dev.whole", {cache}, {}, rules::ExecutionKind::DeleteWholeRoot),
         {"checkout/src", "old.bin", "plain"}},
        {"selected names", catalogue_rule("dev.bins", {cache}, glob("*.bin")), {"old.bin", "plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        machine.write_file(in_cache(R"(checkout\.git\HEAD.bin)"), "ref");
        machine.write_file(in_cache(R"(checkout\sub\.GIT\objects\ab\cd.bin)"), "object");
        machine.write_file(in_cache(R"(checkout\src\lib.rs)"), "fn main() {}");
        machine.write_file(in_cache("old.bin"), "old");
        machine.write_file(in_cache(R"(plain\a.bin)"), "a");
        const TreeSnapshot before = snapshot();

        auto result = run({c.rule});

        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.reason_code, std::nullopt);
        EXPECT_EQ(result.failed_item_count, 0u);
        std::vector<std::string> gone;
        for (const auto& relative : c.gone) gone.push_back(host_of(relative));
        EXPECT_EQ(snapshot(), tests::without(before, gone));
        EXPECT_EQ(machine.read_file(in_cache(R"(checkout\.git\HEAD.bin)")), "ref");
        EXPECT_EQ(machine.read_file(in_cache(R"(checkout\sub\.GIT\objects\ab\cd.bin)")), "object");
        stdfs::remove_all(host_root() / cache_host);
        machine.make_directory(cache);
    }
}

// What the scan offers is what the execution deletes, whatever the policy withholds: a withheld
// entry is neither offered nor counted as skipped or failed, so a run that leaves only withheld
// entries completes, and the scan's figure is what it freed. A catalogue cache at a fixed place
// below the profile takes the repository clones it keeps whole; a root an environment variable
// names and a custom rule leave their repository metadata.
TEST_F(RuleExecution, TheScanOffersWhatTheExecutionDeletes) {
    const std::string clones = R"(C:\Users\alice\.cargo\git)";
    const std::string temp = R"(C:\Users\alice\AppData\Local\Temp)";
    const std::string code = R"(C:\Users\alice\code)";
    const WindowsPath home(R"(C:\Users\alice)");
    for (const auto& root : {clones, temp, code}) machine.make_directory(root);  // a custom rule's root exists when compiled
    auto catalogue = [&](const std::string& root, bool clone_cache, CleanupMatcher matcher = {},
                         rules::ExecutionKind kind = rules::ExecutionKind::DeleteMatchingContents) {
        auto rule = catalogue_rule("dev.cache", {WindowsPath(root)}, std::move(matcher), kind);
        rule.category = rules::RuleCategory::Development;
        if (clone_cache) rule.clone_cache_roots = rule.roots;
        rule.policy_home = home;  // as every rule learns it before a scan and an execution
        return rule;
    };
    struct Case {
        std::string label;
        std::string root;
        CleanupRule rule;
        std::vector<std::string> gone;  // below the root
    };
    const std::vector<std::string> everything{"checkout", "old.bin"};
    const std::vector<std::string> all_but_metadata{"checkout/src", "checkout/sub/b.bin", "old.bin"};
    const Case cases[] = {
        {"a clone cache below the profile, folders whole", clones, catalogue(clones, true), everything},
        {"a clone cache below the profile, the whole root", clones,
         catalogue(clones, true, {}, rules::ExecutionKind::DeleteWholeRoot), {""}},
        {"a clone cache below the profile, selected names", clones, catalogue(clones, true, glob("*.pack")),
         {"checkout/.git/objects"}},
        {"a root a variable names, folders whole", temp, catalogue(temp, false), all_but_metadata},
        {"a root a variable names, the whole root", temp, catalogue(temp, false, {}, rules::ExecutionKind::DeleteWholeRoot),
         all_but_metadata},
        {"a root a variable names, selected names", temp, catalogue(temp, false, glob("*.bin")),
         {"checkout/sub/b.bin", "old.bin"}},
        {"a custom rule on a developer folder", code, custom_rule({code}, {"*"}), all_but_metadata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto at = [&](std::string_view relative) { return c.root + "\\" + std::string(relative); };
        machine.write_file(at(R"(checkout\.git\HEAD)"), "ref: refs/heads/main");
        machine.write_file(at(R"(checkout\.git\objects\pack\p.pack)"), std::string(3000, 'p'));
        machine.write_file(at(R"(checkout\src\lib.rs)"), std::string(500, 's'));
        machine.write_file(at(R"(checkout\sub\.Git)"), "gitdir: ../.git/modules/sub");
        machine.write_file(at(R"(checkout\sub\b.bin)"), std::string(200, 'b'));
        machine.write_file(at("old.bin"), std::string(70, 'o'));
        const TreeSnapshot before = snapshot();

        // The scan's figure for the rule, over every task of its plan.
        auto plan = rules::scan_plan::compile({c.rule}, {true}, {});
        ASSERT_TRUE(plan) << plan.error();
        auto files = filesystem::file_system();
        const scan::MeasurementServices services{quillfern::tests::windows_ports().scans, *files};
        shared::progress::ScanProgressReporter reporter([](const shared::progress::OperationProgress&) {}, 1, 1);
        const std::stop_source scan_stop;
        scan::RuleTotals offered;
        for (const auto& task : plan->root_tasks) {
            scan::TaskMeasurement measured;
            scan::aggregate_directory(services, task, plan->rules, reporter, scan_stop.get_token(), measured);
            if (!measured.totals.empty()) scan::add_totals(offered, measured.totals_of(0));
        }
        qlog::ScopedCapture capture;

        auto result = run({c.rule});

        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.reason_code, std::nullopt);
        EXPECT_EQ(result.failed_item_count, 0u);
        EXPECT_EQ(offered.skipped, 0u);
        EXPECT_GT(offered.bytes, 0u);
        EXPECT_EQ(result.released_bytes, offered.bytes);
        EXPECT_EQ(result.affected_item_count, offered.files);
        EXPECT_TRUE(capture->matching("cleanup_rule_entries_skipped ").empty());
        std::vector<std::string> gone;
        const std::string root_host = machine.host_path(c.root).lexically_relative(host_root()).generic_string();
        for (const auto& relative : c.gone) gone.push_back(relative.empty() ? root_host : root_host + "/" + relative);
        EXPECT_EQ(snapshot(), tests::without(before, gone));
        stdfs::remove_all(machine.host_path(c.root));
    }
}

// A tool cache that is itself a working repository keeps its own metadata, while the clones it
// keeps go whole, their metadata included; the links its environments hold (a hook environment's
// bin/python) are left by design, and the run completes, freeing what the scan offered.
TEST_F(RuleExecution, ACloneCacheRootKeepsItsOwnMetadataAndItsLinks) {
    const std::string root = R"(C:\Users\alice\.cache\pre-commit)";
    const struct {
        const char* label;
        CleanupMatcher matcher;
        rules::ExecutionKind kind;
    } cases[] = {
        {"folders whole", {}, rules::ExecutionKind::DeleteMatchingContents},
        {"every name by pattern", glob("*"), rules::ExecutionKind::DeleteMatchingContents},
        {"the whole root", {}, rules::ExecutionKind::DeleteWholeRoot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        machine.write_file(root + R"(\.git\HEAD)", "ref: refs/heads/main");
        machine.write_file(root + R"(\.git\objects\ab\cd)", std::string(40, 'g'));
        machine.write_file(root + R"(\repoab12\.git\config)", std::string(30, 'c'));
        machine.write_file(root + R"(\repoab12\hooks.py)", std::string(200, 'h'));
        machine.write_file(root + R"(\repoab12\py_env-python3\lib\site.py)", std::string(500, 's'));
        machine.make_symlink(root + R"(\repoab12\py_env-python3\bin\python)", "/usr/bin/python3");
        machine.write_file(root + R"(\db.db)", std::string(70, 'd'));
        auto rule = catalogue_rule("dev.user-tool-cache", {WindowsPath(root)}, c.matcher, c.kind);
        rule.category = rules::RuleCategory::Development;
        rule.clone_cache_roots = rule.roots;
        rule.policy_home = WindowsPath(R"(C:\Users\alice)");

        auto plan = rules::scan_plan::compile({rule}, {true}, {});
        ASSERT_TRUE(plan) << plan.error();
        auto files = filesystem::file_system();
        const scan::MeasurementServices services{quillfern::tests::windows_ports().scans, *files};
        shared::progress::ScanProgressReporter reporter([](const shared::progress::OperationProgress&) {}, 1, 1);
        const std::stop_source scan_stop;
        scan::RuleTotals offered;
        for (const auto& task : plan->root_tasks) {
            scan::TaskMeasurement measured;
            scan::aggregate_directory(services, task, plan->rules, reporter, scan_stop.get_token(), measured);
            if (!measured.totals.empty()) scan::add_totals(offered, measured.totals_of(0));
        }
        EXPECT_EQ(offered, (scan::RuleTotals{800, 4, 0}));

        auto result = run({rule});

        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.failed_item_count, 0u);
        EXPECT_EQ(result.released_bytes, offered.bytes);
        EXPECT_EQ(result.affected_item_count, offered.files);
        EXPECT_EQ(machine.read_file(root + R"(\.git\HEAD)"), "ref: refs/heads/main");
        EXPECT_TRUE(machine.exists(root + R"(\.git\objects\ab\cd)"));
        EXPECT_FALSE(machine.exists(root + R"(\repoab12\.git)"));
        EXPECT_FALSE(machine.exists(root + R"(\db.db)"));
        EXPECT_TRUE(stdfs::is_symlink(machine.host_path(root + R"(\repoab12\py_env-python3\bin\python)")));
        stdfs::remove_all(machine.host_path(root));
    }
}

// Each kind of match the scan never measures is left in place and makes the rule partial with its
// count; what the matcher does not select is not counted, and a rule with nothing skipped completes.
TEST_F(RuleExecution, SkippedMatchesMakeTheRulePartialWithTheirCount) {
    const stdfs::path outside_host = host_root() / "Users/alice/AppData/Local/Outside";
    struct Case {
        std::string label;
        std::function<void()> add;
        std::uint64_t skipped;
    };
    const Case cases[] = {
        {"a link to a file outside (left by design)",
         [&] { machine.make_symlink(in_cache("link.log"), (outside_host / "target.log").string()); }, 0},
        {"a cloud placeholder",
         [&] {
             machine.write_file(in_cache(R"(sub\cloud.log)"), "online only");
             ASSERT_TRUE(filesystem::file_system()->set_file_attributes(WindowsPath(in_cache(R"(sub\cloud.log)")),
                                                                        filesystem::file_attribute::offline));
         },
         1},
        {"a name Windows cannot spell", [&] { std::ofstream(machine.host_path(cache) / "bad-\xff-name.log") << "x"; }, 1},
        {"a link the matcher does not select",
         [&] { machine.make_symlink(in_cache("link.txt"), (outside_host / "target.log").string()); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        stdfs::remove_all(host_root() / cache_host);
        machine.write_file(outside + R"(\target.log)", "target");
        machine.write_file(in_cache("old.log"), "12345");
        c.add();
        const TreeSnapshot before = snapshot();

        auto result = run({catalogue_rule("system.logs", {cache}, glob("*.log"))});

        EXPECT_EQ(result.status, c.skipped == 0 ? CleanupActionStatus::Completed : CleanupActionStatus::Partial);
        EXPECT_EQ(result.reason_code, c.skipped == 0 ? std::nullopt : std::optional(CleanupReasonCode::ItemsSkipped));
        EXPECT_EQ(result.failed_item_count, c.skipped);
        EXPECT_EQ(result.affected_item_count, 1u);
        EXPECT_EQ(snapshot(), tests::without(before, {host_of("old.log")}));
    }
}

// The scan's record of the rule's sources against an adversary who replaces them after the scan:
// a folder swapped for another holding the user's document, a file swapped for a folder, the root
// itself swapped. Those are left alone and counted; a folder that is new in the root and the
// unchanged ones are cleaned as usual.
TEST_F(RuleExecution, SourcesReplacedAfterTheScanAreLeftAlone) {
    machine.write_file(in_cache(R"(kept\a.bin)"), "aa");
    machine.write_file(in_cache(R"(swapped\b.bin)"), "bbb");
    machine.write_file(in_cache("top.bin"), "t");
    auto files = filesystem::file_system();
    auto identity = [&](const std::string& path) { return identity_of(*files, WindowsPath(path)); };
    scanned_sources::RuleSources scanned;
    scanned.add_root(WindowsPath(cache), identity(cache));
    scanned.add_folder(WindowsPath(in_cache("kept")), identity(in_cache("kept")));
    scanned.add_folder(WindowsPath(in_cache("swapped")), identity(in_cache("swapped")));
    scanned.add_file(WindowsPath(in_cache("top.bin")));

    // After the scan: the folder removed and made again with the thesis in it (the file index may
    // well come back), the file replaced by a folder, and a new cache folder.
    stdfs::remove_all(machine.host_path(in_cache("swapped")));
    machine.write_file(in_cache(R"(swapped\My Thesis.docx)"), "thesis");
    stdfs::remove(machine.host_path(in_cache("top.bin")));
    machine.write_file(in_cache(R"(top.bin\notes.txt)"), "notes");
    machine.write_file(in_cache(R"(fresh\c.bin)"), "c");
    const TreeSnapshot before = snapshot();
    qlog::ScopedCapture capture;

    for (auto kind : {rules::ExecutionKind::DeleteMatchingContents, rules::ExecutionKind::DeleteWholeRoot}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto result = run({catalogue_rule("system.cache", {cache}, {}, kind)}, 0, nullptr, false, std::nullopt, &scanned);
        EXPECT_EQ(result.status, CleanupActionStatus::Partial);
        EXPECT_EQ(result.reason_code, CleanupReasonCode::ItemsSkipped);
        EXPECT_EQ(result.failed_item_count, 2u);
        EXPECT_EQ(snapshot(), tests::without(before, {host_of("kept"), host_of("fresh")}));
        machine.write_file(in_cache(R"(kept\a.bin)"), "aa");  // back for the next kind; a new folder now
        machine.write_file(in_cache(R"(fresh\c.bin)"), "c");
        scanned.add_folder(WindowsPath(in_cache("kept")), identity(in_cache("kept")));
    }
    EXPECT_EQ(capture->matching("cleanup_whole_root_fallback rule_id=system.cache reason=changed_source").size(), 1u);
    EXPECT_EQ(capture->matching("cleanup_source_changed_since_scan rule_id=system.cache path=swapped#").size(), 2u);
    EXPECT_EQ(machine.read_file(in_cache(R"(swapped\My Thesis.docx)")), "thesis");

    // The root itself replaced: nothing in it is touched, one failed item.
    stdfs::rename(host_root() / cache_host, host_root() / "Users/alice/AppData/Local/Cache-old");
    machine.write_file(in_cache("My Thesis.docx"), "thesis");
    auto replaced = run({catalogue_rule("system.cache", {cache})}, 0, nullptr, false, std::nullopt, &scanned);
    EXPECT_EQ(replaced.status, CleanupActionStatus::Partial);
    EXPECT_EQ(replaced.failed_item_count, 1u);
    EXPECT_EQ(machine.read_file(in_cache("My Thesis.docx")), "thesis");

    // A root the scan did not see (absent then) is left alone and not counted.
    scanned_sources::RuleSources absent;
    absent.add_root(WindowsPath(cache), std::nullopt);
    auto unseen = run({catalogue_rule("system.cache", {cache})}, 0, nullptr, false, std::nullopt, &absent);
    EXPECT_EQ(unseen.status, CleanupActionStatus::Completed);
    EXPECT_EQ(unseen.failed_item_count, 0u);
    EXPECT_EQ(unseen.affected_item_count, 0u);
    EXPECT_EQ(machine.read_file(in_cache("My Thesis.docx")), "thesis");
}

// A deep tree costs what it holds: below the rule root each folder is opened, listed and judged
// through the folder holding it, never by its whole path from the drive root again (each folder
// holds one *.tmp and the next folder). Under the guard of a deleting operation, as in the
// application, what opens a path below the root is the guard's one look at where each folder lies
// and the deletion's staging folder beside what it removes: at most two per folder, however deep
// (a walk that validates each folder from the drive root opens every folder above it again).
TEST_F(RuleExecution, DeepTreesAreWalkedThroughTheFoldersHeld) {
    auto& files = *filesystem::file_system();
    const std::string own = R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)";
    machine.make_directory(own);
    storage::DeletionGuard::Folders folders;
    folders.kept = {WindowsPath(own)};
    folders.guarded = {WindowsPath(R"(C:\Users\alice)")};
    const storage::DeletionGuardScope scope(storage::DeletionGuard::take(files, folders));
    for (const std::size_t levels : {4u, 16u, 48u}) {
        SCOPED_TRACE(levels);
        std::string folder = cache;
        for (std::size_t level = 1; level <= levels; ++level) {
            folder += R"(\d)";
            machine.write_file(folder + "\\f" + std::to_string(level) + ".tmp", "x");
        }
        machine.write_file(in_cache("keep.txt"), "kept");
        std::uint64_t opened_by_path = 0;
        machine.faults().add(FaultRule::run("create_file", cache, [&] { ++opened_by_path; }).and_below());
        auto result = run({catalogue_rule("system.deep", {cache}, glob("*.tmp"))});
        machine.faults().clear();

        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.affected_item_count, levels);
        EXPECT_FALSE(machine.exists(in_cache("d")));
        EXPECT_EQ(machine.read_file(in_cache("keep.txt")), "kept");
        EXPECT_LE(opened_by_path, 2 * levels + 24) << "opens by path below the root";
    }
}

// A tree far deeper than a thread's stack has room for at a frame or more per level (each folder
// holding one matching file and the next folder, its host path past what the host takes in one
// call): the scan, the measurement of a preview and the run walk it on a thread with a quarter of
// a megabyte of stack, offer and delete every file, remove every folder they emptied (the deepest
// first, or the top one whole for a rule that takes everything) and change nothing outside.
TEST_F(RuleExecution, ATreeDeeperThanTheStackHasRoomForIsCleanedWhole) {
    constexpr std::size_t levels = 2500;
    machine.write_file(outside + "\\keep.tmp", "kept");
    machine.make_directory(cache);
    const TreeSnapshot before = snapshot();
    const struct {
        const char* label;
        CleanupRule rule;
        std::size_t reports;  // one per file, or one for the folder taken whole
    } cases[] = {
        {"selected names, file by file", catalogue_rule("system.deep", {cache}, glob("*.tmp")), levels},
        {"everything, the top folder whole", catalogue_rule("system.deep", {cache}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(tests::write_chain(machine.host_path(cache), levels, "dd", "f.tmp", "abc"));
        reports.clear();
        scan::RuleTotals offered;
        MeasurementTotals measured;
        CleanupActionResult result;
        tests::on_a_stack_of(256 * 1024, [&] {
            const storage::DeletionGuardScope guard(storage::DeletionGuard{});
            auto plan = rules::scan_plan::compile({c.rule}, {true}, {});
            ASSERT_TRUE(plan) << plan.error();
            auto files = filesystem::file_system();
            const scan::MeasurementServices services{quillfern::tests::windows_ports().scans, *files};
            shared::progress::ScanProgressReporter reporter([](const shared::progress::OperationProgress&) {}, 1, 1);
            const std::stop_source scan_stop;
            for (const auto& task : plan->root_tasks) {
                scan::TaskMeasurement task_measured;
                scan::aggregate_directory(services, task, plan->rules, reporter, scan_stop.get_token(), task_measured);
                if (!task_measured.totals.empty()) scan::add_totals(offered, task_measured.totals_of(0));
            }
            measured = measure_rule(*files, *plan, 0, nullptr).value_or(MeasurementTotals{});
            result = run({c.rule});
        });

        EXPECT_EQ(offered.files, levels);
        EXPECT_EQ(offered.skipped, 0u);
        EXPECT_EQ(measured.files, levels);
        EXPECT_EQ(measured.bytes, offered.bytes);
        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        EXPECT_EQ(result.failed_item_count, 0u);
        EXPECT_EQ(result.affected_item_count, levels);
        EXPECT_EQ(result.released_bytes, offered.bytes);
        ASSERT_EQ(reports.size(), c.reports);
        const auto depth = [](const std::string& path) { return static_cast<std::size_t>(std::ranges::count(path, '\\')); };
        EXPECT_EQ(depth(reports.front().first), depth(reports.back().first) + c.reports - 1);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(RuleExecution, RulesWithoutRootsOrWithMissingRootsComplete) {
    auto result = run({catalogue_rule("system.none", {}), catalogue_rule("system.missing", {in_cache("nowhere")})}, 1);
    EXPECT_EQ(result.status, CleanupActionStatus::Completed);
    EXPECT_EQ(result.released_bytes, 0u);
    EXPECT_EQ(result.bytes_expected, 0u);
}

}  // namespace
}  // namespace quillfern::core::cleanup::rule_execution::execute_rule_test
