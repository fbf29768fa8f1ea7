// The analysis index cache against a scripted change journal: when a cached snapshot is reused,
// when the journal is read, what a publish replaces, evicts or skips, and how deletions made by
// the application correct the cached records.
#include "core/storage/index/cache.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace analysis_cache_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using namespace quillfern::core::storage::index;
using core::storage::FilesystemChangeStatus;
using core::storage::FilesystemChangeToken;
using core::storage::ScanPlatform;
using tests::change_token;
using tests::ScriptedScanPlatform;
using tests::validation;

namespace {

// One fixed digest shared by the folder records, so tests can see whether a record kept its
// fingerprint and compare its hex form.
core::shared::Digest fingerprint() { return core::shared::blake3("fingerprint"); }

// The logical size is twice the allocated one, so a mix-up of the two shows in the results. A
// fingerprint is given only when nothing was skipped.
DirectoryRecord folder(std::uint64_t allocated, std::uint64_t files = 1, std::uint64_t skipped = 0, std::uint64_t at = 1000) {
    return DirectoryRecord{allocated, allocated * 2, files, skipped, at, skipped == 0 ? std::optional(fingerprint()) : std::nullopt};
}

// Allocated and logical size are equal, and the remaining value is the same in every record, so
// records differ by size alone unless a test sets more.
LargeFileRecord large(std::uint64_t allocated) { return LargeFileRecord{1'700'000'000'000, allocated, allocated}; }

// What a scan would deliver: records keyed by full path, with the scanned root among the
// directories.
struct Snapshot {
    std::vector<std::pair<std::string, DirectoryRecord>> directories;
    std::vector<std::pair<std::string, LargeFileRecord>> large_files;
};

// C:\Data: Photos (with 2020 inside) and Docs; two large files.
Snapshot data_tree(std::uint64_t at = 1000) {
    // Folder totals include what lies below: Data's 400 bytes are 300 in Photos, 50 in Docs and 50
    // of its own, and its 6 files are 3 + 2 + 1. The large files are far bigger than these totals;
    // the cache does not reconcile the two kinds of record, so each can be checked by itself.
    return {{{R"(C:\Data\Photos\2020)", folder(100, 1, 0, at)},
             {R"(C:\Data\Photos)", folder(300, 3, 0, at)},
             {R"(C:\Data\Docs)", folder(50, 2, 0, at)},
             {R"(C:\Data)", folder(400, 6, 0, at)}},
            {{R"(C:\Data\Photos\2020\movie.mkv)", large(60'000'000)}, {R"(C:\Data\Docs\dump.bin)", large(2'000'000'000)}}};
}

// Gives each test an empty cache and a journal whose reads are counted. The platform is built from
// scans, so scans has to stay declared before it.
struct CacheTest : ::testing::Test {
    AnalysisIndexCache cache;
    ScriptedScanPlatform scans;
    ScanPlatform platform{quillfern::tests::windows_ports().files, scans};

    // Builds an index from the snapshot and hands it over to the cache. The outer result tells
    // whether the call failed, the inner bool whether the snapshot was taken, so a skipped publish
    // is a success holding false.
    CacheResult<bool> publish(const std::string& root, const Snapshot& snapshot, SnapshotCoverage coverage = SnapshotCoverage::Complete,
                              std::uint64_t generation = 1, std::optional<FilesystemChangeToken> token = change_token(10),
                              bool refresh = false, std::optional<std::uint64_t> expected_revision = std::nullopt) {
        // The token is the journal position the snapshot belongs to; without one the root cannot
        // be validated later.
        InMemoryIndex index(token);
        DirectoryRecord root_record;
        for (const auto& [path, record] : snapshot.directories) {
            EXPECT_TRUE(index.insert_directory(path, record));
            // The root's own record is passed separately as well. A snapshot that lacks its root
            // would be published with a default record.
            if (path == root) root_record = record;
        }
        for (const auto& [path, record] : snapshot.large_files) EXPECT_TRUE(index.insert_large_file(path, record));
        // By default the publish expects the revision of this moment, so it is never taken for
        // outdated. A test that wants a stale publish passes a revision read earlier.
        return cache.publish(WindowsPath(root), root_record, std::move(index), coverage, refresh, generation,
                             expected_revision.value_or(*cache.current_revision()));
    }

    // As with publish there are two levels: an error means the lookup did not finish, false means
    // that the folder has to be scanned. Tests dereference the result to check the answer itself.
    CacheResult<bool> lookup(const std::string& path, CacheQueryKind kind = CacheQueryKind::Analysis, bool cancelled = false) {
        return cache.lookup(platform, WindowsPath(path), kind, [cancelled] { return cancelled; });
    }

    std::vector<std::string> roots() const {
        std::vector<std::string> out;
        for (const auto& root : cache.roots()) out.push_back(root.root);
        return out;
    }
};

}  // namespace

// ---- lookups --------------------------------------------------------------------------------------

struct JournalAnswer {
    FilesystemChangeStatus status = FilesystemChangeStatus::Clean;
    // Lets a later lookup rely on this clean answer without reading the journal again.
    bool reusable = false;
    // Makes the read return an error; the status is then ignored.
    bool fails = false;
};

// One row publishes C:\Data under the given coverage, runs its lookups in turn, and compares the
// answers, the number of journal reads and whether the root survived.
struct LookupCase {
    const char* name;
    SnapshotCoverage coverage;
    // Whether the snapshot is published with a journal token.
    bool token;
    const char* path;
    CacheQueryKind kind;
    std::vector<JournalAnswer> journal;  // one per read, in order
    std::vector<bool> answers;           // one lookup each
    int reads;
    // False where a lookup found the root unusable and dropped it, not merely where the answer was
    // false: an unknown path gives false and leaves the root alone.
    bool root_kept;
};

TEST_F(CacheTest, LookupsReuseOrForgetByCoverageKindAndJournal) {
    using K = CacheQueryKind;
    using S = FilesystemChangeStatus;
    const auto complete = SnapshotCoverage::Complete;
    const auto large_only = SnapshotCoverage::LargeFilesOnly;
    // The rows follow one rule. A folder below a complete root, or its large files, is answered
    // from the cache without the journal. Asking for the root's own analysis again, or using a
    // large-files-only root, needs a clean journal answer, and without one the root is forgotten
    // so that the next scan starts afresh.
    const std::vector<LookupCase> cases = {
        {"folder below a complete root needs no journal", complete, true, R"(C:\Data\Photos)", K::Analysis, {}, {true}, 0, true},
        {"large files of a complete root need no journal", complete, true, R"(C:\Data)", K::LargeFiles, {}, {true}, 0, true},
        {"the root again is validated: clean", complete, true, R"(C:\Data)", K::Analysis, {{S::Clean}}, {true}, 1, true},
        {"the root again is validated: changed", complete, true, R"(C:\Data)", K::Analysis, {{S::Changed}}, {false}, 1, false},
        {"the root again is validated: no history", complete, true, R"(C:\Data)", K::Analysis, {{S::HistoryUnavailable}}, {false}, 1, false},
        {"a failed journal read counts as changed", complete, true, R"(C:\Data)", K::Analysis, {{S::Clean, false, true}}, {false}, 1, false},
        {"a root without token cannot be validated", complete, false, R"(C:\Data)", K::Analysis, {}, {false}, 0, false},
        {"but navigation below it needs no token", complete, false, R"(C:\Data\Docs)", K::Analysis, {}, {true}, 0, true},
        {"a large-files-only root is no analysis", large_only, true, R"(C:\Data)", K::Analysis, {}, {false}, 0, false},
        {"a large-files-only root is validated for large files", large_only, true, R"(C:\Data)", K::LargeFiles, {{S::Clean}}, {true}, 1, true},
        {"a large-files-only root without token is forgotten", large_only, false, R"(C:\Data)", K::LargeFiles, {}, {false}, 0, false},
        {"paths compare exactly", complete, true, R"(c:\data\photos)", K::Analysis, {}, {false}, 0, true},
        {"an uncached folder is scanned", complete, true, R"(C:\Other)", K::Analysis, {}, {false}, 0, true},
        // A remembered clean answer that may not be reused is read again from the stored cursor.
        {"the journal is read again at each reuse", complete, true, R"(C:\Data)", K::Analysis, {{S::Clean}, {S::Changed}}, {true, false}, 2, false},
        {"a reusable remembered answer is not read again", complete, true, R"(C:\Data)", K::Analysis, {{S::Clean, true}}, {true, true}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own cache and journal in place of the fixture's, so roots and read
        // counts do not carry over.
        AnalysisIndexCache fresh;
        ScriptedScanPlatform journal;
        std::size_t next = 0;
        journal.read = [&](const WindowsPath&, const FilesystemChangeToken& token) -> core::shared::PlatformResult<core::storage::FilesystemChangeValidation> {
            // The cursor must be the one stored at publishing, on the second read too: a clean
            // answer does not move it forward.
            EXPECT_EQ(token, change_token(10));
            // A read beyond the script fails the test but still gets an answer, so the lookup ends
            // in an orderly way.
            if (next >= c.journal.size()) {
                ADD_FAILURE() << "unexpected journal read";
                return validation(S::HistoryUnavailable);
            }
            const auto answer = c.journal[next++];
            if (answer.fails) return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::OperationFailed, "boom"));
            return validation(answer.status, answer.reusable);
        };
        ScanPlatform scripted{quillfern::tests::windows_ports().files, journal};
        InMemoryIndex index(c.token ? std::optional(change_token(10)) : std::nullopt);
        for (const auto& [path, record] : data_tree().directories) ASSERT_TRUE(index.insert_directory(path, record));
        // The last two arguments are the generation and the expected revision; a new cache is at
        // revision 0.
        ASSERT_TRUE(fresh.publish(WindowsPath(R"(C:\Data)"), folder(400, 6), std::move(index), c.coverage, false, 1, 0));

        qlog::ScopedCapture capture;
        // The lookups run on the same cache, so the second sees what the first remembered or
        // dropped.
        for (bool expected : c.answers) {
            auto answer = fresh.lookup(scripted, WindowsPath(c.path), c.kind, [] { return false; });
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, expected);
        }
        EXPECT_EQ(journal.reads(), c.reads);
        EXPECT_EQ(fresh.roots().size(), c.root_kept ? 1u : 0u);
        const bool failed_read = !c.journal.empty() && c.journal[0].fails;
        // The error is not passed on to the caller: the lookup answers false, and the log line is
        // the one trace of the failed read.
        EXPECT_EQ(capture.sink().matching("analysis_cache_change_validation_failed diagnostic=boom").size(), failed_read ? 1u : 0u);
        if (!c.journal.empty()) {
            EXPECT_EQ(journal.read_roots().front(), R"(C:\Data)");  // the cached root, not the asked path
        }
    }
}

TEST_F(CacheTest, ACancelledLookupLeavesTheCacheAsItWas) {
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    // Without the cancellation this lookup would need the journal, since it asks for the root's
    // own analysis.
    auto answer = lookup(R"(C:\Data)", CacheQueryKind::Analysis, true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "operation cancelled");
    // Cancellation takes effect before the journal is read, so no verdict is reached that could
    // drop the root.
    EXPECT_EQ(scans.reads(), 0);
    EXPECT_EQ(roots(), std::vector<std::string>{R"(C:\Data)"});
}

// ---- publishing -------------------------------------------------------------------------------------

TEST_F(CacheTest, AThirdRootEvictsTheLeastRecentlyUsed) {
    qlog::ScopedCapture capture;
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    // The cache now holds as many roots as it may.
    ASSERT_TRUE(publish(R"(D:\Media)", {{{R"(D:\Media)", folder(5)}}, {}}));
    // A hit on a folder below the root counts as use of the root. Without this lookup C:\Data
    // would be the oldest and would be evicted.
    ASSERT_TRUE(*lookup(R"(C:\Data\Docs)"));  // C:\Data is now the most recent
    ASSERT_TRUE(publish(R"(E:\)", {{{R"(E:\)", folder(7)}}, {}}));
    EXPECT_EQ(roots(), (std::vector<std::string>{R"(C:\Data)", R"(E:\)"}));
    EXPECT_FALSE(cache.directory(WindowsPath(R"(D:\Media)")));
    // Room is made before the new root goes in, so the line counts 2 and then 1, and the cache is
    // back at 2 afterwards.
    EXPECT_EQ(capture.sink().matching("analysis_cache_root_evicted"),
              std::vector<std::string>{"analysis_cache_root_evicted roots_before=2 roots_after=1 root_limit=2"});
}

TEST_F(CacheTest, AFolderInsideACachedTreeReplacesItsRecordsAndCorrectsTheAncestors) {
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    // Photos rescanned: it now holds 500 bytes in 4 files, without 2020 and its large file.
    ASSERT_TRUE(publish(R"(C:\Data\Photos)", {{{R"(C:\Data\Photos\New)", folder(200, 1, 0, 2000)}, {R"(C:\Data\Photos)", folder(500, 4, 0, 2000)}}, {}},
                        SnapshotCoverage::Complete, 2, change_token(20)));
    // The rescanned folder becomes a root of its own, with its own token, while the tree around it
    // stays.
    EXPECT_EQ(roots(), (std::vector<std::string>{R"(C:\Data)", R"(C:\Data\Photos)"}));
    auto data = cache.directory(WindowsPath(R"(C:\Data)"));
    ASSERT_TRUE(data);
    // The ancestor is corrected by the difference and not summed again: the old 300 bytes of
    // Photos go and the new 500 come in, which makes 600. The file count goes from 6 to 7 in the
    // same way.
    EXPECT_EQ(data->allocated_bytes, 400u - 300u + 500u);
    EXPECT_EQ(data->file_count, 6u - 3u + 4u);
    // The ancestor takes over the time of the newer scan.
    EXPECT_EQ(data->scanned_at_ms, 2000u);
    EXPECT_TRUE(data->content_fingerprint);  // left as it was
    // Old records below the folder do not linger: what the new snapshot does not name is gone,
    // including large files.
    EXPECT_FALSE(cache.directory(WindowsPath(R"(C:\Data\Photos\2020)")));
    EXPECT_FALSE(cache.large_file(WindowsPath(R"(C:\Data\Photos\2020\movie.mkv)")));
    EXPECT_TRUE(cache.directory(WindowsPath(R"(C:\Data\Photos\New)")));
    // Docs lies outside the rescanned folder, so its records are kept.
    EXPECT_TRUE(cache.large_file(WindowsPath(R"(C:\Data\Docs\dump.bin)")));
}

TEST_F(CacheTest, APublishIsSkippedAfterARemovalOrBehindANewerSnapshot) {
    qlog::ScopedCapture capture;
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree(), SnapshotCoverage::Complete, 5));
    // Taken as a scan would take it at its start. It is still 0 here: publishing does not raise
    // the revision, a removal does.
    const auto started = *cache.current_revision();
    cache.apply_removal(WindowsPath(R"(C:\Data\Docs\dump.bin)"), 1, 1, 1, false);
    EXPECT_EQ(*cache.current_revision(), started + 1);
    // The generation is newer and a refresh is asked for, but neither helps: the scan began before
    // the removal and could bring the deleted file back.
    auto stale = publish(R"(C:\Data)", data_tree(), SnapshotCoverage::Complete, 6, change_token(11), true, started);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    EXPECT_EQ(capture.sink().matching("analysis_cache_publish_skipped generation=6 reason=concurrent_mutation"),
              std::vector<std::string>{"analysis_cache_publish_skipped generation=6 reason=concurrent_mutation expected_revision=0 actual_revision=1"});

