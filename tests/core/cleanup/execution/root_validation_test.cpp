/*
 * Checks which folders may serve as a cleanup root, once under the conditions for custom rules and
 * once under those for catalogue rules. Each test builds a directory tree in a SandboxMachine and
 * sends Windows paths through two helpers, which reduce the answer to one string: the canonical
 * path when accepted, the refusal text otherwise. The helpers receive no machine but ask
 * windows_platform(), so the sandbox has to be alive while they run. Catalogue checks also depend
 * on the rule's matcher, which can open the Downloads folder.
 */
#include "core/cleanup/execution/root_validation.hpp"

#include "platform/contracts/windows_platform.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

using namespace quillfern::core::cleanup;
using quillfern::core::cleanup::rules::CleanupMatcher;
using quillfern::core::cleanup::rules::CleanupMatcherKind;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::contracts::windows_platform;
using quillfern::tests::SandboxMachine;

namespace {

using K = CleanupMatcherKind;

// The catalogue's stale partial downloads shape, with the given age and extensions.
CleanupMatcher partial_downloads(std::uint64_t days, std::vector<std::string> extensions) {
    // The fields are kind, strings, number and children, so this is an all-of over an age, an
    // extension list and a depth fixed at 3.
    return CleanupMatcher{K::AllOf, {}, 0,
                          {{K::OlderThanDays, {}, days, {}}, {K::ExtensionIn, std::move(extensions), 0, {}}, {K::MaxDepth, {}, 3, {}}}};
}

// Carries neither age nor extensions, so as the default matcher it never qualifies for the
// Downloads exception.
const CleanupMatcher any_file{K::FileOnly, {}, 0, {}};

std::string custom_outcome(std::string_view path) {
    auto checked = rule_execution::validate_custom_root(windows_platform(), WindowsPath(path));
    return checked ? checked->text() : checked.error();
}

std::string catalog_outcome(std::string_view path, const CleanupMatcher& matcher = any_file) {
    auto checked = rule_execution::validate_catalog_root(windows_platform(), WindowsPath(path), matcher);
    return checked ? checked->text() : checked.error();
}

}  // namespace

TEST(RootValidation, CustomAndCatalogueRoots) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users\alice\Cache\Deep)");
    machine.make_directory(R"(C:\Users\alice\Documents\Old)");
    machine.make_directory(R"(C:\Users\alice\AppData\Local\Programs\Tool)");
    machine.make_directory(R"(C:\Users\alice\projects\app\build)");
    machine.make_directory(R"(C:\Users\alice\work\.git\objects)");
    machine.make_directory(R"(C:\Program Files\Vendor)");
    machine.write_file(R"(C:\Users\alice\Cache\file.bin)", "x");
    // The target is a host path, since the link is made on the host's disk. It points at Cache,
    // whose Deep folder is accepted when named directly, so the refusals below come from the link
    // itself.
    machine.make_symlink(R"(C:\Users\alice\Linked)", machine.host_path(R"(C:\Users\alice\Cache)").string());

    struct Case {
        std::string path;
        std::string custom;
        std::string catalog;
    };
    const std::string cache = R"(\\?\C:\Users\alice\Cache\Deep)";
    // Each row gives the path, the custom outcome and the catalogue outcome. Linked\Deep shows
    // that a link in the middle of a path is refused like one at its end. The build folder under
    // projects is open to custom rules and closed to the catalogue, while the folder inside .git
    // is closed to both.
    const std::vector<Case> cases{
        {R"(C:\Users\alice\Cache\Deep)", cache, cache},
        // Spelled differently, the canonical path is what comes back.
        {R"(c:\users\ALICE\cache\deep\)", cache, cache},
        {R"(C:\Users\alice\Linked)", "path contains a link or reparse point", "path contains a link or reparse point"},
        {R"(C:\Users\alice\Linked\Deep)", "path contains a link or reparse point", "path contains a link or reparse point"},
        {R"(C:\Users\alice\Cache\file.bin)", "the custom cleanup root must be a directory", "the cleanup rule root must be a directory"},
        {R"(C:\Users\alice\Cache\Gone)", "validate path metadata: NotFound", "validate path metadata: NotFound"},
        {R"(C:\)", "cleanup root is a volume root", "cleanup root is a volume root"},
        {R"(C:\Program Files\Vendor)", "cleanup root is system protected", "cleanup root is system protected"},
        // The user's content folders are the catalogue's concern only; installed programs the custom rules'.
        {R"(C:\Users\alice\Documents\Old)", R"(\\?\C:\Users\alice\Documents\Old)", "cleanup root contains user content"},
        {R"(C:\Users\alice\AppData\Local\Programs\Tool)", "cleanup root is an application installation directory",
         R"(\\?\C:\Users\alice\AppData\Local\Programs\Tool)"},
        {R"(C:\Users\alice)", "custom cleanup cannot own the user home directory", "automatic cleanup cannot own the user home directory"},
        {R"(C:\Users\alice\projects\app\build)", R"(\\?\C:\Users\alice\projects\app\build)",
         "automatic cleanup cannot own protected user content"},
        {R"(C:\Users\alice\work\.git\objects)", "custom cleanup cannot own protected user content",
         "automatic cleanup cannot own protected user content"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(custom_outcome(c.path), c.custom) << c.path;
        EXPECT_EQ(catalog_outcome(c.path), c.catalog) << c.path;
    }
}

