// The duplicate-file result session: paging bounds, exact-path lookup, the order of the selection
// checks and the rewrite after a deletion.
#include "core/storage/duplicates/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace session_test {

using namespace quillfern::core::storage::duplicates;

namespace {

// All copies in a group share one size, allocation and time, so a test that needs a deviating copy
// changes the entry afterwards or deviates in the selection. A hash shorter than 16 characters
// becomes the id unchanged, because substr stops at the end of the string.
DuplicateFileGroup group_of(std::string hash, const std::vector<std::string>& paths, std::uint64_t allocated = 4096,
                            std::optional<std::uint64_t> modified = 1000) {
    DuplicateFileGroup group;
    group.hash = std::move(hash);
    group.id = group.hash.substr(0, 16);
    group.bytes_per_file = 10;
    for (const auto& path : paths) {
        DuplicateFileEntry entry;
        entry.path = path;
        entry.bytes = 10;
        entry.allocated_bytes = allocated;
        entry.modified_at_ms = modified;
        group.entries.push_back(std::move(entry));
    }
    // This has to follow the loop because it reads the finished entry list. One copy is taken to
    // stay: three copies of 1000 allocated bytes give 2000.
    group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
    return group;
}

// The groups are taken by value and the totals are computed here, so a test must set kind,
// file_count_per_entry and the reference flags before this call. Later changes to its own group
// variables do not reach the result.
DuplicateFileScanResult result_of(std::uint64_t scan_id, std::vector<DuplicateFileGroup> groups,
                                  std::vector<std::string> roots = {R"(C:\Data)"}) {
    DuplicateFileScanResult result;
    result.scan_id = scan_id;
    result.roots = std::move(roots);
    // The time, file count and skipped count are facts of the scan and cannot be derived from the
    // groups. Distinct fixed values let the removal test see that a rewrite carries them over.
    result.scanned_at_ms = 77;
    result.scanned_file_count = 500;
    result.skipped_count = 3;
    result.groups = std::move(groups);
    recompute_totals(result);
    return result;
}

// The hash is the index as 64 padded hex digits, so the first hash on a page reveals its offset:
// index 40 ends in 28. The first 16 digits are zero for all these groups, which makes their ids
// equal, so the paging test compares hashes.
std::vector<DuplicateFileGroup> numbered_groups(std::size_t count) {
    std::vector<DuplicateFileGroup> groups;
    for (std::size_t i = 0; i < count; ++i)
        groups.push_back(group_of(fmt::format("{:064x}", i), {fmt::format(R"(C:\Data\a{})", i), fmt::format(R"(C:\Data\b{})", i)}));
    return groups;
}

// The defaults equal those of group_of, so a candidate given by path alone agrees with its stored
// entry. A test overrides just the value whose mismatch it wants to see.
PermanentDeleteCandidate pick(std::string path, std::uint64_t bytes = 10, std::optional<std::uint64_t> modified = 1000) {
    return PermanentDeleteCandidate{std::move(path), bytes, modified};
}

}  // namespace

TEST(DuplicateSession, PagesWithinTheStoredResult) {
    DuplicateSessionStore store;
    // The page size is checked before the session is looked at.
    EXPECT_EQ(store.page(8, 0, 0).error(), page_size_zero_message);
    // The store is still empty here, as it was for the zero limit above. With a valid page size
    // the missing session becomes the reported error.
    EXPECT_EQ(store.page(8, 0, 10).error(), session_expired_message);

    // Publishing answers with a first page of 40 groups while the counts cover all 130. A
    // shortened first page does not count as truncation.
    auto answer = store.publish(result_of(8, numbered_groups(130)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->groups.size(), 40u);
    EXPECT_EQ(answer->total_group_count, 130u);
    EXPECT_EQ(answer->returned_group_count, 130u);
    EXPECT_FALSE(answer->truncated);

    struct Case {
        std::uint64_t offset, limit;
        std::size_t count;
        std::optional<std::uint64_t> next;
    };
    // A next offset is given only while groups remain: 40 + 90 reaches 130, so there is none. A
    // limit of 250 is cut to 100, which makes the next offset 100. Offset 130 equals the total and
    // is a valid, empty page.
    for (const Case& c : {Case{40, 100, 90, std::nullopt}, Case{0, 250, 100, 100}, Case{0, 40, 40, 40},
                          Case{129, 1, 1, std::nullopt}, Case{130, 5, 0, std::nullopt}}) {
        SCOPED_TRACE(fmt::format("offset {} limit {}", c.offset, c.limit));
        auto page = store.page(8, c.offset, c.limit);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->groups.size(), c.count);
        EXPECT_EQ(page->next_offset, c.next);
        EXPECT_EQ(page->total_count, 130u);
        EXPECT_EQ(page->offset, c.offset);
        // The page at offset 130 is empty, and calling front() on an empty vector is undefined.
        if (c.count > 0) {
            EXPECT_EQ(page->groups.front().hash, fmt::format("{:064x}", c.offset));
        }
    }
    // One past the total is refused, whereas the total itself was accepted in the table above.
    EXPECT_EQ(store.page(8, 131, 1).error(), page_offset_message);
    EXPECT_EQ(store.page(7, 0, 10).error(), session_expired_message);

    // A scan that starts empties the slot: the old id has expired while it runs.
    ASSERT_TRUE(store.clear());
    EXPECT_EQ(store.page(8, 0, 10).error(), session_expired_message);
}

