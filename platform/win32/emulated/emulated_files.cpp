#include "platform/win32/emulated/emulated_files.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
namespace usn_reason = win32::usn_reason;
namespace attr = core::filesystem::file_attribute;
namespace tag = core::filesystem::reparse_tag;
using core::filesystem::CreationDisposition;
using core::shared::IoError;

namespace {

constexpr std::string_view log_target = "quillfern_platform::win32::emulated::files";

namespace code {
constexpr std::uint32_t invalid_function = 1;
constexpr std::uint32_t file_not_found = 2;
constexpr std::uint32_t path_not_found = 3;
constexpr std::uint32_t access_denied = 5;
constexpr std::uint32_t invalid_handle = 6;
constexpr std::uint32_t not_same_device = 17;
constexpr std::uint32_t not_ready = 21;
constexpr std::uint32_t bad_netpath = 53;
constexpr std::uint32_t file_exists = 80;
constexpr std::uint32_t invalid_parameter = 87;
constexpr std::uint32_t invalid_name = 123;
constexpr std::uint32_t dir_not_empty = 145;
constexpr std::uint32_t already_exists = 183;
constexpr std::uint32_t bad_pathname = 161;
constexpr std::uint32_t filename_too_long = 206;
constexpr std::uint32_t directory = 267;
constexpr std::uint32_t cant_access_file = 1920;
constexpr std::uint32_t cant_resolve_filename = 1921;
constexpr std::uint32_t not_a_reparse_point = 4390;
constexpr std::uint32_t reparse_tag_mismatch = 4394;
}  // namespace code

std::unexpected<IoError> fail(std::uint32_t windows_code) { return fs::win32_failure(windows_code); }
std::unexpected<IoError> fail_errno(int e) { return std::unexpected(IoError::from_errno(e)); }

bool is_special(const HostStat& st) { return !st.is_dir() && !st.is_link() && !st.is_regular(); }

// A directory whose device differs from its parent's, or that is the root of a mount.
bool is_mount(const HostStat& st, std::uint64_t parent_dev) { return st.is_dir() && (st.mount_root || st.dev != parent_dev); }

std::vector<std::string> split_host(std::string_view relative) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= relative.size() && !relative.empty()) {
        std::size_t next = relative.find('/', pos);
        if (next == std::string_view::npos) next = relative.size();
        if (next > pos) out.emplace_back(relative.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// The part of a host path below a drive root ("" for the root), if it lies there.
std::optional<std::string> relative_to_root(const std::string& host, const DriveConfig& drive) {
    std::string root = drive.root.string();
    if (host == root) return std::string();
    if (root == "/") return host.size() > 1 && host[0] == '/' ? std::optional(host.substr(1)) : std::nullopt;
    if (host.size() > root.size() && host.starts_with(root) && host[root.size()] == '/') return host.substr(root.size() + 1);
    return std::nullopt;
}

struct Target {
    char letter = 0;
    std::vector<std::string> names;
};

// What Windows makes of an absolute path before it reaches the file system: the drive, and the
// names (outside extended-length paths "." and ".." resolved, a trailing "." or " " trimmed).
IoResult<Target> parse_target(const WindowsPath& path) {
    auto prefix = path.prefix();
    if (!prefix) return fail(code::path_not_found);
    Target target;
    switch (prefix->kind) {
        case fs::PrefixKind::Disk:
        case fs::PrefixKind::VerbatimDisk: target.letter = *path.drive_letter(); break;
        case fs::PrefixKind::DeviceNs:
            if (prefix->first.size() == 2 && prefix->first[1] == ':' && std::isalpha(static_cast<unsigned char>(prefix->first[0]))) {
                target.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(prefix->first[0])));
                break;
            }
            return fail(code::path_not_found);
        case fs::PrefixKind::Unc:
        case fs::PrefixKind::VerbatimUnc: return fail(code::bad_netpath);
        case fs::PrefixKind::Verbatim: return fail(code::path_not_found);
    }
    bool verbatim = prefix->is_verbatim();
    for (const auto& c : path.components()) {
        switch (c.kind) {
            case fs::ComponentKind::Normal: target.names.emplace_back(c.text); break;
            case fs::ComponentKind::ParentDir:
                if (verbatim) return fail(code::invalid_name);
                if (!target.names.empty()) target.names.pop_back();
                break;
            case fs::ComponentKind::CurDir:
                if (verbatim) return fail(code::invalid_name);
                break;
            default: break;
        }
    }
    if (!verbatim) {
        for (std::size_t i = 0; i < target.names.size(); ++i) {
            std::string& name = target.names[i];
            bool last = i + 1 == target.names.size() && !fs::is_path_separator(path.text().back());
            if (last) {
                while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
            } else if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '.') {
                name.pop_back();
            }
        }
        std::erase_if(target.names, [](const std::string& n) { return n.empty(); });
    }
    for (const auto& name : target.names) {
        if (core::shared::unicode::utf16_length(name) > 255) return fail(code::filename_too_long);
        if (!is_valid_windows_name(name)) return fail(code::invalid_name);
    }
    return target;
}

}  // namespace

