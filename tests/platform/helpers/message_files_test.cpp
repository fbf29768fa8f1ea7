// Message files of the elevated helpers over the emulated file system: share modes held between
// handles and between processes, owner-only exclusive creation, and reading under a size cap.
#include "platform/helpers/message_files.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace message_files_test {

namespace {

using namespace quillfern::platform::message_files;
namespace fs = quillfern::core::filesystem;
namespace access = fs::access_right;
namespace share = fs::share_mode;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

// Drives the emulated file system and the message file functions on top of it, with a sandbox
// machine made anew for each test. The first tests open, delete and move files directly and
// compare the Windows codes, to pin down the share mode rules. The later ones call
// write_message_file, read_message_file and inspect_message_entry, which rely on those rules, and
// look at the step at which a call failed. Effects are checked from outside as well: through the
// host file, or through a probe in a second process.
constexpr const char* message = R"(C:\Users\alice\AppData\Local\Temp\quillfern-test.request.json)";
constexpr const char* elsewhere = R"(C:\Users\alice\AppData\Local\Temp\other.json)";

std::vector<std::byte> bytes_of(std::string_view text) {
    auto data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

// A failure without a Windows code becomes ~0u, so it can pass neither for success (0) nor for an
// expected code such as 32.
std::uint32_t code_of(const fs::IoStatus& status) { return status ? 0 : status.error().windows_code.value_or(~0u); }
template <typename T>
std::uint32_t code_of(const fs::IoResult<T>& result) { return result ? 0 : result.error().windows_code.value_or(~0u); }

// Sets just the two fields the share mode tests vary; the rest of the request keeps its defaults.
fs::OpenRequest opening(std::uint32_t desired, std::uint32_t shared) {
    fs::OpenRequest request;
    request.desired_access = desired;
    request.share_mode = shared;
    return request;
}

// The probe tool in a second process of the same machine: its exit code is the Windows code.
int probe(const std::vector<std::string>& arguments) {
    quillfern::test::ChildProcess child(std::string(QUILLFERN_TEST_TOOLS_DIR) + "/qf_share_probe", arguments);
    return child.wait();
}

class MessageFiles : public ::testing::Test {
protected:
    // The machine member is declared further down, yet it is fully built before this body runs, so
    // the folder can be made here.
    MessageFiles() { machine.make_directory(R"(C:\Users\alice\AppData\Local\Temp)"); }
    fs::FileSystem& files() { return *quillfern::platform::win32::files(); }

    SandboxMachine machine;
};

// Sharing is checked in both directions: the new access against what the held handle shares, and
// the held access against what the new open shares. One mismatch is enough for code 32, a sharing
// violation.
TEST_F(MessageFiles, OpensOfOneFileKeepToEachOthersShareModes) {
    struct Case {
        const char* name;
        std::uint32_t held_access, held_share, access, shared;
        std::uint32_t code;
    };
    // In the sixth row the held writer shares everything, but the newcomer shares reading only, so
    // the writer already there causes the 32. The last two rows show that an open without data
    // rights neither meets a conflict nor causes one, even where the other side shares nothing.
    const std::vector<Case> cases{
        {"reader beside a writer that shares reading", access::generic_write, share::read, access::generic_read, share::all, 0},
        {"writer beside a writer that shares reading", access::generic_write, share::read, access::generic_write, share::all, 32},
        {"delete access beside a writer that shares reading", access::generic_write, share::read, access::delete_access, share::all, 32},
        {"writer beside a reader that shares everything", access::generic_read, share::all, access::generic_write, share::all, 0},
        {"writer beside a reader that shares no writing", access::generic_read, share::read | share::delete_access, access::generic_write,
         share::all, 32},
        {"reader that shares no writing beside a writer", access::generic_write, share::all, access::generic_read, share::read, 32},
        {"reader that shares nothing beside a reader", access::generic_read, share::all, access::generic_read, 0, 32},
        {"no data rights beside a writer that shares nothing", access::generic_write, 0, access::none, share::all, 0},
        {"any right beside an open without rights that shares nothing", access::none, 0, access::generic_write, share::all, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.write_file(message, "{}");
        auto held = files().create_file(fs::WindowsPath(message), opening(c.held_access, c.held_share));
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(code_of(files().create_file(fs::WindowsPath(message), opening(c.access, c.shared))), c.code);
        held->close();
        // Repeating the identical open must now succeed, which proves that a 32 above came from
        // the held handle and not from the request itself.
        EXPECT_EQ(code_of(files().create_file(fs::WindowsPath(message), opening(c.access, c.shared))), 0u) << "after the close";
    }
}

TEST_F(MessageFiles, AWholeFileLockOfHostCodeIsNoShareMode) {
    // The application's own lock files are locked whole by host code; reading one through the
    // file system is still an ordinary open.
    machine.write_file(message, "{}");
    // Opened for reading and writing because a write lock needs a descriptor that may write.
    const int host = ::open(machine.host_path(message).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(host, 0);
    // The zeroed fields matter: start 0 with length 0 covers the file to its end however it grows,
    // and a lock owned by an open file description requires l_pid to be 0.
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(host, F_OFD_SETLK, &whole), 0);
    EXPECT_EQ(code_of(files().create_file(fs::WindowsPath(message), opening(access::generic_read, share::all))), 0u);
    // Asks to write and shares reading only, so it would be refused if the host lock counted as a
    // reader or writer.
    EXPECT_EQ(code_of(files().create_file(fs::WindowsPath(message), opening(access::generic_write, share::read))), 0u);
    ::close(host);
}

TEST_F(MessageFiles, DeletingMovingAndReplacingNeedDeleteSharing) {
    machine.write_file(message, "{}");
    machine.write_file(elsewhere, "other");
    // Shares reading and writing but not deletion, the one right that the three calls below depend
    // on.
    auto held = files().create_file(fs::WindowsPath(message), opening(access::generic_read, share::read | share::write));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(code_of(files().delete_file(fs::WindowsPath(message))), 32u);
    EXPECT_EQ(code_of(files().move_file(fs::WindowsPath(message), fs::WindowsPath(elsewhere), fs::move_flag::replace_existing)), 32u);
    // Here the held file is the target: replacing it removes its old content, so it needs delete
    // sharing just as moving it away does.
    EXPECT_EQ(code_of(files().move_file(fs::WindowsPath(elsewhere), fs::WindowsPath(message), fs::move_flag::replace_existing)), 32u);
    // A refused move must leave both ends as they were, not half done.
    EXPECT_EQ(machine.read_file(message), "{}");
    EXPECT_EQ(machine.read_file(elsewhere), "other");
    held->close();
    EXPECT_EQ(code_of(files().delete_file(fs::WindowsPath(message))), 0u);
}

TEST_F(MessageFiles, AWrittenMessageIsOwnerOnlyAndUnchangeableByOtherProcessesWhileItsHandleIsOpen) {
    auto written = write_message_file(fs::WindowsPath(message), bytes_of(R"({"a":1})"));
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->is_open());
    struct stat st{};
    ASSERT_EQ(::stat(machine.host_path(message).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(machine.read_file(message), R"({"a":1})");

    // The second move below needs a source that exists; without it the move could fail for a
    // missing file and say nothing about sharing.
    machine.write_file(elsewhere, "forged");
    EXPECT_EQ(probe({"write", message}), 32);
    EXPECT_EQ(probe({"delete", message}), 32);
    EXPECT_EQ(probe({"move", message, elsewhere}), 32);
    EXPECT_EQ(probe({"move", elsewhere, message}), 32);
    // Reading stays possible, since a second process has to read the message while its writer
    // keeps the handle.
    EXPECT_EQ(probe({"read", message}), 0);
    EXPECT_EQ(machine.read_file(message), R"({"a":1})");

    written->close();
    // The order counts: the write needs the file that the delete then removes.
    EXPECT_EQ(probe({"write", message}), 0);
    EXPECT_EQ(probe({"delete", message}), 0);
    EXPECT_FALSE(machine.exists(message));
}

TEST_F(MessageFiles, CreationNeverReusesAnExistingNameAndRemovesOnlyWhatItCreated) {
    machine.write_file(message, "someone else's");
    auto existing = write_message_file(fs::WindowsPath(message), bytes_of("{}"));
    ASSERT_FALSE(existing.has_value());
    EXPECT_EQ(existing.error().step, MessageFileStep::Create);
    // Code 80 says that the file exists; creation is exclusive, so the old content is neither
    // truncated nor removed.
    EXPECT_EQ(existing.error().io.windows_code, 80u);
    EXPECT_EQ(machine.read_file(message), "someone else's");

    machine.write_file(elsewhere, "target");
    const char* link = R"(C:\Users\alice\AppData\Local\Temp\link.json)";
    // The relative target resolves in the link's own folder, so the link leads to the file written
    // just above.
    machine.make_symlink(link, "other.json");
    auto through_link = write_message_file(fs::WindowsPath(link), bytes_of("{}"));
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error().step, MessageFileStep::Create);
    EXPECT_EQ(machine.read_file(elsewhere), "target");

    const char* fresh = R"(C:\Users\alice\AppData\Local\Temp\fresh.json)";
    // The flush comes after the file was created, so this failure leaves a file of our own behind,
    // which the call has to remove before it returns.
    machine.faults().add(FaultRule::fail("flush_file_buffers", fresh, 112));
    auto unflushed = write_message_file(fs::WindowsPath(fresh), bytes_of("{}"));
    ASSERT_FALSE(unflushed.has_value());
    EXPECT_EQ(unflushed.error().step, MessageFileStep::Flush);
    EXPECT_EQ(unflushed.error().io.windows_code, 112u);
    EXPECT_FALSE(machine.exists(fresh));
}

TEST_F(MessageFiles, ReadingKeepsToTheLimitAndReadsOnlyPlainFiles) {
    constexpr std::uint64_t limit = 64;
    machine.write_file(message, std::string(limit, 'x'));
    auto exact = read_message_file(fs::WindowsPath(message), limit);
    // The limit is inclusive: 64 bytes are read, 65 are refused.
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), limit);

    machine.write_file(message, std::string(limit + 1, 'x'));
    auto over = read_message_file(fs::WindowsPath(message), limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().step, MessageFileStep::TooLarge);

    // Back to two bytes, so that the link below leads to a file that would itself be accepted, and
    // its refusal can come only from being a link.
    machine.write_file(message, "{}");
    const char* link = R"(C:\Users\alice\AppData\Local\Temp\link.json)";
    machine.make_symlink(link, "quillfern-test.request.json");
    const char* folder = R"(C:\Users\alice\AppData\Local\Temp\folder.json)";
    machine.make_directory(folder);
    for (const char* path : {link, folder}) {
        SCOPED_TRACE(path);
        auto read = read_message_file(fs::WindowsPath(path), limit);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().step, MessageFileStep::NotPlainFile);
        auto inspected = inspect_message_entry(fs::WindowsPath(path), limit);
        ASSERT_FALSE(inspected.has_value());
        EXPECT_EQ(inspected.error().step, MessageFileStep::NotPlainFile);
    }
    EXPECT_TRUE(inspect_message_entry(fs::WindowsPath(message), limit).has_value());
    machine.write_file(message, std::string(limit + 1, 'x'));
    EXPECT_EQ(inspect_message_entry(fs::WindowsPath(message), limit).error().step, MessageFileStep::TooLarge);