TEST(DuplicateSession, ResolvesOnlyTheExactStoredPath) {
    DuplicateSessionStore store;
    // Both copies have the same file name, so a lookup by name alone could not tell them apart.
    ASSERT_TRUE(store.publish(result_of(3, {group_of("aa", {R"(C:\Data\Photo.jpg)", R"(C:\Data\x\Photo.jpg)"})})));
    EXPECT_EQ(store.resolve_entry(3, R"(C:\Data\x\Photo.jpg)").value(), R"(C:\Data\x\Photo.jpg)");
    // The lookup compares the text exactly: another letter case or a trailing backslash fails,
    // even though Windows would usually open the same file for the first. Removals compare paths
    // more loosely, as the deletion tests further down show.
    EXPECT_EQ(store.resolve_entry(3, R"(C:\Data\photo.jpg)").error(), entry_not_in_scan_message);
    EXPECT_EQ(store.resolve_entry(3, R"(C:\Data\Photo.jpg\)").error(), entry_not_in_scan_message);
    // The path is stored, but under scan 3. A wrong scan id is reported as an expired session and
    // not as a missing entry.
    EXPECT_EQ(store.resolve_entry(4, R"(C:\Data\Photo.jpg)").error(), session_expired_message);
}

TEST(DuplicateSession, SelectionChecksComeInTheirOrder) {
    DuplicateSessionStore store;
    // Both errors would apply here, since the store is empty as well. The empty selection is
    // reported first.
    EXPECT_EQ(store.validate_selection(1, {}).error(), empty_selection_message);
    EXPECT_EQ(store.validate_selection(1, {pick(R"(C:\Data\a)")}).error(), session_expired_message);

    auto three = group_of("bb", {R"(C:\Data\a)", R"(C:\Data\b)", R"(C:\Data\c)"});
    // These copies have no known modification time. A candidate must then carry no time either, so
    // absent matches absent and nothing else.
    auto timeless = group_of("cc", {R"(C:\Data\t1)", R"(C:\Data\t2)"}, 4096, std::nullopt);
    // The second copy lies on E: while the result's one root is C:\Data. Its twin stays unselected
    // in the test, so the error for an exhausted group cannot hide the root check.
    auto outside = group_of("dd", {R"(C:\Data\o1)", R"(E:\Elsewhere\o2)"});
    ASSERT_TRUE(store.publish(result_of(1, {three, timeless, outside})));

    struct Case {
        std::string_view name;
        std::vector<PermanentDeleteCandidate> candidates;
        std::string_view error;
    };
    // Where a row breaks two rules, its expected text fixes which check runs first: all three
    // copies are selected and b also claims 11 bytes against the stored 10, yet the group error
    // wins. In the last row C:\Data\A is not a repeat of C:\Data\a but an unknown path, because
    // candidates are matched by exact spelling.
    const Case cases[] = {
        // Repeated before any group is looked at, even for paths no group holds.
        {"repeated", {pick(R"(C:\Data\zz)"), pick(R"(C:\Data\zz)")}, repeated_selection_message},
        // Every copy selected: the group text, even though one of them also changed.
        {"whole group", {pick(R"(C:\Data\a)"), pick(R"(C:\Data\b)", 11), pick(R"(C:\Data\c)")}, group_exhausted_message},
        {"size changed", {pick(R"(C:\Data\a)", 11)}, candidate_changed_message},
        {"time changed", {pick(R"(C:\Data\a)", 10, 1001)}, candidate_changed_message},
        {"time absent for a known time", {pick(R"(C:\Data\a)", 10, std::nullopt)}, candidate_changed_message},
        {"time given for an unknown time", {pick(R"(C:\Data\t1)", 10, 1000)}, candidate_changed_message},
        {"outside the roots", {pick(R"(E:\Elsewhere\o2)")}, outside_scan_roots_message},
        {"unknown", {pick(R"(C:\Data\a)"), pick(R"(C:\Data\A)")}, unknown_candidate_message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one store, so they rely on a refused selection leaving the session
        // usable. The accepted selection after the loop relies on it too.
        auto checked = store.validate_selection(1, c.candidates);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }

    // This is the accepted counterpart of the two rows where just one side had a time.
    auto both_absent = store.validate_selection(1, {pick(R"(C:\Data\t2)", 10, std::nullopt)});
    ASSERT_TRUE(both_absent) << both_absent.error();
}

TEST(DuplicateSession, ValidatedTargetsComeInStoredOrderWithTheirGroupAndDeepestRoot) {
    DuplicateSessionStore store;
    auto first = group_of("ff", {R"(C:\Data\a)", R"(C:\Data\Deep\b)", R"(C:\Data\Deep\c)"}, 8192);
    auto second = group_of("ee", {R"(C:\Data\x)", R"(C:\Data\y)"});
    // Equal roots in other spellings: the later one wins.
    ASSERT_TRUE(store.publish(result_of(2, {first, second}, {R"(C:\Data)", R"(C:\Data\Deep)", R"(c:\data\deep)"})));

    // The picks name the second group first and the later copy before the earlier one. The answer
    // must still come back as ff with a and c, then ee with y.
    auto checked = store.validate_selection(2, {pick(R"(C:\Data\y)"), pick(R"(C:\Data\Deep\c)"), pick(R"(C:\Data\a)")});
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_EQ(checked->size(), 2u);
    const ValidatedGroup& a = (*checked)[0];
    EXPECT_EQ(a.group_hash, "ff");
    ASSERT_EQ(a.targets.size(), 2u);
    EXPECT_EQ(a.targets[0].path, R"(C:\Data\a)");
    EXPECT_EQ(a.targets[0].scan_root, R"(C:\Data)");
    EXPECT_EQ(a.targets[1].path, R"(C:\Data\Deep\c)");
    // This copy lies under all three roots. The two deepest are the same folder in different
    // spellings, and the target takes the spelling of the later one unchanged, whereas C:\Data\a
    // above lies under C:\Data alone.
    EXPECT_EQ(a.targets[1].scan_root, R"(c:\data\deep)");
    EXPECT_EQ(a.targets[1].group_hash, "ff");
    // The unselected copies are returned with their stored metadata, so a caller can tell which
    // copies are meant to survive in the group.
    ASSERT_EQ(a.remaining.size(), 1u);
    EXPECT_EQ(a.remaining[0].path, R"(C:\Data\Deep\b)");
    EXPECT_EQ(a.remaining[0].modified_at_ms, 1000u);
    const ValidatedGroup& b = (*checked)[1];
    ASSERT_EQ(b.targets.size(), 1u);
    EXPECT_EQ(b.targets[0].path, R"(C:\Data\y)");
    ASSERT_EQ(b.remaining.size(), 1u);
    EXPECT_EQ(b.remaining[0].path, R"(C:\Data\x)");
}

TEST(DuplicateSession, RemovalsDropSpentGroupsAndRecomputeTheResult) {
    DuplicateSessionStore store;
    // 2 × 4096 (reclaimable 4096) first, then 3 × 1000 (reclaimable 2000) and 2 × 500.
    auto pair = group_of("aa", {R"(C:\Data\p1)", R"(C:\Data\p2)"});
    auto triple = group_of("bb", {R"(C:\Data\t1)", R"(C:\Data\t2)", R"(C:\Data\t3)"}, 1000);
    auto small = group_of("cc", {R"(C:\Data\s1)", R"(C:\Data\s2)"}, 500);
    auto stored = result_of(5, {pair, triple, small});
    // Set by hand after the totals were computed, so that the false expected below must come from
    // the rewrite.
    stored.truncated = true;
    ASSERT_TRUE(store.publish(stored));

    // A failing rewrite leaves the session as it was.
    EXPECT_EQ(store.apply_removals(6, {R"(C:\Data\p1)"}).error(), session_expired_message);

    // Removing p1 leaves group aa with one copy, which is no longer a duplicate, so the group
    // goes. Group bb shrinks from three copies to two, cc is untouched, and a path that no group
    // holds is ignored without an error.
    auto rewritten = store.apply_removals(5, {R"(C:\Data\p1)", R"(C:\Data\t2)", R"(C:\Data\elsewhere)"});
    ASSERT_TRUE(rewritten) << rewritten.error();
    ASSERT_EQ(rewritten->groups.size(), 2u);
    EXPECT_EQ(rewritten->groups[0].hash, "bb");
    EXPECT_EQ(rewritten->groups[0].reclaimable_bytes, 1000u);
    EXPECT_EQ(rewritten->groups[0].entries.size(), 2u);
    EXPECT_EQ(rewritten->groups[0].entries[1].path, R"(C:\Data\t3)");
    EXPECT_EQ(rewritten->groups[1].hash, "cc");
    EXPECT_EQ(rewritten->duplicate_file_count, 4u);
    // Two copies of 1000 and two of 500 make 3000 allocated bytes. Keeping one copy of each leaves
    // 1000 + 500 = 1500 reclaimable.
    EXPECT_EQ(rewritten->total_duplicate_bytes, 3000u);
    EXPECT_EQ(rewritten->reclaimable_bytes, 1500u);
    EXPECT_EQ(rewritten->total_group_count, 2u);
    EXPECT_EQ(rewritten->returned_group_count, 2u);
    EXPECT_FALSE(rewritten->truncated);
    // The facts of the scan stay as they were, because a deletion does not change what had been
    // scanned.
    EXPECT_EQ(rewritten->scanned_file_count, 500u);
    EXPECT_EQ(rewritten->skipped_count, 3u);
    EXPECT_EQ(rewritten->scanned_at_ms, 77u);

    // Later pages and lookups see the reduced result under the same id.
    auto page = store.page(5, 0, 40);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total_count, 2u);
    // The file p2 was not deleted, but it left the result together with its spent group, so it can
    // no longer be looked up.
    EXPECT_EQ(store.resolve_entry(5, R"(C:\Data\p2)").error(), entry_not_in_scan_message);
}

