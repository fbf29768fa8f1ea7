/*
 * Checks how directory entries become canonical folder paths and how two paths are compared, all
 * against a sandboxed Windows drive. Each test builds its own SandboxMachine and fills it with
 * folders, files and links. The functions under test then receive only path strings, never the
 * machine, so it must be alive and its tree in place before they are called.
 */
#include "platform/windows/path_identity.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace path_identity_test {

using namespace quillfern::platform::windows::path_identity;
using quillfern::core::filesystem::file_attribute::recall_on_data_access;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::tests::SandboxMachine;

TEST(DirectoryEntries, ResolveToValidatedFolders) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users\alice\Projects\Site)");
    machine.write_file(R"(C:\Users\alice\notes.txt)");
    machine.make_directory(R"(C:\Users\alice\OneDrive\Online)");
    // The folder exists and is a real directory, so this attribute alone accounts for the remote
    // recall refusal expected below.
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\Users\alice\OneDrive\Online)", recall_on_data_access,
                                                           recall_on_data_access));
    machine.make_symlink(R"(C:\Users\alice\shortcut)", "Projects");

    machine.make_symlink(R"(C:\Users\alice\outside)",
                         std::filesystem::relative(machine.root() / "elsewhere", machine.host_path(R"(C:\Users\alice)")).string());
    // The link's target exists on the host, so the NotFound expected for it below cannot be put
    // down to a dangling link.
    std::filesystem::create_directories(machine.root() / "elsewhere");

    // An entry leads to its folder; a link on the way or at the end leads where it points.
    for (const auto& [entry, folder] : std::vector<std::pair<const char*, const char*>>{
             {R"(c:\users\alice\projects\site\)", R"(\\?\C:\Users\alice\Projects\Site)"},
             {R"(C:\Users\alice\shortcut)", R"(\\?\C:\Users\alice\Projects)"},
             {R"(C:\Users\alice\shortcut\Site)", R"(\\?\C:\Users\alice\Projects\Site)"}}) {
        auto resolved = resolve_directory_entry(entry);
        ASSERT_TRUE(resolved) << entry << ": " << resolved.error().message;
        EXPECT_EQ(resolved->text(), folder) << entry;
    }

    struct Case {
        const char* path;
        const char* message;
        PlatformErrorKind kind;
    };
    // Entries refused by a rule give InvalidPath, while failed lookups give Io with the failing
    // step named before NotFound.
    const Case cases[] = {
        {R"(data\reports)", "directory entry must be absolute", PlatformErrorKind::InvalidPath},
        {R"(C:\Users\alice\notes.txt)", "directory entry target is not a directory", PlatformErrorKind::InvalidPath},
        {R"(C:\Users\alice\OneDrive\Online)", "directory entry requires remote recall", PlatformErrorKind::InvalidPath},
        {R"(C:\Users\alice\gone)", "inspect directory entry: NotFound", PlatformErrorKind::Io},
        // Nothing outside the machine's drives can be reached through a link.
        {R"(C:\Users\alice\outside)", "resolve directory entry: NotFound", PlatformErrorKind::Io},
    };
    for (const auto& c : cases) {
        auto result = resolve_directory_entry(c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().message, c.message) << c.path;
        EXPECT_EQ(result.error().kind, c.kind) << c.path;
        EXPECT_FALSE(result.error().mutation_possible);
    }
}

TEST(DirectoryEntries, CanonicalComparison) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Apps\Tool)");
    EXPECT_TRUE(canonical_paths_equal(R"(C:\apps\tool\)", R"(\\?\C:\Apps\Tool)"));
    // Neither path exists, yet they must still compare equal without regard to case.
    EXPECT_TRUE(canonical_paths_equal(R"(C:\missing\x)", R"(c:\MISSING\x)"));
    EXPECT_FALSE(canonical_paths_equal(R"(C:\Apps\Tool)", R"(C:\Apps)"));
    machine.make_symlink(R"(C:\Apps\Current)", "Tool");
    // The two spellings differ beyond case, so equality here depends on following the link to
    // Tool.
    EXPECT_TRUE(canonical_paths_equal(R"(C:\Apps\Current)", R"(C:\Apps\Tool)"));
}

}  // namespace path_identity_test
