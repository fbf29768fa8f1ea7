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

// A commit counts by where it came from, not by what names it: one made here stays the user's when
// only a local tag holds it; one a tool fetched (at a tag, shallow or not, or reset to as cargo
// does) is not. A repository is judged with its linked worktrees (their HEADs, their edits, and a
// worktree outside its folder), and a bare one as any other.
TEST(RepositoryAdapter, CommitsAreJudgedByWhereTheyCameFromWithEveryWorktree) {
    SandboxMachine machine;
    const fs::path remote = machine.host_path(R"(C:\remote\lib.git)");
    quillfern::tests::make_remote(remote);
    const fs::path elsewhere = machine.host_path(code + R"(\elsewhere)");
    const auto commit = [](const fs::path& folder) {
        write(folder / "patch.txt", "mine");
        git(folder, "add patch.txt");
        git(folder, "commit -q -m mine");
    };
    const auto cloned = [&](std::string options, std::function<void(const fs::path&)> then = {}) {
        return [&remote, options, then](const fs::path& folder) {
            quillfern::tests::clone(remote, folder, options);
            if (then) then(folder);
        };
    };
    // As cargo leaves a checkout: a branch reset to the fetched commit, and its empty marker file.
    const auto cargo_checkout = [&](const fs::path& folder) {
        fs::create_directories(folder);
        git(folder, "init -q");
        git(folder, "fetch -q " + remote.string() + " v1");
        git(folder, "reset -q --hard FETCH_HEAD");
        write(folder / ".cargo-ok", "");
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        RepositoryWork work;
    };
    const RepositoryWork nothing{}, commits{false, false, true, false}, changes{true, false, false, false};
    const std::vector<Case> cases{
        {"a fix only a local tag holds, HEAD back at the fetched tag", cloned("", [&](const fs::path& f) {
             git(f, "checkout -q v1");
             commit(f);
             git(f, "tag v1-patched");
             git(f, "checkout -q v1");
         }),
         commits},
        {"a local commit a local tag holds, its branch the remote's", cloned("", [&](const fs::path& f) {
             commit(f);
             git(f, "tag mine");
             git(f, "reset -q --hard origin/main");
         }),
         commits},
        {"a shallow clone at a fetched tag", cloned("--depth 1 --branch v1"), nothing},
        {"a clone at a fetched tag", cloned("--branch v1"), nothing},
        {"a checkout as cargo leaves it", cargo_checkout, nothing},
        // A clone a rule emptied of its working files, its metadata left: nothing is lost with it.
        {"a clone whose tracked files were deleted", cloned("", [](const fs::path& f) { fs::remove(f / "lib.txt"); }), nothing},
        {"a checkout as cargo leaves it, with a commit", [&](const fs::path& f) {
             cargo_checkout(f);
             commit(f);
         },
         commits},
        {"a checkout as cargo leaves it, with an edit", [&](const fs::path& f) {
             cargo_checkout(f);
             write(f / "lib.txt", "edited");
         },
         changes},
        {"a clean linked worktree outside its folder", cloned("", [&](const fs::path& f) {
             git(f, "worktree add -q --detach " + (elsewhere / "clean").string() + " v1");
         }),
         RepositoryWork{false, false, false, true}},
        {"a commit on a linked worktree's HEAD inside its folder", cloned("", [&](const fs::path& f) {
             write(f / ".git" / "info" / "exclude", "hot/\n");
             git(f, "worktree add -q --detach " + (f / "hot").string() + " v1");
             commit(f / "hot");
         }),
         commits},
        {"an edit in a linked worktree inside its folder", cloned("", [&](const fs::path& f) {
             write(f / ".git" / "info" / "exclude", "hot/\n");
             git(f, "worktree add -q --detach " + (f / "hot").string() + " v1");
             write(f / "hot" / "lib.txt", "edited");
         }),
         changes},
        {"a commit on a linked worktree whose folder is gone", cloned("", [&](const fs::path& f) {
             const auto gone = elsewhere / "gone";
             git(f, "worktree add -q --detach " + gone.string() + " v1");
             commit(gone);
             fs::remove_all(gone);
         }),
         commits},
        {"a bare repository with a branch no remote holds", [&](const fs::path& f) {
             fs::create_directories(f);
             git(f, "init -q --bare");
             const auto work = f.parent_path() / "work";
             quillfern::tests::clone(remote, work);
             commit(work);
             git(work, "push -q " + f.string() + " HEAD:refs/heads/mine");
         },
         commits},
        {"a bare repository a tool fetched into", [&](const fs::path& f) {
             fs::create_directories(f);
             git(f, "init -q --bare");
             git(f, "fetch -q " + remote.string() + " +refs/heads/*:refs/heads/* +refs/tags/*:refs/tags/*");
         },
         nothing},
    };
    std::vector<WindowsPath> trees;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string folder = code + R"(\judged)" + std::to_string(i) + R"(\clone)";
        cases[i].make(machine.host_path(folder));
        trees.emplace_back(folder);
    }
    const auto answers = WindowsRepositoryAdapter().own_work(trees);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(answers[i].has_value()) << answers[i].error();
        EXPECT_EQ(*answers[i], cases[i].work);
    }
}

// A ".git" entry that cannot be examined (access denied, an I/O error) is a repository that cannot
// be read, never none: what the folders below it track is not known.
TEST(RepositoryAdapter, ARepositoryEntryThatCannotBeExaminedIsNoAnswer) {
    SandboxMachine machine;
    const auto host = [&](const std::string& relative) { return machine.host_path(code + "\\" + relative); };
    for (const char* name : {"denied", "failing"}) {
        write(host(std::string(name) + R"(\vendor\keep.php)"), "<?php");
        git(host(name), "init -q");
        git(host(name), "add -A");
        git(host(name), "commit -q -m first");
    }
    write(host(R"(plain\vendor\a.php)"), "<?php");
    using quillfern::platform::win32::emulated::FaultRule;
    machine.faults().add(FaultRule::fail("*", code + R"(\denied\.git)", 5));
    machine.faults().add(FaultRule::fail("*", code + R"(\failing\.git)", 1117));
    machine.faults().add(FaultRule::fail("*", code + R"(\plain\vendor\.git)", 5));
    const std::vector<WindowsPath> folders{WindowsPath(code + R"(\denied\vendor)"), WindowsPath(code + R"(\failing\vendor)"),
                                           WindowsPath(code + R"(\plain\vendor)")};
    const auto answers = WindowsRepositoryAdapter().tracks_files_below(folders);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) EXPECT_FALSE(answer.has_value());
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