// A reference copy inside a directory member goes with that member; the copy outside loses its
// group then. The reference never counts twice in the totals.
TEST(DuplicateSession, AReferenceCopyGoesWithTheFolderThatHeldIt) {
    DuplicateSessionStore store;
    auto folders = group_of("directory:dd", {R"(C:\Data\backup)", R"(C:\Data\docs)"}, 8192);
    folders.kind = DuplicateGroupKind::Directory;
    // Each folder stands for two files, so this group's two members count as four duplicate files
    // in the totals.
    folders.file_count_per_entry = 2;
    auto third = group_of("ee", {R"(C:\Data\backup\p.txt)", R"(C:\Data\loose\p.txt)"});
    // The flag must be set before result_of runs, because the totals leave this copy out: its
    // bytes are already counted within the backup folder.
    third.entries[0].reference = true;
    auto other = group_of("ff", {R"(C:\Data\o1)", R"(C:\Data\o2)", R"(C:\Data\o3)"});
    const auto stored = result_of(9, {folders, third, other});
    EXPECT_EQ(stored.duplicate_file_count, 2u * 2u + 1u + 3u);
    // The folders give 16384, the one counted copy of ee 4096 and the three of ff 12288, together
    // 32768.
    EXPECT_EQ(stored.total_duplicate_bytes, 2u * 8192u + 4096u + 3u * 4096u);
    ASSERT_TRUE(store.publish(stored));

    // Removing backup leaves the folder group with one member, so it goes. The reference inside
    // backup goes too, which leaves the loose copy alone and ends group ee. Group ff keeps two of
    // its three copies.
    auto rewritten = store.apply_removals(9, {R"(C:\Data\backup)", R"(C:\Data\o2)"});
    ASSERT_TRUE(rewritten) << rewritten.error();
    ASSERT_EQ(rewritten->groups.size(), 1u);
    EXPECT_EQ(rewritten->groups[0].hash, "ff");
    EXPECT_EQ(rewritten->duplicate_file_count, 2u);
}

