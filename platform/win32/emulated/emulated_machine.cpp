#include "platform/win32/emulated/emulated_machine.hpp"

#include "platform/win32/emulated/default_registry.hpp"
#include "platform/win32/emulated/emulated_executable_metadata.hpp"
#include "platform/win32/emulated/emulated_installer.hpp"
#include "platform/win32/emulated/emulated_registry.hpp"
#include "platform/win32/emulated/emulated_volume_devices.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "platform/win32/emulated/mount_table.hpp"
#include "platform/win32/emulated/reparse_points.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <thread>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace quillfern::platform::win32::emulated {

using core::shared::PlatformErrorKind;

namespace {

constexpr std::string_view machine_log_target = "quillfern_platform::win32::emulated::machine";

// An absolute folder named by the variable; a relative or empty value counts as unset, as the
// XDG base-directory rules say.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// The name of the temporary folder the default machine keeps in the user's cache folder when
// TMPDIR is not the user's own.
constexpr std::string_view cache_temp_folder_name = "quillfern-temp";

// A folder only this user can change: a directory (not a link) the process's user owns, that
// neither its group nor others may write.
bool private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates a missing folder (and its missing parents) for this user alone.
void create_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) return;
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
}

// The user's temporary folder: Windows gives every user one of their own, so the shared /tmp,
// where every user and service keeps files, never stands in for it. TMPDIR when it is a private
// folder of the user's, else "quillfern-temp" in the user's cache folder (XDG_CACHE_HOME, else
// ~/.cache), created for the user alone. Nothing when neither is private.
std::optional<std::filesystem::path> user_temp_folder(const std::filesystem::path& home) {
    std::error_code ec;
    if (auto tmpdir = absolute_variable("TMPDIR")) {
        auto real = std::filesystem::canonical(*tmpdir, ec);
        if (!ec && private_folder(real)) return real;
    }
    auto cache = absolute_variable("XDG_CACHE_HOME").value_or(home / ".cache");
    create_private_folder(cache);
    auto folder = cache / cache_temp_folder_name;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (private_folder(folder)) return folder;
    // The user's own folder that others may write (made by an older build, or by hand): made private.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ::chmod(folder.c_str(), 0700) == 0 && private_folder(folder))
        return folder;
    core::log::warn(machine_log_target, "default_temp_folder_unavailable");
    return std::nullopt;
}

// The folders the user's environment names (HOME, the XDG data, config and cache folders,
// TMPDIR), links resolved as far as they exist: where the user's files live.
std::vector<std::filesystem::path> user_environment_folders() {
    std::vector<std::filesystem::path> folders;
    auto home = absolute_variable("HOME");
    std::vector<std::optional<std::filesystem::path>> named{
        home,
        absolute_variable("XDG_DATA_HOME"),
        absolute_variable("XDG_CONFIG_HOME"),
        absolute_variable("XDG_CACHE_HOME"),
        absolute_variable("TMPDIR"),
    };
    for (auto& folder : named) {
        if (!folder) continue;
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(*folder, ec);
        folders.push_back(ec ? std::move(*folder) : std::move(resolved));
    }
    return folders;
}

