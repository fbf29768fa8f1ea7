// Share modes of the emulated machine against locks it does not own: a host program's flock of a
// file is an open that shares nothing, and an emulated open of the file fails at once with a
// sharing violation instead of waiting for the lock.
#include "core/filesystem/file_system.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace emulated_share_modes_test {

using namespace quillfern;
using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;

namespace {

constexpr const char* locked_path = R"(C:\data\f0.tmp)";

std::uint32_t code_of(const IoStatus& status) { return status ? 0 : status.error().windows_code.value_or(0); }

template <typename T>
std::uint32_t code_of(const IoResult<T>& result) {
    return result ? 0 : result.error().windows_code.value_or(0);
}

// Who holds a flock of the file while the operation runs.
enum class Holder { OtherProcessExclusive, OtherProcessShared, ThisProcessElsewhere };

// Keeps the flock for its lifetime: `flock(1)` in another process (it holds the lock itself, its
// command only tells that it does and waits), or a descriptor of this process's own.
class HeldLock {
public:
    HeldLock(const std::filesystem::path& file, Holder holder) {
        if (holder == Holder::ThisProcessElsewhere) {
            fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
            return;
        }
        std::vector<std::string> arguments{"--close"};
        if (holder == Holder::OtherProcessShared) arguments.push_back("--shared");
        arguments.insert(arguments.end(), {file.string(), "sh", "-c", "echo held; exec cat > /dev/null"});
        child_.emplace("/usr/bin/flock", arguments);
        EXPECT_EQ(child_->read_line(), "held");
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_ = -1;
    std::optional<quillfern::test::ChildProcess> child_;
};

OpenRequest open_with(std::uint32_t access) {
    return OpenRequest{access, share_mode::all, CreationDisposition::OpenExisting, 0};
}

}  // namespace

TEST(EmulatedShareModes, AFileLockedByAnotherProgramIsInUseAtOnce) {
    struct Operation {
        const char* name;
        std::function<std::uint32_t(FileSystem&)> run;
    };
    const std::vector<Operation> operations{
        {"delete", [](FileSystem& files) { return code_of(files.delete_file(locked_path)); }},
        {"move", [](FileSystem& files) { return code_of(files.move_file(locked_path, R"(C:\data\moved.tmp)", 0)); }},
        {"open to read (hashing)", [](FileSystem& files) { return code_of(files.create_file(locked_path, open_with(access_right::generic_read))); }},
        {"open to delete", [](FileSystem& files) { return code_of(files.create_file(locked_path, open_with(access_right::delete_access))); }},
        {"open to write", [](FileSystem& files) { return code_of(files.create_file(locked_path, open_with(access_right::generic_write))); }},
    };
    const std::vector<std::pair<const char*, Holder>> holders{
        {"another process, exclusive", Holder::OtherProcessExclusive},
        {"another process, shared", Holder::OtherProcessShared},
        {"this process, on another open (as its single-instance lock)", Holder::ThisProcessElsewhere},
    };
    for (const auto& [holder_name, holder] : holders) {
        for (const auto& operation : operations) {
            SCOPED_TRACE(std::string(holder_name) + ": " + operation.name);
            SandboxMachine machine;
            machine.write_file(locked_path, "locked");
            auto files = file_system();
            {
                HeldLock lock(machine.host_path(locked_path), holder);
                EXPECT_EQ(operation.run(*files), 32u);
                EXPECT_EQ(machine.read_file(locked_path), "locked");
            }
            // Once the program lets go, the same operation goes through.
            EXPECT_EQ(operation.run(*files), 0u);
        }
    }
}

TEST(EmulatedShareModes, OpensOfOneFileJudgedAtTheSameTimeAreNoConflict) {
    SandboxMachine machine;
    machine.write_file(locked_path, "shared by all");
    auto files = file_system();
    std::atomic<int> refused{0};
    {
        std::vector<std::jthread> readers;
        for (int t = 0; t < 8; ++t) {
            readers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    auto handle = files->create_file(locked_path, open_with(access_right::generic_read | access_right::delete_access));
                    if (!handle) ++refused;
                }
            });
        }
    }
    EXPECT_EQ(refused.load(), 0);
}

}  // namespace emulated_share_modes_test
