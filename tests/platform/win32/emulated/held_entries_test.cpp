// What a handle holds is found through the descriptors the handle keeps: at any depth below the
// longest path Windows takes (however far past what the host takes in one call), after a folder
// above it was renamed, and whatever the entry is named.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/processes.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace held_entries_test {

using namespace quillfern;
using namespace quillfern::core::filesystem;
using quillfern::core::shared::UniqueFd;
using quillfern::tests::SandboxMachine;

namespace {

// An error that carries no Windows code reads "error 0", so a test that expects "error 3" or
// "error 5" still fails on it and shows that the code was absent.
std::string error_text(const IoError& error) { return "error " + std::to_string(error.windows_code.value_or(0)); }

// The names are sorted because the order of a listing is not part of what is tested. An empty
// folder gives an empty string, and a failed listing gives its error text in place of the names,
// so a mismatch shows the cause.
std::string names_of(FileSystem& files, const FileHandle& folder) {
    auto listing = files.list_directory(folder);
    if (!listing) return error_text(listing.error());
    std::vector<std::string> names;
    for (const auto& entry : *listing) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, ","));
}

// Gives the entry as the listing reported it, since delete_file_at is handed that entry along with
// the name. A failed listing and a name that is not listed both come back as nullopt, which
// callers report as "not listed".
std::optional<FindData> listed(FileSystem& files, const FileHandle& folder, std::string_view name) {
    auto listing = files.list_directory(folder);
    if (!listing) return std::nullopt;
    for (const auto& entry : *listing)
        if (entry.name == name) return entry;
    return std::nullopt;
}