// The user's folders the XDG user-directory file names ("user-dirs.dirs" in the config folder,
// written by xdg-user-dirs-update in the user's language: "$HOME/Dokumente"), by the document key
// of the shell folder each stands for. Its lines are `XDG_<NAME>_DIR="<value>"`, the value either
// "$HOME/<relative>" or an absolute path, with a backslash escaping the next character; a folder
// set to the home folder itself is turned off.
std::vector<std::pair<std::string_view, std::filesystem::path>> xdg_user_folders(const std::filesystem::path& home,
                                                                                 const std::filesystem::path& config) {
    static constexpr std::pair<std::string_view, std::string_view> keys[] = {
        {"DESKTOP", "desktop"}, {"DOCUMENTS", "documents"}, {"DOWNLOAD", "downloads"}, {"MUSIC", "music"},
        {"PICTURES", "pictures"}, {"VIDEOS", "videos"},     {"TEMPLATES", "templates"}, {"PUBLICSHARE", "public"},
    };
    std::vector<std::pair<std::string_view, std::filesystem::path>> folders;
    auto text = read_host_file(config / "user-dirs.dirs");
    if (!text) return folders;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest(line);
        const auto skip_blanks = [&] { rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t"))); };
        skip_blanks();
        if (!rest.starts_with("XDG_")) continue;
        rest.remove_prefix(4);
        const auto end_of_name = rest.find("_DIR");
        if (end_of_name == std::string_view::npos) continue;
        const std::string_view name = rest.substr(0, end_of_name);
        rest.remove_prefix(end_of_name + 4);
        skip_blanks();
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        skip_blanks();
        if (!rest.starts_with('"')) continue;
        rest.remove_prefix(1);
        const bool relative = rest.starts_with("$HOME");
        if (relative) rest.remove_prefix(5);
        else if (!rest.starts_with('/')) continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '"') {
                closed = true;
                break;
            }
            if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
            value.push_back(rest[i]);
        }
        const auto key = std::find_if(std::begin(keys), std::end(keys), [&](const auto& known) { return known.first == name; });
        if (!closed || key == std::end(keys)) continue;
        if (relative && !value.empty() && value.front() != '/') continue;  // "$HOMEx" names no folder below home
        const auto plain = [](std::filesystem::path path) {
            path = path.lexically_normal();
            return path.has_filename() || path == path.root_path() ? path : path.parent_path();
        };
        const std::filesystem::path folder = plain(relative ? home / std::filesystem::path(value).relative_path() : std::filesystem::path(value));
        if (host_path_within(plain(home).native(), folder.native())) continue;  // home itself, or above it
        std::erase_if(folders, [&](const auto& found) { return found.first == key->second; });  // the last line for a name counts
        folders.emplace_back(key->second, std::move(folder));
    }
    return folders;
}

// The signed-in user's own folders that stand in for the profile and its known folders on the
// default machine: HOME, the XDG data and config folders (created for the user when missing, as
// Windows always has them) and the user's own temporary folder, each at its final place and
// named through the drive of the volume that holds it. Nothing when HOME is not an existing
// folder.
std::optional<nlohmann::json> user_known_folders(const EmulatedFileSystem& files, std::vector<std::string>& own_folders) {
    auto home = absolute_variable("HOME");
    std::error_code ec;
    if (!home || !std::filesystem::is_directory(*home, ec)) return std::nullopt;
    auto data = absolute_variable("XDG_DATA_HOME").value_or(*home / ".local" / "share");
    auto config = absolute_variable("XDG_CONFIG_HOME").value_or(*home / ".config");
    nlohmann::json folders = nlohmann::json::object();
    auto add = [&](std::string_view key, const std::filesystem::path& host, bool create) {
        if (create) create_private_folder(host);
        if (!std::filesystem::is_directory(host, ec)) return;
        auto final_place = std::filesystem::canonical(host, ec);
        if (ec) return;
        if (auto windows = files.windows_path_of_host(final_place.string())) folders[std::string(key)] = windows->text();
        own_folders.push_back(final_place.native());
    };
    add("profile", *home, false);
    add("localAppData", data, true);
    add("roamingAppData", config, true);
    if (auto temp = user_temp_folder(*home)) add("temp", *temp, false);
    // The user's shell folders, under the names the user's language gave them: the user's content,
    // not folders of the user's own that a rule may clean.
    const auto own = own_folders.size();
    for (const auto& [key, folder] : xdg_user_folders(*home, config)) add(key, folder, false);
    own_folders.resize(std::min(own, own_folders.size()));
    return folders;
}

// Of the user's own folders (host paths at their final places), those that may stand for the
// user's files, each under the name its file system's first mount gives it (what a bind mount
// shows is its source's): a drive root, or one of the system's folders at a drive root, named as
// the user's (HOME=/ or HOME=/var, or a bind of /var lettered as a drive) gives the user nothing of
// the system's.
std::vector<std::string> own_folders_on(const std::vector<DriveConfig>& drives, std::span<const HostMount> mounts,
                                        std::vector<std::string> folders) {
    const auto stands_for_system = [&](const std::string& folder) {
        return std::any_of(drives.begin(), drives.end(), [&](const DriveConfig& drive) {
            const auto below = relative_to_root(folder, drive);
            return below && (below->empty() || (below->find('/') == std::string::npos && is_system_owned_name(*below)));
        });
    };
    std::vector<std::string> own;
    for (auto& folder : folders) {
        std::string source = first_mounted_name(mounts, folder).value_or(folder);
        if (stands_for_system(folder) || stands_for_system(source)) continue;
        own.push_back(std::move(source));
    }
    return own;
}

