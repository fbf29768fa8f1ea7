#include "platform/win32/emulated/emulated_machine.hpp"

#include "platform/win32/emulated/emulated_volume_devices.hpp"

#include "core/shared/log.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace quillfern::platform::win32::emulated {

using core::shared::PlatformErrorKind;

namespace {

constexpr std::string_view log_target = "quillfern_platform::win32::emulated::machine";

// An absolute folder named by the variable; a relative or empty value counts as unset, as the
// XDG base-directory rules say.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// The signed-in user's own folders that stand in for the profile and its known folders on the
// default machine: HOME, the XDG data and config folders (created for the user when missing, as
// Windows always has them) and TMPDIR. Nothing when HOME is not an existing folder.
std::optional<nlohmann::json> user_known_folders(const EmulatedFileSystem& files) {
    auto home = absolute_variable("HOME");
    std::error_code ec;
    if (!home || !std::filesystem::is_directory(*home, ec)) return std::nullopt;
    auto data = absolute_variable("XDG_DATA_HOME").value_or(*home / ".local" / "share");
    auto config = absolute_variable("XDG_CONFIG_HOME").value_or(*home / ".config");
    auto temp = absolute_variable("TMPDIR").value_or("/tmp");
    nlohmann::json folders = nlohmann::json::object();
    auto add = [&](std::string_view key, const std::filesystem::path& host, bool create) {
        if (create && !std::filesystem::exists(host, ec)) {
            std::filesystem::create_directories(host, ec);
            if (!ec) std::filesystem::permissions(host, std::filesystem::perms::owner_all, ec);
        }
        if (!std::filesystem::is_directory(host, ec)) return;
        if (auto windows = files.windows_path_of_host(host.string(), 'C')) folders[std::string(key)] = windows->text();
    };
    add("profile", *home, false);
    add("localAppData", data, true);
    add("roamingAppData", config, true);
    add("temp", temp, false);
    return folders;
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
            rules.push_back(std::move(rule));
        }
    } catch (const nlohmann::json::exception&) {
        return invalid();
    }
    return rules;
}

PlatformResult<bool> parse_elevated(const nlohmann::json& section) {
    if (section.is_null()) return false;
    auto found = section.is_object() ? section.find("elevated") : section.end();
    if (!section.is_object() || (found != section.end() && !found->is_boolean()))
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                                   "emulated machine document: \"elevation\" must be an object whose \"elevated\" is true or false"));
    return found != section.end() && found->get<bool>();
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
    auto elevated = parse_elevated(content->contains(section::elevation) ? content->at(std::string(section::elevation)) : nlohmann::json());
    if (!elevated) return std::unexpected(elevated.error());
    auto state = std::make_shared<MachineState>(std::move(drives), path);
    state->session.elevated = *elevated;
    for (auto& rule : *rules) state->faults.add(std::move(rule));
    return std::make_shared<EmulatedMachine>(std::move(state));
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::default_machine() {
    auto machine = std::make_shared<EmulatedMachine>(std::make_shared<MachineState>(default_drives(), std::nullopt));
    if (auto folders = user_known_folders(machine->files())) {
        if (auto written = machine->document().write_section(section::known_folders, std::move(*folders)); !written)
            core::log::warn(log_target, "default_known_folders_unset error_digest={}", core::log::error_digest(written.error().message));
    }
    return machine;
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::from_environment() {
    const char* path = std::getenv(std::string(machine_document_variable).c_str());
    if (!path || !*path) return default_machine();
    auto loaded = load(path);
    if (loaded) return *loaded;
    core::log::error(log_target, "emulated_machine_unavailable error_digest={}", core::log::error_digest(loaded.error().message));
    return std::make_shared<EmulatedMachine>(std::make_shared<MachineState>(std::vector<DriveConfig>{}, std::nullopt));
}

}  // namespace quillfern::platform::win32::emulated
