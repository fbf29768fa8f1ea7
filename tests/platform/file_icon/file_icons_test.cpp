/*
 * Sends file and folder icon requests through resolve_file_icons against an emulated shell and
 * checks the keys, images and counters that come back. A request is first reduced to an icon key,
 * requests with equal keys share one asset, and an asset comes from the disk cache when possible
 * and from a shell lookup otherwise. The fixture's cache folder lives as long as its machine, so
 * repeated calls within one test see what earlier calls stored.
 */
#include "platform/file_icon/file_icons.hpp"

#include "platform/file_icon/cache.hpp"
#include "platform/win32/emulated/emulated_shell.hpp"
#include "platform/win32/machine.hpp"
#include "tests/platform/file_icon/icon_test_support.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace file_icons_test {

using namespace quillfern;
using namespace quillfern::platform::file_icon;
using quillfern::tests::SandboxMachine;
namespace icons = quillfern::tests::icons;
namespace stdfs = std::filesystem;

namespace {

using Kind = FileIconItemKind;
using Mode = FileIconMode;

// Describes a machine with extra D and E drives and a plain colour for each icon the shell can
// supply. The .pdf association names a program that does not exist until a test writes it, which
// lets a test change that program and watch the cached .pdf icon expire.
SandboxMachine::Options icon_machine() {
    SandboxMachine::Options options;
    options.drives.push_back(quillfern::tests::SandboxDrive{.letter = 'D'});
    options.drives.push_back(quillfern::tests::SandboxDrive{.letter = 'E'});
    options.extra_sections["icons"] = {
        {"folder", icons::fill_icon("#FFCC00FF")},
        {"file", icons::fill_icon("#808080FF")},
        {"types", {{".pdf", icons::fill_icon("#CC0000FF")}, {".exe", icons::fill_icon("#00AA00FF")}}},
        {"associations", {{".pdf", R"(C:\Program Files\Reader\reader.exe)"}}},
    };
    return options;
}

class FileIcons : public ::testing::Test {
protected:
    // Passing cached as false hands over no cache folder at all, so nothing is read from or
    // written to disk for that call.
    FileIconResolution resolve(const std::vector<FileIconRequest>& requests, bool cached = true) {
        return resolve_file_icons(*platform::win32::shell(), *platform::win32::files(), requests,
                                  cached ? std::optional<stdfs::path>(machine.root() / "cache" / "file-icons") : std::nullopt);
    }
    // Runs just the choice of source, without rendering, so the key rules can be checked for paths
    // that were never created.
    std::string key_of(const FileIconRequest& request) { return choose_icon_source(*platform::win32::files(), request).icon_key; }

    SandboxMachine machine{icon_machine()};
};

}  // namespace