// Where an entry is: the folder that holds it (open), its host name and its facts.
struct EmulatedFileSystem::Located {
    const DriveConfig* drive = nullptr;
    UniqueFd directory;                        // holds the entry; for a drive root, the root itself
    std::string name;                          // host name; empty for a drive root
    std::string requested;                     // the last name as asked for (the name a new entry gets)
    std::vector<std::string> host_components;  // from the drive root down to the entry
    std::optional<HostStat> stat;              // the entry itself; absent when it does not exist
    std::uint64_t parent_dev = 0;

    bool is_root() const { return name.empty() && requested.empty(); }
    bool exists() const { return stat.has_value(); }
    bool system_owned() const { return !host_components.empty() && is_system_owned_name(host_components.front()); }
};

namespace {

class EmulatedHandle final : public fs::HandleState {
public:
    UniqueFd fd;
    const DriveConfig* drive = nullptr;
    bool can_read = false;
    bool can_write = false;
    bool drive_root = false;
    std::uint64_t parent_dev = 0;
    bool link_to_directory = false;
    bool write_journaled = false;  // the change journal holds a write through this handle
};

EmulatedHandle* handle_state(const FileHandle& handle) { return dynamic_cast<EmulatedHandle*>(handle.state()); }

struct Facts {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
};

}  // namespace

namespace {

Facts facts_of(const MachineState& state, const HostStat& st, bool drive_root, std::uint64_t parent_dev,
               bool link_to_directory) {
    Facts f;
    if (st.is_link()) {
        f.attributes = attr::reparse_point | (link_to_directory ? attr::directory : attr::archive);
        f.reparse_tag = tag::symlink;
    } else if (st.is_dir()) {
        f.attributes = attr::directory;
        if (!drive_root && is_mount(st, parent_dev)) {
            f.attributes |= attr::reparse_point;
            f.reparse_tag = tag::mount_point;
        }
    } else if (st.is_regular()) {
        f.attributes = attr::archive;
    } else {
        f.attributes = attr::reparse_point | attr::archive;
        f.reparse_tag = S_ISFIFO(st.mode) ? tag::lx_fifo : S_ISSOCK(st.mode) ? tag::af_unix : S_ISCHR(st.mode) ? tag::lx_chr : tag::lx_blk;
    }
    f.attributes |= state.attributes.bits(st);
    return f;
}

bool link_leads_to_directory(int dirfd, const std::string& name) {
    auto target = host_stat(dirfd, name, true);
    return target && target->is_dir();
}

std::uint64_t file_index_of(const HostStat& st, std::uint64_t drive_dev) { return file_reference_of(st, drive_dev); }

FileInformation information_of(const HostStat& st, const Facts& f, std::uint32_t serial, std::uint64_t drive_dev) {
    FileInformation info;
    info.attributes = f.attributes;
    info.reparse_tag = f.reparse_tag;
    info.creation_time = fs::metadata::file_time_of_unix_ns(st.btime_ns.value_or(st.mtime_ns));
    info.last_access_time = fs::metadata::file_time_of_unix_ns(st.atime_ns);
    info.last_write_time = fs::metadata::file_time_of_unix_ns(st.mtime_ns);
    info.change_time = fs::metadata::file_time_of_unix_ns(st.ctime_ns);
    info.size = st.is_regular() ? st.size : 0;
    info.allocation_size = st.blocks * 512;
    info.number_of_links = st.nlink;
    info.volume_serial = serial;
    info.file_index = file_index_of(st, drive_dev);
    return info;
}


std::optional<std::uint32_t> faulted(MachineState& state, std::string_view operation, const WindowsPath& subject) {
    if (auto code = state.faults.check(operation, subject.text())) return code;
    return std::nullopt;
}

}  // namespace

EmulatedFileSystem::EmulatedFileSystem(std::shared_ptr<MachineState> state) : state_(std::move(state)) {
    std::array<char, 4096> buffer{};
    if (::getcwd(buffer.data(), buffer.size())) {
        if (auto mapped = windows_path_of_host(buffer.data())) cwd_ = *mapped;
    }
    if (cwd_.empty()) {
        const DriveConfig* fallback = state_->drive('C');
        if (!fallback && !state_->drives.empty()) fallback = &state_->drives.front();
        cwd_ = WindowsPath(std::string(1, fallback ? fallback->letter : 'C') + ":\\");
    }
}

