// Every elevated helper is started only from the program file itself: a link (or a folder) named as
// the helper's executable is refused before the elevation prompt, by the one check all four share.
#include "platform/helpers/disk_cleanup_helper/application_side.hpp"
#include "platform/helpers/helper_executable.hpp"
#include "platform/helpers/startup_helper/parent_side.hpp"
#include "platform/win32/system_folders.hpp"
#include "platform/windows/system_settings/helper_parent.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace helper_executable_test {

namespace {

using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::core::shared::PlatformResult;
using quillfern::tests::SandboxMachine;
using Json = nlohmann::json;
namespace helpers = quillfern::platform::helpers;

constexpr const char* program = R"(C:\Program Files\Quillfern\quillfern.exe)";
constexpr const char* linked = R"(C:\Program Files\Quillfern\linked.exe)";
constexpr const char* folder = R"(C:\Program Files\Quillfern\folder.exe)";

SandboxMachine::Options accepting_elevation() {
    SandboxMachine::Options options;
    options.extra_sections["elevation"] = {{"administrator", true}, {"elevated", false}, {"prompt", "accept"}};
    return options;
}

// What starting a helper from `executable` answered: its failure, or none once it got past the check.
using Start = std::function<std::optional<std::string>(const WindowsPath& executable)>;

template <typename T>
std::optional<std::string> failure_of(const PlatformResult<T>& result) {
    if (result) return std::nullopt;
    return result.error().message;
}

TEST(HelperExecutable, EveryHelperRefusesALinkOrAFolderAsItsExecutable) {
    SandboxMachine machine(accepting_elevation());
    // The program file: its content plays no part in the check, which looks at the entry alone.
    machine.write_file(program, "program");
    machine.make_symlink(linked, machine.host_path(program).string());
    machine.make_directory(folder);
    machine.make_directory(quillfern::platform::win32::system_folders()->temp_path().value().text());

    const struct {
        const char* helper;
        Start start;
    } helpers_[] = {
        {"startup helper",
         [](const WindowsPath& executable) {
             namespace startup = quillfern::platform::windows::startup_helper;
             startup::LaunchOptions options{executable};
             return failure_of(startup::launch_elevated(WindowsPath(R"(C:\Users\alice\AppData\Local\Temp\r.json)"),
                                                        WindowsPath(R"(C:\Users\alice\AppData\Local\Temp\s.json)"),
                                                        std::string(64, 'a'), options));
         }},
        {"system settings helper",
         [](const WindowsPath& executable) {
             namespace settings = quillfern::platform::windows::system_settings_helper;
             using V = quillfern::core::settings::PlatformSystemSettingValue;
             return failure_of(settings::apply_elevated_batch({{"windows.taskbar.hide-widgets", V::integer(1), V::integer(0)}}, executable));
         }},
        {"disk cleanup helper",
         [](const WindowsPath& executable) {
             namespace disk = quillfern::platform::disk_cleanup_helper;
             disk::LaunchOptions options;
             options.executable = executable;
             options.limits.estimate_timeout = std::chrono::milliseconds(1);
             return failure_of(disk::privileged_scan(options));
         }},
        // The maintenance helper is always started from this process's own image, through the same check.
        {"system maintenance helper",
         [](const WindowsPath& executable) { return failure_of(helpers::helper_executable(executable, "system maintenance helper")); }},
    };
    for (const auto& [helper, start] : helpers_) {
        for (const char* refused : {linked, folder, R"(C:\Program Files\Quillfern\missing.exe)", R"(Quillfern\quillfern.exe)"}) {
            EXPECT_EQ(start(WindowsPath(refused)), std::string(helper) + " executable is invalid") << helper << " " << refused;
            auto checked = helpers::helper_executable(WindowsPath(refused), helper);
            ASSERT_FALSE(checked) << refused;
            EXPECT_EQ(checked.error().kind, PlatformErrorKind::InvalidPath);
        }
        auto plain = helpers::helper_executable(WindowsPath(program), helper);
        ASSERT_TRUE(plain) << helper;
        EXPECT_EQ(plain->text(), program);
    }
    // Nothing was started elevated.
    const auto document = machine.document();
    if (document.contains("shell")) {
        for (const auto& request : document["shell"].value("requests", Json::array()))
            EXPECT_NE(request.value("operation", ""), "shell_execute_ex") << request.dump();
    }
}

}  // namespace

}  // namespace helper_executable_test
