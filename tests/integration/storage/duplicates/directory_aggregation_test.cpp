// Groups of identical directories: which trees match whatever their names, what keeps a tree out
// (empty folders, unique or small files, links, depth, files changed since hashing), nested
// duplicates, the file groups left after the roll-up, and the re-check of a member before it is
// deleted.
#include "core/storage/duplicates/directory_aggregation.hpp"

#include "core/storage/duplicates/hashing.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/integration/storage/duplicates/hashing_list.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace directory_aggregation_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
namespace aggregation = quillfern::core::storage::duplicates::directory_aggregation;
using core::filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using tests::hashing_list;
using tests::SandboxMachine;

namespace {

constexpr const char* data_root = R"(C:\Data)";

// A content of `size` bytes that differs for every `seed`.
std::string content(char seed, std::size_t size = 100) {
    // Needs a `size` of at least 1, since the line after overwrites the first byte. `content('a')`
    // is one 'b' followed by 99 'a', so two seeds give texts of equal size that differ in each
    // byte.
    std::string bytes(size, seed);
    bytes[0] = static_cast<char>(seed + 1);
    return bytes;
}

// Fixture that takes a tree through both stages: `write` lays out files, `file_groups` lists,
// hashes and groups them, and `aggregate` rolls the groups up into directory groups. The stages
// are separate calls so that a test can change files, add a fault or request a stop between them.
struct DirectoryGroups : ::testing::Test {
    SandboxMachine machine;
    // Feeds hashing, roll-up and verification alike. A requested stop cannot be taken back, so a
    // test requests it after the last step that has to succeed.
    std::stop_source stop;
    // Assigned by `file_groups` and read by `aggregate` and `relative`, so `file_groups` has to
    // run first in each test.
    WindowsPath root;

    // Writes the files below C:\Data, relative path to content.
    void write(const std::map<std::string, std::string>& files) const {
        for (const auto& [path, bytes] : files) machine.write_file(std::string(data_root) + "\\" + path, bytes);
    }
    void make_directory(const std::string& path) const { machine.make_directory(std::string(data_root) + "\\" + path); }
    // Removes everything below C:\Data.
    void clear() const { std::filesystem::remove_all(machine.host_path(data_root)); }
    std::string windows(const std::string& relative) const { return std::string(data_root) + "\\" + relative; }

    // The file groups a scan of C:\Data confirms, counting files of at least `minimum` bytes.
    std::vector<DuplicateFileGroup> file_groups(std::uint64_t minimum = 1) {
        // Each call lists the tree afresh, so the groups describe the files as they are now.
        // Whatever a test writes afterwards is a change since hashing.
        auto list = hashing_list(data_root);
        // Files dropped here reach no file group, yet they stay on disk. That is how a test gets a
        // directory holding a file the roll-up has no hash for.
        std::erase_if(list, [&](const DuplicateCandidate& candidate) { return candidate.bytes < minimum; });
        list = candidates::keep_shared_sizes(std::move(list));
        // A provisional value. The normalized root below replaces it, unless normalization fails,
        // in which case the test is already marked as failed.
        root = list.empty() ? WindowsPath(data_root) : list.front().path.ancestors().back();
        auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {data_root});
        EXPECT_TRUE(roots);
        if (roots) root = roots->front();
        DuplicateProgressEmitter progress({}, 1);
        const service::HashingContext context{quillfern::tests::windows_ports().files, *core::filesystem::file_system(), 1, stop.get_token(), progress};
        auto outcome = service::hash_candidates(list, 2, nullptr, context);
        // The streamed `error()` is evaluated only when the expectation fails, so it is not called
        // on a result that holds a value.
        EXPECT_TRUE(outcome) << outcome.error();
        std::vector<DuplicateFileGroup> groups;
        // EXPECT_TRUE does not end the function, so this return is what keeps `outcome->classes`
        // from being read on a failed result.
        if (!outcome) return groups;
        std::uint64_t fallbacks = 0;
        for (const auto& [key, members] : outcome->classes) {
            // Building a group can yield nothing, and such a class is skipped. `fallbacks` is only
            // there because the call takes it; no test reads it.
            if (auto group = service::build_file_group(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), key.bytes, key.hash, members, list, fallbacks)) {
                groups.push_back(std::move(*group));
            }
        }
        sort_groups(groups);
        return groups;
    }

    // Rolls up below the single `root` with an empty set of fully sparse hashes. On an error the
    // test is marked as failed and an empty result comes back, so the caller's comparisons still
    // run on a valid object.
    aggregation::DirectoryAggregationResult aggregate(std::vector<DuplicateFileGroup> groups) {
        auto result = aggregation::aggregate_directory_groups(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), {root}, std::move(groups), {}, stop.get_token());
        EXPECT_TRUE(result) << result.error();
        return result ? std::move(*result) : aggregation::DirectoryAggregationResult{};
    }
    // The argument is evaluated before the other overload's body runs, so `root` is set by the
    // time it is used there.
    aggregation::DirectoryAggregationResult aggregate() { return aggregate(file_groups()); }

    // A path below the root, relative, for reading results.
    std::string relative(const std::string& path) const {
        // The separator belongs to the prefix, so a sibling such as `C:\Data2` is not cut. A path
        // that is not below the root comes back unchanged, and so does an empty one, which the
        // check of `reference_folder` relies on.
        const std::string prefix = root.text() + "\\";
        return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    }
    // The members of every group of the kind, relative, in result order.
    std::vector<std::vector<std::string>> members(const aggregation::DirectoryAggregationResult& result,
                                                  DuplicateGroupKind kind) const {
        // Neither the groups nor the entries are sorted here, so comparing against the result also
        // checks the order the roll-up gives them.
        std::vector<std::vector<std::string>> out;
        for (const auto& group : result.groups) {
            if (group.kind != kind) continue;
            std::vector<std::string> paths;
            for (const auto& entry : group.entries) paths.push_back(relative(entry.path));
            out.push_back(std::move(paths));
        }
        return out;
    }
    std::vector<std::vector<std::string>> directory_members(const aggregation::DirectoryAggregationResult& result) const {
        return members(result, DuplicateGroupKind::Directory);
    }
    std::vector<std::vector<std::string>> file_members(const aggregation::DirectoryAggregationResult& result) const {
        return members(result, DuplicateGroupKind::File);
    }
    // Points into `result`, so the result has to outlive the pointer; callers keep it in a local
    // variable. Null when there is no directory group, which is why callers assert on it before
    // reading.
    const DuplicateFileGroup* first_directory_group(const aggregation::DirectoryAggregationResult& result) const {
        for (const auto& group : result.groups) {
            if (group.kind == DuplicateGroupKind::Directory) return &group;
        }
        return nullptr;
    }
};

