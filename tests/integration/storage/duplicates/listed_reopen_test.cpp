// Between the sample and the full stage a file is opened again from the drive root kept for the
// scan (not by resolving its path name by name): a file replaced with its time restored, or a
// folder on the way moved or replaced by a link in between, must never be hashed as the listed
// file nor lead outside the drive.
#include "core/filesystem/operation_scope.hpp"
#include "core/storage/duplicates/hashing.hpp"

#include "tests/integration/storage/duplicates/hashing_list.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace listed_reopen_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using tests::hashing_list;
using tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

std::string content_of(char seed, std::size_t bytes) {
    std::string text(bytes, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(seed + i * 31);
    return text;
}

// Replaces a file by another of the same size and restores its time.
void replace_keeping_time(SandboxMachine& m, const char* path, const std::string& content) {
    const auto host = m.host_path(path);
    const auto written = stdfs::last_write_time(host);
    stdfs::rename(host, host.string() + ".old");
    std::ofstream(host, std::ios::binary) << content;
    stdfs::last_write_time(host, written);
}

struct Swap {
    const char* name;
    std::function<void(SandboxMachine&)> change;  // made between the stages
    std::string large;                            // the full stage of the large file: "ok" or its text
    std::string small;                            // the whole-file confirmation of the small one
};

}  // namespace

TEST(ListedReopen, AFileOrFolderChangedBetweenTheStagesIsNeverHashedAsTheListedFile) {
    const std::string large = content_of('a', 200'000);  // the full stage reads it again
    const std::string small = content_of('s', 10'000);   // its sample read gave its full digest
    const std::string path_not_found = "The system cannot find the path specified. (os error 3)";
    const std::vector<Swap> swaps = {
        {"nothing changes", [](SandboxMachine&) {}, "ok", "ok"},
        {"both files replaced by others of the same size, their times restored",
         [&](SandboxMachine& m) {
             replace_keeping_time(m, R"(C:\Data\a.bin)", content_of('z', large.size()));
             replace_keeping_time(m, R"(C:\Data\s.bin)", content_of('y', small.size()));
         },
         std::string(service::file_changed_message), std::string(service::path_replaced_message)},
        {"their folder moved inside the drive, a link to it left in its place",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\Data)"), m.host_path(R"(C:\Moved)"));
             stdfs::create_directory_symlink(m.host_path(R"(C:\Moved)"), m.host_path(R"(C:\Data)"));
         },
         std::string(service::path_replaced_message), "ok"},  // the entry reached through the link is the listed one
        {"their folder moved out of the drive, a link to it left in its place",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\Data)"), m.root() / "outside" / "Data");
             stdfs::create_directory_symlink(m.root() / "outside" / "Data", m.host_path(R"(C:\Data)"));
         },
         path_not_found, path_not_found},
        {"their folder moved out of the drive",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\Data)"), m.root() / "outside" / "Data");
         },
         path_not_found, path_not_found},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        SandboxMachine machine;
        for (const char* name : {R"(C:\Data\a.bin)", R"(C:\Data\b.bin)"}) machine.write_file(name, large);
        for (const char* name : {R"(C:\Data\s.bin)", R"(C:\Data\t.bin)"}) machine.write_file(name, small);
        auto& files = *core::filesystem::file_system();
        const core::filesystem::OperationScope operation(files);  // as a scan runs
        auto list = hashing_list(R"(C:\Data)");
        ASSERT_EQ(list.size(), 4u);
        auto find = [&](std::string_view name) {
            return *std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.path.file_name() == name; });
        };
        const DuplicateCandidate a = find("a.bin");
        const DuplicateCandidate s = find("s.bin");
        std::stop_source stop;
        std::vector<std::byte> buffer;
        std::uint64_t read = 0;
        std::optional<core::shared::Digest> whole;
        ASSERT_TRUE(service::sample_hash(files, a, stop.get_token(), buffer, read, &whole));
        ASSERT_TRUE(service::sample_hash(files, s, stop.get_token(), buffer, read, &whole));
        ASSERT_TRUE(whole);

        swap.change(machine);
        auto full = service::full_hash(files, a, stop.get_token(), buffer, read);
        EXPECT_EQ(full ? std::string("ok") : full.error(), swap.large);
        if (full) EXPECT_EQ(*full, *service::full_hash(files, find("b.bin"), stop.get_token(), buffer, read));
        auto confirmed = service::verify_path_identity(files, s);
        EXPECT_EQ(confirmed ? std::string("ok") : confirmed.error(), swap.small);
    }
}

}  // namespace listed_reopen_test