    // This test never creates that file. Reading reports the failure at Open and inspecting
    // reports it at Inspect, so callers can tell the two apart.
    auto missing = read_message_file(fs::WindowsPath(elsewhere), limit);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, MessageFileStep::Open);
    EXPECT_EQ(missing.error().io.windows_code, 2u);
    EXPECT_EQ(inspect_message_entry(fs::WindowsPath(elsewhere), limit).error().step, MessageFileStep::Inspect);
}

TEST_F(MessageFiles, AFileThatGrowsWhileReadStopsOneBytePastTheLimit) {
    constexpr std::uint64_t limit = 64;
    machine.write_file(message, "{}");
    const auto host = machine.host_path(message);
    // Between the first read (the reported two bytes) and the next, far more than the limit arrives.
    machine.faults().add(FaultRule::run("read_file", message, [&] {
                             // Appends through the host, past the emulated share modes. The
                             // temporary stream closes at the end of the statement, so all 640
                             // bytes are in the file before the read goes on. The size reported at
                             // the start, 2, would have passed the limit, so the check has to
                             // count what is really read.
                             std::ofstream(host, std::ios::app) << std::string(10 * limit, 'y');
                         }).after(1).only(1));
    auto read = read_message_file(fs::WindowsPath(message), limit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().step, MessageFileStep::TooLarge);
}

}  // namespace

}  // namespace message_files_test
