// The duplicate result records: their JSON (keys in the order the web UI reads, one group writer
// for result, page and event) and the building of a file group from a hash class (allocated sizes,
// the reclaimable space, measurement fallbacks, the order of the copies).
#include "core/storage/duplicates/models.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "tests/support/forwarding_filesystem_platform.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <map>

namespace models_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using core::filesystem::WindowsPath;
using tests::SandboxMachine;

namespace {

// Checks the duplicate records in two parts: their JSON against exact strings, and
// service::build_file_group against files written in a sandbox. The JSON cases share the group
// built here, so one expected text serves the result, the page and the event. The FileGroup
// fixture lists files through copy(), which returns their index, and build() turns a set of such
// indices into a group. Allocated sizes come from a table in the platform object, so the sums do
// not depend on the disk the tests run on. The fallback counter is shared by all builds of one
// test and adds up over them.
DuplicateFileGroup sample_group() {
    return DuplicateFileGroup{"0123456789abcdef",
                              std::string("0123456789abcdef") + std::string(48, '0'),
                              DuplicateGroupKind::File,
                              10,
                              1,
                              4096,
                              {DuplicateFileEntry{"a.txt", R"(C:\D\a.txt)", R"(C:\D)", 10, 4096, 1700000000000},
                               DuplicateFileEntry{"b.txt", R"(C:\D\b.txt)", R"(C:\D)", 10, 4096, std::nullopt}}};
}

// Allocated sizes by path text; other paths are measured for real.
class AllocationPlatform final : public tests::ForwardingFilesystemPlatform {
public:
    std::map<std::string, std::uint64_t> sizes;
    std::uint64_t allocated_size(const WindowsPath& path, const core::filesystem::EntryMetadata& metadata) const override {
        // The key is the text of a WindowsPath, so an entry must be stored under the text of a
        // path built the same way, as copy() does.
        auto found = sizes.find(path.text());
        return found != sizes.end() ? found->second : real.allocated_size(path, metadata);
    }
};

}  // namespace

TEST(DuplicateRecordsJson, KeepTheKeyOrderOfTheWebUi) {
    const std::string group =
        R"({"id":"0123456789abcdef","hash":"0123456789abcdef000000000000000000000000000000000000000000000000","kind":"file",)"
        R"("bytesPerFile":10,"fileCountPerEntry":1,"reclaimableBytes":4096,"entries":[)"
        R"({"name":"a.txt","path":"C:\\D\\a.txt","parentPath":"C:\\D","bytes":10,"allocatedBytes":4096,"modifiedAtMs":1700000000000},)"
        R"({"name":"b.txt","path":"C:\\D\\b.txt","parentPath":"C:\\D","bytes":10,"allocatedBytes":4096,"modifiedAtMs":null}]})";

    // The totals are plain fields, written as given and not worked out from the groups: five files
    // are scanned while the one group lists two.
    DuplicateFileScanResult result{7, {R"(C:\D)"}, 1700000000001, 5, 1, 2, 8192, 4096, 1, 1, false, {sample_group()}};
    EXPECT_EQ(result.to_json(),
              R"({"scanId":7,"roots":["C:\\D"],"scannedAtMs":1700000000001,"scannedFileCount":5,"skippedCount":1,)"
              R"("duplicateFileCount":2,"totalDuplicateBytes":8192,"reclaimableBytes":4096,"totalGroupCount":1,)"
              R"("returnedGroupCount":1,"truncated":false,"groups":[)" +
                  group + "]}");

    // Offset 40 plus the one group returned reaches the total of 41, so this is the last page and
    // its next offset is null.
    DuplicateFileGroupPage page{7, 40, std::nullopt, 41, {sample_group()}};
    EXPECT_EQ(page.to_json(), R"({"scanId":7,"offset":40,"nextOffset":null,"totalCount":41,"groups":[)" + group + "]}");
    page.next_offset = 80;
    EXPECT_NE(page.to_json().find(R"("nextOffset":80,)"), std::string::npos);

    // The found counts stand for the scan so far, so they may exceed the groups carried here: 40
    // found, one sent.
    DuplicateFilesGroupsEvent event{7, 1, {sample_group()}, 40, 80, 163840, 81920, 12};
    EXPECT_EQ(event.to_json(), R"({"operationId":7,"sequence":1,"groups":[)" + group +
                                   R"(],"foundGroupCount":40,"foundFileCount":80,"foundTotalBytes":163840,)"
                                   R"("foundReclaimableBytes":81920,"elapsedMs":12})");

    auto directory = sample_group();
    directory.kind = DuplicateGroupKind::Directory;
    const DuplicateFileGroupPage directories{1, 0, {}, 1, {directory}};
    EXPECT_NE(directories.to_json().find(R"("kind":"directory")"), std::string::npos);
}

struct FileGroup : ::testing::Test {
    SandboxMachine machine;
    AllocationPlatform files;
    std::vector<DuplicateCandidate> candidates;
    std::uint64_t fallbacks = 0;

