// The repository adapter on repositories made by git in the sandbox: what the repository around a
// folder tracks, and what a repository holds of its own.
#include "platform/windows/repository_adapter.hpp"

#include "tests/support/git_repositories.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace repository_adapter_test {

using quillfern::core::cleanup::RepositoryWork;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::windows::WindowsRepositoryAdapter;
using quillfern::tests::git;
using quillfern::tests::SandboxMachine;
namespace fs = std::filesystem;

namespace {

const std::string code = R"(C:\Users\alice\code)";

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
}

}  // namespace

// A clone as its tool fetched it holds nothing of its own, whichever commit it has checked out and
// however shallow; changes, untracked files, a stash and commits that no remote-tracking branch or
// tag holds are its own; a repository that cannot be read is no answer.
TEST(RepositoryAdapter, WhatARepositoryHoldsOfItsOwn) {
    SandboxMachine machine;
    const fs::path remote = machine.host_path(R"(C:\remote\lib.git)");
    quillfern::tests::make_remote(remote);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;  // makes the repository at the host folder
        std::optional<RepositoryWork> work;         // none: it cannot be read
    };
    const auto cloned = [&](std::string options, std::function<void(const fs::path&)> then = {}) {
        return [&remote, options, then](const fs::path& folder) {
            quillfern::tests::clone(remote, folder, options);
            if (then) then(folder);
        };
    };
    const auto commit = [](const fs::path& folder) {
        write(folder / "patch.txt", "mine");
        git(folder, "add patch.txt");
        git(folder, "commit -q -m mine");
    };
    const RepositoryWork nothing{}, changes{true, false, false}, stash{false, true, false}, commits{false, false, true};
    const std::vector<Case> cases{
        {"a clone as fetched", cloned(""), nothing},
        {"a shallow clone", cloned("--depth 1"), nothing},
        // A shallow tip is taken as fetched only where a remote ref points at it exactly; a commit
        // of its own on top cannot be walked past the cut, and so withholds as unreadable.
        {"a shallow clone with a commit of its own", cloned("--depth 1", commit), std::nullopt},
        {"detached at a tag", cloned("", [](const fs::path& f) { git(f, "checkout -q v1"); }), nothing},
        {"a local branch the remote holds", cloned("", [](const fs::path& f) { git(f, "branch feature v1"); }), nothing},
        {"ignored files only", cloned("", [](const fs::path& f) {
             write(f / ".git" / "info" / "exclude", "*.o\n");
             write(f / "build" / "lib.o", "o");
         }),
         nothing},
        {"an edited file", cloned("", [](const fs::path& f) { write(f / "lib.txt", "edited"); }), changes},
        {"an untracked file", cloned("", [](const fs::path& f) { write(f / "notes" / "todo.txt", "x"); }), changes},
        {"a stash", cloned("", [](const fs::path& f) {
             write(f / "lib.txt", "edited");
             git(f, "stash -q");
         }),
         stash},
        {"a commit on its branch", cloned("", commit), commits},
        {"a commit on a detached HEAD", cloned("", [&](const fs::path& f) {
             git(f, "checkout -q v1");
             commit(f);
         }),
         commits},
        {"a commit on another branch", cloned("", [&](const fs::path& f) {
             git(f, "checkout -q -b feature");
             commit(f);
             git(f, "checkout -q main");
         }),
         commits},
        {"an edit and a commit", cloned("", [&](const fs::path& f) {
             commit(f);
             write(f / "lib.txt", "edited");
         }),
         RepositoryWork{true, false, true}},
        {"a repository just made, empty", [](const fs::path& f) {
             fs::create_directories(f);
             git(f, "init -q");
         },
         nothing},
        {"a repository of its own without a remote", [&](const fs::path& f) {
             fs::create_directories(f);
             git(f, "init -q");
             commit(f);
         },
         commits},
        {"a .git folder without HEAD", [](const fs::path& f) { fs::create_directories(f / ".git" / "objects"); }, std::nullopt},
        {"a worktree whose main repository was moved", [&](const fs::path& f) {
             const auto main = f.parent_path() / (f.filename().string() + "-main");
             quillfern::tests::clone(remote, main);
             git(main, "worktree add -q " + f.string());
             fs::rename(main, f.parent_path().parent_path() / "moved-away");
         },
         std::nullopt},
    };
    std::vector<WindowsPath> trees;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string folder = code + R"(\case)" + std::to_string(i) + R"(\clone)";
        cases[i].make(machine.host_path(folder));
        trees.emplace_back(folder);
    }
    const auto answers = WindowsRepositoryAdapter().own_work(trees);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(answers[i].has_value(), cases[i].work.has_value()) << (answers[i] ? "" : answers[i].error());
        if (cases[i].work) EXPECT_EQ(*answers[i], *cases[i].work);
    }
}

// The repository around a folder is the nearest ".git" entry at or above it. One with no readable
// repository behind it (a worktree whose main repository was moved, a ".git" folder without HEAD),
// or whose index is gone while HEAD holds files, says nothing of what the folder holds: no answer.
TEST(RepositoryAdapter, WhatTheRepositoryAroundAFolderTracks) {
    SandboxMachine machine;
    const auto host = [&](const std::string& relative) { return machine.host_path(code + "\\" + relative); };
    const auto project = [&](const std::string& name) {
        const auto folder = host(name);
        write(folder / "CMakeLists.txt", "project(x)");
        write(folder / "build" / "toolchain-arm.cmake", "set(X 1)");
        write(folder / "vendor" / "keep.php", "<?php");
        git(folder, "init -q");
        git(folder, "add -A");
        git(folder, "commit -q -m first");
        write(folder / "out" / "a.o", "o");
        return folder;
    };
    project("fw");
    project("nested");
    quillfern::tests::git(host("nested"), "init -q sub");
    write(host(R"(nested\sub\build\b.o)"), "o");
    const auto main = project("fw-main");
    git(main, "worktree add -q " + host("fw-arm").string());
    write(host(R"(fw-arm\build\toolchain-arm.cmake)"), "set(X 2)");
    fs::rename(main, machine.host_path(R"(C:\moved-away)"));
    write(host(R"(headless\build\a.o)"), "o");
    fs::create_directories(host(R"(headless\.git\objects)"));
    project("indexless");
    fs::remove(host(R"(indexless\.git\index)"));
    write(host(R"(fresh\build\a.o)"), "o");
    git(host("fresh"), "init -q");
    write(host(R"(plain\build\a.o)"), "o");

    struct Case {
        std::string folder;
        std::optional<bool> tracked;  // none: no answer
    };
    const std::vector<Case> cases{
        {R"(fw\build)", true},
        {R"(fw\vendor)", true},
        {R"(fw\out)", false},
        {R"(FW\Build)", true},
        {R"(nested\sub\build)", false},
        {R"(plain\build)", false},
        {R"(fresh\build)", false},
        {R"(fw-arm\build)", std::nullopt},
        {R"(headless\build)", std::nullopt},
        {R"(indexless\vendor)", std::nullopt},
    };
    std::vector<WindowsPath> folders;
    for (const auto& c : cases) folders.emplace_back(code + "\\" + c.folder);
    const auto answers = WindowsRepositoryAdapter().tracks_files_below(folders);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].folder);
        ASSERT_EQ(answers[i].has_value(), cases[i].tracked.has_value()) << (answers[i] ? "" : answers[i].error());
        if (cases[i].tracked) EXPECT_EQ(*answers[i], *cases[i].tracked);
    }
}

}  // namespace repository_adapter_test