// The host folders, at their final places, of the user's own known folders that a machine's
// session names: the profile, application-data and temporary folders from the Windows variables,
// else from the document's "knownFolders".
std::vector<std::string> named_own_folders(const std::vector<DriveConfig>& drives, const nlohmann::json& document) {
    const nlohmann::json* known = nullptr;
    if (auto found = document.find(section::known_folders); found != document.end() && found->is_object()) known = &*found;
    const std::pair<const char*, const char*> named[] = {
        {"USERPROFILE", "profile"}, {"LOCALAPPDATA", "localAppData"}, {"APPDATA", "roamingAppData"}, {"TEMP", "temp"}, {"TMP", "temp"}};
    std::vector<std::string> folders;
    for (const auto& [variable, key] : named) {
        std::string text;
        if (const char* value = std::getenv(variable); value && *value) text = value;
        else if (known && known->contains(key) && known->at(key).is_string()) text = known->at(key).get<std::string>();
        const core::filesystem::WindowsPath path(text);
        const auto letter = path.drive_letter();
        if (text.empty() || !letter || !path.is_absolute()) continue;
        const auto drive = std::find_if(drives.begin(), drives.end(), [&](const DriveConfig& d) { return d.letter == *letter; });
        if (drive == drives.end()) continue;
        std::filesystem::path host = drive->root;
        for (const auto& component : path.components())
            if (component.kind == core::filesystem::ComponentKind::Normal) host /= component.text;
        std::error_code ec;
        auto final_place = std::filesystem::canonical(host, ec);
        if (!ec) folders.push_back(final_place.native());
    }
    return folders;
}

// The account name of the process's user: the password database's, else USER or LOGNAME.
std::optional<std::string> user_name() {
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && *found->pw_name)
        return std::string(found->pw_name);
    for (const char* name : {"USER", "LOGNAME"})
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

// The computer's name as Windows shows it: the host name up to its first dot, in capitals.
std::optional<std::string> computer_name() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    std::string name(buffer.data());
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.empty()) return std::nullopt;
    return name;
}

