// Deleting chosen duplicate copies on a sandbox drive against an adversary: the request checks
// before anything is touched, copies changed or swapped after the scan, a kept copy that vanished
// behind our back, trailing dot/space namesakes, a session cleared meanwhile, and the bookkeeping
// (one history record, caches corrected). Nothing outside the chosen copies may change.
#include "core/storage/duplicates/deletion.hpp"

#include "core/storage/duplicates/directory_aggregation.hpp"
#include "core/storage/permanent_delete.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

namespace deletion_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using core::filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;
namespace storage_paths = core::shared::storage_paths;

namespace {

constexpr std::string_view data_root = R"(C:\Data)";

// Every item under the drive: relative host path -> content, "<dir>" or "-> target".
using Tree = std::map<std::string, std::string>;

Tree snapshot(const std::filesystem::path& root) {
    Tree tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_symlink()) {
            tree[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[relative] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

std::string group_hash(char fill) { return std::string(64, fill); }

struct DuplicateDeletion : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine;
    storage_paths::StoragePathsCell storage{*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    core::storage::index::AnalysisIndexCache cache;
    hash_cache::DuplicateHashCache hashes;
    DuplicateSessionStore sessions;
    core::history::HistoryStore history{storage};
    DeletionServices services{quillfern::tests::windows_ports().files, *core::filesystem::file_system(), coordinator, cache,
                              hashes, sessions, history};
    std::uint64_t next_scan_id = 40;

    std::string at(std::string_view name) const { return fmt::format(R"({}\{})", data_root, name); }

    // A copy as the scan recorded it, written now.
    DuplicateFileEntry copy(std::string_view name, std::string_view content) {
        const std::string path = at(name);
        machine.write_file(path, content);
        return recorded(path);
    }

    DuplicateFileEntry recorded(const std::string& path) const {
        // Name for name: "kept " is that item, never its namesake "kept".
        const WindowsPath exact = *core::filesystem::path_identity::verbatim_path(WindowsPath(path));
        auto info = core::filesystem::link_metadata(*core::filesystem::file_system(), exact);
        EXPECT_TRUE(info) << path;
        DuplicateFileEntry entry;
        entry.path = path;
        entry.name = std::string(WindowsPath(path).file_name().value_or(""));
        entry.parent_path = std::string(data_root);
        entry.bytes = info ? info->size : 0;
        entry.allocated_bytes = 4096;
        entry.modified_at_ms = info ? core::filesystem::metadata::modified_at_ms(info->entry_metadata()) : std::nullopt;
        if (info && !info->is_directory()) {
            entry.identity = core::storage::scanned_identity_of(*info);
            entry.link_count = info->number_of_links;
        }
        return entry;
    }

    // Changes a copy on the host with `change`, then puts its last-write time back.
    void behind_our_back(const std::string& windows_path, const std::function<void(const std::filesystem::path&)>& change) {
        const auto host = machine.host_path(windows_path);
        const auto time = std::filesystem::last_write_time(host);
        ::usleep(20'000);  // a change time the clock can tell apart
        change(host);
        std::filesystem::last_write_time(host, time);
    }

    static DuplicateFileGroup file_group(char fill, std::vector<DuplicateFileEntry> entries) {
        DuplicateFileGroup group;
        group.hash = group_hash(fill);
        group.id = group.hash.substr(0, 16);
        group.bytes_per_file = entries.front().bytes;
        group.entries = std::move(entries);
        group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
        return group;
    }

    std::uint64_t publish(std::vector<DuplicateFileGroup> groups) {
        DuplicateFileScanResult result;
        result.scan_id = ++next_scan_id;
        result.roots = {std::string(data_root)};
        result.groups = std::move(groups);
        sort_groups(result.groups);
        recompute_totals(result);
        EXPECT_TRUE(sessions.publish(std::move(result)));
        return next_scan_id;
    }

    static PermanentDeleteCandidate chosen(const DuplicateFileEntry& entry) {
        return PermanentDeleteCandidate{entry.path, entry.bytes, entry.modified_at_ms};
    }
    // The copies named (below the data folder) as the session's first page lists them, as the
    // screen would send them; a name the page does not list fails the test and is left out.
    std::vector<PermanentDeleteCandidate> chosen_on_page(std::uint64_t scan, const std::vector<std::string_view>& names) {
        std::vector<PermanentDeleteCandidate> request;
        const auto page = sessions.page(scan, 0, 40);
        if (!page) {
            ADD_FAILURE() << page.error();
            return request;
        }
        for (const auto name : names) {
            const std::string path = at(name);
            const DuplicateFileEntry* entry = nullptr;
            for (const auto& group : page->groups)
                for (const auto& copy : group.entries)
                    if (copy.path == path) entry = &copy;
            if (entry) request.push_back(chosen(*entry));
            else ADD_FAILURE() << "not listed: " << path;
        }
        return request;
    }

    // A directory copy as the scan recorded it: its tree's description and its own time.
    using DirectoryMember = std::pair<DuplicateFileEntry, directory_aggregation::DirectoryDescription>;
    DirectoryMember directory_member(std::string_view name, std::string_view extra) {
        namespace aggregation = directory_aggregation;
        machine.write_file(at(fmt::format(R"({}\a.txt)", name)), "alpha");
        machine.write_file(at(fmt::format(R"({}\sub\b.txt)", name)), fmt::format("beta{}", extra));
        DuplicateFileEntry entry = recorded(at(name));
        auto described = aggregation::describe_directory_for_deletion(
            *core::filesystem::file_system(), *core::filesystem::path_identity::verbatim_path(WindowsPath(entry.path)), {}, 0);
        EXPECT_TRUE(described && std::holds_alternative<aggregation::DirectoryDescription>(*described));
        const auto description = std::get<aggregation::DirectoryDescription>(described.value());
        entry.bytes = description.total_bytes;
        return std::pair{entry, description};
    }
    static DuplicateFileGroup directory_group(const std::vector<DirectoryMember>& members) {
        const auto& description = members.front().second;
        DuplicateFileGroup group;
        group.hash = fmt::format("{}{}", directory_aggregation::hash_prefix, core::filesystem::metadata::digest_hex(description.digest));
        group.id = group.hash.substr(0, 26);
        group.kind = DuplicateGroupKind::Directory;
        group.bytes_per_file = description.total_bytes;
        group.file_count_per_entry = description.file_count;
        for (const auto& [entry, described] : members) group.entries.push_back(entry);
        group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
        return group;
    }

    Tree tree() const { return snapshot(machine.drive_root('C')); }
    std::string host(std::string_view windows_path) const {
        return std::filesystem::relative(machine.host_path(windows_path), machine.drive_root('C')).string();
    }
    std::size_t record_count() const {
        auto records = history.list_records();
        EXPECT_TRUE(records);
        return records ? records->size() : 0;
    }
};

}  // namespace

TEST_F(DuplicateDeletion, ARefusedRequestTouchesNothingAndLogsItsReason) {
    auto a1 = copy("a1.txt", "alpha");
    auto a2 = copy("a2.txt", "alpha");
    auto a3 = copy("a3.txt", "alpha");
    const std::uint64_t scan = publish({file_group('a', {a1, a2, a3})});
    const Tree before = tree();

    auto resized = chosen(a1);
    resized.expected_bytes += 1;
    struct Case {
        std::uint64_t scan_id;
        std::vector<PermanentDeleteCandidate> candidates;
        std::string_view message;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {scan, {}, empty_selection_message, "empty_selection"},
        {scan, {chosen(a1), chosen(a1)}, repeated_selection_message, "duplicate_selection"},
        {scan + 1, {chosen(a1)}, session_expired_message, "session_expired"},
        {scan, {chosen(a1), chosen(a2), chosen(a3)}, group_exhausted_message, "group_exhausted"},
        // The size the UI showed differs from the stored one: nothing is deleted, not even a2.
        {scan, {chosen(a2), resized}, candidate_changed_message, "candidate_changed"},
        {scan, {chosen(a1), PermanentDeleteCandidate{at("other.txt"), 5, a1.modified_at_ms}}, unknown_candidate_message,
         "unknown_candidate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        qlog::ScopedCapture capture;
        auto result = delete_permanently(services, c.scan_id, c.candidates);
        ASSERT_FALSE(result);
        // An empty or repeated selection, a scan no longer held and a copy it does not hold are refused
        // for good, with their reason.
        using core::shared::CoreErrorReason;
        const std::optional<CoreErrorReason> refusal = c.reason == "session_expired"       ? std::optional(CoreErrorReason::ScanExpired)
                                                       : c.reason == "unknown_candidate"   ? std::optional(CoreErrorReason::NotInScan)
                                                       : c.reason == "empty_selection"     ? std::optional(CoreErrorReason::EmptySelection)
                                                       : c.reason == "duplicate_selection" ? std::optional(CoreErrorReason::RepeatedSelection)
                                                                                           : std::nullopt;
        EXPECT_EQ(result.error().code, refusal ? core::shared::CoreErrorCode::InvalidInput : core::shared::CoreErrorCode::OperationFailed);
        EXPECT_EQ(result.error().diagnostic, c.message);
        EXPECT_EQ(result.error().reason, refusal);
        const auto warnings = capture->matching("duplicate_delete_validation_failed");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(std::regex_match(warnings[0], std::regex(fmt::format(
                                                      R"(duplicate_delete_validation_failed scan_id={} candidate_count={} reason={} error_digest=[0-9a-f]{{64}})",
                                                      c.scan_id, c.candidates.size(), c.reason))))
            << warnings[0];
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(record_count(), 0u);
    EXPECT_EQ(validation_failure_reason("something else"), "unknown");
}

TEST_F(DuplicateDeletion, AChangedCopyFailsAloneWhileTheOthersAreDeletedAndRecorded) {
    auto a1 = copy("a1.txt", "alpha-alpha");
    auto a2 = copy("a2.txt", "alpha-alpha");
    auto a3 = copy("a3.txt", "alpha-alpha");
    auto b1 = copy(R"(sub\b1.bin)", "beta");
    auto b2 = copy("b2.bin", "beta");
    machine.write_file(at("bystander.txt"), "alpha-alpha");  // same content, not part of the scan
    const std::uint64_t scan = publish({file_group('a', {a1, a2, a3}), file_group('b', {b1, b2})});
    machine.write_file(a2.path, "alpha-ALPHA!");  // changed on disk after the scan

    // The duplicate hash cache holds a generation for the scanned root; the analysis cache is
    // corrected by every removal.
    ASSERT_TRUE(hashes.publish({{WindowsPath(R"(\\?\C:\Data)"), tests::change_token(1)}}, 1, 1, hash_cache::sample_plan, {}, {}));
    ASSERT_TRUE(hashes.holds_generation());
    const std::uint64_t revision = *cache.current_revision();

    Tree expected = tree();
    expected.erase(host(a1.path));
    expected.erase(host(b1.path));
    qlog::ScopedCapture capture;
    auto result = delete_permanently(services, scan, {chosen(b1), chosen(a2), chosen(a1)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    // Stored group order (a before b), entry order inside a group.
    EXPECT_EQ(result->removed_paths, (std::vector<std::string>{a1.path, b1.path}));
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].path, a2.path);
    EXPECT_EQ(result->failed[0].message, "the file changed after scanning");
    EXPECT_GT(result->released_bytes, 0u);
    EXPECT_EQ(tree(), expected);

    EXPECT_FALSE(hashes.holds_generation());
    EXPECT_GT(*cache.current_revision(), revision);

    // The stored result lost a1 and the whole b group.
    auto page = sessions.page(scan, 0, 40);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->groups.size(), 1u);
    EXPECT_EQ(page->groups[0].entries.size(), 2u);
    EXPECT_EQ(page->groups[0].entries[0].path, a2.path);

    auto records = history.list_records();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const auto& record = records->front();
    EXPECT_TRUE(std::regex_match(record.operation_id, std::regex(R"(duplicate-file-cleanup-\d+-\d{13})"))) << record.operation_id;
    EXPECT_EQ(record.category, core::history::OperationCategory::DuplicateFileCleanup);
    EXPECT_EQ(record.selected_item_count, 3u);
    EXPECT_EQ(record.failed_item_count, 1u);
    EXPECT_EQ(record.expected_bytes, 26u);
    EXPECT_EQ(record.released_bytes, result->released_bytes);

    const auto finished = capture->matching("duplicate_permanent_delete_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].find(fmt::format("scan_id={} requested_count=3 path_sample=[\"a1.txt#", scan)), std::string::npos)
        << finished[0];
    EXPECT_NE(finished[0].find(fmt::format("selected_logical_bytes=26 removed_count=2 failed_count=1 released_allocated_bytes={} ",
                                           result->released_bytes)),
              std::string::npos)
        << finished[0];
    EXPECT_EQ(finished[0].find("Data"), std::string::npos);
}

TEST_F(DuplicateDeletion, AGroupWithoutItsKeptCopyOnDiskLosesNothing) {
    const std::string outside = (machine.root() / "outside.txt").string();
    std::ofstream(outside) << "gamma";
    // Only a kept copy that is gone says so; anything else at its path is a copy that changed,
    // which a new scan sorts out.
    struct Case {
        std::string_view name;
        std::function<void(const DuplicateFileEntry& kept, const DuplicateFileEntry& selected)> tamper;
        std::string_view message;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"deleted", [&](const auto& kept, const auto&) { std::filesystem::remove(machine.host_path(kept.path)); },
         no_copy_remains_message, "noCopyRemains"},
        {"its folder deleted", [&](const auto&, const auto&) { std::filesystem::remove_all(machine.host_path(at("k"))); },
         no_copy_remains_message, "noCopyRemains"},
        {"resized", [&](const auto& kept, const auto&) { machine.write_file(kept.path, "gamma+"); }, kept_copy_changed_message,
         "keptCopyChanged"},
        {"a link to the selected copy",
         [&](const auto& kept, const auto& selected) {
             std::filesystem::remove(machine.host_path(kept.path));
             machine.make_symlink(kept.path, machine.host_path(selected.path).string());
         },
         kept_copy_changed_message, "keptCopyChanged"},
        {"a link elsewhere",
         [&](const auto& kept, const auto&) {
             std::filesystem::remove(machine.host_path(kept.path));
             machine.make_symlink(kept.path, outside);
         },
         kept_copy_changed_message, "keptCopyChanged"},
        {"a folder",
         [&](const auto& kept, const auto&) {
             std::filesystem::remove(machine.host_path(kept.path));
             machine.make_directory(kept.path);
         },
         kept_copy_changed_message, "keptCopyChanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = copy(R"(k\kept.txt)", "gamma");
        auto s1 = copy("s1.txt", "gamma");
        auto s2 = copy("s2.txt", "gamma");
        auto o1 = copy("o1.txt", "delta");
        auto o2 = copy("o2.txt", "delta");
        const std::uint64_t scan = publish({file_group('g', {kept, s1, s2}), file_group('o', {o1, o2})});
        c.tamper(kept, s1);
        Tree expected = tree();
        expected.erase(host(o2.path));

        auto result = delete_permanently(services, scan, {chosen(s1), chosen(s2), chosen(o2)});
        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_EQ(result->removed_paths, std::vector<std::string>{o2.path});
        ASSERT_EQ(result->failed.size(), 2u);
        EXPECT_EQ(result->failed[0].path, s1.path);
        EXPECT_EQ(result->failed[0].message, c.message);
        EXPECT_EQ(result->failed[0].reason, c.reason);
        EXPECT_EQ(result->failed[1].path, s2.path);
        EXPECT_EQ(result->failed[1].reason, c.reason);
        EXPECT_EQ(tree(), expected);
        std::filesystem::remove_all(machine.host_path(data_root));
    }
}

TEST_F(DuplicateDeletion, AnythingSwappedInForASelectedCopyIsLeftAlone) {
    const std::string outside = (machine.root() / "precious.txt").string();
    std::ofstream(outside) << "theta";
    auto kept = copy("kept.txt", "theta");
    auto link = copy("link.txt", "theta");
    auto folder = copy("folder.txt", "theta");
    const std::uint64_t scan = publish({file_group('t', {kept, link, folder})});
    std::filesystem::remove(machine.host_path(link.path));
    machine.make_symlink(link.path, outside);
    std::filesystem::remove(machine.host_path(folder.path));
    machine.write_file(folder.path + R"(\inside.txt)", "theta");
    const Tree before = tree();

    auto result = delete_permanently(services, scan, {chosen(link), chosen(folder)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_TRUE(result->removed_paths.empty());
    ASSERT_EQ(result->failed.size(), 2u);
    EXPECT_EQ(result->released_bytes, 0u);
    EXPECT_EQ(tree(), before);
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theta");
    // A record is kept although nothing could be deleted, and the stored result is unchanged.
    EXPECT_EQ(record_count(), 1u);
    EXPECT_EQ(sessions.page(scan, 0, 40)->groups.at(0).entries.size(), 3u);
}

TEST_F(DuplicateDeletion, TrailingDotAndSpaceNamesNeverReachTheirNamesakes) {
    // The selected copy "dup.txt." has the namesake "dup.txt", which is not part of the scan.
    auto keep = copy("keep.txt", "kappa");
    auto dotted = copy("dup.txt.", "kappa");
    machine.write_file(at("dup.txt"), "namesake");
    // The kept copy "kept " vanishes; its namesake "kept" has the same content and time.
    auto spaced = copy("kept ", "lambda");
    auto selected = copy("sel.txt", "lambda");
    machine.write_file(at("kept"), "lambda");
    std::filesystem::last_write_time(machine.host_path(at("kept")), std::filesystem::last_write_time(machine.host_path(spaced.path)));
    std::filesystem::remove(machine.host_path(spaced.path));
    const std::uint64_t scan = publish({file_group('k', {keep, dotted}), file_group('l', {spaced, selected})});
    Tree expected = tree();
    expected.erase(host(dotted.path));

    auto result = delete_permanently(services, scan, {chosen(dotted), chosen(selected)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, std::vector<std::string>{dotted.path});
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].message, no_copy_remains_message);
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(machine.read_file(at("dup.txt")), "namesake");
}

TEST_F(DuplicateDeletion, TheBatchIsOnRecordBeforeItsFirstCopyGoes) {
    auto a1 = copy("a1.txt", "omega");
    auto a2 = copy("a2.txt", "omega");
    auto b1 = copy("b1.txt", "psi");
    auto b2 = copy("b2.txt", "psi");
    const std::uint64_t scan = publish({file_group('a', {a1, a2}), file_group('b', {b1, b2})});
    std::optional<std::vector<core::history::OperationRecord>> at_first_change;
    for (const char* change : {"delete_file", "move_file"})
        machine.faults().add(FaultRule::run(change, std::nullopt, [&] {
            if (!at_first_change) at_first_change = history.list_records().value();
        }));
    auto result = delete_permanently(services, scan, {chosen(a2), chosen(b2)});
    ASSERT_TRUE(result) << result.error().diagnostic;

    ASSERT_TRUE(at_first_change);
    ASSERT_EQ(at_first_change->size(), 1u);
    const auto& begun = at_first_change->front();
    EXPECT_TRUE(begun.operation_id.starts_with("duplicate-file-cleanup-")) << begun.operation_id;
    EXPECT_EQ(begun.category, core::history::OperationCategory::DuplicateFileCleanup);
    EXPECT_EQ(begun.outcome, core::history::OperationOutcome::Running);
    EXPECT_EQ(begun.details.get_if<core::history::FileCleanupOperationDetails>()->items,
              (std::vector<core::history::FileCleanupHistoryItem>{{a2.path, core::history::FileCleanupItemStatus::Pending},
                                                                  {b2.path, core::history::FileCleanupItemStatus::Pending}}));
    const auto records = history.list_records().value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].operation_id, begun.operation_id);
    EXPECT_EQ(records[0].outcome, core::history::OperationOutcome::Completed);
}

TEST_F(DuplicateDeletion, ASessionClearedDuringTheDeletionStillReturnsAndRecordsTheResult) {
    auto a1 = copy("a1.txt", "omega");
    auto a2 = copy("a2.txt", "omega");
    auto b1 = copy("b1.txt", "psi");
    auto b2 = copy("b2.txt", "psi");
    const std::uint64_t scan = publish({file_group('a', {a1, a2}), file_group('b', {b1, b2})});
    // While the first copy is being deleted, a new scan starts and empties the session.
    machine.faults().add(FaultRule::run("delete_file", std::nullopt, [&] { ASSERT_TRUE(sessions.clear()); }).only(1));

    qlog::ScopedCapture capture;
    auto result = delete_permanently(services, scan, {chosen(a2), chosen(b2)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, (std::vector<std::string>{a2.path, b2.path}));
    EXPECT_FALSE(machine.exists(a2.path));
    EXPECT_FALSE(machine.exists(b2.path));
    EXPECT_EQ(record_count(), 1u);
    EXPECT_EQ(capture->matching("duplicate_session_update_skipped").size(), 1u);
    EXPECT_EQ(sessions.page(scan, 0, 40).error(), session_expired_message);
}

TEST_F(DuplicateDeletion, DirectoryMembersAreReadAgainBeforeTheyGo) {
    namespace aggregation = directory_aggregation;
    auto member = [&](std::string_view name, std::string_view extra) { return directory_member(name, extra); };
    // "one " goes; its namesake "one", not part of the scan, stays.
    auto one = member("one ", "");
    machine.write_file(at(R"(one\a.txt)"), "alpha");
    auto two = member("two", "");
    auto three = member("three", "");
    auto e1 = member("e1", "-e");
    auto e2 = member("e2", "-e");
    ASSERT_EQ(one.second.digest, two.second.digest);
    const std::uint64_t scan = publish({directory_group({one, two, three}), directory_group({e1, e2})});
    // One byte changed deep in "two"; the directory's own time stays.
    machine.write_file(at(R"(two\sub\b.txt)"), "BETA");
    // The only unselected copy of the other group gained a file since the scan.
    machine.write_file(at(R"(e1\new.txt)"), "new");
    const auto e1_host = machine.host_path(e1.first.path);
    std::filesystem::last_write_time(e1_host, std::filesystem::last_write_time(e1_host) + std::chrono::seconds(2));
    Tree expected = tree();
    std::erase_if(expected, [&](const auto& item) { return item.first.starts_with(host(one.first.path)); });

    auto result = delete_permanently(services, scan, {chosen(one.first), chosen(two.first), chosen(e2.first)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, std::vector<std::string>{one.first.path});
    ASSERT_EQ(result->failed.size(), 2u);
    EXPECT_EQ(result->failed[0].path, two.first.path);
    EXPECT_EQ(result->failed[0].message, aggregation::contents_changed_message);
    // The folder whose file was rewritten is refused as changed, not as a failed deletion.
    EXPECT_EQ(result->failed[0].reason, "itemChanged");
    EXPECT_EQ(result->failed[1].path, e2.first.path);
    EXPECT_EQ(result->failed[1].message, kept_copy_changed_message);
    EXPECT_EQ(result->failed[1].reason, "keptCopyChanged");
    EXPECT_EQ(tree(), expected);
    auto records = history.list_records();
    ASSERT_TRUE(records && records->size() == 1u);
    EXPECT_EQ(records->front().expected_bytes, 2 * one.second.total_bytes + e2.second.total_bytes);
}

// The member that stays is read and hashed again before any member of its group goes: a file
// edited in place inside it (same size, its time put back, the folder's own time unchanged) means
// it no longer holds what the others hold, and none of them is deleted unless another member that
// stays still verifies. The rest of the request goes on.
TEST_F(DuplicateDeletion, AKeptFolderEditedInPlaceKeepsEveryMemberOfItsGroup) {
    auto docs = directory_member("docs", "");
    auto backup = directory_member("backup", "");
    auto k1 = directory_member("k1", "-k");
    auto k2 = directory_member("k2", "-k");
    auto gone = directory_member("gone", "-k");
    auto f1 = copy("f1.txt", "phi");
    auto f2 = copy("f2.txt", "phi");
    const std::uint64_t scan =
        publish({directory_group({backup, docs}), directory_group({gone, k1, k2}), file_group('f', {f1, f2})});
    const auto docs_time = std::filesystem::last_write_time(machine.host_path(docs.first.path));
    behind_our_back(at(R"(docs\sub\b.txt)"), [](const auto& host) { std::ofstream(host, std::ios::binary | std::ios::trunc) << "BETA"; });
    behind_our_back(at(R"(k1\a.txt)"), [](const auto& host) { std::ofstream(host, std::ios::binary | std::ios::trunc) << "ALPHA"; });
    ASSERT_EQ(std::filesystem::last_write_time(machine.host_path(docs.first.path)), docs_time);
    Tree expected = tree();
    std::erase_if(expected, [&](const auto& item) { return item.first.starts_with(host(gone.first.path)); });
    expected.erase(host(f2.path));

    qlog::ScopedCapture capture;
    auto result = delete_permanently(services, scan, {chosen(backup.first), chosen(gone.first), chosen(f2)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, (std::vector<std::string>{gone.first.path, f2.path}));
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].path, backup.first.path);
    EXPECT_EQ(result->failed[0].message, kept_copy_changed_message);
    EXPECT_EQ(result->failed[0].reason, "keptCopyChanged");
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(machine.read_file(at(R"(backup\sub\b.txt)")), "beta");
    EXPECT_EQ(capture->matching("duplicate_kept_directory_changed").size(), 2u);
}

// Files overwritten with other bytes, or replaced by another file, with size and time put back:
// a selected copy is refused as changed, a kept copy no longer counts as the copy that stays.
TEST_F(DuplicateDeletion, FilesChangedWithTheirTimeRestoredAreNeitherDeletedNorTrusted) {
    const auto overwrite = [](const std::filesystem::path& host) {
        std::ofstream(host, std::ios::binary | std::ios::trunc) << "CHANGED";
    };
    const auto replace = [](const std::filesystem::path& host) {
        std::ofstream(host.parent_path() / "incoming.tmp", std::ios::binary) << "REPLACE";
        std::filesystem::rename(host.parent_path() / "incoming.tmp", host);
    };
    struct Case {
        std::string_view name;
        bool kept;  // the kept copy is tampered with, else the selected one
        std::function<void(const std::filesystem::path&)> change;
        std::string_view message;
    };
    const std::vector<Case> cases{
        {"selected copy overwritten", false, overwrite, core::storage::permanent_delete::scanned_file_changed_message},
        {"selected copy replaced", false, replace, core::storage::permanent_delete::scanned_file_changed_message},
        {"kept copy overwritten", true, overwrite, kept_copy_changed_message},
        {"kept copy replaced", true, replace, kept_copy_changed_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = copy("kept.txt", "ORIGINA");
        auto selected = copy("selected.txt", "ORIGINA");
        auto o1 = copy("o1.txt", "other");
        auto o2 = copy("o2.txt", "other");
        const std::uint64_t scan = publish({file_group('k', {kept, selected}), file_group('o', {o1, o2})});
        behind_our_back(c.kept ? kept.path : selected.path, c.change);
        Tree expected = tree();
        expected.erase(host(o2.path));

        auto result = delete_permanently(services, scan, {chosen(selected), chosen(o2)});
        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_EQ(result->removed_paths, std::vector<std::string>{o2.path});
        ASSERT_EQ(result->failed.size(), 1u);
        EXPECT_EQ(result->failed[0].path, selected.path);
        EXPECT_EQ(result->failed[0].message, c.message);
        EXPECT_EQ(tree(), expected);
        std::filesystem::remove_all(machine.host_path(data_root));
    }
}

// A copy whose file has another name in another folder, that name removed after the scan: its
// change time moved, and whether the file was also overwritten in place with its time put back
// only the change time could have told. A kept copy so no longer counts as the copy that stays,
// a selected one is refused as changed; either way the original content stays on disk.
TEST_F(DuplicateDeletion, ACopyWhoseOtherNameWentIsNeitherDeletedNorTrusted) {
    const auto overwrite = [](const std::filesystem::path& host) {
        std::ofstream(host, std::ios::binary | std::ios::trunc) << "CHANGED";
    };
    struct Case {
        std::string_view name;
        bool kept;  // the kept copy has the other name, else the selected one
        bool other_name_removed;
        std::function<void(const std::filesystem::path&)> change;  // then done to the copy, its time put back
        std::string_view message;                                // the selected copy's failure; empty: it goes
    };
    const std::vector<Case> cases{
        {"other name of the kept copy removed, the copy overwritten in place", true, true, overwrite, kept_copy_changed_message},
        {"other name of the kept copy removed", true, true, {}, kept_copy_changed_message},
        {"other name of the selected copy removed, the copy overwritten in place", false, true, overwrite,
         core::storage::permanent_delete::scanned_file_changed_message},
        {"other name of the selected copy removed", false, true, {}, core::storage::permanent_delete::scanned_file_changed_message},
        {"other name of the kept copy left alone", true, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keep = copy("keep.bin", "ORIGINA");
        auto sel = copy("sel.bin", "ORIGINA");
        const DuplicateFileEntry& linked = c.kept ? keep : sel;
        machine.make_directory(at("elsewhere"));
        std::filesystem::create_hard_link(machine.host_path(linked.path), machine.host_path(at(R"(elsewhere\name.bin)")));
        keep = recorded(keep.path);
        sel = recorded(sel.path);
        ASSERT_EQ((c.kept ? keep : sel).link_count, 2u);
        const std::uint64_t scan = publish({file_group('k', {keep, sel})});
        if (c.other_name_removed) {
            ::usleep(20'000);  // a change time the clock can tell apart
            std::filesystem::remove(machine.host_path(at(R"(elsewhere\name.bin)")));
            if (c.change) behind_our_back(linked.path, c.change);
        }
        const Tree before = tree();

        auto result = delete_permanently(services, scan, {chosen(sel)});
        ASSERT_TRUE(result) << result.error().diagnostic;
        if (c.message.empty()) {
            EXPECT_EQ(result->removed_paths, std::vector<std::string>{sel.path});
            EXPECT_TRUE(result->failed.empty());
            EXPECT_EQ(machine.read_file(keep.path), "ORIGINA");
        } else {
            EXPECT_TRUE(result->removed_paths.empty());
            ASSERT_EQ(result->failed.size(), 1u);
            EXPECT_EQ(result->failed[0].path, sel.path);
            EXPECT_EQ(result->failed[0].message, c.message);
            EXPECT_EQ(tree(), before);
            EXPECT_EQ(machine.read_file(c.kept ? sel.path : keep.path), "ORIGINA") << "the original content is on disk";
        }
        std::filesystem::remove_all(machine.host_path(data_root));
    }
}

// A copy whose file has another name (a hard link outside the group) is not freed by deleting it:
// the group's reclaimable bytes leave it out and its deletion releases nothing.
TEST_F(DuplicateDeletion, ACopyWithAnotherNameReleasesNothing) {
    auto single = copy("single.bin", std::string(3000, 's'));
    machine.write_file(at("linked.bin"), std::string(3000, 's'));
    machine.make_directory(at("elsewhere"));
    std::filesystem::create_hard_link(machine.host_path(at("linked.bin")), machine.host_path(at(R"(elsewhere\name.bin)")));
    auto linked = recorded(at("linked.bin"));
    ASSERT_EQ(linked.link_count, 2u);
    auto group = file_group('h', {single, linked});
    EXPECT_EQ(group.reclaimable_bytes, single.allocated_bytes) << "only the single copy frees anything";
    const std::uint64_t scan = publish({group});

    auto result = delete_permanently(services, scan, {chosen(linked)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_EQ(result->removed_paths, std::vector<std::string>{linked.path});
    EXPECT_EQ(result->released_bytes, 0u);
    EXPECT_EQ(machine.read_file(at(R"(elsewhere\name.bin)")), std::string(3000, 's'));
    EXPECT_EQ(machine.read_file(single.path), std::string(3000, 's'));
}

// One picture in three places: desk\ and pics\ hold it alone and form a folder group, down\ holds
// the third copy, whose file group keeps the copy inside desk\ as its reference. The reference goes
// only with its folder; the copy outside and the folder holding the reference both go in one
// request, whatever order the groups are stored in; and a failure keeps its reason in the result
// and in the history record.
TEST_F(DuplicateDeletion, TheReferenceCopyOfAFolderStaysWithItsFolder) {
    namespace aggregation = directory_aggregation;
    const std::string picture(600 * 1024, 'p');
    auto folder = [&](std::string_view name, std::string_view file) {
        machine.write_file(at(fmt::format(R"({}\{})", name, file)), picture);
        DuplicateFileEntry entry = recorded(at(name));
        auto described = aggregation::describe_directory_for_deletion(
            *core::filesystem::file_system(),
            *core::filesystem::path_identity::verbatim_path(WindowsPath(entry.path)), {}, 0);
        EXPECT_TRUE(described && std::holds_alternative<aggregation::DirectoryDescription>(*described));
        const auto description = std::get<aggregation::DirectoryDescription>(described.value());
        entry.bytes = description.total_bytes;
        return DirectoryMember{entry, description};
    };

    struct Case {
        std::string_view name;
        char file_hash;  // 'f' stores the folder group first, '0' the file group first
        std::vector<std::string_view> chosen;
        std::optional<std::string_view> refused;
        std::vector<std::string_view> removed;
        std::vector<std::pair<std::string_view, std::string_view>> failed;
        std::function<void()> meanwhile;
    };
    const std::vector<Case> cases = {
        {"the reference alone", 'f', {R"(desk\IMG_0001 (copy).jpg)"}, reference_selected_message, {}, {}, {}},
        {"the reference and the other folder", '0', {R"(desk\IMG_0001 (copy).jpg)", "pics"}, reference_selected_message, {}, {}, {}},
        {"the copy outside and the folder holding the reference, folders stored first", 'f',
         {R"(down\IMG_0001.jpg)", "desk"}, std::nullopt, {R"(down\IMG_0001.jpg)", "desk"}, {}, {}},
        {"the copy outside and the folder holding the reference, files stored first", '0',
         {R"(down\IMG_0001.jpg)", "desk"}, std::nullopt, {R"(down\IMG_0001.jpg)", "desk"}, {}, {}},
        {"smart selection: the copy outside and the other folder", 'f',
         {R"(down\IMG_0001.jpg)", "pics"}, std::nullopt, {R"(down\IMG_0001.jpg)", "pics"}, {}, {}},
        {"the folder that stays was emptied meanwhile", 'f', {"pics"}, std::nullopt, {},
         {{"pics", kept_copy_changed_message}},
         [&] { std::filesystem::remove(machine.host_path(at(R"(desk\IMG_0001 (copy).jpg)"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machine.host_path(std::string(data_root)));
        auto desk = folder("desk", "IMG_0001 (copy).jpg");
        auto pics = folder("pics", "IMG_0001.jpg");
        machine.write_file(at(R"(down\IMG_0001.jpg)"), picture);
        auto reference = recorded(at(R"(desk\IMG_0001 (copy).jpg)"));
        reference.reference = true;
        auto loose = file_group(c.file_hash, {reference, recorded(at(R"(down\IMG_0001.jpg)"))});
        const std::uint64_t scan = publish({directory_group({desk, pics}), loose});
        if (c.meanwhile) c.meanwhile();
        const std::size_t records = record_count();
        const Tree before = tree();

        const auto request = chosen_on_page(scan, c.chosen);
        ASSERT_EQ(request.size(), c.chosen.size());
        auto result = delete_permanently(services, scan, request);
        if (c.refused) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().diagnostic, *c.refused);
            EXPECT_EQ(tree(), before);
            EXPECT_EQ(record_count(), records);
            continue;
        }
        ASSERT_TRUE(result) << result.error().diagnostic;
        std::vector<std::string> removed;
        for (const auto name : c.removed) removed.push_back(at(name));
        std::ranges::sort(removed);
        auto actual = result->removed_paths;
        std::ranges::sort(actual);
        EXPECT_EQ(actual, removed);
        std::vector<std::pair<std::string, std::string>> failed;
        for (const auto& [name, message] : c.failed) failed.emplace_back(at(name), message);
        std::vector<std::pair<std::string, std::string>> actual_failed;
        for (const auto& failure : result->failed) actual_failed.emplace_back(failure.path, failure.message);
        EXPECT_EQ(actual_failed, failed);
        // What was not removed (nor taken away meanwhile) is still on disk: at least one copy.
        std::size_t copies = 0;
        for (const auto& [path, content] : tree()) copies += content == picture ? 1 : 0;
        EXPECT_EQ(copies, 3u - c.removed.size() - (c.meanwhile ? 1u : 0u));

        auto stored = history.list_records();
        ASSERT_TRUE(stored && !stored->empty());
        const auto* details = stored->front().details.get_if<core::history::FileCleanupOperationDetails>();
        ASSERT_NE(details, nullptr);
        std::vector<std::pair<std::string, std::string>> recorded_failures;
        for (const auto& failure : details->failures) recorded_failures.emplace_back(failure.path, failure.message);
        EXPECT_EQ(recorded_failures, failed);
    }
}

// A stop request (the application asked to end) during a folder group's deletion: whether it
// comes while the folder that stays is read again, while the selected one is, or as the selected
// one is being staged, no copy is taken for gone, nothing more is deleted and the record says
// cancelled, with every folder as it was.
TEST_F(DuplicateDeletion, AStopDuringAFolderGroupIsRecordedCancelledAndTouchesNothing) {
    const std::string cancelled = "operation cancelled";
    struct Case {
        const char* name;
        FaultRule stop_at;  // its action is replaced by the stop request
        std::string first_message;
    };
    const std::vector<Case> cases = {
        // (A folder's files are read through the folder holding them.)
        {"while the folder that stays is read again", FaultRule::run("create_file_at", at(R"(keep\a.txt)"), {}), cancelled},
        {"while the selected folder is read again", FaultRule::run("create_file_at", at(R"(gone1\a.txt)"), {}), cancelled},
        {"as the selected folder is staged", FaultRule::run("move_file", at("gone1"), {}),
         "the item was not deleted and was restored: failed to permanently delete the item: directory tree deletion cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machine.host_path(std::string(data_root)));
        auto keep = directory_member("keep", "");
        auto gone1 = directory_member("gone1", "");
        auto gone2 = directory_member("gone2", "");
        const std::uint64_t scan = publish({directory_group({keep, gone1, gone2})});
        const Tree expected = tree();
        const auto records_before = record_count();

        FaultRule rule = c.stop_at;
        rule.action = [this] { coordinator.cancel_kind(core::shared::operation::OperationKind::PermanentDelete); };
        const auto id = machine.faults().add(rule.only(1));
        auto result = delete_permanently(services, scan, {chosen(gone1.first), chosen(gone2.first)});
        machine.faults().remove(id);

        ASSERT_TRUE(result) << result.error().diagnostic;
        EXPECT_TRUE(result->removed_paths.empty());
        ASSERT_EQ(result->failed.size(), 2u);
        EXPECT_EQ(result->failed[0].path, gone1.first.path);
        EXPECT_EQ(result->failed[0].message, c.first_message);
        EXPECT_EQ(result->failed[1].path, gone2.first.path);
        EXPECT_EQ(result->failed[1].message, cancelled);
        EXPECT_EQ(tree(), expected);
        auto records = history.list_records();
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), records_before + 1);
        for (const auto& record : *records) {  // one per case, each stopped
            EXPECT_EQ(record.outcome, core::history::OperationOutcome::Cancelled);
            EXPECT_EQ(record.affected_item_count, 0u);
        }
    }
}

// Documents\Alpha, Beta and Gamma hold one picture alone and form a folder group; the copy in
// Downloads keeps a file group listing the copy inside each folder as a reference. A reference
// stays only while its folder stays: the copy outside goes only when a reference inside a folder
// that stays is still there, whichever folder the user keeps.
TEST_F(DuplicateDeletion, TheCopyThatStaysIsTheOneInsideTheFolderThatStays) {
    namespace aggregation = directory_aggregation;
    const std::string picture(600 * 1024, 'p');
    const std::vector<std::string_view> names{"Alpha", "Beta", "Gamma"};
    struct Case {
        std::string_view name;
        std::vector<std::string_view> chosen;
        std::optional<std::string_view> refused;
        std::vector<std::string_view> removed;
        std::vector<std::pair<std::string_view, std::string_view>> failed;
        std::function<void()> meanwhile;
    };
    const std::vector<Case> cases = {
        {"smart selection keeps Beta", {R"(down\x.jpg)", "Alpha", "Gamma"}, std::nullopt, {R"(down\x.jpg)", "Alpha", "Gamma"}, {}, {}},
        {"the user keeps Gamma", {R"(down\x.jpg)", "Alpha", "Beta"}, std::nullopt, {R"(down\x.jpg)", "Alpha", "Beta"}, {}, {}},
        {"the reference inside the folder that stays", {R"(Beta\x.jpg)"}, reference_selected_message, {}, {}, {}},
        // Only copies inside folders that are being deleted are left: the copy outside stays.
        {"the copy inside the folder that stays vanished", {R"(down\x.jpg)", "Alpha", "Gamma"}, std::nullopt, {},
         {{R"(down\x.jpg)", no_copy_remains_message}, {"Alpha", kept_copy_changed_message}, {"Gamma", kept_copy_changed_message}},
         [&] { std::filesystem::remove(machine.host_path(at(R"(Beta\x.jpg)"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machine.host_path(std::string(data_root)));
        std::vector<DirectoryMember> members;
        std::vector<DuplicateFileEntry> loose_entries;
        for (const auto name : names) {
            machine.write_file(at(fmt::format(R"({}\x.jpg)", name)), picture);
            DuplicateFileEntry folder = recorded(at(name));
            auto described = aggregation::describe_directory_for_deletion(
                *core::filesystem::file_system(),
                *core::filesystem::path_identity::verbatim_path(WindowsPath(folder.path)), {}, 0);
            ASSERT_TRUE(described && std::holds_alternative<aggregation::DirectoryDescription>(*described));
            const auto description = std::get<aggregation::DirectoryDescription>(described.value());
            folder.bytes = description.total_bytes;
            members.emplace_back(folder, description);
            DuplicateFileEntry reference = recorded(at(fmt::format(R"({}\x.jpg)", name)));
            reference.reference = true;
            reference.reference_folder = folder.path;
            loose_entries.push_back(std::move(reference));
        }
        machine.write_file(at(R"(down\x.jpg)"), picture);
        loose_entries.push_back(recorded(at(R"(down\x.jpg)")));
        const std::uint64_t scan = publish({directory_group(members), file_group('0', loose_entries)});
        if (c.meanwhile) c.meanwhile();
        const Tree before = tree();

        const auto request = chosen_on_page(scan, c.chosen);
        ASSERT_EQ(request.size(), c.chosen.size());
        auto result = delete_permanently(services, scan, request);
        if (c.refused) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().diagnostic, *c.refused);
            EXPECT_EQ(result.error().reason, core::shared::CoreErrorReason::ReferenceCopy);
            EXPECT_EQ(tree(), before);
            continue;
        }
        ASSERT_TRUE(result) << result.error().diagnostic;
        std::vector<std::string> removed;
        for (const auto name : c.removed) removed.push_back(at(name));
        std::ranges::sort(removed);
        auto actual = result->removed_paths;
        std::ranges::sort(actual);
        EXPECT_EQ(actual, removed);
        std::vector<std::pair<std::string, std::string>> failed;
        for (const auto& [name, message] : c.failed) failed.emplace_back(at(name), message);
        std::ranges::sort(failed);
        std::vector<std::pair<std::string, std::string>> actual_failed;
        for (const auto& failure : result->failed) actual_failed.emplace_back(failure.path, failure.message);
        std::ranges::sort(actual_failed);
        EXPECT_EQ(actual_failed, failed);
        // The picture is still on disk, in the folder kept.
        std::size_t copies = 0;
        for (const auto& [path, content] : tree()) copies += content == picture ? 1 : 0;
        EXPECT_GE(copies, 1u);
    }
}

// A folder that holds names differing only in letter case shows one of each set; the others are
// neither read nor compared, yet would go with the folder. Such a member is refused before
// anything of it goes, whether the pair was there at the scan or came since, even when what the
// listing shows still matches the scan.
TEST_F(DuplicateDeletion, AFolderHoldingNamesThatDifferOnlyInCaseIsNeverDeletedAsACopy) {
    namespace aggregation = directory_aggregation;
    auto keep = directory_member("keep", "");
    auto gone = directory_member("gone", "");
    const std::uint64_t scan = publish({directory_group({keep, gone})});
    // "sub\B.TXT" comes first in byte order and holds what "sub\b.txt" held; "sub\b.txt", hidden
    // behind it now, holds something of its own. The folder's own time stays.
    const auto sub = machine.host_path(at(R"(gone\sub)"));
    std::ofstream(sub / "B.TXT") << "beta";
    std::ofstream(sub / "b.txt", std::ios::trunc) << "only here";
    const Tree expected = tree();

    auto described = aggregation::describe_directory_for_deletion(*core::filesystem::file_system(), WindowsPath(gone.first.path), {}, 0);
    ASSERT_TRUE(described) << described.error();
    EXPECT_TRUE(std::holds_alternative<aggregation::NotEligible>(*described));

    auto result = delete_permanently(services, scan, {chosen(gone.first)});
    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_TRUE(result->removed_paths.empty());
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].message, aggregation::unsupported_item_message);
    EXPECT_EQ(result->released_bytes, 0u);
    EXPECT_EQ(tree(), expected);
}

// A folder whose deletion stops part-way is a failed copy, yet what went is released, recorded
// and gone from the listed result: the folder no longer holds its group's content.
TEST_F(DuplicateDeletion, AFolderDeletedPartWayCountsWhatWentInTheAnswerTheHistoryAndTheResult) {
    auto keep = directory_member("keep", "");
    auto gone = directory_member("gone", "");
    const std::uint64_t scan = publish({directory_group({keep, gone})});
    // The first file below the data folder goes ("gone\a.txt", 5 bytes); the second is held open.
    const auto id = machine.faults().add(FaultRule::fail("delete_file", std::string(data_root), 32).and_below().after(1));
    auto result = delete_permanently(services, scan, {chosen(gone.first)});
    machine.faults().remove(id);

    ASSERT_TRUE(result) << result.error().diagnostic;
    EXPECT_TRUE(result->removed_paths.empty());
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_TRUE(result->failed[0].message.starts_with("the item was partially deleted; remaining contents were restored: "))
        << result->failed[0].message;
    EXPECT_EQ(result->released_bytes, 5u);
    EXPECT_FALSE(machine.exists(at(R"(gone\a.txt)")));
    EXPECT_EQ(machine.read_file(at(R"(gone\sub\b.txt)")), "beta");
    EXPECT_EQ(machine.read_file(at(R"(keep\a.txt)")), "alpha");

    auto records = history.list_records();
    ASSERT_TRUE(records && records->size() == 1u);
    EXPECT_EQ(records->front().affected_item_count, 1u);
    EXPECT_EQ(records->front().failed_item_count, 1u);
    EXPECT_EQ(records->front().released_bytes, std::optional<std::uint64_t>(5));
    // The group is left with one member: nothing of it is listed any more.
    auto page = sessions.page(scan, 0, 40);
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(page->groups.empty());
}

// The copies of one request go folder by folder, whatever order their groups are stored in: one
// staging directory is made in each folder for all its copies. Each copy is still checked against
// the copy of its own group that stays, and the answer lists the copies in stored group order.
TEST_F(DuplicateDeletion, ChosenCopiesGoFolderByFolder) {
    struct Case {
        std::string_view name;
        std::size_t folders;
        std::size_t groups;  // group i has a copy in sel\f(i mod folders) and one in keep\f(i mod folders)
        std::optional<std::size_t> kept_gone;  // this group's kept copy is deleted after the scan
    };
    const std::vector<Case> cases = {
        {"one folder", 1, 4, std::nullopt},
        {"three folders, their groups interleaved", 3, 9, std::nullopt},
        {"five folders, one kept copy gone meanwhile", 5, 10, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(machine.host_path(std::string(data_root)));
        std::vector<DuplicateFileGroup> groups;
        std::vector<DuplicateFileEntry> selected;
        for (std::size_t i = 0; i < c.groups; ++i) {
            const std::string content = fmt::format("content of group {}", i);
            auto kept = copy(fmt::format(R"(keep\f{}\c{}.bin)", i % c.folders, i), content);
            auto chosen_copy = copy(fmt::format(R"(sel\f{}\c{}.bin)", i % c.folders, i), content);
            selected.push_back(chosen_copy);
            // The same size and one hash letter each, in group order: stored order interleaves the folders.
            groups.push_back(file_group(static_cast<char>('a' + i), {kept, chosen_copy}));
        }
        const std::uint64_t scan = publish(std::move(groups));
        if (c.kept_gone) std::filesystem::remove(machine.host_path(at(fmt::format(R"(keep\f{}\c{}.bin)", *c.kept_gone % c.folders, *c.kept_gone))));
        std::vector<std::size_t> staging_directories(c.folders, 0);
        std::vector<std::uint64_t> ids;
        for (std::size_t folder = 0; folder < c.folders; ++folder)
            ids.push_back(machine.faults().add(
                FaultRule::run("create_directory", at(fmt::format(R"(sel\f{})", folder)), [&, folder] { ++staging_directories[folder]; })
                    .and_below()));
        std::vector<PermanentDeleteCandidate> request;
        for (const auto& entry : selected) request.push_back(chosen(entry));

        auto result = delete_permanently(services, scan, request);
        for (const auto id : ids) machine.faults().remove(id);

        ASSERT_TRUE(result) << result.error().diagnostic;
        std::vector<std::string> removed;
        for (std::size_t i = 0; i < c.groups; ++i)
            if (i != c.kept_gone) removed.push_back(selected[i].path);
        EXPECT_EQ(result->removed_paths, removed);
        if (c.kept_gone) {
            ASSERT_EQ(result->failed.size(), 1u);
            EXPECT_EQ(result->failed[0].path, selected[*c.kept_gone].path);
            EXPECT_EQ(result->failed[0].reason, "noCopyRemains");
            EXPECT_TRUE(machine.exists(selected[*c.kept_gone].path));
        } else {
            EXPECT_TRUE(result->failed.empty());
        }
        EXPECT_EQ(staging_directories, std::vector<std::size_t>(c.folders, 1));
        for (std::size_t i = 0; i < c.groups; ++i)
            if (i != c.kept_gone) EXPECT_EQ(machine.read_file(at(fmt::format(R"(keep\f{}\c{}.bin)", i % c.folders, i))), fmt::format("content of group {}", i));
    }
}

}  // namespace deletion_test