using Members = std::vector<std::vector<std::string>>;

}  // namespace

TEST(DirectoryDescriptionEncoding, FileEntryAndDigestFollowTheLayout) {
    const std::string hash(64, 'a');
    const std::string entry = aggregation::encode_file_entry(0x0102030405060708ull, hash);
    // 73 is the tag byte, 8 bytes of size and 64 characters of hash.
    ASSERT_EQ(entry.size(), 73u);
    EXPECT_EQ(entry[0], 'f');
    // The size is written lowest byte first, so 0x0102030405060708 starts with 0x08.
    EXPECT_EQ(entry.substr(1, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(entry.substr(9), hash);

    // The values are 5 bytes of contents, 7 bytes allocated and 2 files. They all differ, so a
    // mixed-up field would show in the encoding.
    aggregation::DirectoryDescription child{core::shared::blake3(std::string_view("x")), 5, 7, 2};
    const std::string directory = aggregation::encode_directory_entry(child);
    // 49 is the tag byte, two 8-byte numbers and the 32-byte BLAKE3 digest. The allocated total of
    // 7 has no place in it, so copies that occupy different space can still be equal.
    ASSERT_EQ(directory.size(), 49u);
    EXPECT_EQ(directory[0], 'd');
    // The explicit length of 8 matters: without it the string would end at the first zero byte and
    // hold a single character.
    EXPECT_EQ(directory.substr(1, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(directory.substr(9, 8), std::string("\x02\0\0\0\0\0\0\0", 8));

    // The domain text, then each entry in byte order with its u64 LE length; order of input and
    // the allocated total do not matter, equal entries all count ("f" + size 1 sorts before
    // "f" + size 0x0102...08: its first size byte is 0x01).
    const std::string other = aggregation::encode_file_entry(1, std::string(64, 'b'));
    core::shared::Blake3Hasher expected;
    expected.update(std::string_view("quillfern-duplicate-directory-v1"));
    // The sorted order is written out by hand: the directory comes first because 'd' is 0x64 and
    // 'f' is 0x66, then `other`, then `entry` twice.
    for (const std::string* part : {&directory, &other, &entry, &entry}) expected.update_label(*part);
    const auto description = aggregation::finish_directory_description({other, entry, directory, entry}, 9, 11, 4);
    EXPECT_EQ(description.digest, expected.finalize());
    EXPECT_EQ(description.total_bytes, 9u);
    EXPECT_EQ(description.allocated_bytes, 11u);
    EXPECT_EQ(description.file_count, 4u);
    // Another input order and an allocated total of 0 instead of 11 leave the digest as it was.
    EXPECT_EQ(aggregation::finish_directory_description({entry, other, directory, entry}, 9, 0, 4).digest, description.digest);
    // Only one of the two equal entries is gone while the totals passed in are the same, so the
    // difference has to come from the entries themselves.
    EXPECT_NE(aggregation::finish_directory_description({entry, other, directory}, 9, 0, 4).digest, description.digest);
}

TEST(DirectoryCandidateOrder, LargerThenMoreFilesThenShallowerThenFirstPath) {
    // Builds a candidate with just the fields the comparison is tested on. The second value of
    // each member is 0 throughout.
    auto candidate = [](std::uint64_t bytes, std::uint64_t files, std::vector<std::string> paths) {
        aggregation::DirectoryCandidate out;
        out.description.total_bytes = bytes;
        out.description.file_count = files;
        for (auto& path : paths) out.members.push_back({WindowsPath(path), 0});
        return out;
    };
    // A negative result puts the first candidate ahead. Here 10 bytes beat 9 although the other
    // side has more files and an earlier path, so size decides before the rest.
    EXPECT_LT(aggregation::compare_directory_candidates(candidate(10, 1, {R"(C:\z)"}), candidate(9, 5, {R"(C:\a)"})), 0);
    EXPECT_LT(aggregation::compare_directory_candidates(candidate(10, 2, {R"(C:\z)"}), candidate(10, 1, {R"(C:\a)"})), 0);
    // Bytes and files tie, so the shallowest member decides: `C:\z` is one level higher than
    // `C:\a\b`. The deeper `C:\z\y` listed first does not count against its candidate.
    EXPECT_LT(aggregation::compare_directory_candidates(candidate(10, 2, {R"(C:\z\y)", R"(C:\z)"}), candidate(10, 2, {R"(C:\a\b)"})),
              0);
    // Size, file count and depth all tie here, which leaves the first path: `C:\b\x` sorts after
    // `C:\a\y`.
    EXPECT_GT(aggregation::compare_directory_candidates(candidate(10, 2, {R"(C:\b\x)"}), candidate(10, 2, {R"(C:\a\y)"})), 0);
    EXPECT_EQ(aggregation::compare_directory_candidates(candidate(10, 2, {R"(C:\a\x)"}), candidate(10, 2, {R"(C:\a\x)"})), 0);
    // Without members the depth is the largest possible value, so an empty list does not pass for
    // the shallowest one.
    EXPECT_EQ(aggregation::shallowest_member_depth({}), std::numeric_limits<std::uint64_t>::max());
    // The 3 belongs to `C:\a`, the shallower of the two, although it is listed second.
    EXPECT_EQ(aggregation::shallowest_member_depth({WindowsPath(R"(C:\a\b)"), WindowsPath(R"(C:\a)")}), 3u);
}

TEST_F(DirectoryGroups, RenamedFilesAndDirectoriesFormOneGroupAndTheirFileGroupsGo) {
    // A and B hold the same contents at the same places under different names. C holds only one of
    // the two files, so it matches neither of them.
    write({{R"(A\one.bin)", content('a')},
           {R"(A\sub\two.bin)", content('b', 300)},
           {R"(B\renamed.bin)", content('a')},
           {R"(B\other\name.bin)", content('b', 300)},
           {R"(C\one.bin)", content('a')},
           {R"(loose.bin)", content('c')},
           {R"(loose copy.bin)", content('c')}});
    const auto result = aggregate();
    // `A\sub` and `B\other` are identical as well, but they lie inside the members of this group
    // and get no group of their own.
    EXPECT_EQ(directory_members(result), (Members{{"A", "B"}}));
    // C\one.bin, a third copy outside A and B, keeps its group with the copy in each member folder
    // as a reference.
    EXPECT_EQ(file_members(result),
              (Members{{"loose copy.bin", "loose.bin"}, {R"(A\one.bin)", R"(B\renamed.bin)", R"(C\one.bin)"}}));
    EXPECT_EQ(result.directory_group_count, 1u);
    // The two files of A and the two of B. `A\one.bin` and `B\renamed.bin` count here even though
    // they are also listed as references beside `C\one.bin`.
    EXPECT_EQ(result.aggregated_file_entry_count, 4u);
    EXPECT_EQ(result.candidate_directory_count, 5u);  // A, A\sub, B, B\other, C

    const DuplicateFileGroup* group = first_directory_group(result);
    ASSERT_NE(group, nullptr);
    // 74 is the 10 characters of "directory:" plus 64 characters of digest.
    EXPECT_EQ(group->hash.size(), 74u);
    EXPECT_TRUE(group->hash.starts_with("directory:"));
    // The id is the prefix and the first 16 characters of the digest, 26 in all.
    EXPECT_EQ(group->id, group->hash.substr(0, 26));
    // The 100 bytes of the file at the top and the 300 in the subdirectory: totals cover the whole
    // tree below a member, as does the file count of 2.
    EXPECT_EQ(group->bytes_per_file, 400u);
    EXPECT_EQ(group->file_count_per_entry, 2u);
    ASSERT_EQ(group->entries.size(), 2u);
    const auto& entry = group->entries[0];
    EXPECT_EQ(entry.name, "A");
    EXPECT_EQ(entry.parent_path, root.text());
    EXPECT_EQ(entry.bytes, 400u);
    EXPECT_TRUE(entry.modified_at_ms.has_value());
    EXPECT_EQ(group->reclaimable_bytes, reclaimable_bytes_of(group->entries));
    EXPECT_GT(group->reclaimable_bytes, 0u);
    // The remaining file group keeps its 16-character id.
    for (const auto& file_group : result.groups) {
        if (file_group.kind == DuplicateGroupKind::File) {
            EXPECT_EQ(file_group.id.size(), 16u);
        }
    }
}

TEST_F(DirectoryGroups, TreesThatDifferOrHoldAnythingUnusualStayOut) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::vector<std::string> empty_directories;
        std::vector<std::string> links;
        // Smallest file size that is hashed in this case; it is handed to `file_groups`.
        std::uint64_t minimum = 1;
        Members expected;
    };
    const std::string p = content('p'), q = content('q'), small = "s";
    // In the case with two copies, A holds p twice, B holds p and q, and D holds p twice. Each
    // file has a duplicate somewhere, yet only A and D match, because entries are compared with
    // their number of occurrences. Most of the other cases use trees that would match but for the
    // one item named, so an empty expectation can be put down to that item.
    const std::vector<Case> cases{
        {"identical trees group", {{R"(A\x)", p}, {R"(A\s\y)", q}, {R"(B\x)", p}, {R"(B\s\y)", q}}, {}, {}, 1, {{"A", "B"}}},
        {"another split into subdirectories",
         {{R"(A\x)", p}, {R"(A\y)", q}, {R"(B\x)", p}, {R"(B\s\y)", q}},
         {},
         {},
         1,
         {}},
        {"two copies match two copies, not one copy and another file",
         {{R"(A\x1)", p}, {R"(A\x2)", p}, {R"(B\y1)", p}, {R"(B\y2)", q}, {R"(C\q)", q}, {R"(D\d1)", p}, {R"(D\d2)", p}},
         {},
         {},
         1,
         {{"A", "D"}}},
        {"an empty subdirectory keeps the tree and its ancestors out",
         {{R"(P\A\x)", p}, {R"(Q\B\x)", p}},
         {R"(P\A\empty)", R"(Q\B\empty)"},
         {},
         1,
         {}},
        {"a subdirectory tree without files keeps it out",
         {{R"(A\x)", p}, {R"(B\x)", p}},
         {R"(A\e\e)", R"(B\e\e)"},
         {},
         1,
         {}},
        {"a unique file keeps it out", {{R"(A\x)", p}, {R"(A\u)", content('u')}, {R"(B\x)", p}, {R"(B\v)", content('v')}}, {}, {}, 1, {}},
        {"small files group when counted", {{R"(A\x)", p}, {R"(A\t)", small}, {R"(B\x)", p}, {R"(B\t)", small}}, {}, {}, 1, {{"A", "B"}}},
        {"a file below the minimum keeps it out", {{R"(A\x)", p}, {R"(A\t)", small}, {R"(B\x)", p}, {R"(B\t)", small}}, {}, {}, 2, {}},
        {"a symbolic link inside keeps it out", {{R"(A\x)", p}, {R"(B\x)", p}}, {}, {R"(A\link)", R"(B\link)"}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same folder names, so anything left from the previous one would
        // change the result. This removes the root folder too, and the writes that follow bring it
        // back.
        clear();
        write(c.files);
        for (const auto& directory : c.empty_directories) make_directory(directory);
        for (const auto& link : c.links) {
            // Both links lead to the same file, `A\x`, so the two trees stay alike and only the
            // presence of a link can keep them out.
            machine.make_symlink(windows(link), machine.host_path(windows(R"(A\x)")).string());
            auto information = core::filesystem::link_metadata(*core::filesystem::file_system(), WindowsPath(windows(link)));
            // Makes sure a real link was created. Without this check the case could pass for some
            // other reason, such as an item of another kind in its place.
            ASSERT_TRUE(information && information->is_reparse_point());
        }
        // The minimum takes effect in the hashing stage only. With a minimum of 2 the one-byte `t`
        // has no hash, while the 100-byte `x` still forms a group.
        const auto result = aggregate(file_groups(c.minimum));
        EXPECT_EQ(directory_members(result), c.expected);
        EXPECT_EQ(result.directory_group_count, c.expected.size());
    }
}

TEST_F(DirectoryGroups, TwentyLevelsBelowAreAllowedTwentyOneAreNot) {
    for (int levels : {20, 21}) {
        SCOPED_TRACE(levels);
        clear();
        std::string chain;
        // Builds `\s1\s2...` down to the last level, so D1 has exactly `levels` directories below
        // it.
        for (int i = 1; i <= levels; ++i) chain += "\\s" + std::to_string(i);
        write({{"D1\\top.bin", content('t')},
               {"D2\\top.bin", content('t')},
               {"D1" + chain + "\\bottom.bin", content('b')},
               {"D2" + chain + "\\bottom.bin", content('b')}});
        const auto members = directory_members(aggregate());
        // Looks for the exact pair D1 and D2, because a group is expected in both rounds and only
        // its members tell the rounds apart.
        const bool tops_grouped = std::find(members.begin(), members.end(), std::vector<std::string>{"D1", "D2"}) != members.end();
        EXPECT_EQ(tops_grouped, levels == 20);
        // At 21 levels D1 and D2 are out, but `D1\s1` and `D2\s1` have only 20 levels below them
        // and form the one group instead. The limit is counted from each directory, not from the
        // root.
        EXPECT_EQ(members.size(), 1u);
    }
}

TEST_F(DirectoryGroups, AFileDirectlyInTheRootGivesTheRootNoFingerprint) {
    // All three files are identical, so only their place decides which directories become
    // candidates.
    write({{"x.bin", content('x')}, {"y.bin", content('x')}, {R"(A\z.bin)", content('x')}});
    const auto result = aggregate();
    EXPECT_EQ(result.candidate_directory_count, 1u);  // A only
    // A is the single candidate, and a lone directory has nothing to be a duplicate of, so the
    // file group stays whole and without a roll-up.
    EXPECT_EQ(result.directory_group_count, 0u);
    EXPECT_EQ(file_members(result), (Members{{"A\\z.bin", "x.bin", "y.bin"}}));
}

TEST_F(DirectoryGroups, AFileWalksUpOnlyToTheDeepestRootHoldingIt) {
    write({{R"(Inner\A\x)", content('p')}, {R"(Inner\B\x)", content('p')}, {R"(Other\x)", content('p')}});
    // Has to come before `inner` is formed, since this call sets `root`.
    auto groups = file_groups();
    const WindowsPath inner(root.text() + R"(\Inner)");
    // Both orders of the nested roots are tried, so the deepest one has to be found by comparing
    // and not by position. `groups` is passed as a copy because the second round needs it again.
    for (const auto& roots : {std::vector<WindowsPath>{root, inner}, std::vector<WindowsPath>{inner, root}}) {
        auto result = aggregation::aggregate_directory_groups(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), roots, groups, {}, stop.get_token());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->candidate_directory_count, 3u);  // Inner\A, Inner\B, Other; never Inner
        EXPECT_EQ(directory_members(*result), (Members{{R"(Inner\A)", R"(Inner\B)", "Other"}}));
    }
}

// Deep trees are described through the folders held: a description opens its top folder by its
// path and every folder and file below it through the folder holding it, so the opens by path do
// not grow with the depth of what is described, at the scan and in the check before deletion.
TEST_F(DirectoryGroups, DeepTreesAreDescribedThroughTheFoldersHeld) {
    // Two depths far apart, so an open count that grew with depth would show in the deeper round.
    for (const int levels : {4, 16}) {
        SCOPED_TRACE(levels);
        clear();
        std::map<std::string, std::string> files;
        std::string chain;
        for (int level = 1; level <= levels; ++level) {
            chain += "\\s";
            // Each level gets contents of its own, so a file matches only its twin at the same
            // level and no two levels of one chain look alike.
            for (const char* twin : {"D1", "D2"}) files[twin + chain + "\\f.bin"] = content(static_cast<char>('a' + level));
        }
        write(files);
        // Groups are built before the counting rule is added, so the opens made while listing and
        // hashing are not counted.
        auto groups = file_groups();
        std::uint64_t opened_by_path = 0;
        machine.faults().add(FaultRule::run("create_file", data_root, [&] { ++opened_by_path; }).and_below());
        const auto result = aggregate(std::move(groups));
        EXPECT_EQ(directory_members(result), (Members{{"D1", "D2"}}));
        // Each candidate's top once (D1, D2 and every folder below them), each member's time once.
        EXPECT_EQ(result.candidate_directory_count, 2u * static_cast<std::uint64_t>(levels + 1));
        // With 4 levels there are 10 candidates and at most 12 opens; with 16 levels, 34 and at
        // most 36. One open by path for each file or nested folder within each description would
        // go well past that.
        EXPECT_LE(opened_by_path, result.candidate_directory_count + 2);

        const DuplicateFileGroup* group = first_directory_group(result);
        ASSERT_NE(group, nullptr);
        // The counting rule is still active, so from here the counter covers the verification
        // alone.
        opened_by_path = 0;
        std::uint64_t measured = 0;
        machine.faults().add(FaultRule::run("compressed_file_size", data_root, [&] { ++measured; }).and_below());
        auto verified = aggregation::verify_directory_before_delete(*core::filesystem::file_system(),
                                                                    WindowsPath(group->entries[0].path), group->hash, group->bytes_per_file,
                                                                    group->file_count_per_entry, stop.get_token());
        // The rules hold references to counters local to this round, so they have to be gone
        // before the round ends. Clearing also keeps them from counting in the next one.
        machine.faults().clear();
        EXPECT_TRUE(verified) << verified.error();
        // Only the folder being checked may be opened by its path.
        EXPECT_LE(opened_by_path, 1u);
        // What a plain file occupies is its length: the volume is asked of none (by path least of all).
        EXPECT_EQ(measured, 0u);
    }
}

TEST_F(DirectoryGroups, AnUnreadableDirectoryOnlyStaysOut) {
    write({{R"(A\x)", content('p')}, {R"(B\x)", content('p')}, {R"(C\x)", content('p')}});
    auto groups = file_groups();
    // Added after the file groups are built, since the scan itself has to list C. The roll-up then
    // meets a folder that could be read a moment ago.
    machine.faults().add(FaultRule::fail("list_directory", windows("C"), 5));
    const auto result = aggregate(std::move(groups));
    // One failing folder costs only its own membership: the roll-up as a whole succeeds and the
    // two readable copies still group.
    EXPECT_EQ(directory_members(result), (Members{{"A", "B"}}));
    EXPECT_EQ(file_members(result), (Members{{R"(A\x)", R"(B\x)", R"(C\x)"}}));  // C\x beside its references in A and B
}

TEST_F(DirectoryGroups, CopiesThatOccupyDifferentSpaceStillGroup) {
    // The same 64 KiB of zeros, written out in A and left as a hole in B.
    const std::string zeros(65'536, '\0');
    // `B\p` is written here as well so that folder B exists before the stream below creates a file
    // in it.
    write({{R"(A\p)", content('p')}, {R"(A\z)", zeros}, {R"(B\p)", content('p')}});
    // Created empty and then extended, so the file reads as 65,536 zeros without any of them
    // having been written.
    std::ofstream(machine.host_path(windows(R"(B\z)")), std::ios::binary).close();
    std::filesystem::resize_file(machine.host_path(windows(R"(B\z)")), zeros.size());
    const auto result = aggregate();
    const DuplicateFileGroup* group = first_directory_group(result);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->entries.size(), 2u);
    const std::uint64_t written = group->entries[0].allocated_bytes, hole = group->entries[1].allocated_bytes;
    // 65,536 zeros plus the 100 bytes of `p`. A plain file counts with its length, not rounded up
    // to a cluster.
    EXPECT_EQ(written, 65'636u);
    EXPECT_LT(hole, written);
    EXPECT_EQ(group->reclaimable_bytes, written);  // the sum minus the smaller

    // Filled in since the scan: the same contents, the new allocated total.
    write({{R"(B\z)", zeros}});
    auto verified = aggregation::verify_directory_before_delete(*core::filesystem::file_system(), WindowsPath(group->entries[1].path), group->hash,
                                                                group->bytes_per_file, group->file_count_per_entry, stop.get_token());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->logical_bytes, 65'636u);
    // Measured during the check and not taken from the scan, whose figure for B was the smaller
    // one.
    EXPECT_EQ(verified->allocated_bytes, 65'636u);
}

TEST_F(DirectoryGroups, NestedDuplicatesGiveOnlyTheOuterGroup) {
    // A1 and A2 are identical, each holding identical B1 and B2; Outside holds a third copy of B.
    const std::string p = content('p');
    // The folders B1 and B2 in A1 and A2 and the folder Outside all hold one copy of `p`. Four of
    // these five lie inside A1 and A2, so Outside is left alone and forms no directory group.
    write({{R"(A1\B1\f)", p}, {R"(A1\B2\g)", p}, {R"(A2\B1\f)", p}, {R"(A2\B2\g)", p}, {R"(Outside\h)", p}});
    const auto result = aggregate();
    EXPECT_EQ(directory_members(result), (Members{{"A1", "A2"}}));
    // The third copy keeps its group, with the first covered copy of each member as a reference.
    EXPECT_EQ(file_members(result), (Members{{R"(A1\B1\f)", R"(A2\B1\f)", R"(Outside\h)"}}));
    // All four copies inside the members count as covered, although the file group above names
    // only one for each member.
    EXPECT_EQ(result.aggregated_file_entry_count, 4u);
}

TEST_F(DirectoryGroups, ACopyOutsideTheFoldersKeepsItsGroupWithOneReference) {
    // Two identical folders; "p" has one copy outside them, "q" two, "r" none.
    const std::string p = content('p'), q = content('q', 300), r = content('r', 500);
    write({{R"(docs\p)", p}, {R"(docs\q)", q}, {R"(docs\r)", r}, {R"(backup\p)", p}, {R"(backup\q)", q}, {R"(backup\r)", r},
           {R"(loose\p copy)", p}, {R"(loose\q copy)", q}, {R"(other\q copy)", q}});
    const auto result = aggregate();
    EXPECT_EQ(directory_members(result), (Members{{"backup", "docs"}}));
    auto files = file_members(result);
    // The order of the groups is not the point of this test, so it is sorted away. The order
    // inside each group still counts.
    std::sort(files.begin(), files.end());
    // `q` has two copies outside, which already make a group by themselves, so no reference is
    // added. `r` has none outside and its group disappears. Only `p`, with a single copy outside,
    // needs the references.
    EXPECT_EQ(files, (Members{{R"(backup\p)", R"(docs\p)", R"(loose\p copy)"}, {R"(loose\q copy)", R"(other\q copy)"}}));

    DuplicateFileScanResult totals;
    totals.groups = result.groups;
    // Recomputes the totals from the groups alone, to show that the reference flags are enough to
    // avoid counting a file twice.
    recompute_totals(totals);
    for (const auto& group : result.groups) {
        EXPECT_EQ(group.reclaimable_bytes, reclaimable_bytes_of(group.entries));
        for (const auto& entry : group.entries)
            EXPECT_EQ(entry.reference, group.kind == DuplicateGroupKind::File &&
                                           (relative(entry.path) == R"(backup\p)" || relative(entry.path) == R"(docs\p)"))
                << entry.path;
    }
    // Every file counts once: six in the folders, three outside; the reference is not counted again.
    EXPECT_EQ(totals.duplicate_file_count, 9u);
}

TEST_F(DirectoryGroups, MembersInsideAnEarlierGroupAreDroppedAndTheRestStillGroup) {
    // {A1, A2} comes first (larger); of the candidate {A1\B, A2\B, C, D} only C and D remain.
    const std::string p = content('p'), q = content('q', 500);
    // A1 and A2 hold 600 bytes each and the four small folders 100 each, so the larger pair is
    // taken first and claims its two inner folders.
    write({{R"(A1\big)", q}, {R"(A1\B\f)", p}, {R"(A2\big)", q}, {R"(A2\B\f)", p}, {R"(C\f)", p}, {R"(D\f)", p}});
    const auto result = aggregate();
    EXPECT_EQ(directory_members(result), (Members{{"A1", "A2"}, {"C", "D"}}));
    // The four copies of `p` are all inside a member of one group or the other, so no copy is left
    // outside to keep a file group.
    EXPECT_EQ(file_members(result), Members{});
    // The second group began with four members. Its reclaimable bytes have to fit the two that
    // remain, not the four.
    for (const auto& group : result.groups) EXPECT_EQ(group.reclaimable_bytes, reclaimable_bytes_of(group.entries));
}

TEST_F(DirectoryGroups, AFileChangedAfterHashingKeepsItsDirectoryOut) {
    const std::string p = content('p'), q = content('q');
    write({{R"(A\x)", p}, {R"(A\y)", q}, {R"(B\x)", p}, {R"(B\y)", q}});
    auto groups = file_groups();
    // One byte longer than when it was hashed, so the group still claims contents for `B\y` that
    // the file no longer has.
    write({{R"(B\y)", q + "!"}});
    const auto result = aggregate(std::move(groups));
    EXPECT_EQ(result.directory_group_count, 0u);
    // Both file groups pass through as they were hashed, including the stale pair of `y`: the
    // roll-up refuses the directory but does not correct the file groups.
    EXPECT_EQ(file_members(result), (Members{{R"(A\x)", R"(B\x)"}, {R"(A\y)", R"(B\y)"}}));
}

TEST_F(DirectoryGroups, FullySparseGroupsStayAsFileGroupsOnly) {
    const std::string p = content('p');
    write({{R"(A\x)", p}, {R"(B\x)", p}});
    auto groups = file_groups();
    ASSERT_EQ(groups.size(), 1u);
    // The one hash is passed as fully sparse, so its files put no directory forward as a
    // candidate. With an empty set, A and B would match.
    auto result = aggregation::aggregate_directory_groups(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), {root}, groups, {groups[0].hash}, stop.get_token());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->candidate_directory_count, 0u);
    EXPECT_EQ(result->groups, groups);
}

TEST_F(DirectoryGroups, CancellationFailsTheRollUp) {
    write({{R"(A\x)", content('p')}, {R"(B\x)", content('p')}});
    auto groups = file_groups();
    // After the hashing, which uses the same token, so the roll-up is the step that meets the
    // stop.
    stop.request_stop();
    auto result = aggregation::aggregate_directory_groups(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), {root}, groups, {}, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "operation cancelled");
}