// The variables of a signed-in Windows session, in Windows form, from the default machine's known
// folders: the system's folders on C:, the user's profile, application-data and temporary
// folders, the user's and the computer's names.
std::vector<std::pair<std::string, std::string>> windows_session_variables(const nlohmann::json& folders) {
    std::vector<std::pair<std::string, std::string>> out{
        {"SystemDrive", "C:"},
        {"SystemRoot", R"(C:\Windows)"},
        {"windir", R"(C:\Windows)"},
        {"ProgramFiles", R"(C:\Program Files)"},
        {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
        {"ProgramData", R"(C:\ProgramData)"},
        {"ALLUSERSPROFILE", R"(C:\ProgramData)"},
    };
    auto folder = [&](std::string_view key) -> std::optional<std::string> {
        auto found = folders.find(key);
        if (found == folders.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (auto profile = folder("profile")) {
        WindowsPath path(*profile);
        out.emplace_back("USERPROFILE", *profile);
        if (auto letter = path.drive_letter()) {
            out.emplace_back("HOMEDRIVE", std::string(1, *letter) + ":");
            out.emplace_back("HOMEPATH", profile->substr(2));
        }
    }
    auto local = folder("localAppData");
    if (local) out.emplace_back("LOCALAPPDATA", *local);
    if (auto roaming = folder("roamingAppData")) out.emplace_back("APPDATA", *roaming);
    auto temp = folder("temp");
    if (!temp && local) temp = WindowsPath(*local).join("Temp").text();
    if (temp) {
        out.emplace_back("TEMP", *temp);
        out.emplace_back("TMP", *temp);
    }
    if (auto name = user_name()) out.emplace_back("USERNAME", *name);
    if (auto name = computer_name()) out.emplace_back("COMPUTERNAME", *name);
    return out;
}

// Removes every spelling of a variable's name other than `name` itself, so that a lookup without
// regard to case (as Windows makes) finds the value set under `name`.
void unset_other_spellings(const std::string& name) {
    std::vector<std::string> others;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        auto candidate = text.substr(0, equals);
        if (candidate != name && core::shared::unicode::ascii_iequals(candidate, name)) others.emplace_back(candidate);
    }
    for (const auto& other : others) ::unsetenv(other.c_str());
}

}  // namespace

EmulatedMachine::EmulatedMachine(std::shared_ptr<MachineState> state) : state_(std::move(state)) {
    files_ = std::make_shared<EmulatedFileSystem>(state_);
    auto environment = std::make_shared<EmulatedEnvironment>(state_);
    auto machine = std::make_shared<Machine>();
    machine->files = files_;
    machine->volumes = std::make_shared<EmulatedVolumes>(state_, files_);
    machine->environment = environment;
    machine->system_folders = std::make_shared<EmulatedSystemFolders>(state_, environment, files_);
    machine->shell = std::make_shared<EmulatedShell>(state_, files_);
    machine->host_paths = files_;
    machine->volume_devices = std::make_shared<EmulatedVolumeDevices>(state_, files_);
    machine->registry = std::make_shared<EmulatedRegistry>(state_);
    machine->installer = std::make_shared<EmulatedInstaller>(state_);
    machine->reparse_data = files_;
    machine->executable_metadata = std::make_shared<EmulatedExecutableMetadata>(state_, files_);
    machine_ = std::move(machine);
}

void EmulatedMachine::install() const { install_machine(machine_); }

PlatformResult<std::vector<FaultRule>> parse_fault_rules(const nlohmann::json& section) {
    std::vector<FaultRule> rules;
    if (section.is_null()) return rules;
    auto invalid = [] {
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                                   "emulated machine document: \"faults\" must be a list of rules"));
    };
    if (!section.is_array()) return invalid();
    try {
        for (const auto& item : section) {
            FaultRule rule;
            rule.operation = item.value("operation", std::string("*"));
            if (item.contains("path")) rule.subject = item.at("path").get<std::string>();
            rule.subtree = item.value("subtree", false);
            rule.code = item.at("code").get<std::uint32_t>();
            rule.after_calls = item.value("afterCalls", std::uint64_t{0});
            rule.times = item.value("times", std::uint64_t{0});
            // A slow call: the rule waits, then the call goes on (or fails with the code).
            if (const auto delay = item.value("delayMs", std::uint64_t{0}); delay > 0)
                rule.action = [delay] { std::this_thread::sleep_for(std::chrono::milliseconds(delay)); };
            rules.push_back(std::move(rule));
        }
    } catch (const nlohmann::json::exception&) {
        return invalid();
    }
    return rules;
}

PlatformResult<SessionAccess> parse_elevation(const nlohmann::json& section, SessionAccess session) {
    if (section.is_null()) return session;
    auto invalid = [] {
        return std::unexpected(PlatformError::make(
            PlatformErrorKind::InvalidData,
            "emulated machine document: \"elevation\" must be an object whose \"administrator\" and \"elevated\" are true or "
            "false, whose \"prompt\" is \"accept\", \"decline\", \"fail\" or \"unavailable\" and whose \"promptError\" is a number"));
    };
    if (!section.is_object()) return invalid();
    auto flag = [&](std::string_view key, bool& target) {
        auto found = section.find(std::string(key));
        if (found == section.end()) return true;
        if (!found->is_boolean()) return false;
        target = found->get<bool>();
        return true;
    };
    if (!flag("administrator", session.administrator) || !flag("elevated", session.elevated)) return invalid();
    if (auto prompt = section.find("prompt"); prompt != section.end()) {
        if (!prompt->is_string()) return invalid();
        const auto text = prompt->get<std::string>();
        if (text == "accept") session.prompt = ElevationPrompt::accept;
        else if (text == "decline") session.prompt = ElevationPrompt::decline;
        else if (text == "fail") session.prompt = ElevationPrompt::fail;
        else if (text == "unavailable") session.prompt = ElevationPrompt::unavailable;
        else return invalid();
    }
    if (auto code = section.find("promptError"); code != section.end()) {
        const bool in_range = code->is_number_unsigned() ? code->get<std::uint64_t>() <= UINT32_MAX
                                                          : code->is_number_integer() && code->get<std::int64_t>() >= 0 &&
                                                                code->get<std::int64_t>() <= std::int64_t{UINT32_MAX};
        if (!in_range) return invalid();
        session.prompt_error = code->get<std::uint32_t>();
    }
    // Only an administrator's token can be elevated.
    if (session.elevated && !session.administrator) return invalid();
    return session;
}

