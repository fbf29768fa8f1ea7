// The full stage reads each file through one open and checks afterwards, on that open file, that
// it is still the listed file at the listed path: a file renamed away and replaced, or a folder
// on the way replaced by a link, while it is read is caught without opening the path again.
#include "core/storage/duplicates/hashing.hpp"

#include "tests/integration/storage/duplicates/hashing_list.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace full_hash_open_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using platform::win32::emulated::FaultRule;
using tests::hashing_list;
using tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t file_bytes = 200'000;  // above the sample windows: the full stage reads it

std::string content_of(char seed) {
    std::string bytes(file_bytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 31);
    return bytes;
}

struct Swap {
    const char* name;
    std::function<void(SandboxMachine&)> change;  // made while the file is read
    std::string expected;                         // the routine's answer: "ok" or its text
};

}  // namespace

TEST(FullHashOpen, AFileReplacedWhileItIsReadIsCaughtOnTheOpenFile) {
    const std::string same = content_of('a');
    const std::vector<Swap> swaps = {
        {"nothing changes", [](SandboxMachine&) {}, "ok"},
        {"renamed away, another file of the same size and time in its place",
         [&](SandboxMachine& m) {
             const auto host = m.host_path(R"(C:\Data\a.bin)");
             const auto written = stdfs::last_write_time(host);
             stdfs::rename(host, m.host_path(R"(C:\Data\a.old)"));
             std::ofstream(host, std::ios::binary) << same;
             stdfs::last_write_time(host, written);
         },
         std::string(service::path_replaced_message)},
        {"its folder replaced by a link to the folder, moved",
         [](SandboxMachine& m) {
             const auto data = m.host_path(R"(C:\Data)");
             stdfs::rename(data, data.parent_path() / "Moved");
             stdfs::create_directory_symlink(data.parent_path() / "Moved", data);
         },
         std::string(service::path_replaced_message)},
        {"its folder moved out of the drive",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\Data)"), m.root() / "outside" / "Data");
         },
         std::string(service::path_replaced_message)},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.name);
        SandboxMachine machine;
        machine.write_file(R"(C:\Data\a.bin)", same);
        machine.write_file(R"(C:\Data\b.bin)", same);
        auto list = hashing_list(R"(C:\Data)");
        ASSERT_EQ(list.size(), 2u);
        const DuplicateCandidate& a = *list[0].path.file_name() == "a.bin" ? list[0] : list[1];
        int reads = 0;
        machine.faults().add(FaultRule::run("read_file", R"(C:\Data\a.bin)", [&] {
            if (++reads == 2) swap.change(machine);
        }));
        const auto opens_before = machine.faults().calls("create_file");
        std::stop_source stop;
        std::vector<std::byte> buffer;
        std::uint64_t read = 0;
        auto digest = service::full_hash(*core::filesystem::file_system(), a, stop.get_token(), buffer, read);
        EXPECT_EQ(digest ? std::string("ok") : digest.error(), swap.expected);
        EXPECT_EQ(machine.faults().calls("create_file") - opens_before, 1u);  // one open of the path
    }
}

}  // namespace full_hash_open_test