// ---- the check before deletion -----------------------------------------------------------

namespace {

// Adds a finished directory group to the fixture. The tests alter A, the first member, and leave B
// untouched as the reference copy.
struct DirectoryVerification : DirectoryGroups {
    DuplicateFileGroup group;

    // A\x, A\s\y and their copies in B, grouped.
    void SetUp() override {
        write({{R"(A\x)", content('p')}, {R"(A\s\y)", content('q', 300)}, {R"(B\x)", content('p')}, {R"(B\s\y)", content('q', 300)}});
        const auto result = aggregate();
        // A failed assertion in SetUp skips the test body. It also guards the line below, which
        // reads through a pointer that is null when there is no group.
        ASSERT_EQ(result.directory_group_count, 1u);
        // Copied, because the result it points into ends with this function.
        group = *first_directory_group(result);
    }
    // Checks A against a hash of the caller's choice and the totals from the scan. The return type
    // is written with its namespace because the fixture has the same name.
    std::expected<aggregation::DirectoryVerification, std::string> verify(std::string_view hash) {
        return aggregation::verify_directory_before_delete(*core::filesystem::file_system(), WindowsPath(group.entries[0].path), hash,
                                                           group.bytes_per_file, group.file_count_per_entry, stop.get_token());
    }
    std::expected<aggregation::DirectoryVerification, std::string> verify() { return verify(group.hash); }
};

}  // namespace

