// The main function of the test binaries that run on the emulated machine (platform, integration,
// application). ctest starts each test in a process of its own; a developer runs a whole binary in
// one. So that both see the same tests, every test here starts from the state a fresh process
// has: the environment is put back as it was before the test, and no machine stays installed.
//
// Without this, a test that reaches the machine without a sandbox of its own gets the default
// machine, which gives the process the Windows session's variables (TEMP and TMP in Windows form
// among them); every later std::filesystem::temp_directory_path() then fails when TMPDIR is not
// set ("temp_directory_path: No such file or directory"). The variables a test leaves changed are
// named on standard error.
#include "core/storage/deletion_guard.hpp"
#include "platform/win32/machine.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using Environment = std::map<std::string, std::string>;

Environment current_environment() {
    Environment variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

class ProcessStateRestorer final : public testing::EmptyTestEventListener {
public:
    // Each deleting operation of the application sets the guard of the folders no deletion may
    // take on its thread, and deletion refuses everything without one; a test that deletes through
    // the engine directly runs under a guard that knows no folder (one that knows some sets its own).
    void OnTestStart(const testing::TestInfo&) override {
        saved_ = current_environment();
        guard_.emplace(quillfern::core::storage::DeletionGuard{});
    }

    // Runs after the test's fixture is gone.
    void OnTestEnd(const testing::TestInfo& test) override {
        guard_.reset();
        quillfern::platform::win32::install_machine(nullptr);
        const Environment now = current_environment();
        std::string changed;
        for (const auto& [name, value] : now) {
            if (saved_.contains(name)) continue;
            ::unsetenv(name.c_str());
            changed += " " + name;
        }
        for (const auto& [name, value] : saved_) {
            auto found = now.find(name);
            if (found != now.end() && found->second == value) continue;
            ::setenv(name.c_str(), value.c_str(), 1);
            changed += " " + name;
        }
        if (!changed.empty())
            std::cerr << "[ restored ] " << test.test_suite_name() << "." << test.name()
                      << " left environment variables changed:" << changed << "\n";
    }

private:
    Environment saved_;
    std::optional<quillfern::core::storage::DeletionGuardScope> guard_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateRestorer);
    return RUN_ALL_TESTS();
}