    // Ten bytes at the path, listed as a candidate of ten bytes.
    std::size_t copy(const std::string& path, std::optional<std::uint64_t> allocated, std::string content = "0123456789") {
        machine.write_file(path, content);
        if (allocated) files.sizes[WindowsPath(path).text()] = *allocated;
        DuplicateCandidate candidate;
        candidate.path = WindowsPath(path);
        candidate.bytes = 10;
        // The index is added to the time, which gives each candidate its own and lets a test see
        // that the time stays with its entry after sorting.
        candidate.modified_at_ms = 1700000000000 + candidates.size();
        candidates.push_back(candidate);
        return candidates.size() - 1;
    }
    DuplicateFileGroup build(std::vector<std::size_t> members) {
        core::shared::Digest digest{};
        // One non-zero byte at the front makes the hash text "ab" followed by zeros.
        digest[0] = 0xab;
        auto group = service::build_file_group(files, *core::filesystem::file_system(), 10, digest, std::move(members), candidates, fallbacks);
        EXPECT_TRUE(group);
        // An empty group is returned on failure so that the test reports its own expectations and
        // does not read a missing value.
        return group.value_or(DuplicateFileGroup{});
    }
};

TEST_F(FileGroup, CountsWhatKeepingOneCopyFrees) {
    const auto a = copy(R"(C:\D\a.bin)", 4096), b = copy(R"(C:\D\b.bin)", 4096), c = copy(R"(C:\D\c.bin)", 4096);
    const auto compressed = copy(R"(C:\D\compressed.bin)", 0);

    DuplicateFileGroup two = build({a, b});
    EXPECT_EQ(two.bytes_per_file, 10u);
    EXPECT_EQ(two.file_count_per_entry, 1u);
    EXPECT_EQ(two.kind, DuplicateGroupKind::File);
    // A copy frees what it occupies, never more than its length (a 10-byte file listed with 4 KiB).
    EXPECT_EQ(two.reclaimable_bytes, 10u);
    EXPECT_EQ(two.hash, "ab" + std::string(62, '0'));
    // The id is the first 16 of the 64 digits of the hash.
    EXPECT_EQ(two.id, "ab" + std::string(14, '0'));
    EXPECT_EQ(build({a, b, c}).reclaimable_bytes, 20u);
    // The sizes are 10 and 0. Keeping the compressed copy frees 10 bytes; keeping the other would
    // free none.
    EXPECT_EQ(build({a, compressed}).reclaimable_bytes, 10u) << "the copy that takes the least space stays";
    // An allocated size of 0 is a valid measurement and does not count as a fallback.
    EXPECT_EQ(fallbacks, 0u);

    EXPECT_FALSE(service::build_file_group(files, *core::filesystem::file_system(), 10, {}, {a}, candidates, fallbacks)) << "one copy is no group";
}

TEST_F(FileGroup, AChangedOrMissingCopyKeepsItsLogicalSize) {
    const auto kept = copy(R"(C:\D\kept.bin)", 4096);
    const auto grown = copy(R"(C:\D\grown.bin)", 4096, "0123456789+");  // listed with 10 bytes, holds 11
    const auto gone = copy(R"(C:\D\gone.bin)", 4096);
    // Removed after it was listed, as when a file vanishes between hashing and grouping. The table
    // still holds 4096 for this path, so the fallback comes from looking at the file, not from its
    // allocated size.
    std::filesystem::remove(machine.host_path(R"(C:\D\gone.bin)"));

    DuplicateFileGroup group = build({kept, grown, gone});
    ASSERT_EQ(group.entries.size(), 3u);
    EXPECT_EQ(group.entries[0].path, R"(C:\D\gone.bin)");
    EXPECT_EQ(group.entries[0].allocated_bytes, 10u);
    EXPECT_EQ(group.entries[1].path, R"(C:\D\grown.bin)");
    EXPECT_EQ(group.entries[1].allocated_bytes, 10u);
    EXPECT_EQ(group.entries[2].allocated_bytes, 10u);  // what it occupies, at most its length
    // All three entries show 10 bytes, whether measured and capped or taken from the listing, so
    // this counter is what shows that grown and gone used the listed size.
    EXPECT_EQ(fallbacks, 2u);
    // The sum is 30 and one copy of 10 stays. Copies that could not be measured still count.
    EXPECT_EQ(group.reclaimable_bytes, 10u + 10u);
}

TEST_F(FileGroup, ListsTheCopiesByPathComponentsCaseSensitively) {
    const auto x = copy(R"(C:\D\b\x.txt)", 4096), z = copy(R"(C:\D\a\z.txt)", 4096), y = copy(R"(C:\D\a\Y.txt)", 4096);
    candidates[y].modified_at_ms.reset();

    DuplicateFileGroup group = build({x, z, y});
    std::vector<std::string> paths;
    for (const auto& entry : group.entries) paths.push_back(entry.path);
    // The folder decides before the file name: x.txt comes last because b follows a, although x
    // sorts before z.
    EXPECT_EQ(paths, (std::vector<std::string>{R"(C:\D\a\Y.txt)", R"(C:\D\a\z.txt)", R"(C:\D\b\x.txt)"}));
    EXPECT_EQ(group.entries[0].name, "Y.txt");
    EXPECT_EQ(group.entries[0].parent_path, R"(C:\D\a)");
    EXPECT_EQ(group.entries[0].modified_at_ms, std::nullopt);
    // x.txt was the first candidate, so its time has nothing added, and it keeps that time after
    // moving from first to last place.
    EXPECT_EQ(group.entries[2].modified_at_ms, 1700000000000u);
    EXPECT_EQ(group.entries[2].bytes, 10u);
}

}  // namespace models_test
