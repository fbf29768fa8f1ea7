/*
 * Lets processes signal one another through small files: an event is unset while its file is empty
 * and set once it holds a byte, and nothing here empties it again. create_event and open_event
 * both ask the fault rules first, turn the name into a path through event_file and hand an open
 * descriptor to a FileEvent, which sets and waits through that descriptor. named_events gives the
 * process a shared instance tied to the current machine's file system.
 */
#include "platform/win32/emulated/emulated_named_events.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/unique_fd.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/machine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quillfern::platform::win32::emulated {

namespace {

namespace code = core::shared::win32_error;
using core::shared::UniqueFd;

constexpr auto poll_period = std::chrono::milliseconds(5);

class FileEvent final : public EventHandle {
public:
    FileEvent(UniqueFd fd, std::uint32_t access, std::optional<std::filesystem::path> owned_name, std::shared_ptr<MachineState> state,
              std::string name)
        : fd_(std::move(fd)), access_(access), owned_name_(std::move(owned_name)), state_(std::move(state)), name_(std::move(name)) {}
    ~FileEvent() override {
        if (!owned_name_) return;
        // Only the file this handle made: another event of the same name made later is left alone.
        if (core::shared::host_files::names_open_file(*owned_name_, fd_.get())) ::unlink(owned_name_->c_str());
    }
    FileEvent(const FileEvent&) = delete;
    FileEvent& operator=(const FileEvent&) = delete;

    IoStatus set() override {
        if (state_)
            if (auto error = state_->fault("set_event", name_)) return std::unexpected(*error);
        // Rights are checked here and not by the kernel: both ways of making a handle open the
        // file for reading and writing, whatever access was asked for.
        if ((access_ & event_access::modify_state) == 0) return fail(code::access_denied);
        const char marker = 1;
        // Writing at offset 0 keeps the size at 1 however often the event is set, so a second set
        // changes nothing.
        if (::pwrite(fd_.get(), &marker, 1, 0) != 1) return fail(core::shared::windows_error_from_errno(errno));
        return {};
    }

    IoResult<bool> wait(std::uint32_t timeout_ms) override {
        if (state_)
            if (auto error = state_->fault("wait_event", name_)) return std::unexpected(*error);
        if ((access_ & event_access::synchronize) == 0) return fail(code::access_denied);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            struct stat st {};
            if (::fstat(fd_.get(), &st) != 0) return fail(core::shared::windows_error_from_errno(errno));
            // The size is looked at before the deadline, so a timeout of 0 still reports an event
            // that is already set. A wait does not use the signal up: later waits see it too.
            if (st.st_size > 0) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            // The last sleep is cut to the time left: a 12 ms wait sleeps about 5, 5 and 2 ms.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_period, deadline - now));
        }
    }

private:
    UniqueFd fd_;
    std::uint32_t access_;
    std::optional<std::filesystem::path> owned_name_;
    std::shared_ptr<MachineState> state_;
    std::string name_;
};

// The folder exists, is a real folder of this user and nobody else can reach into it.
bool owner_only_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat describes the entry itself, so a link to a good folder fails the S_ISDIR test. A
    // folder that already existed keeps its mode: 0750 leaves 050 under the mask and is refused.
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

EmulatedNamedEvents::EmulatedNamedEvents(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}

std::filesystem::path EmulatedNamedEvents::folder() const {
    if (files_)
        if (const auto& document = files_->state()->document.path()) return std::filesystem::path(document->string() + ".events");
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache == '/') return std::filesystem::path(cache) / "quillfern-events";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".cache" / "quillfern-events";
}

IoResult<std::filesystem::path> EmulatedNamedEvents::event_file(std::string_view name) const {
    if (name.empty()) return fail(code::invalid_name);
    const auto where = folder();
    std::error_code ec;
    // The error is dropped because a missing parent makes owner_only_folder fail next.
    std::filesystem::create_directories(where.parent_path(), ec);
    if (!owner_only_folder(where)) return fail(code::access_denied);
    // The digest covers the exact bytes, so names differing in case are different events, and
    // slashes in a name cannot lead out of the folder.
    return where / core::shared::hex_lower(core::shared::blake3(name));
}

IoResult<std::unique_ptr<EventHandle>> EmulatedNamedEvents::create_event(std::string_view name) {
    auto state = files_ ? files_->state() : nullptr;
    if (state)
        if (auto error = state->fault("create_event", name)) return std::unexpected(*error);
    auto file = event_file(name);
    if (!file) return std::unexpected(file.error());
    // O_EXCL makes the test and the creation one step: of two processes creating the same name,
    // one gets the new empty file and the other already_exists.
    UniqueFd fd(::open(file->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(errno == EEXIST ? code::already_exists : core::shared::windows_error_from_errno(errno));
    return std::make_unique<FileEvent>(std::move(fd), event_access::modify_state | event_access::synchronize, *file, state,
                                       std::string(name));
}

IoResult<std::unique_ptr<EventHandle>> EmulatedNamedEvents::open_event(std::string_view name, std::uint32_t access) {
    auto state = files_ ? files_->state() : nullptr;
    if (state)
        if (auto error = state->fault("open_event", name)) return std::unexpected(*error);
    auto file = event_file(name);
    if (!file) return std::unexpected(file.error());
    UniqueFd fd(::open(file->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(errno == ENOENT ? code::file_not_found : core::shared::windows_error_from_errno(errno));
    struct stat st {};
    // The checks run on the opened descriptor, so they hold for the very file the handle will use,
    // even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(code::access_denied);
    return std::make_unique<FileEvent>(std::move(fd), access, std::nullopt, state, std::string(name));
}

}  // namespace quillfern::platform::win32::emulated

namespace quillfern::platform::win32 {

std::shared_ptr<NamedEvents> named_events() {
    static std::mutex mutex;
    static std::shared_ptr<FileSystem> bound_files;
    static std::shared_ptr<NamedEvents> current;
    auto files = machine()->files;
    std::lock_guard lock(mutex);
    // When the machine's file system is another one than last time, the events are rebuilt for it;
    // callers holding the earlier instance keep it alive.
    if (!current || bound_files != files) {
        // The cast gives null for a file system that is not an emulated one; events then live in
        // the cache folder and no fault rules apply.
        current = std::make_shared<emulated::EmulatedNamedEvents>(std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(files));
        bound_files = std::move(files);
    }
    return current;
}

}  // namespace quillfern::platform::win32