TEST_F(DirectoryVerification, AnUntouchedOrRenamedTreePasses) {
    const auto before = tests::snapshot_tree(machine.host_path(data_root));
    auto untouched = verify();
    ASSERT_TRUE(untouched) << untouched.error();
    // Compared before the renames below, which change the tree themselves.
    EXPECT_EQ(tests::snapshot_tree(machine.host_path(data_root)), before);  // only read
    EXPECT_EQ(untouched->logical_bytes, 400u);
    EXPECT_EQ(untouched->allocated_bytes, group.entries[0].allocated_bytes);

    // A file and a folder both get new names. Names are no part of an encoded entry, so digest,
    // byte total and file count all stay the same.
    std::filesystem::rename(machine.host_path(windows(R"(A\x)")), machine.host_path(windows(R"(A\renamed)")));
    std::filesystem::rename(machine.host_path(windows(R"(A\s)")), machine.host_path(windows(R"(A\t)")));
    auto renamed = verify();
    EXPECT_TRUE(renamed) << renamed.error();
}

TEST_F(DirectoryVerification, ChangesAndUnsupportedItemsFail) {
    struct Case {
        std::string name;
        // Receives the fixture so that it can alter the tree through `write` and `machine`.
        std::function<void(DirectoryVerification&)> change;
        std::string expected;
    };
    const std::string changed = "the directory contents changed after scanning";
    const std::string unsupported = "the directory contains an unsupported or inaccessible item";
    // Changes that leave ordinary files and folders give the first text. An empty folder, a tree
    // without files or a link gives the second. The one-byte change keeps the size at 100, so only
    // reading the contents can reveal it.
    const std::vector<Case> cases{
        {"one byte changed", [](auto& t) { t.write({{R"(A\x)", content('p').replace(50, 1, "!")}}); }, changed},
        {"a file added", [](auto& t) { t.write({{R"(A\extra)", content('p')}}); }, changed},
        {"a file removed", [](auto& t) { std::filesystem::remove(t.machine.host_path(t.windows(R"(A\x)"))); }, changed},
        {"a file moved into a subdirectory",
         [](auto& t) {
             // Two files and 400 bytes remain below A, so the totals agree and only the digest,
             // which follows the structure, tells the trees apart.
             std::filesystem::rename(t.machine.host_path(t.windows(R"(A\x)")), t.machine.host_path(t.windows(R"(A\s\x)")));
         },
         changed},
        {"an empty subdirectory added", [](auto& t) { t.make_directory(R"(A\s\empty)"); }, unsupported},
        {"every file removed",
         [](auto& t) {
             // Both files go but the folder `s` stays, so what is left is a tree without any file.
             std::filesystem::remove(t.machine.host_path(t.windows(R"(A\x)")));
             std::filesystem::remove(t.machine.host_path(t.windows(R"(A\s\y)")));
         },
         unsupported},
        {"a symbolic link added",
         [](auto& t) { t.machine.make_symlink(t.windows(R"(A\s\link)"), t.machine.host_path(t.windows(R"(B\x)")).string()); },
         unsupported},
        // Links swapped in for items that lead to identical copies still refuse the tree.
        {"a file replaced by a link to an identical copy",
         [](auto& t) {
             // Following the link would lead to the very same bytes and so to the same digest; the
             // refusal has to come from the item being a link.
             std::filesystem::remove(t.machine.host_path(t.windows(R"(A\x)")));
             t.machine.make_symlink(t.windows(R"(A\x)"), t.machine.host_path(t.windows(R"(B\x)")).string());
         },
         unsupported},
        {"a subdirectory replaced by a link to an identical copy",
         [](auto& t) {
             // The same for a folder: the link leads to a tree identical to the one removed.
             std::filesystem::remove_all(t.machine.host_path(t.windows(R"(A\s)")));
             t.machine.make_symlink(t.windows(R"(A\s)"), t.machine.host_path(t.windows(R"(B\s)")).string());
         },
         unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds A from B for each case, which works because no change touches B. `remove_all`
        // deletes a link itself and not what it leads to, so links left by a case do not harm B.
        std::filesystem::remove_all(machine.host_path(windows("A")));
        std::filesystem::copy(machine.host_path(windows("B")), machine.host_path(windows("A")), std::filesystem::copy_options::recursive);
        // The fresh copy has to pass first, so that the failure below can only come from the
        // change.
        ASSERT_TRUE(verify());
        c.change(*this);
        auto verified = verify();
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.expected);
    }
}