TEST(RootValidation, DownloadsExceptionNeedsTheStalePartialShape) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users\alice\Downloads\Sub)");
    const std::string downloads = R"(\\?\C:\Users\alice\Downloads)";
    const std::string refused = "cleanup root contains user content";
    struct Case {
        std::string label;
        CleanupMatcher matcher;
        std::string expected;
    };
    // The exception starts at 7 days, and 6 is refused. The extensions may be a subset of the four
    // partial-download ones, compared without case or leading dots, so "..CRDOWNLOAD" passes as
    // crdownload. One foreign entry such as zip, or an empty list, spoils the shape. The all-of
    // must also be the outermost matcher: wrapped in an any-of it is refused.
    const std::vector<Case> cases{
        {"the catalogue's shape", partial_downloads(7, {"crdownload", "download", "partial", "part"}), downloads},
        {"upper case and leading dots", partial_downloads(30, {"..CRDOWNLOAD", ".Part"}), downloads},
        {"six days", partial_downloads(6, {"crdownload", "part"}), refused},
        {"an archive extension too", partial_downloads(7, {"crdownload", "zip"}), refused},
        {"no extensions", partial_downloads(7, {}), refused},
        {"not an all-of", any_file, refused},
        {"nested all-of", CleanupMatcher{K::AnyOf, {}, 0, {partial_downloads(7, {"part"})}}, refused},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_outcome(R"(C:\Users\alice\Downloads)", c.matcher), c.expected) << c.label;
    // Below the Downloads folder the refusal always stands; custom roots never use the exception.
    EXPECT_EQ(catalog_outcome(R"(C:\Users\alice\Downloads\Sub)", partial_downloads(7, {"part"})), refused);
    // Accepted with no matcher involved, because the user content refusal belongs to the catalogue
    // check, as with the Documents folder above.
    EXPECT_EQ(custom_outcome(R"(C:\Users\alice\Downloads)"), downloads);
}

TEST(RootValidation, RootReplacedByALinkAfterTheScanIsRefused) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Data\Cache)");
    machine.make_directory(R"(C:\Elsewhere\Precious)");
    machine.write_file(R"(C:\Elsewhere\Precious\keep.txt)", "keep");
    // Proves that the path is acceptable beforehand, so the refusals below can be put down to the
    // swap. A failure here stops the test before anything is removed.
    ASSERT_EQ(custom_outcome(R"(C:\Data\Cache)"), R"(\\?\C:\Data\Cache)");
    // The folder has to go first, because a link cannot be created under a name that is still
    // taken.
    std::filesystem::remove_all(machine.host_path(R"(C:\Data\Cache)"));
    machine.make_symlink(R"(C:\Data\Cache)", machine.host_path(R"(C:\Elsewhere\Precious)").string());
    // The disk is examined again on each call. An answer remembered from the first check would
    // return the path and let a cleanup run on into Precious.
    EXPECT_EQ(custom_outcome(R"(C:\Data\Cache)"), "path contains a link or reparse point");
    EXPECT_EQ(catalog_outcome(R"(C:\Data\Cache)"), "path contains a link or reparse point");
    // Neither validation touched the folder behind the link.
    EXPECT_EQ(machine.read_file(R"(C:\Elsewhere\Precious\keep.txt)"), "keep");
}
