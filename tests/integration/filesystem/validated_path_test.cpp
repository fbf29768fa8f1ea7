/*
 * Checks which paths are accepted for use on the emulated file system, and with what message and
 * error kind the others are refused. A path goes through validation of its components and then
 * resolution to its stored name, and access_validated_path does both twice so that a change in
 * between is noticed. The tests build a tree on a sandbox machine, then inject faults or swaps
 * into the file calls to reach a given step. A fault stays in force until it is cleared or used
 * up, so the order of setup, faults and calls matters within a test.
 */
#include "core/filesystem/validated_path.hpp"

#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/windows/path_identity.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace validated_path_test {

using namespace quillfern::core::filesystem;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

// The two parts of an error the tests compare; the message tells which step refused, the kind how
// callers may treat it.
struct Refusal {
    std::string message;
    PlatformErrorKind kind;
};

// Gives nullopt for an accepted path. Each refusal passing through here is also checked to report
// that nothing can have been changed, as these calls just examine paths.
template <typename T>
std::optional<Refusal> refusal(const quillfern::core::shared::PlatformResult<T>& result) {
    if (result) return std::nullopt;
    EXPECT_FALSE(result.error().mutation_possible);
    return Refusal{result.error().message, result.error().kind};
}

}  // namespace

TEST(ValidatedPath, OrdinaryPathsResolveToTheirStoredCase) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Documents\Report.txt)", "x");
    auto path = metadata::access_validated_path(*file_system(), R"(c:\users\alice\documents\report.txt)");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->text(), R"(\\?\C:\Users\alice\Documents\Report.txt)");
    // A drive root keeps its trailing separator, while an ordinary folder loses it. A path that
    // already has the prefix does not get a second one.
    EXPECT_EQ(metadata::access_validated_path(*file_system(), R"(C:\)")->text(), R"(\\?\C:\)");
    EXPECT_EQ(metadata::access_validated_path(*file_system(), R"(\\?\C:\Users\alice\)")->text(), R"(\\?\C:\Users\alice)");

    // A relative path is examined below the current directory.
    machine.write_file(R"(C:\Users\alice\reports\old.log)");
    ASSERT_TRUE(file_system()->set_current_directory(R"(C:\Users\alice)"));
    EXPECT_EQ(metadata::access_validated_path(*file_system(), R"(reports\old.log)")->text(), R"(\\?\C:\Users\alice\reports\old.log)");
    // Added once the relative path has resolved, so the refusal below comes from the lookup of the
    // current directory and not from the path itself.
    machine.faults().add(FaultRule::fail("current_directory", std::nullopt, 5));
    auto refused = refusal(metadata::validate_path_metadata(*file_system(), R"(reports\old.log)"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "locate current directory: PermissionDenied");
    EXPECT_EQ(refused->kind, PlatformErrorKind::AccessDenied);
}

TEST(ValidatedPath, RefusesLinksAndPlaceholdersAnywhereOnTheWay) {
    SandboxMachine machine;
    machine.write_file(R"(C:\data\real\inner\file.txt)", "x");
    // The target is relative to the folder holding the link, so C:\data\link leads to
    // C:\data\real.
    machine.make_symlink(R"(C:\data\link)", "real");
    machine.make_symlink(R"(C:\data\real\inner\last)", "file.txt");
    machine.write_file(R"(C:\data\real\cloud.txt)", "placeholder");
    machine.write_file(R"(C:\data\real\away.txt)", "archived");
    machine.make_directory(R"(C:\data\real\offline)");
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\data\real\cloud.txt)", file_attribute::recall_on_data_access,
                                                           file_attribute::recall_on_data_access));
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\data\real\away.txt)", file_attribute::offline, file_attribute::offline));
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\data\real\offline)", file_attribute::offline, file_attribute::offline));

    // The rejected component comes last in some paths and midway in others. In the last path x was
    // never created, yet the answer is the refusal and not NotFound: the offline folder above it
    // is met first.
    for (const char* path : {R"(C:\data\link)", R"(C:\data\link\inner\file.txt)", R"(C:\data\real\inner\last)",
                             R"(C:\data\real\cloud.txt)", R"(C:\data\real\away.txt)", R"(C:\data\real\offline\x)"}) {
        auto refused = refusal(metadata::access_validated_path(*file_system(), path));
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->message, "path contains a link or reparse point") << path;
        EXPECT_EQ(refused->kind, PlatformErrorKind::InvalidPath) << path;
    }
    // The same file that was refused through the link is accepted by its direct path, so the
    // refusals above come from the link and not from the tree.
    EXPECT_TRUE(metadata::access_validated_path(*file_system(), R"(C:\data\real\inner\file.txt)"));

    // The first missing component is reported, before anything below it.
    auto missing = refusal(metadata::validate_path_metadata(*file_system(), R"(C:\data\gone\deeper\x.txt)"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message, "validate path metadata: NotFound");
    EXPECT_EQ(missing->kind, PlatformErrorKind::Io);
    // Both ways of reading the folder's metadata, opening it and listing it, are made to fail, so
    // the denial cannot be avoided by falling back from one to the other. Error 5 must surface as
    // AccessDenied, unlike the missing folder above, which is Io.
    machine.faults().add(FaultRule::fail("create_file", R"(C:\data\real)", 5));
    machine.faults().add(FaultRule::fail("find_first_file", R"(C:\data\real)", 5));
    EXPECT_EQ(refusal(metadata::validate_path_metadata(*file_system(), R"(C:\data\real\inner)"))->kind, PlatformErrorKind::AccessDenied);
}