// The name is resolved from the folder's descriptor, so the depth of the folder adds nothing to
// the path passed to the host. A fatal assertion here returns from this helper alone and the
// caller goes on. A short write counts as a failure, as the content is written in one call.
void write_at(int folder, const char* name, std::string_view content) {
    UniqueFd file(::openat(folder, name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// C:\deep and 40 folders of 120-character names below it (some 4,900 bytes of host path), one
// "f.tmp" in each; the deepest also holds "big.bin" and an empty folder "empty". Built through
// descriptors on the host, since the host takes no path that long in one call.
constexpr std::size_t deep_levels = 40;

// Each name is 120 characters: "level-" (6), three digits, a dash and 110 times "n". The number
// makes the names differ from level to level, so a name alone tells which level is meant when one
// of them is replaced by a renamed one.
std::string level_name(std::size_t level) { return fmt::format("level-{:03}-{}", level, std::string(110, 'n')); }

// Walks down while building: each folder is made below the descriptor of the one above, then that
// descriptor is replaced by the new folder's. Sizes matter to the cases that follow: "f.tmp" holds
// 100 bytes of "f", which the link case compares, and "empty" must stay empty so that it can be
// deleted as a folder.
void build_deep_tree(SandboxMachine& machine) {
    machine.make_directory(R"(C:\deep)");
    UniqueFd folder(::open(machine.host_path(R"(C:\deep)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    for (std::size_t level = 0; level < deep_levels; ++level) {
        const std::string name = level_name(level);
        ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
        // The argument is evaluated before reset runs, so the parent's descriptor is still open
        // while openat resolves the child's name from it.
        folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        write_at(folder.get(), "f.tmp", std::string(100, 'f'));
    }
    write_at(folder.get(), "big.bin", std::string(4096, 'b'));
    ASSERT_EQ(::mkdirat(folder.get(), "empty", 0755), 0);
}

// The host folder `level` levels below C:\deep (0: C:\deep itself), opened name by name.
UniqueFd host_level(SandboxMachine& machine, std::size_t level, const std::string& renamed_from = {},
                    const std::string& renamed_to = {}) {
    // With level 5 the loop opens level_name(0) to level_name(4), so the result is the folder that
    // contains level_name(5), which is what a caller needs to rename that one. If a name on the
    // way is missing the loop stops and the returned descriptor is invalid.
    UniqueFd folder(::open(machine.host_path(R"(C:\deep)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < level && folder.valid(); ++i) {
        std::string name = level_name(i);
        // Follows a rename made at one level: the old name is swapped for the new one and the
        // other levels keep theirs. With the default empty arguments nothing is swapped, because
        // no level name is empty.
        if (name == renamed_from) name = renamed_to;
        folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return folder;
}

// The entry itself is asked for, not what it leads to, so a link whose target is missing still
// counts as there. An error of the call also gives false.
bool host_has(int folder, const char* name) { return ::faccessat(folder, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0; }

std::string deep_windows_path(const std::string& renamed_from = {}, const std::string& renamed_to = {}) {
    std::string path = R"(\\?\C:\deep)";
    for (std::size_t level = 0; level < deep_levels; ++level) {
        const std::string name = level_name(level);
        path += '\\';
        path += name == renamed_from ? renamed_to : name;
    }
    return path;
}

// The deepest folder, reached from C:\deep one folder at a time through the handle of the one
// above, each listed first as a walk lists it.
IoResult<FileHandle> descend(FileSystem& files) {
    // The loop ends at the first open that fails, and that error is what the caller gets. A
    // listing that fails is turned into the same kind of result. The deepest folder is opened but
    // not listed here, so a case that lists it does so for the first time.
    auto folder = files.create_file(WindowsPath(R"(C:\deep)"), OpenRequest::entry_itself());
    for (std::size_t level = 0; level < deep_levels && folder; ++level) {
        if (auto listing = files.list_directory(*folder); !listing) return std::unexpected(listing.error());
        folder = files.create_file_at(*folder, level_name(level), OpenRequest::entry_itself());
    }
    return folder;
}

// Asks for the delete right, which both delete_by_handle and rename_by_handle need on Windows. The
// backup flag lets a folder be opened as well as a file, and the reparse flag opens a link itself
// and not its target. Sharing everything keeps this handle from blocking others on the same entry.
const OpenRequest deleting{access_right::delete_access | access_right::read_attributes, share_mode::all,
                           CreationDisposition::OpenExisting, file_flag::backup_semantics | file_flag::open_reparse_point};

}  // namespace

// 40 folders of 120-character names: the Windows path is some 4,900 characters (well inside what
// Windows takes), the host path past the 4,096 bytes the host takes in one call. Every operation
// through the deepest folder's handle works there as it does near the root, within an operation
// (folders opened in one step beneath the drive root) and outside one.
TEST(HeldEntries, FoldersPastTheHostPathLimitWorkThroughTheirHandles) {
    // A case does its work through the deepest folder's handle and returns a line of text to
    // compare with the expected one. A step that fails returns its own words or error at once, so
    // the mismatch tells which step it was.
    struct Case {
        const char* name;
        std::function<std::string(FileSystem&, SandboxMachine&, const FileHandle& deepest)> run;
        std::string expected;
    };
    // The folder whose name is level_name(5) lies in host_level(machine, 5), and the cases that
    // rename it hold that parent. With 34 levels between it and the deepest folder, a change to it
    // is far from the handle being asked.
    const std::string upper = level_name(5);
    const std::string upper_renamed = "renamed-level-05";
    const std::vector<Case> cases{
        {"list", [](FileSystem& files, SandboxMachine&, const FileHandle& deepest) { return names_of(files, deepest); },
         "big.bin,empty,f.tmp"},
        {"final_path_name",
         [](FileSystem& files, SandboxMachine&, const FileHandle& deepest) {
             // A match is reported by a short phrase, and the path of some 4,900 characters is
             // printed when it differs from the expected one.
             auto named = files.final_path_name(deepest);
             return named ? std::string(named->text() == deep_windows_path() ? "the deepest folder" : named->text())
                          : error_text(named.error());
         },
         "the deepest folder"},
        {"file_information",
         [](FileSystem& files, SandboxMachine&, const FileHandle& deepest) {
             auto information = files.file_information(deepest);
             return information ? fmt::format("directory {}", information->is_directory()) : error_text(information.error());
         },
         "directory true"},
        {"create_file_at makes a file",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             // CreateNew fails if the name is already taken, so success proves that the file was
             // made by this call and not found there.
             OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
             auto made = files.create_file_at(deepest, "new.tmp", create);
             if (!made) return error_text(made.error());
             const std::string text = "new";
             if (!files.write_file(*made, std::as_bytes(std::span(text)))) return "not written";
             auto named = files.final_path_name(*made);
             if (!named) return error_text(named.error());
             // Checks the result from both sides: the host finds the file in the deepest folder,
             // and the handle's own name is the Windows path of that place. The temporary
             // descriptor from host_level lives until the end of the whole expression, so it is
             // still open when host_has uses it.
             return fmt::format("{} {}", host_has(host_level(machine, deep_levels).get(), "new.tmp"),
                                named->text() == deep_windows_path() + R"(\new.tmp)");
         },
         "true true"},
        {"the change journal keeps where a file made there is",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             // The record of identities belongs to the emulated file system's state, which the
             // general interface does not offer, hence the cast. Another implementation gives a
             // null pointer and the case fails with "not emulated".
             auto* emulated = dynamic_cast<platform::win32::emulated::EmulatedFileSystem*>(&files);
             if (!emulated) return "not emulated";
             OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
             auto made = files.create_file_at(deepest, "journaled.tmp", create);
             if (!made) return error_text(made.error());
             auto information = files.file_information(*made);
             if (!information) return error_text(information.error());
             // The file is looked up by drive letter and file index, not by name. The answer must
             // therefore come from what was recorded for that index when the file was made.
             auto kept = emulated->state()->identities.host_path('C', information->file_index);
             if (!kept) return "not kept";
             // The expected host path is put together as text and compared as text. It is longer
             // than the host takes in one call, so it could not be checked by opening it.
             std::string expected = machine.host_path(R"(C:\deep)").string();
             for (std::size_t level = 0; level < deep_levels; ++level) expected += "/" + level_name(level);
             return *kept == expected + "/journaled.tmp" ? "kept" : *kept;
         },
         "kept"},
        {"delete_file_at",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             // The entry is listed just before the deletion, so what is passed describes the file
             // as it is now.
             auto entry = listed(files, deepest, "f.tmp");
             if (!entry) return "not listed";
             auto deleted = files.delete_file_at(deepest, "f.tmp", *entry);
             if (!deleted) return error_text(deleted.error());
             return fmt::format("gone {}", !host_has(host_level(machine, deep_levels).get(), "f.tmp"));
         },
         "gone true"},
        {"delete_by_handle of a file",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             auto file = files.create_file_at(deepest, "big.bin", deleting);
             if (!file) return error_text(file.error());
             // The handle is still open when the host is asked on the next line, so the name must
             // be gone as soon as the call succeeds and not once the handle is closed.
             if (auto deleted = files.delete_by_handle(*file); !deleted) return error_text(deleted.error());
             return fmt::format("gone {}", !host_has(host_level(machine, deep_levels).get(), "big.bin"));
         },
         "gone true"},
        {"delete_by_handle of a folder",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             // Windows refuses to delete a folder that has entries, so the case needs the folder
             // that was built empty.
             auto folder = files.create_file_at(deepest, "empty", deleting);
             if (!folder) return error_text(folder.error());
             if (auto deleted = files.delete_by_handle(*folder); !deleted) return error_text(deleted.error());
             return fmt::format("gone {}", !host_has(host_level(machine, deep_levels).get(), "empty"));
         },
         "gone true"},
        {"rename_by_handle, then the file's own path and deletion",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             auto file = files.create_file_at(deepest, "big.bin", deleting);
             if (!file) return error_text(file.error());
             // The target is given as a whole path past the host's limit, so the rename has to
             // reach the destination folder some other way than by passing that path to the host
             // in one call.
             if (auto moved = files.rename_by_handle(*file, WindowsPath(deep_windows_path() + R"(\moved.bin)"), false); !moved)
                 return error_text(moved.error());
             // The same handle is used before and after the rename: it must now report the new
             // name, and the deletion that follows must remove "moved.bin". In the end neither the
             // old nor the new name is left, hence "true false false".
             auto named = files.final_path_name(*file);
             if (!named) return error_text(named.error());
             if (auto deleted = files.delete_by_handle(*file); !deleted) return error_text(deleted.error());
             const UniqueFd host = host_level(machine, deep_levels);
             return fmt::format("{} {} {}", named->text() == deep_windows_path() + R"(\moved.bin)", host_has(host.get(), "big.bin"),
                                host_has(host.get(), "moved.bin"));
         },
         "true false false"},
        {"a relative link followed",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             // The link's target is the bare name "f.tmp", which has a meaning only from the
             // folder that holds the link. Following it therefore takes the deepest folder as the
             // starting point, where no single host path reaches.
             if (::symlinkat("f.tmp", host_level(machine, deep_levels).get(), "link.tmp") != 0) return "no link";
             auto file = files.create_file_at(deepest, "link.tmp", OpenRequest::read_data());
             if (!file) return error_text(file.error());
             // The buffer is twice the size of the 100 bytes expected, so a read that returned
             // more than the file holds would show. It is then cut to the number of bytes read
             // before the comparison.
             std::string content(200, '\0');
             auto read = files.read_file(*file, std::as_writable_bytes(std::span(content)));
             if (!read) return error_text(read.error());
             content.resize(*read);
             return content == std::string(100, 'f') ? "the file it leads to" : content;
         },
         "the file it leads to"},
        {"a file opened by its whole path, then deleted through its handle",
         [](FileSystem& files, SandboxMachine& machine, const FileHandle&) -> std::string {
             // Here the walk's handle is left unused: the open has to get through all 40 levels
             // from the path alone, and the deletion has to work on a handle obtained that way.
             auto file = files.create_file(WindowsPath(deep_windows_path() + R"(\big.bin)"), deleting);
             if (!file) return error_text(file.error());
             if (auto deleted = files.delete_by_handle(*file); !deleted) return error_text(deleted.error());
             return fmt::format("gone {}", !host_has(host_level(machine, deep_levels).get(), "big.bin"));
         },
         "gone true"},
        {"a folder far above renamed while the deepest is held",
         [&](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             UniqueFd above = host_level(machine, 5);
             // The rename is done directly on the host, so the file system under test is not told
             // of it by the call. The handles below must still find their place.
             if (::renameat(above.get(), upper.c_str(), above.get(), upper_renamed.c_str()) != 0) return "not renamed";
             auto named = files.final_path_name(deepest);
             if (!named) return error_text(named.error());
             // From here on the handle is used after the rename in several ways: to open a child,
             // to name and delete that child, to list the folder and to delete by a listed entry.
             // Each has to work from where the folder is now.
             auto file = files.create_file_at(deepest, "f.tmp", deleting);
             if (!file) return error_text(file.error());
             auto file_named = files.final_path_name(*file);
             if (!file_named) return error_text(file_named.error());
             if (auto deleted = files.delete_by_handle(*file); !deleted) return error_text(deleted.error());
             auto entry = listed(files, deepest, "big.bin");
             if (!entry) return "not listed";
             if (auto deleted = files.delete_file_at(deepest, "big.bin", *entry); !deleted) return error_text(deleted.error());
             // The host is walked with the new name in place of level 5, since the old name no
             // longer leads anywhere. The last part of the text joins two answers without a space,
             // so both files being gone reads "falsefalse".
             const UniqueFd host = host_level(machine, deep_levels, upper, upper_renamed);
             return fmt::format("{} {} {}", named->text() == deep_windows_path(upper, upper_renamed),
                                file_named->text() == deep_windows_path(upper, upper_renamed) + R"(\f.tmp)",
                                fmt::format("{}{}", host_has(host.get(), "f.tmp"), host_has(host.get(), "big.bin")));
         },
         "true true falsefalse"},
        {"a folder far above renamed, asked, then renamed again and back",
         [&](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             UniqueFd above = host_level(machine, 5);
             std::string answers;
             // The argument is the name that level 5 should have at that moment. Each answer adds
             // "here ", an error or the wrong path, so the final text shows the first step that
             // went astray.
             const auto ask = [&](const std::string& now) {
                 auto named = files.final_path_name(deepest);
                 answers += !named ? error_text(named.error()) : named->text() == deep_windows_path(upper, now) ? "here" : named->text();
                 answers += ' ';
             };
             // Level 5 goes from its own name to "renamed-level-05", then to "again", then back.
             // After each step the place is asked twice, so both the first answer after a change
             // and a repeated one are checked: three steps give six times "here ". Coming back to
             // the first name matters because an old answer becomes right again only then.
             for (const auto& [from, to] : {std::pair{upper, upper_renamed}, std::pair{upper_renamed, std::string("again")},
                                            std::pair{std::string("again"), upper}}) {
                 if (::renameat(above.get(), from.c_str(), above.get(), to.c_str()) != 0) return "not renamed";
                 ask(to);
                 ask(to);
             }
             return answers;
         },
         "here here here here here here "},
        // Where a held folder is now, whatever a path it was reached by leads to since: a link put
        // at a moved folder's name, another folder made at it.
        {"a folder far above moved away within the drive, a link to it left at its name",
         [&](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             UniqueFd above = host_level(machine, 5);
             if (::renameat(above.get(), upper.c_str(), above.get(), upper_renamed.c_str()) != 0) return "not renamed";
             // The link's target is relative to the folder that holds it, so the old path still
             // leads to the held folder. The expected name is nevertheless the one with the new
             // name, as that is where the folder itself lies.
             if (::symlinkat(upper_renamed.c_str(), above.get(), upper.c_str()) != 0) return "no link";
             auto named = files.final_path_name(deepest);
             if (!named) return error_text(named.error());
             auto entry = listed(files, deepest, "f.tmp");
             if (!entry) return "not listed";
             if (auto deleted = files.delete_file_at(deepest, "f.tmp", *entry); !deleted) return error_text(deleted.error());
             const UniqueFd host = host_level(machine, deep_levels, upper, upper_renamed);
             return fmt::format("{} {}", named->text() == deep_windows_path(upper, upper_renamed), host_has(host.get(), "f.tmp"));
         },
         "true false"},
        {"a folder far above moved into a system folder, a link to it left at its name",
         [&](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             machine.make_directory(R"(C:\usr)");
             UniqueFd system(::open(machine.host_path(R"(C:\usr)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             UniqueFd above = host_level(machine, 5);
             if (::renameat(above.get(), upper.c_str(), system.get(), upper.c_str()) != 0) return "not moved";
             const std::string moved = machine.host_path(R"(C:\usr)").string() + "/" + upper;
             if (::symlinkat(moved.c_str(), above.get(), upper.c_str()) != 0) return "no link";
             auto named = files.final_path_name(deepest);
             if (!named) return error_text(named.error());
             auto entry = listed(files, deepest, "f.tmp");
             if (!entry) return "not listed";
             // The result is kept and not returned at once, so that the creation is tried too and
             // both refusals appear in the text. Error 5 is the Windows code for access denied: a
             // place below the system folder can be named and listed but not changed.
             auto deleted = files.delete_file_at(deepest, "f.tmp", *entry);
             OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
             auto made = files.create_file_at(deepest, "new.tmp", create);
             std::string usr_path = R"(\\?\C:\usr)";
             for (std::size_t level = 5; level < deep_levels; ++level) usr_path += "\\" + level_name(level);
             // The opened folder is level 5 itself, so the walk down goes on from level 6. The
             // host is then asked whether the refusals were real: "f.tmp" must still be there and
             // "new.tmp" must not have been made.
             UniqueFd host(::open(moved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             for (std::size_t level = 6; level < deep_levels && host.valid(); ++level)
                 host.reset(::openat(host.get(), level_name(level).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             return fmt::format("{} / delete {} / create {} / {} {}", named->text() == usr_path,
                                deleted ? "done" : error_text(deleted.error()), made ? "done" : error_text(made.error()),
                                host_has(host.get(), "f.tmp"), host_has(host.get(), "new.tmp"));
         },
         "true / delete error 5 / create error 5 / true false"},
        {"a folder far above moved out of the drive, a link to it left at its name",
         [&](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             UniqueFd above = host_level(machine, 5);
             const std::string outside = (machine.root() / "outside").string();
             // The folder leaves the directory that stands for the drive, and the link left behind
             // would still lead to it from inside. The handle must go by where the folder lies,
             // not by the path that reaches it.
             if (::renameat(above.get(), upper.c_str(), AT_FDCWD, outside.c_str()) != 0) return "not moved";
             if (::symlinkat(outside.c_str(), above.get(), upper.c_str()) != 0) return "no link";
             auto named = files.final_path_name(deepest);
             // Listing through the handle is still expected to work after the move, because the
             // handle holds the folder itself. Naming it and deleting in it are expected to fail
             // with error 3, path not found, as the folder has no place on the drive now.
             auto entry = listed(files, deepest, "f.tmp");
             if (!entry) return "not listed";
             auto deleted = files.delete_file_at(deepest, "f.tmp", *entry);
             // "outside" is the moved level 5 under a new name, so the walk starts there and
             // continues with level 6. The file must have survived the refused deletion.
             UniqueFd host(::open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             for (std::size_t level = 6; level < deep_levels && host.valid(); ++level)
                 host.reset(::openat(host.get(), level_name(level).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             return fmt::format("name {} / delete {} / {}", named ? named->text() : error_text(named.error()),
                                deleted ? "done" : error_text(deleted.error()), host_has(host.get(), "f.tmp"));
         },
         "name error 3 / delete error 3 / true"},
        {"the deepest folder renamed and another folder made at its name",
         [&](FileSystem& files, SandboxMachine& machine, const FileHandle& deepest) -> std::string {
             // With 40 levels the last one is level 39, and host_level(machine, 39) is its parent,
             // where both the rename and the new folder of the same name are made.
             const std::string last = level_name(deep_levels - 1);
             UniqueFd above = host_level(machine, deep_levels - 1);
             if (::renameat(above.get(), last.c_str(), above.get(), "renamed-deepest") != 0) return "not renamed";
             if (::mkdirat(above.get(), last.c_str(), 0755) != 0) return "not made";
             auto named = files.final_path_name(deepest);
             if (!named) return error_text(named.error());
             OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
             // Two folders now matter: the held one under its new name and an empty one at the old
             // path. The new file must land in the held one, which the two descriptors opened next
             // tell apart.
             auto made = files.create_file_at(deepest, "new.tmp", create);
             if (!made) return error_text(made.error());
             UniqueFd renamed(::openat(above.get(), "renamed-deepest", O_PATH | O_DIRECTORY | O_CLOEXEC));
             UniqueFd other(::openat(above.get(), last.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
             return fmt::format("{} {} {}", named->text() == deep_windows_path(last, "renamed-deepest"),
                                host_has(renamed.get(), "new.tmp"), host_has(other.get(), "new.tmp"));
         },
         "true true false"},
    };
    // Each case runs twice, once without and once within an operation, because a folder may be
    // reached in a different way in the two. The expected text is the same for both.
    for (const bool within_operation : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, within_operation ? " (within an operation)" : ""));
            // Every run gets its own machine and tree, since most cases rename or delete part of
            // it. It is declared before the file system, the operation and the handle, so it is
            // destroyed after them.
            SandboxMachine machine;
            build_deep_tree(machine);
            // Makes sure the tree really is past the limit: the levels alone add 40 times 121,
            // that is 4,840 bytes, to the host path of C:\deep. A shorter name or fewer levels
            // would let the cases pass without testing anything deep.
            ASSERT_GT(machine.host_path(R"(C:\deep)").native().size() + deep_levels * (level_name(0).size() + 1), 4096u);
            auto files = file_system();
            // Left empty, no operation is opened at all. When filled, the scope is destroyed after
            // the handle declared below it, so the handle is closed while the operation still
            // lasts.
            std::optional<OperationScope> operation;
            if (within_operation) operation.emplace(*files);
            auto deepest = descend(*files);
            ASSERT_TRUE(deepest) << error_text(deepest.error());
            EXPECT_EQ(c.run(*files, machine, *deepest), c.expected);
        }
    }
}

// 300 folders named "d" (a short host path of many names, which the host walks and names name by
// name): the deepest, reached through each folder's handle within an operation, is found where it
// is after a folder far above it was renamed and renamed back, and after the top folder took a
// system folder's name, below which nothing changes.
TEST(HeldEntries, AFolderBelowManyShortNamesIsFoundWhereItIsNow) {
    // At two bytes a level the chain adds 600 bytes to the host path, well below 4,096, so this
    // test is about the number of names and not about the length of the path.
    constexpr std::size_t levels = 300;
    SandboxMachine machine;
    machine.make_directory(R"(C:\many)");
    {
        UniqueFd folder(::open(machine.host_path(R"(C:\many)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t level = 0; level < levels && folder.valid(); ++level) {
            ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
            folder.reset(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(folder.valid());
        write_at(folder.get(), "f.tmp", "f");
    }
    // Index 2 is the third folder below the top one. With "e" as third name the path begins
    // \\?\C:\many\d\d\e\d, which matches the rename made below in C:\many\d\d.
    const auto windows_path = [&](std::string_view top, std::string_view third) {
        std::string path = fmt::format(R"(\\?\C:\{})", top);
        for (std::size_t level = 0; level < levels; ++level) path += fmt::format("\\{}", level == 2 ? third : "d");
        return path;
    };
    auto files = file_system();
    OperationScope operation(*files);
    auto deepest = files->create_file(WindowsPath(R"(C:\many)"), OpenRequest::entry_itself());
    // Each folder is listed before the next is opened through it, as in a real walk. The new
    // handle then takes the place of the old one, so in the end only the deepest folder is held.
    for (std::size_t level = 0; level < levels && deepest; ++level) {
        ASSERT_TRUE(files->list_directory(*deepest));
        deepest = files->create_file_at(*deepest, "d", OpenRequest::entry_itself());
    }
    ASSERT_TRUE(deepest) << error_text(deepest.error());
    UniqueFd root(::open(machine.host_path(R"(C:\)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // This descriptor holds C:\many\d\d, the parent of the third folder, and the one before it
    // holds the drive root. Both are opened before any rename, so the renames do not depend on
    // names that change.
    UniqueFd second(::open((machine.host_path(R"(C:\many)") / "d" / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string answers;
    const auto ask = [&](std::string_view top, std::string_view third) {
        auto named = files->final_path_name(*deepest);
        answers += !named ? error_text(named.error()) : named->text() == windows_path(top, third) ? "here" : named->text();
        answers += ' ';
    };
    // Asked before any change, so that the place of the folder has been worked out once and the
    // later answers show whether it is worked out anew.
    ask("many", "d");
    ASSERT_EQ(::renameat(second.get(), "d", second.get(), "e"), 0);
    ask("many", "e");
    ASSERT_EQ(::renameat(second.get(), "e", second.get(), "d"), 0);
    ask("many", "d");
    ASSERT_EQ(::renameat(root.get(), "many", root.get(), "usr"), 0);
    ask("usr", "d");
    // The listing still works in the new place and supplies the entry. What is refused is the
    // deletion, with error 5, so the refusal concerns the change and not the reading.
    auto entry = listed(*files, *deepest, "f.tmp");
    ASSERT_TRUE(entry);
    auto deleted = files->delete_file_at(*deepest, "f.tmp", *entry);
    // Four questions were asked, each adding "here " with its space, and the outcome of the
    // deletion follows directly.
    EXPECT_EQ(answers + (deleted ? "deleted" : error_text(deleted.error())), "here here here here error 5");
}

namespace {

// A chain of `levels` folders named "d" below C:\many, "f.tmp" in the deepest, built through
// descriptors (no host path that long reaches the host); removed again by moving each folder's
// child up beside it, as no path reaches the deepest.
void build_chain(SandboxMachine& machine, std::size_t levels) {
    // An open that fails ends the loop and is caught by the assertion after it. As the folders
    // share one name, nothing but the number of steps tells how deep a descriptor is.
    machine.make_directory(R"(C:\many)");
    UniqueFd folder(::open(machine.host_path(R"(C:\many)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t level = 0; level < levels && folder.valid(); ++level) {
        ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
        folder.reset(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(folder.valid());
    write_at(folder.get(), "f.tmp", "f");
}

// Works from the top with paths of one name. For "many": its child "d" is moved beside it as
// ".chain-a", "many" is removed, then the child of ".chain-a" becomes ".chain-b" and ".chain-a" is
// removed, and so on. It ends at the first folder whose "d" cannot be moved, which for an
// unchanged chain is the deepest.
void remove_chain(const std::filesystem::path& parent, std::string name) {
    UniqueFd base(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int turn = 0; base.valid(); ++turn) {
        UniqueFd folder(::openat(base.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) return;
        // Two names take turns because the folder being emptied still has its name when its child
        // is moved beside it. With a single name the child would have to replace its own parent,
        // which the host refuses.
        std::string next = turn % 2 == 0 ? ".chain-a" : ".chain-b";
        // Whether the child could be moved is remembered, not acted on, so the current folder is
        // cleaned up before the loop ends. The order counts: a folder can be removed only after
        // its child and "f.tmp" have left it. Where there is no "f.tmp" the failing call changes
        // nothing.
        const bool deeper = ::renameat(folder.get(), "d", base.get(), next.c_str()) == 0;
        ::unlinkat(folder.get(), "f.tmp", 0);
        ::unlinkat(base.get(), name.c_str(), AT_REMOVEDIR);
        if (!deeper) return;
        name = std::move(next);
    }
}

// The folders `levels` deep below C:\many, each reached through the handle of the one above within
// the open operation, each listed first as a walk lists it; the handles of the deepest two.
std::optional<std::pair<FileHandle, FileHandle>> descend_chain(FileSystem& files, std::size_t levels) {
    auto folder = files.create_file(WindowsPath(R"(C:\many)"), OpenRequest::entry_itself());
    // Stays empty when no level was descended, so asking for zero levels gives nullopt and not a
    // pair with a missing half.
    std::optional<FileHandle> above;
    for (std::size_t level = 0; level < levels && folder; ++level) {
        if (!files.list_directory(*folder)) return std::nullopt;
        // The child has to be opened before the handle of its parent is moved away, as the open
        // goes through that handle. Two handles are carried along: after the last step "above"
        // holds the parent and "folder" the deepest.
        auto next = files.create_file_at(*folder, "d", OpenRequest::entry_itself());
        above = std::move(*folder);
        folder = std::move(next);
    }
    if (!folder || !above) return std::nullopt;
    return std::pair{std::move(*above), std::move(*folder)};
}

// The watches this process holds, over all its inotify descriptors.
std::size_t inotify_watches() {
    // Linux shows an inotify descriptor as a link reading "anon_inode:inotify", and its fdinfo
    // file has one line starting "inotify wd:" for each watch. The count covers the whole process,
    // so callers compare it with a count taken earlier and do not read it alone.
    std::size_t watches = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between being listed and being read. With the error code the
        // call then gives an empty path, which does not match, and the entry is passed over
        // without an exception.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return watches;
}

}  // namespace

// 200 folders named "d", held through their handles within an operation, the deepest's place
// known: the top folder moved out of every drive to a place whose names repeat its old one (a
// folder outside the drive holding the drive's whole host path) is not in the drive any more,
// although every name on its way up reads as before: it is not named there, nothing in it is
// deleted and nothing below it is opened.
TEST(HeldEntries, AFolderMovedOutUnderNamesRepeatingItsPlaceIsOutOfTheDrive) {
    constexpr std::size_t levels = 200;
    SandboxMachine machine;
    build_chain(machine, levels);
    // Resolved to the real path with no links in it, so that the names repeated below "outside"
    // are the same ones met on the way up from the folder.
    const auto many = std::filesystem::canonical(machine.host_path(R"(C:\many)"));
    // relative_path takes off the leading slash. Without that, joining an absolute path would
    // discard everything before it: "/x/many" must become "outside/x/many" below the machine's
    // root, not "/x/many" again.
    const auto repeated = machine.root() / "outside" / many.relative_path();
    std::filesystem::create_directories(repeated.parent_path());
    auto files = file_system();
    std::string answers;
    {
        OperationScope operation(*files);
        auto held = descend_chain(*files, levels);
        ASSERT_TRUE(held);
        auto& [above, deepest] = *held;
        // Naming the folder here settles its place before the move. The answer after the move then
        // shows whether that knowledge is still relied on once it is out of date.
        auto named = files->final_path_name(deepest);
        ASSERT_TRUE(named) << error_text(named.error());
        ASSERT_TRUE(named->text().starts_with(R"(\\?\C:\many\d\d)"));
        // The entry is taken while the folder is in the drive, so the deletion after the move is
        // refused for where the folder is and not for want of an entry.
        auto entry = listed(*files, deepest, "f.tmp");
        ASSERT_TRUE(entry);
        // One rename carries the whole chain out. The folders themselves and the names between
        // them stay as they were, and only the place of the top one differs.
        std::filesystem::rename(many, repeated);
        named = files->final_path_name(deepest);
        // If the folder is named after all, the first 16 characters are enough to show it: the
        // prefix, the drive, "many" and the first two levels take 15.
        answers += named ? named->text().substr(0, 16) : "not named";
        auto deleted = files->delete_file_at(deepest, "f.tmp", *entry);
        answers += deleted ? " deleted" : " not deleted";
        // "d" still exists below the held parent on the host, so this open can fail only because
        // the parent is no longer in the drive.
        auto opened = files->create_file_at(above, "d", OpenRequest::entry_itself());
        answers += opened ? " opened" : " not opened";
    }
    // The answers alone could not tell a refused deletion from one that failed halfway, so the
    // moved chain is walked on the host to see that "f.tmp" is still there.
    UniqueFd moved(::open(repeated.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t level = 0; level < levels && moved.valid(); ++level) moved.reset(::openat(moved.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(answers, "not named not deleted not opened");
    EXPECT_TRUE(moved.valid() && host_has(moved.get(), "f.tmp"));
}

// Deep places are kept only while an operation holds them: their watches, out of a budget every
// program of the user shares (an eighth of the user's allowance, at least 4,096 and at most 65,536),
// go when the last operation ends. Past the limit of places kept (the budget), the places kept
// stay and the folders below them are still found where they are, after a folder among the places
// kept and one below them were renamed too.
TEST(HeldEntries, DeepPlacesAreKeptWithinTheirLimitWhileAnOperationHoldsThem) {
    // Stays 0 if the setting cannot be read, and the clamp below then gives the lower bound of
    // 4,096.
    std::size_t allowance = 0;
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> allowance;
    // For example, an allowance of 8,192 gives 1,024, raised to 4,096; 65,536 gives 8,192 as it
    // is; and 1,048,576 gives 131,072, cut to 65,536. The result must be worked out as the file
    // system under test does it, or the upper bound checked below is wrong.
    const std::size_t budget = std::clamp<std::size_t>(allowance / 8, 4'096, 65'536);
    struct Case {
        std::size_t levels;
        std::size_t fewest_watches;  // while the operation holds the places
        std::size_t most_watches;
    };
    // At 300 levels there is at least a watch for each folder and room for up to 100 more. At
    // 6,500 the lower bound is 4,000, just under the smallest possible budget of 4,096, so it
    // holds whatever the user's allowance is, and the upper bound is the budget.
    const Case cases[] = {{300, 300, 400}, {6'500, 4'000, budget}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        SandboxMachine machine;
        build_chain(machine, c.levels);
        auto files = file_system();
        const std::size_t before = inotify_watches();
        // The renamed folder is number 250 or 6,450. With the smallest budget the second lies well
        // past the 4,096 places that can be kept, so it tests a change below them.
        const std::size_t renamed_level = c.levels - 50;
        std::size_t held_watches = 0;
        std::string named_text, renamed_text;
        {
            // The inner block ends the operation before the last count of watches. The results
            // needed after it are therefore declared outside.
            OperationScope operation(*files);
            auto held = descend_chain(*files, c.levels);
            ASSERT_TRUE(held);
            auto named = files->final_path_name(held->second);
            named_text = named ? named->text() : error_text(named.error());
            held_watches = inotify_watches() - before;
            // The first of two changes is at the very top, which is among the places kept in both
            // cases. The second is 50 levels above the bottom, and the folder is named once after
            // both.
            std::filesystem::rename(machine.host_path(R"(C:\many)"), machine.host_path(R"(C:\moved)"));
            UniqueFd folder(::open(machine.host_path(R"(C:\moved)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            // Counting from 1, the loop opens one folder less than renamed_level, so the
            // descriptor is the parent and the "d" renamed below is number renamed_level. The
            // expected path counts the same way: for 300 levels the name at position 250 is "e".
            for (std::size_t level = 1; level < renamed_level && folder.valid(); ++level)
                folder.reset(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder.valid());
            ASSERT_EQ(::renameat(folder.get(), "d", folder.get(), "e"), 0);
            named = files->final_path_name(held->second);
            renamed_text = named ? named->text() : error_text(named.error());
        }
        std::string expected = R"(\\?\C:\many)", renamed = R"(\\?\C:\moved)";
        for (std::size_t level = 1; level <= c.levels; ++level) {
            expected += R"(\d)";
            renamed += level == renamed_level ? R"(\e)" : R"(\d)";
        }
        EXPECT_EQ(named_text, expected);
        EXPECT_EQ(renamed_text, renamed);
        EXPECT_GE(held_watches, c.fewest_watches);
        EXPECT_LE(held_watches, c.most_watches);
        // The count must return exactly to what it was before the operation: a watch left behind
        // would go on using up the allowance that the user's other programs share.
        EXPECT_EQ(inotify_watches(), before);
        // At 6,500 levels a path to the bottom would take some 13,000 bytes, past what the host
        // takes in one call, so the chain is taken apart from its top.
        remove_chain(machine.host_path(R"(C:\)"), "moved");
    }
}

// 8,000 folders named "d": far past the depth at which the places kept, had each held its whole
// path, would have filled the bytes given them (some 5,800 levels of such names). Within an
// operation every folder of the way is kept by its own name below the one above (a watch each, up
// to the budget), so each folder is checked from its parent's place, not up to the deepest place
// kept. A folder on a side branch and the deepest, asked in turn, are named where they are, before
// and after a folder between them was renamed.
TEST(HeldEntries, EveryFolderOfAWayFarPastThousandsOfLevelsIsKept) {
    // The side branch leaves the chain at depth 7,900 and the renamed folder is number 7,950. The
    // rename thus changes the path of the deepest folder and leaves that of the side branch as it
    // was.
    constexpr std::size_t levels = 8'000, fork = levels - 100, renamed_level = levels - 50;
    std::size_t allowance = 0;
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> allowance;
    const std::size_t budget = std::clamp<std::size_t>(allowance / 8, 4'096, 65'536);
    SandboxMachine machine;
    build_chain(machine, levels);
    {
        // After as many steps as fork says, the descriptor is the folder at depth 7,900, which
        // gets "e" with "f" in it beside the "d" it already has.
        UniqueFd folder(::open(machine.host_path(R"(C:\many)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t level = 0; level < fork && folder.valid(); ++level)
            folder.reset(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        ASSERT_EQ(::mkdirat(folder.get(), "e", 0755), 0);
        ASSERT_EQ(::mkdirat(folder.get(), "e/f", 0755), 0);
    }
    auto files = file_system();
    const std::size_t before = inotify_watches();
    std::size_t held_watches = 0;
    std::string answers;
    bool renamed = false;
    {
        OperationScope operation(*files);
        auto deepest = files->create_file(WindowsPath(R"(C:\many)"), OpenRequest::entry_itself());
        std::optional<FileHandle> side;
        for (std::size_t level = 0; level < levels && deepest; ++level) {
            ASSERT_TRUE(files->list_directory(*deepest));
            // At this step the handle is the folder at depth 7,900, before the walk goes on into
            // its "d". The branch is walked and listed in passing and its last folder stays held
            // to the end, so two ways that part here are known at once.
            if (level == fork) {
                auto e = files->create_file_at(*deepest, "e", OpenRequest::entry_itself());
                ASSERT_TRUE(e && files->list_directory(*e));
                auto f = files->create_file_at(*e, "f", OpenRequest::entry_itself());
                ASSERT_TRUE(f && files->list_directory(*f));
                side = std::move(*f);
            }
            deepest = files->create_file_at(*deepest, "d", OpenRequest::entry_itself());
        }
        ASSERT_TRUE(deepest && side);
        // "ds" is the number of "d" folders on the way and "tail" what follows them. The flag is
        // read at each call, so after the rename position 7,950 is expected to read "x"; with ds
        // at 7,900 that position is not reached. A mismatch gives "elsewhere" and not a path of
        // some 16,000 characters.
        const auto ask = [&](const FileHandle& held, std::size_t ds, std::string_view tail) {
            auto named = files->final_path_name(held);
            std::string expected = R"(\\?\C:\many)";
            for (std::size_t level = 1; level <= ds; ++level) expected += renamed && level == renamed_level ? R"(\x)" : R"(\d)";
            expected += tail;
            answers += !named ? error_text(named.error()) : named->text() == expected ? "here" : "elsewhere";
            answers += ' ';
        };
        // The two are asked in turn, and the deepest once more, so that answering for one way must
        // not spoil what is known of the other.
        ask(*deepest, levels, "");
        ask(*side, fork, R"(\e\f)");
        ask(*deepest, levels, "");
        held_watches = inotify_watches() - before;
        UniqueFd folder(::open(machine.host_path(R"(C:\many)").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (std::size_t level = 1; level < renamed_level && folder.valid(); ++level)
            folder.reset(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        ASSERT_EQ(::renameat(folder.get(), "d", folder.get(), "x"), 0);
        // Set only once the host has made the change, since the expected paths built in the next
        // two questions depend on it.
        renamed = true;
        ask(*deepest, levels, "");
        ask(*side, fork, R"(\e\f)");
    }
    EXPECT_EQ(answers, "here here here here here ");
    // With the smallest budget at least 4,096 watches are expected. With a budget above 8,000 it
    // is at least one for each of the 8,000 levels, so none on the way may have been left out.
    EXPECT_GE(held_watches, std::min(levels, budget));
    EXPECT_EQ(inotify_watches(), before);
    remove_chain(machine.host_path(R"(C:\)"), "many");
}

// " (deleted)" is what the host appends to the path of a removed entry's descriptor. An entry
// named so is there like any other: it is named, changed and deleted; and an entry that a handle
// holds is gone only once no name leads to it, not once its name ends so.
TEST(HeldEntries, AnEntryIsGoneWhenNoNameLeadsToItWhateverItsName) {
    // "folder" decides whether the entry is made as a folder or as a file before it is opened, so
    // one function can serve both kinds.
    struct Case {
        const char* name;
        bool folder;
        std::function<std::string(FileSystem&, SandboxMachine&, const FileHandle& held)> run;
        std::string expected;
    };
    // A count of 0 is how an entry without any name left shows itself through a handle that is
    // still open.
    const auto links = [](FileSystem& files, const FileHandle& held) {
        auto information = files.file_information(held);
        return information ? std::to_string(information->number_of_links) : error_text(information.error());
    };
    const auto named = [](FileSystem& files, const FileHandle& held) {
        auto path = files.final_path_name(held);
        return path ? path->text() : error_text(path.error());
    };
    // The small helpers are captured by value, so the copy stored in a case needs nothing from
    // outside. Before the deletion the entry is named in full, ending included. After it the name
    // is gone from the host, naming gives error 2, file not found, and no links are left, all
    // through the same open handle.
    const auto deleted_by_handle = [links, named](FileSystem& files, SandboxMachine& machine, const FileHandle& held) {
        const std::string before = named(files, held);
        auto deleted = files.delete_by_handle(held);
        if (!deleted) return before + " / " + error_text(deleted.error());
        return fmt::format("{} / there {} / {} / links {}", before, machine.exists(R"(C:\d\b (deleted))"), named(files, held),
                           links(files, held));
    };
    const auto renamed_so = [links, named](FileSystem& files, SandboxMachine& machine, const FileHandle& held) {
        // Renamed on the host while held, from one name with this ending to another. The entry
        // must be named by its new name and not be taken for removed.
        std::filesystem::rename(machine.host_path(R"(C:\d\b (deleted))"), machine.host_path(R"(C:\d\c (deleted))"));
        // Only zero is told apart from the rest, because the number of links a folder has differs
        // between host file systems.
        return fmt::format("{} / links {}", named(files, held), links(files, held) == "0" ? "0" : "some");
    };
    const std::vector<Case> cases{
        {"a file, deleted through its handle", false, deleted_by_handle,
         R"(\\?\C:\d\b (deleted) / there false / error 2 / links 0)"},
        {"a folder, deleted through its handle", true, deleted_by_handle,
         R"(\\?\C:\d\b (deleted) / there false / error 2 / links 0)"},
        {"a file, deleted through its folder's handle", false,
         [](FileSystem& files, SandboxMachine& machine, const FileHandle&) -> std::string {
             // The file is still held by the handle opened before the case ran. The deletion goes
             // through a second handle, that of the folder, and the name must be gone although the
             // first is open.
             auto folder = files.create_file(WindowsPath(R"(C:\d)"), OpenRequest::entry_itself());
             if (!folder) return error_text(folder.error());
             auto entry = listed(files, *folder, "b (deleted)");
             if (!entry) return "not listed";
             auto deleted = files.delete_file_at(*folder, "b (deleted)", *entry);
             return deleted ? fmt::format("there {}", machine.exists(R"(C:\d\b (deleted))")) : error_text(deleted.error());
         },
         "there false"},
        {"a file renamed to such a name while held", false, renamed_so, R"(\\?\C:\d\c (deleted) / links some)"},
        {"a folder renamed to such a name while held", true, renamed_so, R"(\\?\C:\d\c (deleted) / links some)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        if (c.folder)
            machine.make_directory(R"(C:\d\b (deleted))");
        else
            machine.write_file(R"(C:\d\b (deleted))", "kept");
        auto files = file_system();
        auto held = files->create_file(WindowsPath(R"(C:\d\b (deleted))"), deleting);
        ASSERT_TRUE(held) << error_text(held.error());
        EXPECT_EQ(c.run(*files, machine, *held), c.expected);
    }
}

// A program whose image was removed is shown by its own name, as its snapshot entry and full
// image name were before; a program named so on disk keeps its whole name.
TEST(HeldEntries, AProgramNamedLikeARemovedImageKeepsItsName) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\bin)");
    struct Started {
        std::string name;
        bool removed;
        pid_t pid = 0;
    };
    // Linux adds " (deleted)" to the image path of a process whose file was removed. Both programs
    // therefore have a path with the same ending, though for the first it belongs to the name and
    // for the second it does not.
    std::vector<Started> programs{{"nap (deleted)", false}, {"gone", true}};
    for (auto& program : programs) {
        const auto image = machine.host_path(R"(C:\bin)") / program.name;
        // A copy gives the process an image with a name of its own that can be removed without
        // touching the system's program. It sleeps 30 seconds, so it is still running when asked
        // and ends by itself if the test stops early.
        std::filesystem::copy_file("/bin/sleep", image);
        std::filesystem::permissions(image, std::filesystem::perms::owner_all);
        const std::string path = image.string();
        char* arguments[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
        // posix_spawn returns the error number itself, so 0 is success. The image is removed only
        // after that, once the process has been started from it.
        ASSERT_EQ(::posix_spawn(&program.pid, path.c_str(), nullptr, nullptr, arguments, environ), 0);
        if (program.removed) std::filesystem::remove(image);
    }
    auto processes = platform::win32::processes();
    auto snapshot = processes->create_snapshot();
    ASSERT_TRUE(snapshot);
    // Collected by process id, because the snapshot also holds the other processes it finds. A
    // program missing from it reads as an empty name below, which fails the comparison.
    std::map<pid_t, std::string> shown;
    while (auto entry = (*snapshot)->next()) shown[static_cast<pid_t>(entry->process_id)] = entry->exe_file;
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        EXPECT_EQ(shown[program.pid], program.name);
        auto image = processes->full_image_name(static_cast<std::uint32_t>(program.pid));
        ASSERT_TRUE(image) << error_text(image.error());
        // Only the end of the path is compared: the folder and the name. The removed program must
        // end in \bin\gone, and the one still on disk in \bin\nap (deleted).
        EXPECT_TRUE(image->ends_with("\\bin\\" + program.name)) << *image;
        ::kill(program.pid, SIGKILL);
        ::waitpid(program.pid, nullptr, 0);
    }
}

}  // namespace held_entries_test
