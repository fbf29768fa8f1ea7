// What a scan saw of the sources, as an execution asks it: roots and folders compared by
// identity, files replaced by folders, sources the scan never saw, the scope keys and the store.
#include "core/cleanup/scanned_sources.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillfern::core::cleanup::scanned_sources::scanned_sources_test {
namespace {

using filesystem::WindowsPath;

TEST(ScannedSources, VerdictsFollowTheEntryNotItsPath) {
    tests::SandboxMachine machine;
    const std::string root = R"(C:\Cache)";
    machine.make_directory(root + R"(\kept)");
    machine.make_directory(root + R"(\swapped)");
    machine.write_file(root + R"(\file.bin)", "x");
    auto files = filesystem::file_system();
    auto identity = [&](const std::string& path) { return identity_of(*files, WindowsPath(path)); };

    RuleSources scanned;
    scanned.add_root(WindowsPath(root), identity(root));
    scanned.add_root(WindowsPath(R"(C:\Absent)"), std::nullopt);
    scanned.add_folder(WindowsPath(root + R"(\kept)"), identity(root + R"(\kept)"));
    scanned.add_folder(WindowsPath(root + R"(\swapped)"), identity(root + R"(\swapped)"));
    scanned.add_folder(WindowsPath(root + R"(\unreadable)"), std::nullopt);
    scanned.add_file(WindowsPath(root + R"(\file.bin)"));

    // The swapped folder is another folder now; the file became a folder; a new folder appeared.
    std::filesystem::rename(machine.host_path(root + R"(\swapped)"), machine.host_path(R"(C:\moved-away)"));
    machine.make_directory(root + R"(\swapped)");
    std::filesystem::remove(machine.host_path(root + R"(\file.bin)"));
    machine.make_directory(root + R"(\file.bin)");
    machine.make_directory(root + R"(\new)");
    machine.make_directory(root + R"(\unreadable)");
    machine.make_directory(R"(C:\Absent)");

    struct Case {
        std::string path;
        Verdict expected;
    };
    const Case folders[] = {
        {root + R"(\kept)", Verdict::Unchanged},     {root + R"(\KEPT\)", Verdict::Unchanged},
        {root + R"(\swapped)", Verdict::Changed},    {root + R"(\file.bin)", Verdict::Changed},
        {root + R"(\unreadable)", Verdict::Changed}, {root + R"(\new)", Verdict::NotScanned},
    };
    for (const auto& c : folders) EXPECT_EQ(check_folder(scanned, WindowsPath(c.path), *identity(c.path)), c.expected) << c.path;
    // In the extended-length form a deletion uses, the same verdict.
    EXPECT_EQ(check_folder(scanned, WindowsPath(R"(\\?\C:\Cache\swapped)"), *identity(root + R"(\swapped)")), Verdict::Changed);

    EXPECT_EQ(check_root(scanned, WindowsPath(root), identity(root)), Verdict::Unchanged);
    EXPECT_EQ(check_root(scanned, WindowsPath(R"(C:\Absent)"), identity(R"(C:\Absent)")), Verdict::NotScanned);
    EXPECT_EQ(check_root(scanned, WindowsPath(R"(C:\Other)"), std::nullopt), Verdict::NotScanned);
    EXPECT_EQ(check_root(scanned, WindowsPath(root), std::nullopt), Verdict::Changed);
    EXPECT_TRUE(root_was_present(scanned, WindowsPath(root)));
    EXPECT_FALSE(root_was_present(scanned, WindowsPath(R"(C:\Absent)")));

    // The root itself replaced by another folder.
    std::filesystem::rename(machine.host_path(root), machine.host_path(R"(C:\Cache-old)"));
    machine.make_directory(root);
    EXPECT_EQ(check_root(scanned, WindowsPath(root), identity(root)), Verdict::Changed);
    // A link where a folder was is never the same entry.
    machine.make_symlink(R"(C:\Link)", machine.host_path(R"(C:\moved-away)").string());
    scanned.add_folder(WindowsPath(R"(C:\Link)"), identity(R"(C:\moved-away)"));
    EXPECT_EQ(check_folder(scanned, WindowsPath(R"(C:\Link)"), *identity(R"(C:\Link)")), Verdict::Changed);
}

TEST(ScannedSources, OneRecordPerScopeTheNewestKept) {
    EXPECT_EQ(volumes_scope_key(std::vector<std::string>{"D:\\", "c:\\"}), volumes_scope_key(std::vector<std::string>{"C:\\", "d:\\"}));
    EXPECT_NE(volumes_scope_key(std::vector<std::string>{"C:\\"}), volumes_scope_key(std::vector<std::string>{"C:\\", "D:\\"}));
    EXPECT_NE(custom_scope_key(1), custom_scope_key(2));
    EXPECT_NE(standard_scope_key(), volumes_scope_key({}));

    Store store;
    EXPECT_EQ(*store.find(standard_scope_key()), nullptr);
    auto record = [](std::string rule_id) {
        ScanSources sources;
        sources.rules[rule_id].add_file(WindowsPath(R"(C:\a)"));
        return sources;
    };
    ASSERT_TRUE(store.publish(standard_scope_key(), record("first")));
    ASSERT_TRUE(store.publish(standard_scope_key(), record("second")));
    auto found = store.find(standard_scope_key());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->find("first"), nullptr);
    EXPECT_NE((*found)->find("second"), nullptr);
    // A record already handed out stays whole when a newer one replaces it.
    for (std::uint64_t id = 1; id <= max_records; ++id) store.publish(custom_scope_key(id), record("custom"));
    EXPECT_NE((*found)->find("second"), nullptr);
    EXPECT_EQ(*store.find(standard_scope_key()), nullptr);  // the oldest went
    EXPECT_NE(*store.find(custom_scope_key(1)), nullptr);
}

}  // namespace
}  // namespace quillfern::core::cleanup::scanned_sources::scanned_sources_test