std::optional<WindowsPath> EmulatedFileSystem::windows_path_of_host(const std::string& host_path,
                                                                    std::optional<char> preferred) const {
    std::vector<const DriveConfig*> order;
    if (preferred)
        if (const DriveConfig* d = state_->drive(*preferred)) order.push_back(d);
    std::vector<const DriveConfig*> rest;
    for (const auto& d : state_->drives) rest.push_back(&d);
    std::stable_sort(rest.begin(), rest.end(), [](const DriveConfig* a, const DriveConfig* b) {
        return a->root.string().size() > b->root.string().size();
    });
    order.insert(order.end(), rest.begin(), rest.end());
    for (const DriveConfig* d : order) {
        auto relative = relative_to_root(host_path, *d);
        if (!relative) continue;
        std::string text = std::string(1, d->letter) + ":\\";
        for (char c : *relative) text.push_back(c == '/' ? '\\' : c);
        return WindowsPath(std::move(text));
    }
    return std::nullopt;
}

IoResult<WindowsPath> EmulatedFileSystem::absolute(const WindowsPath& path) {
    if (path.is_absolute()) return path;
    std::lock_guard lock(cwd_mutex_);
    return fs::absolute_against(path, cwd_);
}

IoResult<EmulatedFileSystem::Located> EmulatedFileSystem::locate(const WindowsPath& absolute_path, bool allow_missing) {
    auto target = parse_target(absolute_path);
    if (!target) return std::unexpected(target.error());
    const DriveConfig* drive = state_->drive(target->letter);
    if (!drive) return fail(code::path_not_found);
    UniqueFd dir(::open(drive->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(code::not_ready);
    auto root_stat = host_stat(dir.get(), "", false);
    if (!root_stat) return fail(code::not_ready);

    Located located;
    located.drive = drive;
    if (target->names.empty()) {
        located.stat = root_stat;
        located.parent_dev = root_stat->dev;
        located.directory = std::move(dir);
        return located;
    }
    std::uint64_t dev = root_stat->dev;
    for (std::size_t i = 0; i < target->names.size(); ++i) {
        const std::string& wanted = target->names[i];
        bool last = i + 1 == target->names.size();
        auto found = state_->names.lookup(dir.get(), wanted);
        if (!found) return fail_errno(found.error());
        std::optional<HostStat> st;
        if (*found) st = host_stat(dir.get(), **found, false);
        if (*found && !st) {  // gone since the directory was listed: look again
            found = state_->names.lookup(dir.get(), wanted, true);
            if (!found) return fail_errno(found.error());
            if (*found) st = host_stat(dir.get(), **found, false);
        }
        if (!st) {
            if (last && allow_missing) {
                located.requested = wanted;
                located.name = wanted;
                located.host_components.push_back(wanted);
                located.parent_dev = dev;
                located.directory = std::move(dir);
                return located;
            }
            return fail(last ? code::file_not_found : code::path_not_found);
        }
        located.host_components.push_back(**found);
        if (last) {
            located.requested = wanted;
            located.name = **found;
            located.stat = st;
            located.parent_dev = dev;
            located.directory = std::move(dir);
            return located;
        }
        if (st->is_link() || is_mount(*st, dev)) return fail(code::cant_access_file);
        if (!st->is_dir()) return fail(code::path_not_found);
        UniqueFd next(::openat(dir.get(), (**found).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            int e = errno;
            if (e == ENOTDIR || e == ELOOP) return fail(code::cant_access_file);
            if (e == ENOENT) return fail(code::path_not_found);
            return fail_errno(e);
        }
        auto opened = host_stat(next.get(), "", false);
        if (!opened || is_mount(*opened, dev)) return fail(code::cant_access_file);  // changed under us
        dir = std::move(next);
    }
    return fail(code::path_not_found);  // not reached
}

IoResult<EmulatedFileSystem::Located> EmulatedFileSystem::locate_handle(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h || !h->fd.valid()) return fail(code::invalid_handle);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    if (st->nlink == 0 && !st->is_dir()) return fail(code::file_not_found);
    auto host = descriptor_path(h->fd.get());
    if (!host || host->ends_with(" (deleted)")) return fail(code::file_not_found);
    auto relative = relative_to_root(*host, *h->drive);
    if (!relative) return fail(code::path_not_found);
    Located located;
    located.drive = h->drive;
    located.host_components = split_host(*relative);
    if (located.host_components.empty()) {
        located.directory.reset(::open(h->drive->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        located.stat = st;
        located.parent_dev = st->dev;
        return located;
    }
    std::string parent = host->substr(0, host->rfind('/'));
    located.directory.reset(::open(parent.empty() ? "/" : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!located.directory.valid()) return fail(code::file_not_found);
    located.name = located.host_components.back();
    located.requested = located.name;
    auto here = host_stat(located.directory.get(), located.name, false);
    if (!here || here->dev != st->dev || here->ino != st->ino) return fail(code::file_not_found);  // moved meanwhile
    auto parent_stat = host_stat(located.directory.get(), "", false);
    located.parent_dev = parent_stat ? parent_stat->dev : st->dev;
    located.stat = here;
    return located;
}

IoResult<FileHandle> EmulatedFileSystem::create_file(const WindowsPath& path, const OpenRequest& request) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "create_file", *full)) return fail(*code);
    bool may_create = request.disposition != CreationDisposition::OpenExisting &&
                      request.disposition != CreationDisposition::TruncateExisting;
    auto located = locate(*full, may_create);
    if (!located) return std::unexpected(located.error());
    return open_located(std::move(*located), std::move(*full), request);
}

IoResult<FileHandle> EmulatedFileSystem::create_file_at(const FileHandle& directory, std::string_view name,
                                                        const OpenRequest& request) {
    EmulatedHandle* dir = handle_state(directory);
    if (!dir) return fail(code::invalid_handle);
    WindowsPath opened = directory.opened_path().join(WindowsPath(name));
    if (auto code = faulted(*state_, "create_file_at", opened)) return fail(*code);
    if (!is_valid_windows_name(name)) return fail(code::invalid_name);
    // The folder as it is now: where it lies below its drive root, and that it is still a folder.
    auto here = host_stat(dir->fd.get(), "", false);
    if (!here) return fail(code::invalid_handle);
    if (!here->is_dir() || (!dir->drive_root && is_mount(*here, dir->parent_dev))) return fail(code::directory);
    auto host = descriptor_path(dir->fd.get());
    auto relative = host ? relative_to_root(*host, *dir->drive) : std::nullopt;
    if (!relative) return fail(code::path_not_found);

    Located located;
    located.drive = dir->drive;
    located.host_components = split_host(*relative);
    located.directory.reset(::fcntl(dir->fd.get(), F_DUPFD_CLOEXEC, 0));
    located.parent_dev = here->dev;
    located.requested = std::string(name);
    auto found = state_->names.lookup(located.directory.get(), name);
    if (!found) return fail_errno(found.error());
    if (*found) located.stat = host_stat(located.directory.get(), **found, false);
    if (*found && !located.stat) {  // gone since the directory was listed: look again
        found = state_->names.lookup(located.directory.get(), name, true);
        if (!found) return fail_errno(found.error());
        if (*found) located.stat = host_stat(located.directory.get(), **found, false);
    }
    located.name = located.stat ? **found : std::string(name);
    located.host_components.push_back(located.name);
    bool may_create = request.disposition != CreationDisposition::OpenExisting &&
                      request.disposition != CreationDisposition::TruncateExisting;
    if (!located.stat && !may_create) return fail(code::file_not_found);
    return open_located(std::move(located), std::move(opened), request);
}

IoResult<FileHandle> EmulatedFileSystem::open_located(Located located, WindowsPath opened_path, const OpenRequest& request) {
    namespace right = fs::access_right;
    const auto disposition = request.disposition;
    bool wants_read = (request.desired_access & (right::generic_read | right::read_data)) != 0;
    bool wants_write = (request.desired_access & (right::generic_write | right::write_data | right::append_data)) != 0;
    bool truncates = disposition == CreationDisposition::CreateAlways || disposition == CreationDisposition::TruncateExisting;
    bool changing = (request.desired_access & right::changing) != 0 || truncates ||
                    disposition == CreationDisposition::CreateNew ||
                    (disposition == CreationDisposition::OpenAlways && !located.exists());
    if (changing && located.system_owned()) return fail(code::access_denied);
    if (disposition == CreationDisposition::TruncateExisting && !wants_write) return fail(code::invalid_parameter);

    auto handle = std::make_unique<EmulatedHandle>();
    handle->opened_path = std::move(opened_path);
    handle->access = request.desired_access;
    handle->drive = located.drive;
    handle->parent_dev = located.parent_dev;
    int data_flags = wants_read && wants_write ? O_RDWR : wants_write ? O_WRONLY : O_RDONLY;

    if (!located.exists()) {
        if (located.is_root()) return fail(code::access_denied);
        UniqueFd fd(::openat(located.directory.get(), located.requested.c_str(),
                             O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | data_flags, 0666));
        if (!fd.valid()) return errno == EEXIST ? fail(code::file_exists) : fail_errno(errno);
        state_->names.changed(located.directory.get(), {}, located.requested);
        if (auto created = host_stat(fd.get(), "", false))  // change journal
            record_change(*state_, *located.drive, located.directory.get(), located.requested, *created, usn_reason::file_create);
        handle->fd = std::move(fd);
        handle->can_read = wants_read;
        handle->can_write = wants_write;
        return FileHandle(std::move(handle));
    }
    if (disposition == CreationDisposition::CreateNew) return fail(code::file_exists);

    // Open the entry itself first, then judge what was opened: nothing can be swapped in between.
    UniqueFd fd(located.is_root() ? ::openat(located.directory.get(), ".", O_PATH | O_CLOEXEC)
                                  : ::openat(located.directory.get(), located.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? fail(code::file_not_found) : fail_errno(errno);
    auto st = host_stat(fd.get(), "", false);
    if (!st) return fail(code::file_not_found);
    bool reparse = st->is_link() || is_special(*st) || (!located.is_root() && is_mount(*st, located.parent_dev));
    if (reparse && !(request.flags & fs::file_flag::open_reparse_point)) return fail(code::cant_access_file);
    if (st->is_dir() && !reparse && !(request.flags & fs::file_flag::backup_semantics)) return fail(code::access_denied);
    if ((st->is_dir() || reparse) && truncates) return fail(code::access_denied);
    if (wants_write && (state_->attributes.bits(*st) & attr::readonly)) return fail(code::access_denied);

    handle->drive_root = located.is_root();
    if (st->is_link()) handle->link_to_directory = link_leads_to_directory(located.directory.get(), located.name);
    if (st->is_regular() && (wants_read || wants_write)) {
        std::string reopen = "/proc/self/fd/" + std::to_string(fd.get());
        UniqueFd data(::open(reopen.c_str(), data_flags | O_CLOEXEC | (truncates ? O_TRUNC : 0)));
        if (!data.valid()) return fail_errno(errno);
        fd = std::move(data);
        if (truncates) record_change(*state_, *located.drive, located.directory.get(), located.name, *st, usn_reason::data_truncation);
        handle->can_read = wants_read;
        handle->can_write = wants_write;
    }
    handle->fd = std::move(fd);
    return FileHandle(std::move(handle));
}

IoResult<FileInformation> EmulatedFileSystem::file_information(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "file_information", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    Facts f = facts_of(*state_, *st, h->drive_root, h->parent_dev, h->link_to_directory);
    return information_of(*st, f, state_->volume_serial(*h->drive), state_->root_device(*h->drive));
}

IoResult<WindowsPath> EmulatedFileSystem::final_path_name(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "final_path_name", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st || (st->nlink == 0 && !st->is_dir())) return fail(code::file_not_found);
    auto host = descriptor_path(h->fd.get());
    if (!host || host->ends_with(" (deleted)")) return fail(code::file_not_found);
    auto mapped = windows_path_of_host(*host, h->drive->letter);
    if (!mapped) return fail(code::path_not_found);
    return WindowsPath("\\\\?\\" + mapped->text());
}

IoResult<ReparseTarget> EmulatedFileSystem::reparse_target(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "reparse_target", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    ReparseTarget target;
    if (st->is_link()) {
        std::array<char, 4096> buffer{};
        ssize_t length = ::readlinkat(h->fd.get(), "", buffer.data(), buffer.size());
        if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return fail_errno(length < 0 ? errno : ENAMETOOLONG);
        std::string text(buffer.data(), static_cast<std::size_t>(length));
        target.tag = tag::symlink;
        if (text.starts_with("/")) {
            auto mapped = windows_path_of_host(text, h->drive->letter);
            if (!mapped) return fail(code::cant_resolve_filename);
            target.print_name = *mapped;
            target.substitute_name = WindowsPath("\\??\\" + mapped->text());
        } else {
            std::replace(text.begin(), text.end(), '/', '\\');
            target.relative = true;
            target.print_name = WindowsPath(text);
            target.substitute_name = WindowsPath(text);
        }
        return target;
    }
    if (!h->drive_root && is_mount(*st, h->parent_dev)) {
        char volume[64];
        std::snprintf(volume, sizeof volume, "\\??\\Volume{%08llx-0000-0000-0000-000000000000}\\",
                      static_cast<unsigned long long>(st->dev));
        target.tag = tag::mount_point;
        target.substitute_name = WindowsPath(std::string(volume));
        return target;
    }
    return fail(is_special(*st) ? code::reparse_tag_mismatch : code::not_a_reparse_point);
}

IoResult<std::vector<FindData>> EmulatedFileSystem::list_directory(const FileHandle& directory) {
    EmulatedHandle* h = handle_state(directory);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "list_directory", directory.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    if (!st->is_dir() || (!h->drive_root && is_mount(*st, h->parent_dev))) return fail(code::directory);
    auto names = state_->names.names(h->fd.get());
    if (!names) return fail_errno(names.error());
    const DirectoryNames& listing = **names;
    if (listing.skipped() > 0) {
        core::log::info(log_target,
                        "emulated_directory_names_skipped directory={} case_collisions={} invalid_utf8={} unrepresentable={}",
                        fs::metadata::path_log_label(directory.opened_path()), listing.case_collisions,
                        listing.invalid_utf8, listing.unrepresentable);
    }
    std::uint32_t serial = state_->volume_serial(*h->drive);
    std::uint64_t drive_dev = state_->root_device(*h->drive);
    std::vector<FindData> entries;
    entries.reserve(listing.visible.size());
    for (const auto& name : listing.visible) {
        auto child = host_stat(h->fd.get(), name, false);
        if (!child) continue;  // removed since the listing
        bool to_directory = child->is_link() && link_leads_to_directory(h->fd.get(), name);
        Facts f = facts_of(*state_, *child, false, st->dev, to_directory);
        entries.push_back(find_data_of(name, information_of(*child, f, serial, drive_dev)));
    }
    return entries;
}

IoResult<FindData> EmulatedFileSystem::find_first_file(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "find_first_file", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (located->is_root()) return fail(code::file_not_found);
    const HostStat& st = *located->stat;
    bool to_directory = st.is_link() && link_leads_to_directory(located->directory.get(), located->name);
    Facts f = facts_of(*state_, st, false, located->parent_dev, to_directory);
    return find_data_of(located->name, information_of(st, f, state_->volume_serial(*located->drive),
                                                      state_->root_device(*located->drive)));
}

IoResult<std::size_t> EmulatedFileSystem::read_file(const FileHandle& handle, std::span<std::byte> buffer) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "read_file", handle.opened_path())) return fail(*code);
    if (!h->can_read) return fail(code::access_denied);
    for (;;) {
        ssize_t n = ::read(h->fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errno == EISDIR ? fail(code::invalid_function) : fail_errno(errno);
    }
}

IoResult<std::size_t> EmulatedFileSystem::write_file(const FileHandle& handle, std::span<const std::byte> data) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "write_file", handle.opened_path())) return fail(*code);
    if (!h->can_write) return fail(code::access_denied);
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(h->fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (!h->write_journaled) {  // change journal: one record per handle, as NTFS gathers them until close
        h->write_journaled = true;
        if (auto located = locate_handle(handle))
            record_change(*state_, *located->drive, located->directory.get(), located->name, *located->stat,
                          usn_reason::data_overwrite | usn_reason::data_extend);
    }
    return written;
}

