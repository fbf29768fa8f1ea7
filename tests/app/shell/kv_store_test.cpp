/*
 * Exercises a JSON document store and the atomic file write against real files in temporary
 * folders. Each store test saves documents and loads them back, then looks at the folder directly
 * to see what is left on disk. The cases run from refused names and damaged content to folders,
 * links, a FIFO and a device standing at a document's name. Where a test checks why an entry was
 * removed or set aside, its log capture has to exist before the load, because the reason is read
 * from the captured lines.
 */
#include "app/shell/kv_store.hpp"

#include "app/shell/files.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <functional>

namespace kv_store_test {

namespace {

using quillfern::app::shell::KeyValueStore;
using quillfern::app::shell::write_file_atomically;
using quillfern::test::shell::read_text;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;
using nlohmann::json;
namespace qlog = quillfern::core::log;

// The iterator yields entries in no fixed order, so the sort is what lets a test compare against a
// literal list. Folders and links are listed by name as well, so leftovers of those kinds show up
// too. A missing folder throws.
std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KeyValueStore, OnlyTheKnownDocumentsMayBeNamed) {
    TempDir dir;
    KeyValueStore store(dir.path());
    // Loading comes before saving, so the load has to succeed with no file there yet.
    for (const char* allowed : {"settings.json", "installation.json"}) {
        EXPECT_TRUE(store.load(allowed).has_value()) << allowed;
        EXPECT_TRUE(store.save(allowed, json::object()).has_value()) << allowed;
    }
    // Several of these come close to an allowed name: a parent step, an absolute path, a trailing
    // slash, a capital letter. A name therefore has to match exactly, without being normalised
    // first.
    for (const char* refused : {"other.json", "../settings.json", "/etc/passwd", "settings.json/", "Settings.json",
                                "data/permission-observation.json", "", ".window-state.json"}) {
        auto loaded = store.load(refused);
        // Stops the test here, since the next line reads error(), which is meaningful just for a
        // failed result.
        ASSERT_FALSE(loaded.has_value()) << refused;
        EXPECT_EQ(loaded.error(), std::string("store file ") + refused + " is not allowed");
        EXPECT_FALSE(store.save(refused, json::object()).has_value()) << refused;
    }
    // The two allowed saves are all that reached the folder; a refused save that created a file
    // here would add an entry.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"installation.json", "settings.json"}));
}

TEST(KeyValueStore, SavesWholeDocumentsAtomicallyAndLoadsThemBack) {
    TempDir dir;
    // The test does not create "app" itself: the load below has to cope with that, and the first
    // save has to make the folder.
    KeyValueStore store(dir.path() / "app");
    auto empty = store.load("settings.json");
    ASSERT_TRUE(empty.has_value());
    // A document that was never saved reads as an empty object, not as an error, so callers need
    // no special case for a first start.
    EXPECT_EQ(*empty, json::object());

    json first{{"settings", {{"language", "en-US"}, {"theme", "dark"}}}};
    ASSERT_TRUE(store.save("settings.json", first).has_value());
    // Leaves out "theme" on purpose. If save merged into the old document, "dark" would survive
    // and the comparison with second would fail.
    json second{{"settings", {{"language", "ja-JP"}}}, {"storageScopePreferences", {{"recentFolders", json::array()}}}};
    ASSERT_TRUE(store.save("settings.json", second).has_value());
    EXPECT_EQ(*store.load("settings.json"), second);
    // No temporary sibling is left behind.
    EXPECT_EQ(entries(dir.path() / "app"), std::vector<std::string>{"settings.json"});
    // Parses the file without going through the store, so the check holds for the bytes on disk
    // and not just for what load answers.
    EXPECT_EQ(json::parse(read_text(dir.path() / "app" / "settings.json")), second);
}

// The top level of a document has to be an object, on the way in and on the way out. A bad value
// handed to save is an error for the caller, while a bad file found by load is removed and
// answered with an empty object.
TEST(KeyValueStore, RefusesNonObjectsAndReplacesDamagedFiles) {
    TempDir dir;
    KeyValueStore store(dir.path());
    EXPECT_FALSE(store.save("settings.json", json::array({1, 2})).has_value());
    EXPECT_FALSE(store.save("settings.json", json("text")).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

    // A document the store cannot have written is removed and reads as empty; saving works again.
    qlog::ScopedCapture capture;
    // The reason is the word expected in the log line. Valid JSON of the wrong kind, such as null,
    // counts as not_an_object, whereas an empty file does not parse and counts as not_json.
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
            // Overwrites the valid document that the previous round saved under this name, so each
            // round starts from damaged content.
            write_text(dir.path() / file, test.content);
            auto loaded = store.load(file);
            ASSERT_TRUE(loaded.has_value()) << test.name << " " << file;
            EXPECT_EQ(*loaded, json::object()) << test.name;
            EXPECT_FALSE(std::filesystem::exists(dir.path() / file)) << test.name;
            EXPECT_EQ(capture->matching(std::string("store_document_removed file=") + file + " reason=" + test.reason).size(), 1u)
                << test.name;
            // The same line can be due again: "cut short" and "empty" both give not_json for
            // settings.json. Without clearing, the second of them would find two matches instead
            // of one.
            capture.sink().clear();
            ASSERT_TRUE(store.save(file, json{{"identity", {{"schemaVersion", 1}}}}).has_value()) << test.name;
            EXPECT_EQ((*store.load(file))["identity"]["schemaVersion"], 1) << test.name;
        }
    }

