/*
 * Builds very deep folder chains and runs work on a thread with a chosen stack size. The chain is
 * made one level at a time through directory descriptors, so no call takes a path longer than the
 * parent's or a single name. Failures are reported to the running test.
 */
#include "tests/support/deep_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillfern::tests {

bool write_chain(const std::filesystem::path& parent, std::size_t levels, std::string_view folder_name, std::string_view file_name,
                 std::string_view content) {
    const std::string folder_text(folder_name);
    const std::string file_text(file_name);
    int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Captures `folder` by reference, so it closes whichever level is open when a step fails.
    // errno is read before that close can change it.
    const auto failed = [&](std::size_t level, const char* step) {
        ADD_FAILURE() << step << " at level " << level << ": " << std::strerror(errno);
        if (folder >= 0) ::close(folder);
        return false;
    };
    if (folder < 0) return failed(0, "open");
    // With 2 levels the result is parent/name/name, with a file in both new folders; with 0
    // nothing is made and the answer is true. A folder that already exists makes mkdirat fail, so
    // a second run in the same parent stops at level 1.
    for (std::size_t level = 1; level <= levels; ++level) {
        if (::mkdirat(folder, folder_text.c_str(), 0755) != 0) return failed(level, "mkdirat");
        const int next = ::openat(folder, folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return failed(level, "openat");
        ::close(folder);
        folder = next;
        const int file = ::openat(folder, file_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0) return failed(level, "create");
        const bool written = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(file);
        if (!written) return failed(level, "write");
    }
    ::close(folder);
    return true;
}

void on_a_stack_of(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // A size below the system's minimum is refused, and the assertion then returns without running
    // `work`.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    const auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    pthread_t thread;
    // Passing the address of `work` is enough, because the join below keeps the caller's object
    // alive until the thread ends.
    const int started = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(started, 0);
    pthread_join(thread, nullptr);
}

}  // namespace quillfern::tests