IoResult<std::uint64_t> EmulatedFileSystem::compressed_file_size(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "compressed_file_size", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    const HostStat& st = *located->stat;
    if (st.is_link() || is_special(st) || (!located->is_root() && is_mount(st, located->parent_dev)))
        return fail(code::cant_access_file);
    if (!st.is_regular()) return 0;
    // Only a compressed or sparse file occupies other than its logical size.
    const std::uint64_t allocated = st.blocks * 512;
    const bool compressed_or_sparse = (state_->attributes.bits(st) & (attr::compressed | attr::sparse_file)) != 0 || allocated < st.size;
    return compressed_or_sparse ? allocated : st.size;
}

IoResult<WindowsPath> EmulatedFileSystem::current_directory() {
    if (auto code = state_->faults.check("current_directory")) return fail(*code);
    std::lock_guard lock(cwd_mutex_);
    return cwd_;
}

IoStatus EmulatedFileSystem::set_current_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "set_current_directory", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    const HostStat& st = *located->stat;
    if (!st.is_dir()) return fail(code::directory);
    if (!located->is_root() && is_mount(st, located->parent_dev)) return fail(code::cant_access_file);
    auto target = parse_target(*full);
    std::string text = std::string(1, target->letter) + ":\\";
    for (std::size_t i = 0; i < target->names.size(); ++i) text += (i ? "\\" : "") + target->names[i];
    std::lock_guard lock(cwd_mutex_);
    cwd_ = WindowsPath(std::move(text));
    return {};
}

