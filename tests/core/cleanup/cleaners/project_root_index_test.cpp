// The project-root index file: reading, replacing through the temporary file, merging, and the
// reset of a damaged index.
#include "core/cleanup/cleaners/project_root_index.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace project_root_index_test {

using namespace quillfern::core::cleanup::cleaners::project_artifacts;
using quillfern::core::filesystem::WindowsPath;
namespace qlog = quillfern::core::log;

namespace {

// The data folder does not exist until write() or a merge creates it, so a test can start from a
// missing index. The members build on each other in declaration order: temp, then data, then file.
struct IndexFolder {
    quillfern::test::TempDir temp;
    std::filesystem::path data = temp.path() / "data";
    std::filesystem::path file = data / "project-roots.json";

    void write(const std::string& text) const {
        std::filesystem::create_directories(data);
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string text() const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // EXPECT_TRUE does not stop the test, so value_or supplies an empty list after a failed read.
    std::vector<std::string> read() const {
        auto roots = read_root_index(data);
        EXPECT_TRUE(roots.has_value()) << roots.error();
        std::vector<std::string> out;
        for (const auto& root : roots.value_or(std::vector<WindowsPath>{})) out.push_back(root.text());
        return out;
    }
};

std::vector<WindowsPath> paths(std::initializer_list<const char*> texts) { return {texts.begin(), texts.end()}; }

// Pads the number to five digits so that text order equals number order: 42 becomes C:\p00042. i
// must stay within 0 to 99999, since with a sixth digit the unsigned 5 - digits.size() would wrap
// to a huge count.
WindowsPath fmt_root(int i) {
    std::string digits = std::to_string(i);
    return WindowsPath(R"(C:\p)" + std::string(5 - digits.size(), '0') + digits);
}

}  // namespace

TEST(ProjectRootIndex, AMergeWritesTheRootsSortedAndPrettyAndKeepsTheStoredSpelling) {
    IndexFolder index;
    EXPECT_TRUE(index.read().empty());  // no file yet
    qlog::ScopedCapture capture;
    merge_root_index(index.data, paths({R"(C:\code\web)", R"(\\?\C:\Code\app)", R"(C:\code\api)"}));
    EXPECT_EQ(index.text(), "{\n  \"schema_version\": 1,\n  \"roots\": [\n    \"C:\\\\code\\\\api\",\n    \"C:\\\\Code\\\\app\",\n"
                            "    \"C:\\\\code\\\\web\"\n  ]\n}");
    EXPECT_EQ(capture->matching("project_root_index_updated "), std::vector<std::string>{"project_root_index_updated root_count=3"});
    EXPECT_FALSE(std::filesystem::exists(index.data / "project-roots.json.tmp"));

    // C:\CODE\WEB matches the stored C:\code\web when case is ignored, so the first spelling stays
    // and only C:\code\new is added: three roots become four.
    merge_root_index(index.data, paths({R"(C:\CODE\WEB)", R"(C:\code\new)"}));
    EXPECT_EQ(index.read(), (std::vector<std::string>{R"(C:\code\api)", R"(C:\Code\app)", R"(C:\code\new)", R"(C:\code\web)"}));
}

TEST(ProjectRootIndex, AnUnreadableIndexIsReportedAndTheNextMergeResetsIt) {
    // The last text is one byte over the limit and is refused for its size. The others fail on
    // format: broken JSON, an unknown key, missing roots, a root that is not text and a repeated
    // key.
    const std::vector<std::pair<std::string, std::string>> damaged{
        {"not json", "project root index has an invalid format: "},
        {R"({"schema_version": 1, "roots": [], "extra": 1})", "project root index has an invalid format: "},
        {R"({"schema_version": 1})", "project root index has an invalid format: "},
        {R"({"schema_version": 1, "roots": [5]})", "project root index has an invalid format: "},
        {R"({"schema_version": 1, "schema_version": 1, "roots": []})", "project root index has an invalid format: "},
        {std::string(4'194'305, ' '), "project root index exceeds the supported size"},
    };
    for (const auto& [text, message] : damaged) {
        IndexFolder index;
        index.write(text);
        auto read = read_root_index(index.data);
        ASSERT_FALSE(read.has_value()) << message;
        EXPECT_TRUE(read.error().starts_with(message)) << read.error();
        qlog::ScopedCapture capture;
        // The merge cannot load the damaged index, logs that once and goes on from an empty one,
        // so C:\p is the only root afterwards.
        merge_root_index(index.data, paths({R"(C:\p)"}));
        EXPECT_EQ(capture->matching("project_root_index_merge_load_failed ").size(), 1u);
        EXPECT_EQ(index.read(), std::vector<std::string>{R"(C:\p)"});
    }

    IndexFolder exact;
    std::string padded = R"({"schema_version": 1, "roots": ["C:\\a"]})";
    // Spaces after the JSON fill the file to exactly 4'194'304 bytes, the largest size accepted;
    // together with the oversized text above this pins the limit to the byte.
    exact.write(padded + std::string(4'194'304 - padded.size(), ' '));
    EXPECT_EQ(exact.read(), std::vector<std::string>{R"(C:\a)"});

    IndexFolder other_version;
    // Another schema version reads as an empty index, not as an error, and the next merge drops
    // C:\old and writes version 1.
    other_version.write(R"({"schema_version": 2, "roots": ["C:\\old"]})");
    EXPECT_TRUE(other_version.read().empty());
    merge_root_index(other_version.data, paths({R"(C:\p)"}));
    EXPECT_EQ(other_version.text(), "{\n  \"schema_version\": 1,\n  \"roots\": [\n    \"C:\\\\p\"\n  ]\n}");
}

TEST(ProjectRootIndex, EntriesThatAreNotRegularFilesAreRefused) {
    IndexFolder folder;
    std::filesystem::create_directories(folder.file);
    EXPECT_EQ(read_root_index(folder.data).error(), "project root index is not a regular file");
    EXPECT_TRUE(write_root_index(folder.data, paths({R"(C:\p)"})).error().starts_with("failed to save the project root index: "));

    IndexFolder leftover;
    leftover.write("");
    std::ofstream(leftover.data / "project-roots.json.tmp") << "half written";
    ASSERT_TRUE(write_root_index(leftover.data, paths({R"(C:\p)"})).has_value());
    EXPECT_EQ(leftover.read(), std::vector<std::string>{R"(C:\p)"});

    EXPECT_FALSE(std::filesystem::exists(leftover.data / "project-roots.json.tmp"));  // the leftover is gone

    // A folder at the old temporary name is not in the way; a failed write keeps the previous index.
    std::filesystem::create_directories(leftover.data / "project-roots.json.tmp");
    ASSERT_TRUE(write_root_index(leftover.data, paths({R"(C:\p)"})).has_value());
    {
        using quillfern::core::shared::host_files::WriteStep;
        // The hook answers EIO for the flush step and 0 for the others; the block ends its scope
        // before the index is read back. C:\q must not show up there.
        quillfern::core::shared::host_files::ScopedWriteFault fault([](WriteStep step) { return step == WriteStep::Flush ? EIO : 0; });
        EXPECT_TRUE(write_root_index(leftover.data, paths({R"(C:\q)"})).error().starts_with("failed to write the project root index: "));
    }
    EXPECT_EQ(leftover.read(), std::vector<std::string>{R"(C:\p)"});  // the previous index is intact
}

TEST(ProjectRootIndex, TenThousandRootsAreKeptInKeyOrder) {
    IndexFolder index;
    std::vector<WindowsPath> many;
    // Given from highest to lowest, 12'000 roots exceed the cap of 10'000. Sorting comes before
    // cutting: p00000 to p09999 stay, whereas cutting first would keep p02000 to p11999.
    for (int i = 11'999; i >= 0; --i) many.emplace_back(fmt_root(i));
    ASSERT_TRUE(write_root_index(index.data, many).has_value());
    auto read = index.read();
    ASSERT_EQ(read.size(), 10'000u);
    EXPECT_EQ(read.front(), R"(C:\p00000)");
    EXPECT_EQ(read.back(), R"(C:\p09999)");
}

}  // namespace project_root_index_test
