#include "app/shell/kv_store.hpp"

#include "app/shell/files.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using quillfern::app::shell::KeyValueStore;
using quillfern::app::shell::write_file_atomically;
using quillfern::test::shell::read_text;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;
using nlohmann::json;
namespace qlog = quillfern::core::log;

std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KeyValueStore, OnlyTheKnownDocumentsMayBeNamed) {
    TempDir dir;
    KeyValueStore store(dir.path());
    for (const char* allowed : {"settings.json", "installation.json"}) {
        EXPECT_TRUE(store.load(allowed).has_value()) << allowed;
        EXPECT_TRUE(store.save(allowed, json::object()).has_value()) << allowed;
    }
    for (const char* refused : {"other.json", "../settings.json", "/etc/passwd", "settings.json/", "Settings.json",
                                "data/permission-observation.json", "", ".window-state.json"}) {
        auto loaded = store.load(refused);
        ASSERT_FALSE(loaded.has_value()) << refused;
        EXPECT_EQ(loaded.error(), std::string("store file ") + refused + " is not allowed");
        EXPECT_FALSE(store.save(refused, json::object()).has_value()) << refused;
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"installation.json", "settings.json"}));
}

TEST(KeyValueStore, SavesWholeDocumentsAtomicallyAndLoadsThemBack) {
    TempDir dir;
    KeyValueStore store(dir.path() / "app");
    auto empty = store.load("settings.json");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, json::object());

    json first{{"settings", {{"language", "en-US"}, {"theme", "dark"}}}};
    ASSERT_TRUE(store.save("settings.json", first).has_value());
    json second{{"settings", {{"language", "ja-JP"}}}, {"storageScopePreferences", {{"recentFolders", json::array()}}}};
    ASSERT_TRUE(store.save("settings.json", second).has_value());
    EXPECT_EQ(*store.load("settings.json"), second);
    // No temporary sibling is left behind.
    EXPECT_EQ(entries(dir.path() / "app"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(json::parse(read_text(dir.path() / "app" / "settings.json")), second);
}

TEST(KeyValueStore, RefusesNonObjectsAndReplacesDamagedFiles) {
    TempDir dir;
    KeyValueStore store(dir.path());
    EXPECT_FALSE(store.save("settings.json", json::array({1, 2})).has_value());
    EXPECT_FALSE(store.save("settings.json", json("text")).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

    // A document the store cannot have written is removed and reads as empty; saving works again.
    qlog::ScopedCapture capture;
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } damaged[] = {
        {"cut short", "{\"identity\": ", "not_json"},
        {"empty", "", "not_json"},
        {"array", "[1, 2]", "not_an_object"},
        {"text", "\"settings\"", "not_an_object"},
        {"null", "null", "not_an_object"},
        {"too large", "{\"blob\": \"" + std::string(1'100'000, 'x') + "\"}", "too_large"},
    };
    for (const auto& test : damaged) {
        for (const char* file : {"settings.json", "installation.json"}) {
            write_text(dir.path() / file, test.content);
            auto loaded = store.load(file);
            ASSERT_TRUE(loaded.has_value()) << test.name << " " << file;
            EXPECT_EQ(*loaded, json::object()) << test.name;
            EXPECT_FALSE(std::filesystem::exists(dir.path() / file)) << test.name;
            EXPECT_EQ(capture->matching(std::string("store_document_removed file=") + file + " reason=" + test.reason).size(), 1u)
                << test.name;
            capture.sink().clear();
            ASSERT_TRUE(store.save(file, json{{"identity", {{"schemaVersion", 1}}}}).has_value()) << test.name;
            EXPECT_EQ((*store.load(file))["identity"]["schemaVersion"], 1) << test.name;
        }
    }

    json huge{{"blob", std::string(1'100'000, 'x')}};
    EXPECT_FALSE(store.save("settings.json", huge).has_value());
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "nested" / "doc.json";
    ASSERT_TRUE(write_file_atomically(target, "old").has_value());
    ASSERT_TRUE(write_file_atomically(target, "new content").has_value());
    EXPECT_EQ(read_text(target), "new content");
    EXPECT_EQ(entries(dir.path() / "nested"), std::vector<std::string>{"doc.json"});
    // A target that is a folder cannot be replaced; the temporary file is removed again.
    std::filesystem::create_directories(dir.path() / "folder" / "busy");
    EXPECT_FALSE(write_file_atomically(dir.path() / "folder" / "busy", "x").has_value());
    EXPECT_EQ(entries(dir.path() / "folder"), std::vector<std::string>{"busy"});
}

}  // namespace