    // The folder is not a root itself, but it lies in a tree of generation 5, and a snapshot of
    // generation 4 must not overwrite newer records.
    auto older = publish(R"(C:\Data\Docs)", {{{R"(C:\Data\Docs)", folder(1)}}, {}}, SnapshotCoverage::Complete, 4);
    ASSERT_TRUE(older);
    EXPECT_FALSE(*older);
    EXPECT_EQ(capture.sink().matching("analysis_cache_publish_skipped generation=4 reason=newer_snapshot").size(), 1u);
    EXPECT_TRUE(*publish(R"(C:\Data\Docs)", {{{R"(C:\Data\Docs)", folder(1)}}, {}}, SnapshotCoverage::Complete, 5));  // equal: not newer
}

TEST_F(CacheTest, ALargeFileSnapshotInsideACompleteTreeOnlyRefreshesItsLargeFiles) {
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    // This folder's size counts only what a large-file scan saw. Entering it would replace the
    // true total of 50, and correcting Data by the difference would spoil that too.
    Snapshot large_only{{{R"(C:\Data\Docs)", folder(3'000'000'000, 1, 0, 3000)}},
                        {{R"(C:\Data\Docs\new.iso)", large(3'000'000'000)}}};
    // The snapshot is taken, though just its large files are merged.
    auto merged = publish(R"(C:\Data\Docs)", large_only, SnapshotCoverage::LargeFilesOnly, 2, change_token(30));
    ASSERT_TRUE(merged);
    EXPECT_TRUE(*merged);
    // No new root appears, so the complete tree goes on answering for Docs.
    EXPECT_EQ(roots(), std::vector<std::string>{R"(C:\Data)"});
    EXPECT_EQ(cache.directory(WindowsPath(R"(C:\Data\Docs)"))->allocated_bytes, 50u);  // the folder sizes stand
    EXPECT_EQ(cache.directory(WindowsPath(R"(C:\Data)"))->allocated_bytes, 400u);
    EXPECT_FALSE(cache.large_file(WindowsPath(R"(C:\Data\Docs\dump.bin)")));  // gone since
    EXPECT_TRUE(cache.large_file(WindowsPath(R"(C:\Data\Docs\new.iso)")));
    // Only the large files below the scanned folder are replaced; the one under Photos stays.
    EXPECT_TRUE(cache.large_file(WindowsPath(R"(C:\Data\Photos\2020\movie.mkv)")));
    EXPECT_TRUE(*lookup(R"(C:\Data\Docs)"));  // the tree still answers the folder's analysis
}

TEST_F(CacheTest, ALargeFileSnapshotOutsideCachedTreesBecomesARootOfItsOwn) {
    ASSERT_TRUE(publish(R"(D:\Media)", {{{R"(D:\Media)", folder(9)}}, {{R"(D:\Media\a.mkv)", large(60'000'000)}}},
                        SnapshotCoverage::LargeFilesOnly));
    // With no complete tree around it, the snapshot is kept under its limited coverage.
    ASSERT_EQ(cache.roots().size(), 1u);
    EXPECT_EQ(cache.roots()[0].coverage, SnapshotCoverage::LargeFilesOnly);
    // This lookup changes the cache: a root that cannot answer an analysis is dropped, not kept
    // for later large-file queries.
    EXPECT_FALSE(*lookup(R"(D:\Media)"));  // an analysis forgets it and scans
    EXPECT_TRUE(cache.roots().empty());
}

// ---- removals -----------------------------------------------------------------------------------------

TEST_F(CacheTest, ADeletedFolderLowersEveryCachedAncestorAndDropsRootsBelowIt) {
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    // A second root inside the first, with the same size and file count as the record it replaces,
    // so Data's totals stay at 400 and 6.
    ASSERT_TRUE(publish(R"(C:\Data\Photos\2020)", {{{R"(C:\Data\Photos\2020)", folder(100)}}, {}}, SnapshotCoverage::Complete, 2));
    // The caller's amounts are replaced by the cached record's; its file count stands.
    cache.apply_removal(WindowsPath(R"(C:\Data\Photos)"), 1, 1, 3, true);
    // The inner root lay below the deleted folder and goes with it.
    EXPECT_EQ(roots(), std::vector<std::string>{R"(C:\Data)"});
    auto data = cache.directory(WindowsPath(R"(C:\Data)"));
    // The caller passed 1 byte, but the cached record of Photos says 300, so 400 - 300 = 100
    // remain. The logical size falls from 800 by 600 to 200, and the 3 files given by the caller
    // leave 3 of 6.
    EXPECT_EQ(data->allocated_bytes, 100u);
    EXPECT_EQ(data->logical_bytes, 200u);
    EXPECT_EQ(data->file_count, 3u);
    // The folder's content is no longer what was fingerprinted, so the digest must not be kept.
    EXPECT_FALSE(data->content_fingerprint);
    EXPECT_FALSE(cache.directory(WindowsPath(R"(C:\Data\Photos)")));
    EXPECT_TRUE(cache.directory(WindowsPath(R"(C:\Data\Docs)"))->content_fingerprint);  // siblings untouched

    // Amounts larger than what is cached saturate at 0.
    cache.apply_removal(WindowsPath(R"(C:\Data\unknown.bin)"), 1'000, 1'000, 1'000, false);
    // No record exists for this file, so the caller's amounts are used. Taking 1,000 from 100
    // bytes or from 3 files stops at 0; unsigned values would otherwise wrap to huge ones.
    EXPECT_EQ(cache.directory(WindowsPath(R"(C:\Data)"))->allocated_bytes, 0u);
    EXPECT_EQ(cache.directory(WindowsPath(R"(C:\Data)"))->file_count, 0u);
}

TEST_F(CacheTest, ClearEmptiesEverythingAndRaisesTheRevision) {
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    ASSERT_TRUE(cache.clear());
    EXPECT_TRUE(cache.roots().empty());
    EXPECT_EQ(cache.directory_count(), 0u);
    // The publish left the revision at 0 and clear raised it to 1, so a scan already running when
    // the cache is cleared can no longer publish its result.
    EXPECT_EQ(*cache.current_revision(), 1u);
}

// ---- reads ------------------------------------------------------------------------------------------------

TEST_F(CacheTest, LargeFilesAreReadFromACompleteTreeAboveTheMinimum) {
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    // Confirms that the complete tree can answer for large files before they are read.
    ASSERT_TRUE(*lookup(R"(C:\Data)", CacheQueryKind::LargeFiles));
    auto all = cache.read_large_files(quillfern::tests::windows_ports().files, WindowsPath(R"(C:\Data)"), index_floor_bytes);
    ASSERT_TRUE(all);
    // Both files lie in subfolders: the listing covers the whole tree below the root, largest file
    // first.
    EXPECT_EQ(all->total_count, 2u);
    EXPECT_TRUE(all->cache_reused);
    EXPECT_EQ(all->entries[0].path, R"(C:\Data\Docs\dump.bin)");
    EXPECT_EQ(all->entries[0].parent_path, R"(C:\Data\Docs)");
    // The minimum is 1 GiB, which leaves the file of 2,000,000,000 bytes and drops the one of
    // 60,000,000. The total counts just what passed.
    auto big = cache.read_large_files(quillfern::tests::windows_ports().files, WindowsPath(R"(C:\Data)"), 1'073'741'824);
    ASSERT_EQ(big->entries.size(), 1u);
    EXPECT_EQ(big->minimum_bytes, 1'073'741'824u);
    EXPECT_EQ(big->total_bytes, 2'000'000'000u);
    // A path without a cached root is an error here and not an empty list, which would read as no
    // large files found.
    EXPECT_EQ(cache.read_large_files(quillfern::tests::windows_ports().files, WindowsPath(R"(C:\Gone)"), 1).error(),
              "the large-file scan result is no longer available");
}

TEST_F(CacheTest, TheNamesOfOneFileCarryItsLinkCountWhichARemovedNameLowers) {
    LargeFileRecord concert = large(180'000'000);
    // Both names get the same identity, which is how the cache can tell that they are one file.
    concert.identity = core::storage::ScannedIdentity{0x1234, 77, 5};
    concert.link_count = 2;
    // The third file has no identity or link count and serves as the ordinary case.
    Snapshot videos{{{R"(C:\Videos)", folder(360'000'000, 2)}},
                    {{R"(C:\Videos\concert.mkv)", concert}, {R"(C:\Videos\concert (link).mkv)", concert},
                     {R"(C:\Videos\other.mkv)", large(90'000'000)}}};
    ASSERT_TRUE(publish(R"(C:\Videos)", videos));
    ASSERT_TRUE(*lookup(R"(C:\Videos)", CacheQueryKind::LargeFiles));
    // Reads the cache anew at each call, so the same query can be compared before and after the
    // removal.
    auto read = [&] {
        return cache.read_large_files(quillfern::tests::windows_ports().files, WindowsPath(R"(C:\Videos)"), index_floor_bytes);
    };
    auto before = read();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->entries.size(), 3u);
    EXPECT_EQ(before->entries[0].link_count, std::optional<std::uint32_t>(2));
    EXPECT_EQ(before->entries[1].link_count, std::optional<std::uint32_t>(2));
    EXPECT_EQ(before->entries[2].link_count, std::nullopt);  // one name: left out of the JSON form
    // 180,000,000 + 90,000,000: adding up the three rows would give 450,000,000.
    EXPECT_EQ(before->total_bytes, 270'000'000u);             // the file counted once
    EXPECT_NE(before->to_json().find(R"("linkCount":2)"), std::string::npos);

    // Removing one name also changes the record of the other: its count falls from 2 to 1, and a
    // count of 1 is shown as none.
    cache.apply_removal(WindowsPath(R"(C:\Videos\concert (link).mkv)"), 180'000'000, 180'000'000, 1, false);
    auto after = read();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->entries.size(), 2u);
    EXPECT_EQ(after->entries[0].path, R"(C:\Videos\concert.mkv)");
    EXPECT_EQ(after->entries[0].link_count, std::nullopt);  // its last name now
}

TEST_F(CacheTest, LargeFileListingsStopAt2000AndOrderTiesByPath) {
    Snapshot many{{{R"(C:\Big)", folder(1)}}, {}};
    // Names are inserted from f2499 down to f0000, so insertion order cannot pass for path order.
    // The first ten get 1 to 10 extra bytes; the tenth, f2490, is therefore the largest and f2499
    // the smallest of the ten.
    for (int i = 0; i < 2500; ++i) many.large_files.emplace_back(fmt::format(R"(C:\Big\f{:04})", 2499 - i), large(60'000'000 + (i < 10 ? i + 1 : 0)));
    ASSERT_TRUE(publish(R"(C:\Big)", many));
    auto result = cache.read_large_files(quillfern::tests::windows_ports().files, WindowsPath(R"(C:\Big)"), index_floor_bytes);
    ASSERT_TRUE(result);
    // The total counts what matched, not what was returned, so a caller can tell how much was cut
    // off.
    EXPECT_EQ(result->total_count, 2500u);
    EXPECT_EQ(result->returned_count, 2000u);
    EXPECT_TRUE(result->truncated);
    EXPECT_EQ(result->entries[0].path, R"(C:\Big\f2490)");  // the largest
    EXPECT_EQ(result->entries[10].path, R"(C:\Big\f0000)");  // then equal sizes by path
    EXPECT_EQ(result->entries[11].path, R"(C:\Big\f0001)");
}

TEST_F(CacheTest, AnAnalysisIsReadFromTheLiveChildrenAndTheCachedRecords) {
    // Real files are needed here because the children are listed live, while the sizes of known
    // folders come from the cache.
    tests::SandboxMachine machine;
    machine.write_file(R"(C:\Data\Docs\a.txt)", "aaaa");
    machine.write_file(R"(C:\Data\loose.txt)", std::string(10'000, 'x'));
    machine.make_directory(R"(C:\Data\Photos\2020)");
    // Has no cached record, as if it had been made after the scan.
    machine.make_directory(R"(C:\Data\Created later)");
    ASSERT_TRUE(publish(R"(C:\Data)", data_tree()));
    auto result = cache.read_analysis(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), WindowsPath(R"(C:\Data)"));
    ASSERT_TRUE(result);
    // The result has two levels: the read succeeded, and the folder was found in the cache.
    ASSERT_TRUE(*result);
    const auto& entries = (*result)->entries;
    // The large files and the folder 2020 are not rows, as they are not direct children. Rows are
    // sorted by size, largest first.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "loose.txt");  // not a large file: its size is asked live
    struct stat loose {};
    // Asks the host for the real allocation, which depends on its file system, so no fixed number
    // is expected.
    ASSERT_EQ(::lstat(machine.host_path(R"(C:\Data\loose.txt)").c_str(), &loose), 0);
    // An ordinary file's row counts the clusters allocated to it, as its folder's total does.
    EXPECT_EQ(entries[0].bytes, static_cast<std::uint64_t>(loose.st_blocks) * 512);
    EXPECT_EQ(entries[0].logical_bytes, 10'000u);
    EXPECT_EQ(entries[0].file_count, 1u);
    EXPECT_FALSE(entries[0].is_directory);
    EXPECT_EQ(entries[1].path, R"(C:\Data\Photos)");
    // The folder on disk is empty but for 2020, so the 300 bytes can only come from the cached
    // record.
    EXPECT_EQ(entries[1].bytes, 300u);
    EXPECT_EQ(entries[1].file_count, 3u);
    EXPECT_TRUE(entries[1].is_directory);
    EXPECT_EQ(entries[1].content_fingerprint, core::filesystem::metadata::digest_hex(fingerprint()));
    EXPECT_EQ(entries[2].path, R"(C:\Data\Docs)");
    EXPECT_EQ(entries[3].name, "Created later");  // no record: 0
    EXPECT_EQ(entries[3].bytes, 0u);
    EXPECT_FALSE(entries[3].content_fingerprint);
    // The total is the root's cached record and not the sum of the rows, which the live size of
    // loose.txt would push above 400.
    EXPECT_EQ((*result)->total_bytes, 400u);
    // An uncached folder is a success without a result, not an error, so a caller can go on to
    // scan it.
    EXPECT_FALSE(*cache.read_analysis(quillfern::tests::windows_ports().files, *core::filesystem::file_system(), WindowsPath(R"(C:\Other)")));
}

}  // namespace analysis_cache_test
