// Path keys, the in-memory index's insert rules and the JSON forms and ordering of the results.
#include "core/storage/index/scan_index.hpp"
#include "core/storage/index/scan_results.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace scan_index_test {

using namespace quillfern::core::storage::index;
using quillfern::core::filesystem::WindowsPath;

TEST(PathKeys, ComponentsAreWrittenBackExactly) {
    struct Case {
        const char* path;
        const char* key;
    };
    for (const Case& c : {Case{R"(C:\Users\alice)", R"(C:\Users\alice)"}, Case{R"(C:\Users\\alice\)", R"(C:\Users\alice)"},
                          Case{"C:/Users/alice", R"(C:\Users\alice)"}, Case{R"(C:\)", R"(C:\)"},
                          Case{R"(\\?\C:\Users)", R"(\\?\C:\Users)"}, Case{R"(\\?\C:\)", R"(\\?\C:\)"},
                          Case{R"(\\server\share\x)", R"(\\server\share\x)"}, Case{R"(c:\USERS)", R"(c:\USERS)"}}) {
        EXPECT_EQ(path_key(WindowsPath(c.path)), c.key) << c.path;
    }
    // A root already ends in a backslash, so joining adds none; other keys get one.
    EXPECT_EQ(join_key(R"(C:\)", "a"), R"(C:\a)");
    EXPECT_EQ(join_key(R"(C:\a)", "b"), R"(C:\a\b)");
    EXPECT_EQ(join_key(R"(\\?\C:\)", "b"), R"(\\?\C:\b)");
}

// A shared text prefix is not enough: C:\Data2 starts with C:\Data, but no separator follows. The
// comparison is by exact case, so c:\data\x is not below C:\Data.
TEST(PathKeys, AtOrBelowRespectsComponentBoundaries) {
    struct Case {
        const char* key;
        const char* base;
        bool below;
    };
    for (const Case& c : {Case{R"(C:\Data)", R"(C:\Data)", true}, Case{R"(C:\Data\x)", R"(C:\Data)", true},
                          Case{R"(C:\Data2)", R"(C:\Data)", false}, Case{R"(C:\Data)", R"(C:\Data\x)", false},
                          Case{R"(C:\x)", R"(C:\)", true}, Case{R"(D:\x)", R"(C:\)", false},
                          Case{R"(c:\data\x)", R"(C:\Data)", false}}) {
        EXPECT_EQ(key_at_or_below(c.key, c.base), c.below) << c.key << " / " << c.base;
    }
}

TEST(InMemoryIndex, RefusesASecondRecordForAPath) {
    InMemoryIndex index;
    ASSERT_TRUE(index.insert_directory(R"(C:\a)", DirectoryRecord{}));
    EXPECT_EQ(index.insert_directory(R"(C:\a)", DirectoryRecord{1, 0, 0, 0, 0, std::nullopt}).error(), "the in-memory index received a duplicate directory record");
    // Directories and large files are kept apart, so the same path may appear once in each.
    ASSERT_TRUE(index.insert_large_file(R"(C:\a)", LargeFileRecord{}));  // the other map
    EXPECT_EQ(index.insert_large_file(R"(C:\a)", LargeFileRecord{}).error(),
              "the in-memory index received a duplicate large-file record");
    // The refused insert left the first record in place: still 0 bytes, although the second one
    // carried a 1.
    EXPECT_EQ(index.find_directory(R"(C:\a)")->allocated_bytes, 0u);
    // Lookups are by exact case too, and a missing path gives a null pointer.
    EXPECT_EQ(index.find_directory(R"(C:\A)"), nullptr);
}