// No path longer than 32,767 UTF-16 units names anything on Windows: such a path is refused before
// anything on the disk is read (every read answers access denied here, so a read would show), and
// however long it is. Up to the limit, the path is examined as usual, counted in UTF-16 units
// rather than bytes.
TEST(ValidatedPath, RefusesPathsLongerThanWindowsTakesBeforeReadingAnything) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\Users)");
    ASSERT_TRUE(file_system()->set_current_directory(R"(C:\Users)"));
    // Added after the folder and the current directory are in place, as the rule covers the whole
    // drive from here on.
    machine.faults().add(FaultRule::fail("*", R"(C:\)", 5).and_below());
    // C:\ and names of `name_units` units each, filled up with x to exactly `units` units.
    const auto of_length = [](std::size_t units, std::string_view name, std::size_t name_units) {
        std::string text = R"(C:\)";
        std::size_t count = 3;
        // A name is added only if it and its separator still fit. With one-unit names and a limit
        // of 32,767, 16,382 rounds of 2 units reach 3 + 32,764 = 32,767 and no x is needed; for
        // 32,768 the loop stops at the same count and one x is added.
        while (count + name_units + 1 <= units) {
            text.append(name).push_back('\\');
            count += name_units + 1;
        }
        text.append(units - count, 'x');
        return text;
    };
    struct Case {
        std::string name;
        std::string path;
        bool too_long;
    };
    // The accented case has 32,767 units but 49,149 bytes, so counting bytes would wrongly refuse
    // it. The four-byte case has 32,768 units but fewer than 22,000 characters, so counting
    // characters would wrongly let it pass. The relative path is short enough by itself, but
    // C:\Users and a separator add 9 units to its 32,760 and make 32,769.
    const Case cases[] = {
        {"32,767 units", of_length(32'767, "a", 1), false},
        {"32,768 units", of_length(32'768, "a", 1), true},
        {"16,000 names, just below", of_length(32'002, "a", 1), false},
        {"64,000 names", of_length(128'003, "a", 1), true},
        {"two bytes a unit, up to the limit", of_length(32'767, "\u00E9", 1), false},
        {"four bytes two units, past it", of_length(32'768, "\U0001F600", 2), true},
        {"relative, past it once completed", std::string(32'760, 'r'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = refusal(metadata::access_validated_path(*file_system(), c.path));
        ASSERT_TRUE(refused);
        // No case succeeds, so the kind tells how far it got: InvalidPath means the length check
        // stopped it, AccessDenied that the length was accepted and the disk was read.
        EXPECT_EQ(refused->kind, c.too_long ? PlatformErrorKind::InvalidPath : PlatformErrorKind::AccessDenied) << refused->message;
        if (c.too_long) EXPECT_EQ(refused->message, "path is longer than Windows allows");
    }
    // The directory entry the user picks is held to the same limit.
    auto picked = quillfern::platform::windows::path_identity::resolve_directory_entry(of_length(40'000, "a", 1));
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error().kind, PlatformErrorKind::InvalidPath);
    EXPECT_EQ(picked.error().message, "path is longer than Windows allows");
}

TEST(ValidatedPath, PlainLocalDirectories) {
    SandboxMachine machine;
    machine.write_file(R"(C:\p\file.txt)");
    machine.make_directory(R"(C:\p\dir)");
    machine.make_directory(R"(C:\p\offline)");
    machine.make_symlink(R"(C:\p\link)", "dir");
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\p\offline)", file_attribute::offline, file_attribute::offline));
    EXPECT_TRUE(is_plain_local_directory(*file_system(), R"(C:\p\dir)"));
    EXPECT_TRUE(is_plain_local_directory(*file_system(), R"(C:\)"));
    EXPECT_FALSE(is_plain_local_directory(*file_system(), R"(C:\p\file.txt)"));
    EXPECT_FALSE(is_plain_local_directory(*file_system(), R"(C:\p\missing)"));
    // The link points to a plain folder, but the link itself is judged and not its target.
    EXPECT_FALSE(is_plain_local_directory(*file_system(), R"(C:\p\link)"));
    // Created through the real folder and then asked for through the link. access_validated_path
    // would refuse such a path, so this check cannot stand in for it.
    machine.make_directory(R"(C:\p\dir\sub)");
    EXPECT_TRUE(is_plain_local_directory(*file_system(), R"(C:\p\link\sub)"));  // the path itself, below a link
    EXPECT_FALSE(is_plain_local_directory(*file_system(), R"(C:\p\offline)"));
}

// The file system changes between the check and the use: the second validation or resolution
// notices it, whichever sees it first. Opens of the target path, in order: validate (1),
// resolve (2), validate again (3), resolve again (4).
TEST(ValidatedPath, RefusesAPathSwappedBetweenCheckAndUse) {
    SandboxMachine machine;
    const std::string target = R"(C:\swap\Data)";
    // Renames and removals are done directly on the host's files, so they do not pass through the
    // emulated create_file and do not count as opens.
    auto host = [&](const char* windows) { return machine.host_path(windows); };
    // Gives each case a fresh tree and no leftover rule, since the previous case has moved,
    // replaced or removed the folder.
    auto reset = [&] {
        std::filesystem::remove_all(host(R"(C:\swap)"));
        machine.make_directory(R"(C:\swap\Data)");
        machine.faults().clear();
    };
    struct Case {
        const char* name;
        // The number of opens of the target let through before the swap runs. With 2, validation
        // and resolution finish normally and the swap happens as the third open, the second
        // validation, begins.
        std::uint64_t after;
        std::function<void()> swap;
        std::string message;
        PlatformErrorKind kind;
    };
    const Case cases[] = {
        {"replaced by a link before the second validation", 2,
         [&] {
             std::filesystem::rename(host(R"(C:\swap\Data)"), host(R"(C:\swap\elsewhere)"));
             machine.make_symlink(R"(C:\swap\Data)", "elsewhere");
         },
         "path contains a link or reparse point", PlatformErrorKind::InvalidPath},
        {"replaced by another folder of the same name", 3,
         [&] {
             // The old folder is moved aside and not deleted. As both exist at once they cannot
             // share an identity, and since the path text is the same, identity is what gives the
             // change away.
             std::filesystem::rename(host(R"(C:\swap\Data)"), host(R"(C:\swap\old)"));
             machine.make_directory(R"(C:\swap\Data)");
         },
         "path changed during validation", PlatformErrorKind::InvalidPath},
        {"replaced by a folder spelled differently", 3,
         [&] {
             // The target is still found because lookup ignores case, but its stored name is now
             // DATA.
             std::filesystem::rename(host(R"(C:\swap\Data)"), host(R"(C:\swap\old)"));
             machine.make_directory(R"(C:\swap\DATA)");
         },
         "path changed during validation", PlatformErrorKind::InvalidPath},
        {"replaced by a link before the second resolution", 3,
         [&] {
             // The swap is the same as in the first case, one open later: the last validation has
             // passed, so the link is noticed by where it resolves to and the message differs.
             std::filesystem::rename(host(R"(C:\swap\Data)"), host(R"(C:\swap\elsewhere)"));
             machine.make_symlink(R"(C:\swap\Data)", "elsewhere");
         },
         "path changed during validation", PlatformErrorKind::InvalidPath},  // the link leads elsewhere
        {"removed before the first resolution", 1, [&] { std::filesystem::remove_all(host(R"(C:\swap\Data)")); },
         "access path: NotFound", PlatformErrorKind::Io},
    };
    for (const auto& c : cases) {
        reset();
        // The swap must run once: a second run would try to rename a folder that has already been
        // moved.
        machine.faults().add(FaultRule::run("create_file", target, c.swap).after(c.after).only(1));
        auto refused = refusal(metadata::access_validated_path(*file_system(), target));
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(refused->message, c.message) << c.name;
        EXPECT_EQ(refused->kind, c.kind) << c.name;
    }
    // Without a swap the same path is accepted, so the refusals above are due to the changes.
    reset();
    EXPECT_TRUE(metadata::access_validated_path(*file_system(), target));
}

}  // namespace validated_path_test
