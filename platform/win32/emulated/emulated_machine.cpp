#include "platform/win32/emulated/emulated_machine.hpp"

#include "platform/win32/emulated/emulated_volume_devices.hpp"

#include "core/shared/log.hpp"

#include <cstdlib>

namespace quillfern::platform::win32::emulated {

using core::shared::PlatformErrorKind;

namespace {

constexpr std::string_view log_target = "quillfern_platform::win32::emulated::machine";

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
    auto state = std::make_shared<MachineState>(std::move(drives), path);
    for (auto& rule : *rules) state->faults.add(std::move(rule));
    return std::make_shared<EmulatedMachine>(std::move(state));
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::default_machine() {
    return std::make_shared<EmulatedMachine>(std::make_shared<MachineState>(default_drives(), std::nullopt));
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