IoStatus EmulatedFileSystem::create_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "create_directory", *full)) return fail(*code);
    auto located = locate(*full, true);
    if (!located) return std::unexpected(located.error());
    if (located->exists()) return fail(code::already_exists);
    if (located->system_owned()) return fail(code::access_denied);
    if (::mkdirat(located->directory.get(), located->requested.c_str(), 0777) != 0)
        return errno == EEXIST ? fail(code::already_exists) : fail_errno(errno);
    state_->names.changed(located->directory.get(), {}, located->requested);
    if (auto created = host_stat(located->directory.get(), located->requested, false))  // change journal
        record_change(*state_, *located->drive, located->directory.get(), located->requested, *created, usn_reason::file_create);
    return {};
}

IoStatus EmulatedFileSystem::remove_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "remove_directory", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (located->system_owned() || located->is_root()) return fail(code::access_denied);
    const HostStat& st = *located->stat;
    int dirfd = located->directory.get();
    if (st.is_link()) {
        if (!link_leads_to_directory(dirfd, located->name)) return fail(code::directory);
        if (::unlinkat(dirfd, located->name.c_str(), 0) != 0) return fail_errno(errno);
        state_->names.changed(dirfd, located->name, {});
        record_change(*state_, *located->drive, dirfd, located->name, st, usn_reason::file_delete);  // change journal
        return {};
    }
    if (!st.is_dir()) return fail(code::directory);
    if (is_mount(st, located->parent_dev)) return fail(code::access_denied);
    if (state_->attributes.bits(st) & attr::readonly) return fail(code::access_denied);
    if (::unlinkat(dirfd, located->name.c_str(), AT_REMOVEDIR) != 0)
        return (errno == ENOTEMPTY || errno == EEXIST) ? fail(code::dir_not_empty) : fail_errno(errno);
    state_->names.changed(dirfd, located->name, {});
    record_change(*state_, *located->drive, dirfd, located->name, st, usn_reason::file_delete);  // change journal
    state_->attributes.forget(st);
    return {};
}

