// Helper message files that a dead run left in the temporary folder are swept at the next start:
// only the application's own (its names, owner-only, written before the sweep began), never a file
// of an exchange that is still alive, never a link or what it leads to, never anything else.
#include "platform/helpers/message_files.hpp"
#include "platform/helpers/stale_message_files.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/system_folders.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace stale_message_files_test {

namespace {

namespace fs = quillfern::core::filesystem;
namespace message_files = quillfern::platform::message_files;
namespace helpers = quillfern::platform::helpers;
using quillfern::tests::SandboxMachine;

std::string nonce(char digit) { return std::string(32, digit); }

enum class Made {
    Ours,              // written as the application writes a message file, then closed
    Fresh,             // ours, but written after the sweep began
    HeldByParent,      // ours, still open as the parent keeps its request while its helper runs
    HeldByHelper,      // ours, held by a helper that is still running
    OpenToOthers,      // readable by others (not owner-only)
    OtherOwner,        // owner-only, but another user's
    Link,              // a symbolic link to an owner-only file of ours
    Folder,
};

TEST(StaleMessageFiles, OnlyTheApplicationsOwnFilesOfEndedExchangesAreRemoved) {
    SandboxMachine machine;
    const auto temp = quillfern::platform::win32::system_folders()->temp_path().value();
    machine.make_directory(temp.text());
    const auto host_temp = machine.host_path(temp.text());
    const auto victim = host_temp / "victim.json";
    {
        auto written = message_files::write_message_file(temp.join(fs::WindowsPath("victim.json")), std::as_bytes(std::span("kept", 4)));
        ASSERT_TRUE(written);
    }

    const struct {
        std::string name;
        Made made;
        bool removed;
    } cases[] = {
        {"quillfern-startup-" + nonce('1') + ".request.json", Made::Ours, true},
        {"quillfern-startup-" + nonce('1') + ".response.json", Made::Ours, true},
        {"quillfern-system-settings-" + nonce('A') + ".request.json", Made::Ours, true},
        {"quillfern-system-settings-" + nonce('b') + ".response.json", Made::Ours, true},  // its request already gone
        {"quillfern-startup-" + nonce('2') + ".request.json", Made::Fresh, false},
        {"quillfern-system-settings-" + nonce('3') + ".request.json", Made::HeldByParent, false},
        {"quillfern-system-settings-" + nonce('3') + ".response.json", Made::Ours, false},  // its exchange is alive
        {"quillfern-startup-" + nonce('4') + ".request.json", Made::HeldByHelper, false},
        {"quillfern-startup-" + nonce('4') + ".response.json", Made::Ours, false},
        {"quillfern-startup-" + nonce('5') + ".request.json", Made::OpenToOthers, false},
        {"quillfern-startup-" + nonce('6') + ".response.json", Made::OtherOwner, false},
        {"quillfern-startup-" + nonce('7') + ".request.json", Made::Link, false},
        {"quillfern-system-settings-" + nonce('8') + ".response.json", Made::Folder, false},
        // Not a message file's name.
        {"quillfern-startup-" + nonce('9').substr(1) + ".request.json", Made::Ours, false},
        {"quillfern-startup-" + nonce('9') + ".request.json.bak", Made::Ours, false},
        {"quillfern-startup-" + std::string(31, '9') + "g.request.json", Made::Ours, false},
        {"quillfern-disk-cleanup-" + nonce('9') + ".request.json", Made::Ours, false},
        {"other-" + nonce('9') + ".response.json", Made::Ours, false},
    };
    std::vector<message_files::MessageFile> open_files;
    const auto future = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
    for (const auto& c : cases) {
        const auto path = temp.join(fs::WindowsPath(c.name));
        const auto host = host_temp / c.name;
        if (c.made == Made::Link) {
            std::filesystem::create_symlink(victim, host);
            continue;
        }
        if (c.made == Made::Folder) {
            std::filesystem::create_directory(host);
            continue;
        }
        auto written = message_files::write_message_file(path, std::as_bytes(std::span("{}", 2)));
        ASSERT_TRUE(written) << c.name;
        if (c.made == Made::HeldByParent) {
            open_files.push_back(std::move(*written));
            continue;
        }
        written->close();
        if (c.made == Made::Fresh) std::filesystem::last_write_time(host, future);
        if (c.made == Made::OpenToOthers) ::chmod(host.c_str(), 0644);
        if (c.made == Made::OtherOwner) {
            ASSERT_EQ(::chown(host.c_str(), 4242, 4242), 0);
        }
        if (c.made == Made::HeldByHelper) {
            auto held = message_files::hold_message_file(path);
            ASSERT_TRUE(held) << c.name;
            open_files.push_back(std::move(*held));
        }
    }

    const auto sweep = helpers::remove_stale_message_files();
    std::uint64_t removed = 0;
    for (const auto& c : cases) {
        removed += c.removed;
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(host_temp / c.name)), c.removed) << c.name;
    }
    EXPECT_EQ(sweep.removed_count, removed);
    EXPECT_EQ(sweep.kept_count, 9U);  // every entry with a message file's name that stayed
    EXPECT_TRUE(std::filesystem::is_symlink(host_temp / cases[11].name));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

    // Once the exchanges have ended, the next sweep removes what they left.
    open_files.clear();
    const auto later = helpers::remove_stale_message_files();
    EXPECT_EQ(later.removed_count, 4U);  // both exchanges' requests and responses
    for (std::size_t held : {5U, 6U, 7U, 8U}) EXPECT_FALSE(std::filesystem::exists(host_temp / cases[held].name)) << cases[held].name;
    EXPECT_TRUE(std::filesystem::exists(host_temp / cases[4].name));  // written after the sweep began
}

TEST(StaleMessageFiles, NamesOfBothHelpersAreRecognised) {
    const struct {
        std::string name;
        std::optional<std::string> helper;
        bool request;
    } cases[] = {
        {"quillfern-startup-" + nonce('a') + ".request.json", "startup", true},
        {"quillfern-startup-" + nonce('F') + ".response.json", "startup", false},
        {"quillfern-system-settings-" + nonce('0') + ".response.json", "system_settings", false},
        {"quillfern-system-settings-" + nonce('0') + ".REQUEST.json", std::nullopt, false},
        {"quillfern-startup-" + nonce('a') + "0.request.json", std::nullopt, false},
        {"quillfern-startup-.request.json", std::nullopt, false},
        {"Quillfern-startup-" + nonce('a') + ".request.json", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto parsed = helpers::parse_message_file_name(c.name);
        ASSERT_EQ(parsed.has_value(), c.helper.has_value()) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->helper, *c.helper) << c.name;
        EXPECT_EQ(parsed->request, c.request) << c.name;
        EXPECT_EQ(parsed->nonce.size(), 32U);
    }
}

}  // namespace

}  // namespace stale_message_files_test