TEST(AnalysisScanResult, JsonKeysInOrderWithNulls) {
    // The final 5 is written as entryCount although only two entries are listed, so that count
    // comes from its own field and not from the list's size.
    AnalysisScanResult result{7, R"(C:\Data)", 1700, 4096, 2, {}, 5};
    // Unset optionals are written as null, keeping the keys the same for each entry. The last
    // value, 10 here, does not appear in the JSON.
    result.entries.push_back(AnalysisEntry{"a", R"(C:\Data\a)", 4096, 1, false, std::nullopt, std::nullopt, 10});
    result.entries.push_back(AnalysisEntry{"b", R"(C:\Data\b)", 0, 3, true, 1600, std::string(64, 'f'), 0});
    EXPECT_EQ(result.to_json(),
              R"({"scanId":7,"root":"C:\\Data","scannedAtMs":1700,"totalBytes":4096,"skippedCount":2,"entries":[)"
              R"({"name":"a","path":"C:\\Data\\a","bytes":4096,"fileCount":1,"isDirectory":false,"modifiedAtMs":null,"contentFingerprint":null},)"
              R"({"name":"b","path":"C:\\Data\\b","bytes":0,"fileCount":3,"isDirectory":true,"modifiedAtMs":1600,"contentFingerprint":")" +
                  std::string(64, 'f') + R"("}],"entryCount":5})");
}

TEST(AnalysisScanResult, LargestFirstTiesByPathAtMostEighty) {
    std::vector<AnalysisEntry> entries;
    // These 85 entries tie at 10 bytes, so only their paths order them, and as text: 10 comes
    // before 2. With the two added below there are 87, of which 80 are kept.
    for (int i = 0; i < 85; ++i) entries.push_back(AnalysisEntry{"", "C:\\x\\" + std::to_string(i), 10, 1, false, std::nullopt, std::nullopt, 0});
    entries.push_back(AnalysisEntry{"", R"(C:\x\big)", 99, 1, false, std::nullopt, std::nullopt, 0});
    // The two adjacent literals join into C:\x\10. The modified time of 5 is what tells this entry
    // from the one made in the loop.
    entries.push_back(AnalysisEntry{"", R"(C:\x\1)" "0", 10, 1, false, 5, std::nullopt, 0});  // duplicate path "10": stable
    order_analysis_entries(entries);
    ASSERT_EQ(entries.size(), 80u);
    EXPECT_EQ(entries[0].path, R"(C:\x\big)");
    EXPECT_EQ(entries[1].path, R"(C:\x\0)");
    EXPECT_EQ(entries[2].path, R"(C:\x\1)");
    EXPECT_EQ(entries[3].path, R"(C:\x\10)");  // a prefix comes first, and equal entries keep their order
    EXPECT_FALSE(entries[3].modified_at_ms);
    EXPECT_EQ(entries[4].path, R"(C:\x\10)");
    EXPECT_EQ(entries[4].modified_at_ms, 5u);
}

TEST(LargeFileScanResult, JsonKeysInOrder) {
    LargeFileScanResult result{3, R"(C:\)", 1, 52'428'800, 60, 1, 1, false, 0, true, {}};
    // The file id is left unset, and the expected text has no fileId key at all.
    result.entries.push_back(LargeFileEntry{"f", R"(C:\f)", R"(C:\)", 60, std::nullopt, 60});
    EXPECT_EQ(result.to_json(),
              R"({"scanId":3,"root":"C:\\","scannedAtMs":1,"minimumBytes":52428800,"totalBytes":60,"totalCount":1,)"
              R"("returnedCount":1,"truncated":false,"skippedCount":0,"cacheReused":true,"entries":[)"
              R"({"name":"f","path":"C:\\f","parentPath":"C:\\","bytes":60,"modifiedAtMs":null}]})");
}

TEST(LargeFileScanResult, TheFileIdIsWrittenOnlyWhenKnown) {
    LargeFileScanResult result{3, R"(C:\)", 1, 52'428'800, 60, 1, 1, false, 0, true, {}};
    LargeFileEntry entry{"f", R"(C:\f)", R"(C:\)", 60, std::nullopt, 60};
    entry.file_id = "1a2b3c4d-0000000000000101";
    result.entries.push_back(entry);
    // Unlike modifiedAtMs, which is written as null when unknown, fileId appears only with a
    // value. The closing brace in the searched text also pins it as the entry's last key.
    EXPECT_NE(result.to_json().find(R"("modifiedAtMs":null,"fileId":"1a2b3c4d-0000000000000101"})"), std::string::npos)
        << result.to_json();
}

}  // namespace scan_index_test