IoStatus EmulatedFileSystem::delete_file(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "delete_file", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (located->system_owned() || located->is_root()) return fail(code::access_denied);
    const HostStat& st = *located->stat;
    if (st.is_dir()) return fail(code::access_denied);
    if (st.is_link() && link_leads_to_directory(located->directory.get(), located->name)) return fail(code::access_denied);
    if (state_->attributes.bits(st) & attr::readonly) return fail(code::access_denied);
    if (::unlinkat(located->directory.get(), located->name.c_str(), 0) != 0) return fail_errno(errno);
    state_->names.changed(located->directory.get(), located->name, {});
    record_change(*state_, *located->drive, located->directory.get(), located->name, st, usn_reason::file_delete);  // change journal
    if (st.nlink <= 1) state_->attributes.forget(st);
    return {};
}

IoStatus EmulatedFileSystem::rename_entry(const Located& source, const Located& target, bool replace_existing) {
    if (source.drive != target.drive) return fail(code::not_same_device);
    if (source.system_owned() || target.system_owned() || source.is_root() || target.is_root())
        return fail(code::access_denied);
    const HostStat& from = *source.stat;
    if (target.exists()) {
        const HostStat& to = *target.stat;
        if (to.dev == from.dev && to.ino == from.ino) {
            // The same entry under another spelling: a change of letter case only.
            if (source.name == target.requested) return {};
            if (::renameat(source.directory.get(), source.name.c_str(), target.directory.get(), target.requested.c_str()) != 0)
                return fail_errno(errno);
            renamed(source, target, target.requested);
            return {};
        }
        if (!replace_existing) return fail(code::already_exists);
        if (to.is_dir() || to.is_link() || is_special(to)) return fail(code::access_denied);
        if (state_->attributes.bits(to) & attr::readonly) return fail(code::access_denied);
        if (::renameat(source.directory.get(), source.name.c_str(), target.directory.get(), target.name.c_str()) != 0)
            return errno == EXDEV ? fail(code::not_same_device) : fail_errno(errno);
        renamed(source, target, {});  // the target name stays, now for the moved entry
        if (to.nlink <= 1) state_->attributes.forget(to);
        return {};
    }
    if (::renameat2(source.directory.get(), source.name.c_str(), target.directory.get(), target.requested.c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return fail(code::already_exists);
        if (errno == EXDEV) return fail(code::not_same_device);
        return fail_errno(errno);
    }
    renamed(source, target, target.requested);
    return {};
}

void EmulatedFileSystem::renamed(const Located& source, const Located& target, std::string_view new_name) {
    // change journal
    record_change(*state_, *source.drive, source.directory.get(), source.name, *source.stat, usn_reason::rename_old_name);
    record_change(*state_, *target.drive, target.directory.get(), new_name.empty() ? std::string_view(target.name) : new_name,
                  *source.stat, usn_reason::rename_new_name);
    auto a = host_stat(source.directory.get(), "", false);
    auto b = host_stat(target.directory.get(), "", false);
    if (a && b && a->dev == b->dev && a->ino == b->ino) {
        state_->names.changed(source.directory.get(), source.name, new_name);
    } else {
        state_->names.changed(source.directory.get(), source.name, {});
        state_->names.changed(target.directory.get(), {}, new_name);
    }
}

IoStatus EmulatedFileSystem::move_file(const WindowsPath& from, const WindowsPath& to, std::uint32_t flags) {
    auto source_path = absolute(from);
    if (!source_path) return std::unexpected(source_path.error());
    auto target_path = absolute(to);
    if (!target_path) return std::unexpected(target_path.error());
    if (auto code = faulted(*state_, "move_file", *source_path)) return fail(*code);
    auto source = locate(*source_path, false);
    if (!source) return std::unexpected(source.error());
    auto target = locate(*target_path, true);
    if (!target) return std::unexpected(target.error());
    return rename_entry(*source, *target, (flags & fs::move_flag::replace_existing) != 0);
}

IoStatus EmulatedFileSystem::set_file_attributes(const WindowsPath& path, std::uint32_t attributes) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "set_file_attributes", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (located->system_owned()) return fail(code::access_denied);
    state_->attributes.set(*located->stat, attributes & attr::settable, attr::settable);
    record_change(*state_, *located->drive, located->directory.get(), located->name, *located->stat,
                  usn_reason::basic_info_change);  // change journal
    return {};
}