TEST_F(DirectoryVerification, TheHashIsComparedByteForByte) {
    std::string upper = group.hash;
    // Skips the 10 characters of "directory:" so that only the digest part changes. The unsigned
    // parameter keeps `toupper` within the values it accepts.
    std::transform(upper.begin() + 10, upper.end(), upper.begin() + 10, [](unsigned char c) { return std::toupper(c); });
    // A digest made of decimal digits alone would be unchanged, and the test would then compare
    // the hash with itself.
    ASSERT_NE(upper, group.hash);
    auto verified = verify(upper);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "the directory contents changed after scanning");
}

TEST_F(DirectoryVerification, IoFailuresAndCancellationPassTheirText) {
    // A file held open without sharing, a subdirectory that cannot be listed.
    // (The file is read through the folder holding it.)
    for (const auto& [operation, path, code] : {std::tuple{"create_file_at", R"(A\s\y)", 32}, std::tuple{"list_directory", R"(A\s)", 5}}) {
        SCOPED_TRACE(operation);
        machine.faults().add(FaultRule::fail(operation, windows(path), code));
        auto failed = verify();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().find("os error " + std::to_string(code)), std::string::npos) << failed.error();
        // Without this the first fault would still be active in the second round and could be the
        // one reported there.
        machine.faults().clear();
    }

    // Comes last because the stop stays requested for the rest of the test.
    stop.request_stop();
    auto cancelled = verify();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "operation cancelled");
}

