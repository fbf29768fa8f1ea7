// Reparse data as FSCTL_GET_REPARSE_POINT hands it over: an application execution alias (a plain
// host file the machine shows as a reparse point), symbolic links, and entries that are none.
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/emulated/reparse_points.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>

namespace reparse_data_test {

using namespace quillfern::platform::win32;
using namespace quillfern::platform::win32::emulated;
using quillfern::core::filesystem::OpenRequest;
using quillfern::core::filesystem::WindowsPath;
namespace fs = quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;

namespace {

// Opens entries of the emulated machine as themselves, without following them, and decodes the raw
// buffers that get_reparse_point returns. Fields are read by byte offset through little_endian,
// which starts at the highest byte and shifts down, so 02 00 00 00 gives 2; at() throws if a field
// lies past the end, which fails the test. The strings of an alias go through alias_texts. What
// has no reparse data, or may not be followed, is checked by its Windows error code.
std::uint64_t little_endian(const std::vector<std::byte>& bytes, std::size_t offset, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes.at(offset + i));
    return value;
}

// The texts of an application execution alias's data: UTF-16LE units from byte 12, split at NULs.
std::vector<std::string> alias_texts(const std::vector<std::byte>& buffer) {
    // A text counts only once its NUL has been seen, and an unterminated rest is dropped.
    // Comparing the whole list therefore also checks that the last text is terminated.
    std::vector<std::string> texts;
    std::u16string current;
    // Byte 12 is where the 8-byte header and the 4-byte version end.
    for (std::size_t i = 12; i + 1 < buffer.size(); i += 2) {
        auto unit = static_cast<char16_t>(little_endian(buffer, i, 2));
        if (unit == 0) {
            texts.push_back(quillfern::core::shared::unicode::from_utf16(current));
            current.clear();
        } else {
            current.push_back(unit);
        }
    }
    return texts;
}

TEST(ReparseData, AnExecutionAliasIsAReparsePointThatOnlyOpensItself) {
    SandboxMachine machine;
    auto winget = quillfern::tests::install_winget(machine);

    // The alias has to be opened as an entry: an open that follows it fails with 1920, as checked
    // further down.
    auto alias = files()->create_file(winget.alias, OpenRequest::entry_itself());
    ASSERT_TRUE(alias);
    auto info = files()->file_information(*alias);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_reparse_point());
    EXPECT_EQ(info->reparse_tag, io_reparse_tag_app_exec_link);
    // The tag marks a reparse point that does not stand for another path, so code that asks this
    // question does not treat the alias as a link.
    EXPECT_FALSE(fs::is_name_surrogate_reparse_point(info->attributes, info->reparse_tag));

    auto buffer = reparse_data()->get_reparse_point(*alias);
    ASSERT_TRUE(buffer);
    // Stops here if the buffer is too short for the fixed fields read next.
    ASSERT_GE(buffer->size(), 12u);
    EXPECT_EQ(little_endian(*buffer, 0, 4), io_reparse_tag_app_exec_link);
    // The length at offset 4 leaves out the 8-byte header, hence the 8 added before comparing with
    // the whole buffer.
    EXPECT_EQ(little_endian(*buffer, 4, 2) + 8, buffer->size());
    EXPECT_EQ(little_endian(*buffer, 8, 4), 3u);  // version
    EXPECT_EQ(alias_texts(*buffer), (std::vector<std::string>{std::string(quillfern::tests::winget_package_family),
                                                             std::string(quillfern::tests::winget_application_id),
                                                             winget.executable.text(), "0"}));
    EXPECT_EQ(files()->reparse_target(*alias).error().windows_code, 4394u);  // not a name surrogate

