/*
 * Finds out whether a device number belongs to a rotating disk by following it down to devices
 * that carry a flag in sysfs. A number with major 0 is first traded for the device behind its
 * mount, read from mountinfo. Any other number is answered by its slaves, or failing that by its
 * own queue flag or its parent's. Each step down calls rotational() again with a greater depth,
 * and a step without an answer yields none instead of a guess.
 */
#include "platform/win32/emulated/host_device_class.hpp"

#include "platform/win32/emulated/host_io.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace {

namespace stdfs = std::filesystem;

constexpr int max_depth = 8;  // device stacks are shallow; this bounds a looping description

// Only the first character counts, so a trailing newline does no harm; a missing or empty file, or
// other text, gives no answer.
std::optional<bool> flag_file(const stdfs::path& path) {
    auto text = read_host_file(path);
    if (!text || text->empty()) return std::nullopt;
    if ((*text)[0] == '1') return true;
    if ((*text)[0] == '0') return false;
    return std::nullopt;
}

// The device a path lies on, or the device a device node stands for.
std::optional<std::uint64_t> device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // For a block device node, st_dev would name the file system that holds the node; st_rdev is
    // the device the node stands for.
    if (S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_rdev);
    return static_cast<std::uint64_t>(st.st_dev);
}

// mountinfo escapes blanks and backslashes as octal (\040).
std::string unescape(std::string_view text) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For \040 this gives 0*64 + 4*8 + 0 = 32, a blank; for \134 it gives 64 + 24 + 4 = 92, a
        // backslash. A backslash without three octal digits after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// What the mount of a device without a block device rests on: its source device node, or for an
// overlay the device of its upper folder.
std::optional<std::uint64_t> mount_source_device(std::uint64_t dev, const HostDeviceFiles& files) {
    auto text = read_host_file(files.mountinfo);
    if (!text) return std::nullopt;
    const std::string wanted = fmt::format("{}:{}", major(dev), minor(dev));
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional fields] - fstype source super-options
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(std::move(part));
        if (parts.size() < 3 || parts[2] != wanted) continue;
        // Fields 0 to 5 are fixed and the number of optional ones varies, so the search for the
        // separator starts at 6. A line too short to have a source after it is skipped by the test
        // below.
        std::size_t dash = 6;
        while (dash < parts.size() && parts[dash] != "-") ++dash;
        if (dash + 2 >= parts.size()) continue;
        const std::string& fstype = parts[dash + 1];
        const std::string source = unescape(parts[dash + 2]);
        if (source.starts_with('/')) {
            // A source on the same device would lead straight back to this lookup, so it is passed
            // over and the search goes on.
            if (auto found = device_of(source); found && *found != dev) return found;
        }
        if (fstype == "overlay" && dash + 3 < parts.size()) {
            std::istringstream options(parts[dash + 3]);
            for (std::string option; std::getline(options, option, ',');) {
                if (!option.starts_with("upperdir=")) continue;
                if (auto found = device_of(unescape(option.substr(9))); found && *found != dev) return found;
            }
        }
    }
    return std::nullopt;
}

std::optional<bool> rotational(std::uint64_t dev, const HostDeviceFiles& files, int depth) {
    if (depth > max_depth) return std::nullopt;
    if (major(dev) == 0) {
        auto source = mount_source_device(dev, files);
        return source ? rotational(*source, files, depth + 1) : std::nullopt;
    }
    const stdfs::path device = files.sys_block / fmt::format("{}:{}", major(dev), minor(dev));
    // A mapped device answers for the devices it is made of.
    std::error_code error;
    std::optional<bool> beneath;
    for (const stdfs::path& folder : {device / "slaves", device / ".." / "slaves"}) {
        // A folder that does not exist sets `error` and yields no entries, so a plain disk falls
        // through to its own flag.
        for (const auto& slave : stdfs::directory_iterator(folder, error)) {
            auto text = read_host_file(slave.path() / "dev");
            unsigned int slave_major = 0, slave_minor = 0;
            if (!text || std::sscanf(text->c_str(), "%u:%u", &slave_major, &slave_minor) != 2) continue;
            auto answer = rotational(makedev(slave_major, slave_minor), files, depth + 1);
            // Slaves without an answer are left out: none and false give false, while false and
            // true give true. If no slave answers, `beneath` stays empty.
            if (answer) beneath = beneath.value_or(false) || *answer;
        }
        if (beneath) return beneath;
        error.clear();
    }
    // A whole disk has the queue folder itself. The entry for a partition such as 8:1 links to a
    // folder inside its disk's, so ".." after the link reaches the disk's flag.
    for (const char* relative : {"queue/rotational", "../queue/rotational"}) {
        if (auto flag = flag_file(device / relative)) return flag;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> host_device_rotational(std::uint64_t dev, const HostDeviceFiles& files) {
    return rotational(dev, files, 0);
}

}  // namespace quillfern::platform::win32::emulated