TEST_F(FileIcons, IconKeysFollowModeKindAndName) {
    machine.write_file(R"(C:\Tools\setup.exe)", "MZ");
    machine.write_file(R"(C:\Custom\desktop.ini)", "[.ShellClassInfo]");
    machine.make_directory(R"(C:\Plain)");
    // Makes desktop.ini a folder, to show that the name alone does not give its parent an icon of
    // its own.
    machine.make_directory(R"(C:\Odd\desktop.ini)");
    machine.make_directory(R"(C:\Photos.zip)");
    const auto path_key = [](std::string_view path) { return path_icon_key(path); };
    struct Case {
        FileIconRequest request;
        std::string key;
    };
    // Automatic uses a path key where the item may carry its own icon, as with .exe, .lnk and .url
    // files, drive roots or a folder with a desktop.ini file, and a shared key elsewhere.
    // Extensions are lowercased, so D:\a\Report.PDF and E:\b\c.pdf both become ext:pdf. A trailing
    // dot gives an empty extension and the key "ext:", while README and .gitignore count as having
    // none and fall back to kind:file.
    const std::vector<Case> cases{
        {{R"(C:\Tools\setup.exe)", Kind::File, Mode::Automatic}, path_key(R"(C:\Tools\setup.exe)")},
        {{R"(C:\Tools\setup.exe)", Kind::File, Mode::Path}, path_key(R"(C:\Tools\setup.exe)")},
        {{R"(C:\Tools\setup.exe)", Kind::File, Mode::Generic}, "ext:exe"},
        {{R"(C:\a\Link.LNK)", Kind::File, Mode::Automatic}, path_key(R"(C:\a\Link.LNK)")},
        {{R"(C:\a\b.ico)", Kind::File, Mode::Generic}, "ext:ico"},
        {{R"(C:\a\site.url)", Kind::File, Mode::Automatic}, path_key(R"(C:\a\site.url)")},
        {{R"(D:\a\Report.PDF)", Kind::File, Mode::Automatic}, "ext:pdf"},
        {{R"(E:\b\c.pdf)", Kind::File, Mode::Automatic}, "ext:pdf"},
        {{R"(C:\Custom)", Kind::Directory, Mode::Automatic}, path_key(R"(C:\Custom)")},
        {{R"(C:\Custom)", Kind::Directory, Mode::Generic}, "kind:folder"},
        {{R"(C:\Plain)", Kind::Directory, Mode::Automatic}, "kind:folder"},
        {{R"(C:\Plain)", Kind::Directory, Mode::Path}, path_key(R"(C:\Plain)")},
        {{R"(C:\Odd)", Kind::Directory, Mode::Automatic}, "kind:folder"},  // its desktop.ini is a folder
        {{R"(C:\Photos.zip)", Kind::Directory, Mode::Automatic}, "kind:folder"},
        {{R"(C:\Tool.app)", Kind::Directory, Mode::Automatic}, path_key(R"(C:\Tool.app)")},
        {{R"(C:\)", Kind::Directory, Mode::Automatic}, path_key(R"(C:\)")},
        {{R"(C:\a\..)", Kind::Directory, Mode::Automatic}, path_key(R"(C:\a\..)")},
        {{R"(C:\a\README)", Kind::File, Mode::Automatic}, "kind:file"},
        {{R"(C:\a\README)", Kind::File, Mode::Generic}, "kind:file"},
        {{R"(C:\a\.gitignore)", Kind::File, Mode::Automatic}, "kind:file"},
        {{R"(C:\a\archive.)", Kind::File, Mode::Automatic}, "ext:"},
        {{R"(C:\Plain)", Kind::File, Mode::Automatic}, "kind:file"},  // the kind is taken as sent
    };
    for (const auto& c : cases) EXPECT_EQ(key_of(c.request), c.key) << c.request.path << " " << int(c.request.mode);
    // The path has 13 characters and its key 69, so the key is derived from the path and does not
    // contain it as plain text of that length.
    EXPECT_EQ(path_key(R"(C:\Data\a.txt)").size(), 5u + 64u);
    // Letter case counts in a path key, unlike in an extension key: two spellings of one file get
    // two keys.
    EXPECT_NE(path_key(R"(C:\Data\a.txt)"), path_key(R"(c:\data\a.txt)"));
    EXPECT_TRUE(is_windows_absolute(R"(\\server\share\docs)"));
    EXPECT_TRUE(is_windows_absolute(R"(\\?\C:\Users)"));
    // A drive letter without a backslash after it, or a leading backslash without a drive, still
    // depends on a current folder or drive, so neither is absolute.
    for (std::string_view relative : {R"(C:docs\a.txt)", R"(\docs\a.txt)", R"(docs\a.txt)", "C:a.txt"}) EXPECT_FALSE(is_windows_absolute(relative)) << relative;
}