TEST_F(DirectoryVerification, HashFileContentsEqualsTheFileGroupHashAndStopsBetweenReads) {
    // One buffer serves all the calls, so what an earlier file left in it must not affect a later
    // hash.
    aggregation::ReadBuffer buffer;
    for (const auto& file_group : file_groups()) {
        auto hash = aggregation::hash_file_contents(*core::filesystem::file_system(), WindowsPath(file_group.entries[0].path), buffer,
                                                    stop.get_token());
        ASSERT_TRUE(hash) << hash.error();
        // The check before deletion builds its entries from such hashes, so they have to be the
        // same text as those the scan stored.
        EXPECT_EQ(*hash, file_group.hash);
    }

    // 3 MiB are three reads; cancelled during the second, the third never starts.
    write({{"large.bin", std::string(3 * 1'048'576, 'l')}});
    int reads = 0;
    machine.faults().add(FaultRule::run("read_file", windows("large.bin"), [&] {
        // The stop arrives while the second read is under way. That read still finishes, and the
        // token is seen before a third begins, so `reads` ends at 2.
        if (++reads == 2) stop.request_stop();
    }));
    auto cancelled =
        aggregation::hash_file_contents(*core::filesystem::file_system(), WindowsPath(windows("large.bin")), buffer, stop.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "operation cancelled");
    EXPECT_EQ(reads, 2);
}