// The copy a file group keeps as its reference lies inside a member of a folder group: it goes only
// with its folder, so a request that names it is refused before anything is touched.
TEST(DuplicateSession, AReferenceCopyIsNeverSelected) {
    DuplicateSessionStore store;
    auto folders = group_of("directory:dd", {R"(C:\Data\Desktop)", R"(C:\Data\Pictures)"}, 8192);
    folders.kind = DuplicateGroupKind::Directory;
    auto loose = group_of("ee", {R"(C:\Data\Desktop\IMG (copy).jpg)", R"(C:\Data\Downloads\IMG.jpg)"});
    loose.entries[0].reference = true;
    ASSERT_TRUE(store.publish(result_of(4, {folders, loose})));

    struct Case {
        std::string_view name;
        std::vector<PermanentDeleteCandidate> candidates;
        // No value means that the selection must be accepted.
        std::optional<std::string_view> error;
    };
    // Naming the reference is refused even beside a valid pick. Selecting the copy outside does
    // not exhaust its group, because the reference still counts as a copy there. Adding the
    // Desktop folder is accepted as well: Pictures stays behind in the folder group and holds the
    // same content.
    const Case cases[] = {
        {"the reference alone", {pick(R"(C:\Data\Desktop\IMG (copy).jpg)")}, reference_selected_message},
        {"the reference with its folder's twin", {pick(R"(C:\Data\Pictures)"), pick(R"(C:\Data\Desktop\IMG (copy).jpg)")},
         reference_selected_message},
        {"the copy outside", {pick(R"(C:\Data\Downloads\IMG.jpg)")}, std::nullopt},
        {"the copy outside and the folder holding the reference",
         {pick(R"(C:\Data\Downloads\IMG.jpg)"), pick(R"(C:\Data\Desktop)")},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = store.validate_selection(4, c.candidates);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
}

// After a deletion the stored result keeps only copies that still hold their group's content: a copy
// inside a deleted folder went with it (compared as Windows compares paths), and a member folder
// that held a deleted item is no longer a copy of the others.
TEST(DuplicateSession, ADeletionDropsTheCopiesItTookAlongAndTheFoldersItBroke) {
    auto folders = group_of("directory:dd", {R"(C:\Data\Desktop)", R"(C:\Data\Pictures)", R"(C:\Data\Scans)"}, 8192);
    folders.kind = DuplicateGroupKind::Directory;
    // The three names begin alike on purpose. As plain text C:\Data\Old is a prefix of
    // C:\Data\Older\x3, but it is not a folder above it, so the comparison has to stop at whole
    // path components.
    auto pair = group_of("directory:ee", {R"(C:\Data\Old)", R"(C:\Data\Older)", R"(C:\Data\Oldest)"}, 8192);
    pair.kind = DuplicateGroupKind::Directory;
    auto loose = group_of("ff", {R"(C:\Data\Desktop\IMG (copy).jpg)", R"(C:\Data\Downloads\IMG.jpg)"});
    loose.entries[0].reference = true;
    // The third copy lies inside the member folder Older, so deleting it affects this group and
    // the group directory:ee together.
    auto plain = group_of("aa", {R"(C:\Data\x1)", R"(C:\Data\x2)", R"(C:\Data\Older\x3)"});

    using Group = std::pair<std::string, std::vector<std::string>>;
    using Groups = std::vector<Group>;
    struct Case {
        std::string_view name;
        std::vector<std::string> removed;
        Groups left;  // hash -> paths, in result order
    };
    const Group old_three{"directory:ee", {R"(C:\Data\Old)", R"(C:\Data\Older)", R"(C:\Data\Oldest)"}};
    const Group plain_three{"aa", {R"(C:\Data\x1)", R"(C:\Data\x2)", R"(C:\Data\Older\x3)"}};
    const Group folders_left{"directory:dd", {R"(C:\Data\Pictures)", R"(C:\Data\Scans)"}};
    // The expected order is part of each case and goes by reclaimable bytes, largest first. In the
    // first two rows directory:ee keeps 16384 while aa and the reduced directory:dd have 8192
    // each, and aa comes first although it was published later. Group ff is absent there because
    // the loss of its reference leaves one copy.
    const Case cases[] = {
        {"a file inside a member folder breaks that member", {R"(C:\Data\Desktop\IMG (copy).jpg)"}, {old_three, plain_three, folders_left}},
        {"a folder written in other letter case takes its reference along", {R"(C:\DATA\desktop)"}, {old_three, plain_three, folders_left}},
        {"a broken member leaves; a name that only begins alike stays",
         {R"(C:\Data\Older\x3)"},
         {{"directory:dd", {R"(C:\Data\Desktop)", R"(C:\Data\Pictures)", R"(C:\Data\Scans)"}},
          {"directory:ee", {R"(C:\Data\Old)", R"(C:\Data\Oldest)"}},
          {"aa", {R"(C:\Data\x1)", R"(C:\Data\x2)"}},
          {"ff", {R"(C:\Data\Desktop\IMG (copy).jpg)", R"(C:\Data\Downloads\IMG.jpg)"}}}},
        {"the drive root takes everything", {R"(C:\)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own store, since apply_removals rewrites the stored result and the
        // next case would start from the reduced one.
        DuplicateSessionStore store;
        ASSERT_TRUE(store.publish(result_of(6, {folders, pair, loose, plain})));
        auto rewritten = store.apply_removals(6, c.removed);
        ASSERT_TRUE(rewritten) << rewritten.error();
        // The result is flattened to hashes and paths so that one comparison covers which groups
        // remain, which copies they hold and the order of both.
        Groups left;
        for (const auto& group : rewritten->groups) {
            std::vector<std::string> paths;
            for (const auto& entry : group.entries) paths.push_back(entry.path);
            left.emplace_back(group.hash, std::move(paths));
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(rewritten->total_group_count, c.left.size());
    }
}

// Names the file system keeps apart, though they look alike in lower case, are different copies: the
// deletion of one leaves its neighbour in the result (and a folder of that name its neighbour's
// content); a spelling the file system takes for the same name is the same copy.
TEST(DuplicateSession, ADeletedCopyLeavesTheNamesThatOnlyLookAlike) {
    struct Case {
        std::string_view name;
        std::string removed;
        std::string neighbour;
        // False means that both spellings count as one name, so the neighbour goes with the
        // removed copy.
        bool neighbour_stays;
    };
    // The look-alikes meet in lower case but not in upper case: KELVIN SIGN lowers to k, while k
    // raises to the plain K. The two sigmas share one capital letter and therefore name the same
    // file. The folder row applies the same rule to a parent component, so deleting one folder
    // must not take a file from the other.
    const Case cases[] = {
        {"k and KELVIN SIGN", R"(C:\Data\key.txt)", "C:\\Data\\\u212Aey.txt", true},
        {"KELVIN SIGN and K", "C:\\Data\\\u212Aey.txt", R"(C:\Data\Key.txt)", true},
        {"sharp s and capital sharp s", "C:\\Data\\stra\u00DFe", "C:\\Data\\STRA\u1E9EE", true},
        {"omega and OHM SIGN", "C:\\Data\\\u03C9", "C:\\Data\\\u2126", true},
        {"a with ring and ANGSTROM SIGN", "C:\\Data\\\u00E5", "C:\\Data\\\u212B", true},
        {"a folder of one takes nothing of the other", "C:\\Data\\\u212A", R"(C:\Data\k\copy.bin)", true},
        {"final and small sigma are one name", "C:\\Data\\\u03C3", "C:\\Data\\\u03C2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicateSessionStore store;
        // The third copy makes the two outcomes distinct. If the neighbour stays, two copies
        // remain and the group survives. If it goes as well, one copy is left and the group is
        // dropped.
        ASSERT_TRUE(store.publish(result_of(8, {group_of("ab", {c.removed, c.neighbour, R"(C:\Data	hird.bin)"})})));
        auto rewritten = store.apply_removals(8, {c.removed});
        ASSERT_TRUE(rewritten) << rewritten.error();
        std::vector<std::string> left;
        for (const auto& group : rewritten->groups)
            for (const auto& entry : group.entries) left.push_back(entry.path);
        const std::vector<std::string> stays{c.neighbour, R"(C:\Data	hird.bin)"};
        // An empty list is expected when the neighbour counts as the same name, because the one
        // remaining copy does not make a group.
        EXPECT_EQ(left, c.neighbour_stays ? stays : std::vector<std::string>{});
    }
}

}  // namespace session_test