TEST_F(FileIcons, RequestsShareAssetsByKeyAndOnly128AreTaken) {
    std::vector<FileIconRequest> requests;
    // Even numbers get .PDF and odd ones .pdf, so sharing a single asset depends on the
    // extension's case being folded.
    for (int i = 0; i < 130; ++i) requests.push_back({R"(C:\docs\file)" + std::to_string(i) + (i % 2 ? ".pdf" : ".PDF"), Kind::File, Mode::Automatic});
    requests[1] = requests[0];  // the same request twice: one assignment
    requests[2] = {R"(C:\docs\file0.PDF)", Kind::File, Mode::Generic};
    requests[3] = {R"(docs\relative.pdf)", Kind::File, Mode::Automatic};
    requests[4] = {R"(C:\docs)", Kind::Directory, Mode::Automatic};
    // The cut to 128 comes before repeats and relative paths are dropped. Otherwise requests 128
    // and 129 would move up into the two freed places, and there would be 128 assignments instead
    // of 126.
    const auto result = resolve(requests);
    EXPECT_EQ(result.identities, 2u);
    EXPECT_EQ(result.assets.size(), 2u);
    EXPECT_EQ(result.assignments.size(), 128u - 2u);  // the repeat and the relative path drop out
    EXPECT_EQ(result.system_lookups, 2u);
    for (const auto& assignment : result.assignments) {
        EXPECT_NE(assignment.path, requests[128].path);
        EXPECT_NE(assignment.path, requests[129].path);
        EXPECT_TRUE(assignment.icon_key == "ext:pdf" || assignment.icon_key == "kind:folder") << assignment.icon_key;
    }
    // Assignments keep the order of the requests. With the repeat at index 1 gone, the Generic
    // request from index 2 moves up to index 1.
    EXPECT_EQ(result.assignments[0].path, requests[0].path);
    EXPECT_EQ(result.assignments[1].mode, Mode::Generic);  // same path, other mode: its own assignment
}

TEST_F(FileIcons, CachedIconsAreReusedUntilTheAssociatedProgramChanges) {
    machine.write_file(R"(C:\Program Files\Reader\reader.exe)", "MZ-1");
    const std::vector<FileIconRequest> requests{{R"(C:\a.pdf)", Kind::File, Mode::Automatic}, {R"(C:\x)", Kind::Directory, Mode::Generic}};
    auto first = resolve(requests);
    // The cache starts empty, so both keys, ext:pdf and kind:folder, need the shell once; the
    // second call then needs it for neither.
    EXPECT_EQ(first.system_lookups, 2u);
    auto second = resolve(requests);
    EXPECT_EQ(second.cache_hits, 2u);
    EXPECT_EQ(second.system_lookups, 0u);
    EXPECT_EQ(second.assets.size(), 2u);
    EXPECT_EQ(second.assets[0].png, first.assets[0].png);

    // The content grows from four bytes to five, so the change shows even if both writes get the
    // same timestamp.
    machine.write_file(R"(C:\Program Files\Reader\reader.exe)", "MZ-22");  // another size
    auto third = resolve(requests);
    EXPECT_EQ(third.cache_hits, 1u);  // the folder
    EXPECT_EQ(third.system_lookups, 1u);
    // The key given to the caller stays ext:pdf although the cached image was no longer usable:
    // the program's state affects the cache entry, not the icon key.
    EXPECT_EQ(third.assignments[0].icon_key, "ext:pdf");

    // Without a cache every source is rendered each time, with the same answer.
    auto uncached = resolve(requests, false);
    EXPECT_EQ(uncached.cache_hits, 0u);
    EXPECT_EQ(uncached.system_lookups, 2u);
    EXPECT_EQ(uncached.assets.size(), 2u);
}

TEST_F(FileIcons, ItemsWithoutAnImageGetNoAssignmentAndAreTriedAgain) {
    const std::vector<FileIconRequest> requests{{R"(C:\missing\a.txt)", Kind::File, Mode::Path}};
    // The second round must ask the shell again, which shows that a failed lookup is not
    // remembered in the cache.
    for (int round = 0; round < 2; ++round) {
        auto result = resolve(requests);
        EXPECT_TRUE(result.assignments.empty());
        EXPECT_TRUE(result.assets.empty());
        EXPECT_EQ(result.system_lookups, 1u);
        EXPECT_EQ(result.identities, 1u);
    }
    // The count is available on the emulated shell alone, hence the cast. Zero means that failed
    // lookups leave no icon handle open.
    auto shell = std::dynamic_pointer_cast<platform::win32::emulated::EmulatedShell>(platform::win32::shell());
    EXPECT_EQ(shell->live_icon_count(), 0u);
    // An empty request list still runs maintenance.
    stdfs::remove_all(machine.root() / "cache");
    // The cache folder was removed just before, so the marker found below can come from this call
    // alone.
    auto empty = resolve({});
    EXPECT_EQ(empty.identities, 0u);
    EXPECT_TRUE(stdfs::exists(machine.root() / "cache" / "file-icons" / ".maintenance-v1"));
}

}  // namespace file_icons_test