    // Followed, it cannot be opened; a runner cannot pin it; its listing shows the reparse point.
    EXPECT_EQ(files()->create_file(winget.alias, OpenRequest::read_data()).error().windows_code, 1920u);
    EXPECT_FALSE(quillfern::platform::command::controlled::capture_executable_identity(winget.alias));
    EXPECT_TRUE(quillfern::platform::command::controlled::capture_executable_identity(winget.executable));
    // A listing describes the entry without opening what it leads to, so it works where following
    // fails.
    auto listed = files()->find_first_file(winget.alias);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->reparse_tag, io_reparse_tag_app_exec_link);
    EXPECT_NE(listed->attributes & fs::file_attribute::reparse_point, 0u);
}

TEST(ReparseData, LinksCarryTheirNamesAndPlainEntriesHaveNone) {
    SandboxMachine machine;
    machine.write_file(R"(C:\data\file.txt)", "x");
    machine.make_symlink(R"(C:\data\link)", "file.txt");

    auto link = files()->create_file(WindowsPath(R"(C:\data\link)"), OpenRequest::entry_itself());
    ASSERT_TRUE(link);
    auto buffer = reparse_data()->get_reparse_point(*link);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(little_endian(*buffer, 0, 4), fs::reparse_tag::symlink);
    EXPECT_EQ(little_endian(*buffer, 4, 2) + 8, buffer->size());
    // Offset 10 holds the name's length in bytes, not in characters: 8 units of 2 bytes make 16.
    EXPECT_EQ(little_endian(*buffer, 10, 2), 16u);  // substitute name "file.txt": 8 units
    // The flags follow the 8-byte header and four 2-byte name fields: 8 + 4 * 2 = 16.
    EXPECT_EQ(little_endian(*buffer, 16, 4), 1u);   // relative

    auto plain = files()->create_file(WindowsPath(R"(C:\data\file.txt)"), OpenRequest::entry_itself());
    ASSERT_TRUE(plain);
    // 4390 is the code for an entry that is not a reparse point; the folder below gets the same
    // answer as the file.
    EXPECT_EQ(reparse_data()->get_reparse_point(*plain).error().windows_code, 4390u);
    auto folder = files()->create_file(WindowsPath(R"(C:\data)"), OpenRequest::entry_itself());
    ASSERT_TRUE(folder);
    EXPECT_EQ(reparse_data()->get_reparse_point(*folder).error().windows_code, 4390u);
}

TEST(ReparseData, TheDocumentSectionIsValidatedAndMayCarryRawData) {
    SandboxMachine machine;
    machine.write_file(R"(C:\odd.exe)");
    machine.update_document([](nlohmann::json& document) {
        // "02000000" is 4 bytes, which with the 8-byte header gives the 12 checked below and reads
        // as 2. The second entry names a file that does not exist, and the first one still takes
        // effect.
        document["reparsePoints"] = {{{"path", R"(C:\odd.exe)"}, {"tag", io_reparse_tag_app_exec_link}, {"dataHex", "02000000"}},
                                     {{"path", R"(C:\missing.exe)"}, {"tag", io_reparse_tag_app_exec_link}}};
    });
    auto odd = files()->create_file(WindowsPath(R"(C:\odd.exe)"), OpenRequest::entry_itself());
    ASSERT_TRUE(odd);
    auto buffer = reparse_data()->get_reparse_point(*odd);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 12u);
    EXPECT_EQ(little_endian(*buffer, 8, 4), 2u);

    // Three sections that are refused: an object in place of a list, hex data with half a byte,
    // and an alias that gives nothing but its package id.
    EXPECT_FALSE(apply_reparse_points(machine.emulated().files(), nlohmann::json::object()));
    EXPECT_FALSE(apply_reparse_points(machine.emulated().files(), {{{"path", R"(C:\odd.exe)"}, {"tag", 1}, {"dataHex", "0"}}}));
    EXPECT_FALSE(apply_reparse_points(machine.emulated().files(), {{{"path", R"(C:\odd.exe)"}, {"appExecutionLink", {{"packageId", "p"}}}}}));
}

}  // namespace

}  // namespace reparse_data_test
