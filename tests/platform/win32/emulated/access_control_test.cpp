// Another user's entries on an emulated drive: the session cannot delete or change them (5), as
// Windows refuses a user's token another user's files, unless the session runs elevated. The host
// user running the tests (root on CI) is an ordinary user here.
#include "core/filesystem/file_system.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace access_control_test {

using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;

namespace {

namespace stdfs = std::filesystem;

constexpr uid_t other_user = 54321;

std::uint32_t code_of(const IoStatus& status) { return status ? 0 : status.error().windows_code.value_or(0); }

IoStatus opened(const IoResult<FileHandle>& handle) {
    if (!handle) return std::unexpected(handle.error());
    return {};
}

OpenRequest request(std::uint32_t access, CreationDisposition disposition = CreationDisposition::OpenExisting,
                    std::uint32_t flags = file_flag::backup_semantics | file_flag::open_reparse_point) {
    return {access, share_mode::all, disposition, flags};
}

using Change = std::function<IoStatus(FileSystem&, const std::string&)>;

struct NamedChange {
    const char* name;
    Change run;
};

// Every way of changing an entry the facility offers.
const std::vector<NamedChange>& changes() {
    static const std::vector<NamedChange> all{
        {"delete_file", [](FileSystem& f, const std::string& p) { return f.delete_file(p); }},
        {"remove_directory", [](FileSystem& f, const std::string& p) { return f.remove_directory(p); }},
        {"rename", [](FileSystem& f, const std::string& p) { return f.move_file(p, p + ".moved", 0); }},
        {"replace", [](FileSystem& f, const std::string&) { return f.move_file(R"(C:\t\mine.txt)", R"(C:\t\file.txt)", move_flag::replace_existing); }},
        {"open to write", [](FileSystem& f, const std::string& p) { return opened(f.create_file(p, request(access_right::write_data))); }},
        {"open to delete", [](FileSystem& f, const std::string& p) { return opened(f.create_file(p, request(access_right::delete_access))); }},
        {"open to set attributes", [](FileSystem& f, const std::string& p) { return opened(f.create_file(p, request(access_right::write_attributes))); }},
        {"truncate", [](FileSystem& f, const std::string& p) {
             return opened(f.create_file(p, request(access_right::generic_write, CreationDisposition::TruncateExisting)));
         }},
        {"overwrite", [](FileSystem& f, const std::string& p) {
             return opened(f.create_file(p, request(access_right::generic_write, CreationDisposition::CreateAlways)));
         }},
        {"set attributes", [](FileSystem& f, const std::string& p) { return f.set_file_attributes(p, file_attribute::hidden); }},
    };
    return all;
}

Change change_named(std::string_view name) {
    for (const auto& c : changes())
        if (name == c.name) return c.run;
    ADD_FAILURE() << "no change " << name;
    return {};
}

// C:\t with the four kinds of entries another user holds, and the session's own file beside them.
class OtherUsersEntries : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
        machine.write_file(R"(C:\t\file.txt)", "theirs");
        machine.make_directory(R"(C:\t\folder)");
        machine.write_file(R"(C:\t\holder\theirs.txt)", "theirs");
        machine.write_file(R"(C:\t\target.txt)", "mine");
        machine.write_file(R"(C:\t\mine.txt)", "mine");
        machine.make_symlink(R"(C:\t\link)", machine.host_path(R"(C:\t\target.txt)").string());
        for (const char* path : {R"(C:\t\file.txt)", R"(C:\t\folder)", R"(C:\t\holder\theirs.txt)", R"(C:\t\link)"})
            ASSERT_EQ(::lchown(machine.host_path(path).c_str(), other_user, static_cast<gid_t>(-1)), 0) << path;
    }

    // Everything as it was set up: names, owners, contents, the link and its target.
    void expect_untouched() {
        EXPECT_EQ(machine.read_file(R"(C:\t\file.txt)"), "theirs");
        EXPECT_EQ(machine.read_file(R"(C:\t\holder\theirs.txt)"), "theirs");
        EXPECT_EQ(machine.read_file(R"(C:\t\target.txt)"), "mine");
        EXPECT_EQ(machine.read_file(R"(C:\t\mine.txt)"), "mine");
        EXPECT_TRUE(stdfs::is_directory(machine.host_path(R"(C:\t\folder)")));
        EXPECT_TRUE(stdfs::is_symlink(machine.host_path(R"(C:\t\link)")));
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(machine.host_path(R"(C:\t)")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"file.txt", "folder", "holder", "link", "mine.txt", "target.txt"}));
        auto attributes = [&](const char* path) {
            auto handle = files().create_file(path, OpenRequest::entry_itself());
            return handle ? files().file_information(*handle)->attributes : 0u;
        };
        EXPECT_EQ(attributes(R"(C:\t\file.txt)") & file_attribute::hidden, 0u);
        EXPECT_EQ(attributes(R"(C:\t\folder)") & file_attribute::hidden, 0u);
    }

    FileSystem& files() { return *file_system(); }

    SandboxMachine machine;
};