IoStatus EmulatedFileSystem::mark_attributes(const WindowsPath& path, std::uint32_t bits, std::uint32_t mask) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    state_->attributes.set(*located->stat, bits, mask);
    record_change(*state_, *located->drive, located->directory.get(), located->name, *located->stat,
                  usn_reason::basic_info_change);  // change journal
    return {};
}

IoStatus EmulatedFileSystem::rename_by_handle(const FileHandle& handle, const WindowsPath& target_path, bool replace_existing) {
    if (!handle_state(handle)) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "rename_by_handle", handle.opened_path())) return fail(*code);
    if (!(handle.state()->access & fs::access_right::delete_access)) return fail(code::access_denied);
    auto full = absolute(target_path);
    if (!full) return std::unexpected(full.error());
    auto source = locate_handle(handle);
    if (!source) return std::unexpected(source.error());
    auto target = locate(*full, true);
    if (!target) return std::unexpected(target.error());
    return rename_entry(*source, *target, replace_existing);
}

IoStatus EmulatedFileSystem::delete_by_handle(const FileHandle& handle) {
    if (!handle_state(handle)) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "delete_by_handle", handle.opened_path())) return fail(*code);
    if (!(handle.state()->access & fs::access_right::delete_access)) return fail(code::access_denied);
    auto located = locate_handle(handle);
    if (!located) return std::unexpected(located.error());
    if (located->system_owned() || located->is_root()) return fail(code::access_denied);
    const HostStat& st = *located->stat;
    if (is_mount(st, located->parent_dev)) return fail(code::access_denied);
    if (state_->attributes.bits(st) & attr::readonly) return fail(code::access_denied);
    int flags = st.is_dir() ? AT_REMOVEDIR : 0;
    if (::unlinkat(located->directory.get(), located->name.c_str(), flags) != 0)
        return (errno == ENOTEMPTY || errno == EEXIST) ? fail(code::dir_not_empty) : fail_errno(errno);
    state_->names.changed(located->directory.get(), located->name, {});
    record_change(*state_, *located->drive, located->directory.get(), located->name, st, usn_reason::file_delete);  // change journal
    if (st.is_dir() || st.nlink <= 1) state_->attributes.forget(st);
    return {};
}