// Three identical folders and a fourth copy of their file outside them: the file group lists the
// copy inside each folder as a reference, naming its folder as the folder group lists it, so the
// copy that stays can be the one inside whichever folder the folder group keeps.
TEST_F(DirectoryGroups, EveryMemberFolderGivesTheLooseCopyAReference) {
    const std::string x = content('x'), y = content('y', 300);
    // Only `x` has a copy outside the three folders. The group of `y` is fully covered and
    // disappears, which leaves a single file group to look for.
    write({{R"(Documents\Alpha\x.jpg)", x}, {R"(Documents\Alpha\y.jpg)", y}, {R"(Documents\Beta\x.jpg)", x},
           {R"(Documents\Beta\y.jpg)", y}, {R"(Documents\Gamma\x.jpg)", x}, {R"(Documents\Gamma\y.jpg)", y},
           {R"(Downloads\x.jpg)", x}, {R"(Downloads\notes.txt)", content('n', 700)}});
    const auto result = aggregate();
    ASSERT_EQ(directory_members(result), (Members{{R"(Documents\Alpha)", R"(Documents\Beta)", R"(Documents\Gamma)"}}));
    const DuplicateFileGroup* folders = first_directory_group(result);
    ASSERT_NE(folders, nullptr);
    const DuplicateFileGroup* loose = nullptr;
    for (const auto& group : result.groups)
        if (group.kind == DuplicateGroupKind::File) loose = &group;
    ASSERT_NE(loose, nullptr);
    struct Expected {
        std::string path;
        std::string folder;  // empty: not a reference
    };
    const std::vector<Expected> expected{{R"(Documents\Alpha\x.jpg)", R"(Documents\Alpha)"},
                                         {R"(Documents\Beta\x.jpg)", R"(Documents\Beta)"},
                                         {R"(Documents\Gamma\x.jpg)", R"(Documents\Gamma)"},
                                         {R"(Downloads\x.jpg)", ""}};
    // Fatal, because the loop below reads the entries by index.
    ASSERT_EQ(loose->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The index serves both groups: the first three entries are the copies in Alpha, Beta and
        // Gamma, in the order the folder group lists those folders. The fourth is no reference, so
        // the folder group is not read past its end.
        const auto& entry = loose->entries[i];
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(relative(entry.path), expected[i].path);
        EXPECT_EQ(entry.reference, !expected[i].folder.empty());
        EXPECT_EQ(relative(entry.reference_folder), expected[i].folder);
        // The folder is named exactly as its folder group lists it.
        if (entry.reference) EXPECT_EQ(entry.reference_folder, folders->entries[i].path);
    }
    // Only the copy outside is reclaimable and counted in the file group.
    EXPECT_EQ(loose->reclaimable_bytes, loose->entries.back().allocated_bytes);
    EXPECT_EQ(file_count_of(*loose), 1u);
}

}  // namespace directory_aggregation_test