    // The size limit holds for saving too. Otherwise save could write a document that the next
    // load would remove as too_large.
    json huge{{"blob", std::string(1'100'000, 'x')}};
    EXPECT_FALSE(store.save("settings.json", huge).has_value());
}

// Something at a document's name that is no file (an empty or a full folder) is set aside
// with what it holds, as the other own files are, and both loading and saving work at once; a
// load answers the defaults and a save writes the document anew.
TEST(KeyValueStore, AFolderOrOtherEntryAtTheNameIsSetAsideWithWhatItHolds) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        // When false, save is the first call to meet the folder and has to set it aside without
        // help from an earlier load.
        bool load_first;
    } cases[] = {
        {"an empty folder, loaded", [](const auto& at) { std::filesystem::create_directory(at); }, true},
        {"a folder holding files, loaded",
         [](const auto& at) {
             std::filesystem::create_directories(at / "inner");
             write_text(at / "inner" / "notes.txt", "mine");
         },
         true},
        {"a folder holding files, saved",
         [](const auto& at) {
             std::filesystem::create_directories(at / "inner");
             write_text(at / "inner" / "notes.txt", "mine");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        KeyValueStore store(dir.path());
        const auto at = dir.path() / "settings.json";
        c.make(at);
        // Created anew for each case, so the count of one below is not disturbed by lines from the
        // case before.
        qlog::ScopedCapture capture;
        if (c.load_first) {
            auto loaded = store.load("settings.json");
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(*loaded, json::object());
            EXPECT_EQ(capture->matching("store_entry_kept_aside file=settings.json reason=not_a_file kept_aside_number=1").size(), 1u);
        }
        ASSERT_TRUE(store.save("settings.json", json{{"language", "ja-JP"}}).has_value());
        EXPECT_EQ((*store.load("settings.json"))["language"], "ja-JP");
        // Both orders end with the same two entries. After a load has moved the folder away, the
        // save finds the name free and must not set aside a second one.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"settings.invalid.json", "settings.json"}));
        // The empty folder has no "inner", so the content check applies to the cases that put a
        // note there.
        if (std::filesystem::is_directory(dir.path() / "settings.invalid.json") &&
            std::filesystem::exists(dir.path() / "settings.invalid.json" / "inner"))
            EXPECT_EQ(read_text(dir.path() / "settings.invalid.json" / "inner" / "notes.txt"), "mine");
    }
}

// A store document the user moved to a dotfiles folder and linked back is read and saved there, the
// link staying; a link that cannot serve is set aside as the link it is, what it leads to untouched.
TEST(KeyValueStore, ADocumentKeptElsewhereThroughALinkIsUsedThereOrTheLinkIsSetAside) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path own = dir.path() / "app";
    const fs::path dotfiles = dir.path() / "dotfiles";
    // One store serves all the cases while the folders beneath it are deleted and rebuilt, so
    // every load has to go by what is on disk at that moment.
    KeyValueStore store(own);
    const json saved{{"settings", {{"language", "ja-JP"}}}};
    const std::string large = "{\"blob\": \"" + std::string(1'100'000, 'x') + "\"}";
    struct Case {
        const char* name;
        std::function<fs::path()> target;  // makes what the link leads to, and answers it
        bool usable;
        std::string reason;
    };
    // Returns a function instead of writing at once, because the loop empties dotfiles before each
    // case. The name and content are captured by value since they must outlive this call; dotfiles
    // lives as long as the test.
    const auto file_with = [&](const char* name, std::string content) {
        return [&dotfiles, name, content] {
            write_text(dotfiles / name, content);
            return dotfiles / name;
        };
    };
    const std::vector<Case> cases{
        {"a document of the user", file_with("settings.json", R"({"settings": {"theme": "dark"}})"), true, ""},
        {"an empty object", file_with("settings.json", "{}"), true, ""},
        {"a file that is no JSON", file_with("notes.txt", "my notes"), false, "not_json"},
        {"a JSON array", file_with("list.json", "[1, 2]"), false, "not_an_object"},
        {"a file beyond the limit", file_with("large.json", large), false, "too_large"},
        {"nothing", [&] { return dotfiles / "missing.json"; }, false, "not_a_file"},
        {"a FIFO",
         [&] {
             // mkfifo does not create parent folders. A plain open for reading would wait here for
             // a writer that never comes, so load must recognise a FIFO without blocking on it.
             // EXPECT is used because ASSERT cannot return from a function that yields a path.
             fs::create_directories(dotfiles);
             EXPECT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0600), 0);
             return dotfiles / "fifo";
         },
         false, "not_a_file"},
        {"an endless device", [] { return fs::path("/dev/zero"); }, false, "not_a_file"},
    };
    qlog::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes links themselves, not what they lead to, so a link left over from an earlier
        // case does not take its target with it.
        fs::remove_all(own);
        fs::remove_all(dotfiles);
        fs::create_directories(own);
        const fs::path target = c.target();
        // Read just for regular files: reading the FIFO would block and /dev/zero has no end.
        const auto before = fs::is_regular_file(target) ? read_text(target) : std::string();
        fs::create_symlink(target, own / "settings.json");

        auto loaded = store.load("settings.json");
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        if (c.usable) {
            EXPECT_EQ(*loaded, json::parse(before));
            ASSERT_TRUE(store.save("settings.json", saved).has_value());
            // Renaming a temporary file onto the link's own name would replace the link with a
            // plain file. That it still leads to target shows the save replaced the file behind
            // it.
            EXPECT_EQ(fs::read_symlink(own / "settings.json"), target);
            EXPECT_EQ(json::parse(read_text(target)), saved);
            EXPECT_EQ(*store.load("settings.json"), saved);
            EXPECT_EQ(entries(own), std::vector<std::string>{"settings.json"});
            // Any temporary file made beside the target has to be gone as well. Both usable cases
            // name their target settings.json, which this list relies on.
            EXPECT_EQ(entries(dotfiles), std::vector<std::string>{"settings.json"});
            continue;
        }
        EXPECT_EQ(*loaded, json::object());
        // read_symlink throws for anything but a link, so this also proves that the link itself
        // was moved and not a copy of its content.
        EXPECT_EQ(fs::read_symlink(own / "settings.invalid.json"), target);
        if (fs::is_regular_file(target)) EXPECT_EQ(read_text(target), before);
        EXPECT_EQ(capture->matching("store_link_kept_aside file=settings.json reason=" + c.reason).size(), 1u);
        capture.sink().clear();
        ASSERT_TRUE(store.save("settings.json", saved).has_value());
        // symlink_status does not follow links, so "regular" means the document now stands at its
        // own name rather than behind a link.
        EXPECT_EQ(fs::symlink_status(own / "settings.json").type(), fs::file_type::regular);
        EXPECT_EQ(*store.load("settings.json"), saved);
    }

    // A save without a load first writes through no link that leads to something else: the user's
    // notes stay as they are, the link is set aside and the document lands at its own name.
    fs::remove_all(own);
    fs::create_directories(own);
    write_text(dotfiles / "notes.txt", "my notes");
    fs::create_symlink(dotfiles / "notes.txt", own / "installation.json");
    ASSERT_TRUE(store.save("installation.json", json{{"identity", 1}}).has_value());
    EXPECT_EQ(read_text(dotfiles / "notes.txt"), "my notes");
    EXPECT_EQ(fs::read_symlink(own / "installation.invalid.json"), dotfiles / "notes.txt");
    EXPECT_EQ(fs::symlink_status(own / "installation.json").type(), fs::file_type::regular);
    // The inner parentheses keep the comma within the braces from splitting the macro's arguments.
    EXPECT_EQ(*store.load("installation.json"), (json{{"identity", 1}}));
    // A second unusable link does not replace the first one set aside.
    fs::remove(own / "installation.json");
    // installation.invalid.json is already taken by the link to the notes, so this one gets the
    // next number before the extension: installation.invalid.2.json.
    fs::create_symlink("/dev/zero", own / "installation.json");
    ASSERT_TRUE(store.load("installation.json").has_value());
    EXPECT_EQ(fs::read_symlink(own / "installation.invalid.json"), dotfiles / "notes.txt");
    EXPECT_EQ(fs::read_symlink(own / "installation.invalid.2.json"), "/dev/zero");
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.path() / "nested" / "doc.json";
    // "nested" does not exist yet, so the write has to create the parent folder. The second write
    // then covers replacing a file that is already there.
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

}  // namespace kv_store_test