IoResult<UniqueFd> EmulatedFileSystem::open_host_directory(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (located->is_root()) return std::move(located->directory);
    const HostStat& st = *located->stat;
    if (st.is_link() || is_mount(st, located->parent_dev)) return fail(code::cant_access_file);
    if (!st.is_dir()) return fail(code::directory);
    UniqueFd fd(::openat(located->directory.get(), located->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    return fd;
}

FindData find_data_of(std::string name, const FileInformation& info) {
    FindData data;
    data.name = std::move(name);
    data.attributes = info.attributes;
    data.reparse_tag = info.reparse_tag;
    data.creation_time = info.creation_time;
    data.last_access_time = info.last_access_time;
    data.last_write_time = info.last_write_time;
    data.size = info.size;
    const bool has_data = (info.attributes & (fs::file_attribute::directory | fs::file_attribute::reparse_point)) == 0;
    data.allocation_size = has_data ? info.allocation_size : 0;
    data.file_index = info.file_index;
    return data;
}

IoResult<std::filesystem::path> EmulatedFileSystem::host_path(const WindowsPath& path) {
    if (auto code = faulted(*state_, "host_path", path)) return fail(*code);
    if (!path.is_absolute()) return fail(code::bad_pathname);
    auto target = parse_target(path);
    if (!target) return std::unexpected(target.error());
    if (!state_->drive(target->letter)) return fail(code::path_not_found);
    // The longest leading part whose folders exist resolves as the file system does; the names
    // below it are appended as written.
    for (std::size_t known = target->names.size();; --known) {
        WindowsPath leading(std::string(1, target->letter) + ":\\");
        for (std::size_t i = 0; i < known; ++i) leading = leading.join(WindowsPath(target->names[i]));
        auto located = locate(leading, true);
        if (!located) {
            if (located.error().windows_code != code::path_not_found || known == 0) return std::unexpected(located.error());
            continue;
        }
        if (known < target->names.size() && located->exists()) {
            const HostStat& st = *located->stat;
            if (st.is_link() || (!located->is_root() && is_mount(st, located->parent_dev))) return fail(code::cant_access_file);
            if (!st.is_dir()) return fail(code::path_not_found);
        }
        std::filesystem::path host = located->drive->root;
        for (const auto& name : located->host_components) host /= name;
        for (std::size_t i = known; i < target->names.size(); ++i) host /= target->names[i];
        return host;
    }
}

}  // namespace quillfern::platform::win32::emulated