PlatformResult<bool> parse_elevated(const nlohmann::json& section) {
    auto session = parse_elevation(section);
    if (!session) return std::unexpected(session.error());
    return session->elevated;
}

PlatformResult<std::shared_ptr<EmulatedMachine>> EmulatedMachine::load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath, "emulated machine document not found"));
    MachineDocument document(path);
    auto content = document.read();
    if (!content) return std::unexpected(content.error());
    std::vector<DriveConfig> drives;
    if (auto section = content->find(section::drives); section != content->end()) {
        auto parsed = parse_drives(*section);
        if (!parsed) return std::unexpected(parsed.error());
        drives = std::move(*parsed);
    } else {
        drives = default_drives();
    }
    nlohmann::json fault_section = content->contains(section::faults) ? content->at(std::string(section::faults)) : nlohmann::json();
    auto rules = parse_fault_rules(fault_section);
    if (!rules) return std::unexpected(rules.error());
    auto session = parse_elevation(content->contains(section::elevation) ? content->at(std::string(section::elevation)) : nlohmann::json());
    if (!session) return std::unexpected(session.error());
    if (auto marked = elevation_mark()) session->elevated = *marked;
    auto own_folders = named_own_folders(drives, *content);
    auto state = std::make_shared<MachineState>(std::move(drives), path);
    state->session = *session;
    state->session.own_folders = own_folders_on(state->drives, state->mounts, std::move(own_folders));
    for (auto& rule : *rules) state->faults.add(std::move(rule));
    auto machine = std::make_shared<EmulatedMachine>(std::move(state));
    auto reparse_points = content->find(reparse_points_section);
    if (reparse_points != content->end())
        if (auto applied = apply_reparse_points(machine->files(), *reparse_points); !applied) return std::unexpected(applied.error());
    return machine;
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::default_machine() {
    auto state = std::make_shared<MachineState>(default_drives(user_environment_folders()), std::nullopt);
    state->session.prompt = ElevationPrompt::unavailable;
    if (auto marked = elevation_mark()) state->session.elevated = *marked;
    const std::shared_ptr<MachineState> state_of_machine = state;
    auto machine = std::make_shared<EmulatedMachine>(std::move(state));
    std::vector<std::string> own_folders;
    nlohmann::json folders = user_known_folders(machine->files(), own_folders).value_or(nlohmann::json::object());
    state_of_machine->session.own_folders = own_folders_on(state_of_machine->drives, state_of_machine->mounts, std::move(own_folders));
    machine->session_variables_ = windows_session_variables(folders);
    if (auto written = machine->document().write_section(section::known_folders, std::move(folders)); !written)
        core::log::warn(machine_log_target, "default_known_folders_unset error_digest={}", core::log::error_digest(written.error().message));
    // The keys a Windows installation always has, empty: nothing is installed on this machine.
    if (auto written = machine->document().write_section(section::registry, default_registry_section()); !written)
        core::log::warn(machine_log_target, "default_registry_unset error_digest={}", core::log::error_digest(written.error().message));
    return machine;
}

void EmulatedMachine::apply_session_variables() const {
    std::size_t replaced = 0;
    for (const auto& [name, value] : session_variables_) {
        unset_other_spellings(name);
        const char* before = std::getenv(name.c_str());
        if (before && value != before) ++replaced;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    if (!session_variables_.empty())
        core::log::info(machine_log_target, "default_session_variables_set count={} replaced={}", session_variables_.size(), replaced);
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::from_environment() {
    const char* path = std::getenv(std::string(machine_document_variable).c_str());
    if (!path || !*path) return default_machine();
    auto loaded = load(path);
    if (loaded) return *loaded;
    core::log::error(machine_log_target, "emulated_machine_unavailable error_digest={}", core::log::error_digest(loaded.error().message));
    return std::make_shared<EmulatedMachine>(std::make_shared<MachineState>(std::vector<DriveConfig>{}, std::nullopt));
}

}  // namespace quillfern::platform::win32::emulated
