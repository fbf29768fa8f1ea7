/*
 * Makes repositories by running git through the shell. The public functions put together a command
 * line and hand it to `run`, which checks the exit status and returns the output. A failed command
 * adds a test failure but does not throw, so later steps still run.
 */
#include "tests/support/git_repositories.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

namespace quillfern::tests {

namespace {

// Single quotes keep spaces and shell signs literal; the path itself must hold no single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string run(const std::string& command) {
    std::string output;
    struct Close {
        void operator()(FILE* pipe) const { pclose(pipe); }
    };
    // The status is printed as the last line, after the command's merged output: "abc" followed by
    // "exit=0" passes and returns only "abc" with its line break.
    FILE* opened = popen((command + " 2>&1; echo \"exit=$?\"").c_str(), "r");
    if (opened == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    const std::unique_ptr<FILE, Close> pipe(opened);
    std::array<char, 4096> buffer{};
    while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), read);
    // Searches from the end, as the command's own output may contain the same text.
    const auto status = output.rfind("exit=");
    EXPECT_NE(status, std::string::npos);
    if (status != std::string::npos) {
        EXPECT_EQ(output.substr(status), "exit=0\n") << command << "\n" << output;
        output.resize(status);
    }
    return output;
}

// These settings must stand before the subcommand, and the trailing space separates them from it.
constexpr std::string_view identity = "-c user.name=t -c user.email=t@example.com -c init.defaultBranch=main -c advice.detachedHead=false ";

}  // namespace

std::string git(const std::filesystem::path& folder, const std::string& arguments) {
    return run("git -C " + quoted(folder) + " " + std::string(identity) + arguments);
}

void make_remote(const std::filesystem::path& remote) {
    const auto seed = remote.parent_path() / (remote.filename().string() + ".seed");
    std::filesystem::create_directories(seed);
    git(seed, "init -q");
    std::ofstream(seed / "lib.txt") << "one\n";
    git(seed, "add lib.txt");
    git(seed, "commit -q -m one");
    git(seed, "tag v1");
    // The temporary stream closes at the end of the statement, so the text is on disk before git
    // reads it. The file is already tracked, so `-a` stages it without another add.
    std::ofstream(seed / "lib.txt") << "two\n";
    git(seed, "commit -q -am two");
    run("git " + std::string(identity) + "clone -q --bare " + quoted(seed) + " " + quoted(remote));
    std::filesystem::remove_all(seed);
}

void clone(const std::filesystem::path& remote, const std::filesystem::path& folder, const std::string& options) {
    std::filesystem::create_directories(folder.parent_path());
    run("git " + std::string(identity) + "clone -q " + options + " file://" + remote.string() + " " + quoted(folder));
}

}  // namespace quillfern::tests