struct Refusal {
    const char* path;
    const char* change;
    std::uint32_t code;
};

}  // namespace

TEST_F(OtherUsersEntries, NoChangeReachesThemAndReadingStillWorks) {
    const Refusal refusals[] = {
        {R"(C:\t\file.txt)", "delete_file", 5},
        {R"(C:\t\file.txt)", "rename", 5},
        {R"(C:\t\file.txt)", "replace", 5},
        {R"(C:\t\file.txt)", "open to write", 5},
        {R"(C:\t\file.txt)", "open to delete", 5},
        {R"(C:\t\file.txt)", "open to set attributes", 5},
        {R"(C:\t\file.txt)", "truncate", 5},
        {R"(C:\t\file.txt)", "overwrite", 5},
        {R"(C:\t\file.txt)", "set attributes", 5},
        {R"(C:\t\folder)", "remove_directory", 5},
        {R"(C:\t\folder)", "rename", 5},
        {R"(C:\t\folder)", "open to delete", 5},
        {R"(C:\t\folder)", "set attributes", 5},
        // The session's own folder goes only once it is empty, and the other user's file in it stays.
        {R"(C:\t\holder)", "remove_directory", 145},
        {R"(C:\t\holder\theirs.txt)", "delete_file", 5},
        {R"(C:\t\holder\theirs.txt)", "rename", 5},
        // A link is the entry its owner made: removing or renaming it is refused, what it leads to is the session's.
        {R"(C:\t\link)", "delete_file", 5},
        {R"(C:\t\link)", "rename", 5},
        {R"(C:\t\link)", "open to delete", 5},
    };
    for (const auto& refusal : refusals) {
        auto change = change_named(refusal.change);
        ASSERT_TRUE(change);
        EXPECT_EQ(code_of(change(files(), refusal.path)), refusal.code) << refusal.change << " " << refusal.path;
    }
    expect_untouched();

    // Reading is no change; the file the link leads to is the session's own and can be written.
    EXPECT_TRUE(files().create_file(R"(C:\t\file.txt)", OpenRequest::read_data()));
    EXPECT_TRUE(files().create_file(R"(C:\t\holder\theirs.txt)", OpenRequest::read_data()));
    EXPECT_TRUE(files().create_file(R"(C:\t\link)", request(access_right::write_data, CreationDisposition::OpenExisting,
                                                           file_flag::backup_semantics)));
    // The session may still add its own entries to its own folder that holds another user's file.
    EXPECT_TRUE(files().create_directory(R"(C:\t\holder\new)"));
    EXPECT_TRUE(files().remove_directory(R"(C:\t\holder\new)"));
    expect_untouched();
}

TEST_F(OtherUsersEntries, TheSessionsOwnEntriesChangeAsBefore) {
    EXPECT_EQ(code_of(change_named("set attributes")(files(), R"(C:\t\mine.txt)")), 0u);
    EXPECT_EQ(code_of(change_named("rename")(files(), R"(C:\t\mine.txt)")), 0u);
    EXPECT_EQ(code_of(change_named("delete_file")(files(), R"(C:\t\mine.txt.moved)")), 0u);
    EXPECT_EQ(code_of(change_named("delete_file")(files(), R"(C:\t\target.txt)")), 0u);
    EXPECT_FALSE(machine.exists(R"(C:\t\mine.txt.moved)"));
    EXPECT_FALSE(machine.exists(R"(C:\t\target.txt)"));
}

TEST_F(OtherUsersEntries, AnElevatedSessionMayChangeThem) {
    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"elevated", true}}; });
    EXPECT_EQ(code_of(change_named("set attributes")(files(), R"(C:\t\file.txt)")), 0u);
    EXPECT_EQ(code_of(change_named("rename")(files(), R"(C:\t\folder)")), 0u);
    EXPECT_EQ(code_of(change_named("replace")(files(), "")), 0u);
    EXPECT_EQ(code_of(change_named("delete_file")(files(), R"(C:\t\holder\theirs.txt)")), 0u);
    EXPECT_EQ(code_of(change_named("remove_directory")(files(), R"(C:\t\holder)")), 0u);
    EXPECT_EQ(code_of(change_named("delete_file")(files(), R"(C:\t\link)")), 0u);
    EXPECT_EQ(machine.read_file(R"(C:\t\file.txt)"), "mine");
    EXPECT_FALSE(machine.exists(R"(C:\t\holder)"));
    EXPECT_FALSE(machine.exists(R"(C:\t\link)"));
    EXPECT_EQ(machine.read_file(R"(C:\t\target.txt)"), "mine");

    // An elevation section of the wrong shape is refused with the document.
    EXPECT_THROW(machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"elevated", "yes"}}; }),
                 std::runtime_error);
}

}  // namespace access_control_test
