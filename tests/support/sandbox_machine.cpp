#include "tests/support/sandbox_machine.hpp"

#include "core/shared/host_files.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/machine.hpp"


#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace quillfern::tests {

namespace emulated = platform::win32::emulated;
using core::filesystem::ComponentKind;
using core::filesystem::WindowsPath;

namespace {

std::filesystem::path make_temporary_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillfern-sandbox-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a sandbox folder");
    return std::filesystem::canonical(pattern);
}

[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("SandboxMachine: " + what); }

}  // namespace

SandboxMachine::SandboxMachine() : SandboxMachine(Options{}) {}

SandboxMachine::SandboxMachine(Options options) : options_(std::move(options)), root_(make_temporary_folder()) {
    nlohmann::json document = options_.extra_sections.is_object() ? options_.extra_sections : nlohmann::json::object();
    nlohmann::json drives = nlohmann::json::object();
    std::uint32_t serial = 0x1234'5678;
    for (const auto& drive : options_.drives) {
        const std::filesystem::path root = drive_root(drive.letter);
        std::filesystem::create_directories(root);
        nlohmann::json value{{"root", root.string()},
                             {"fileSystem", drive.file_system},
                             {"type", drive.type},
                             {"label", drive.label},
                             {"serial", drive.serial.value_or(serial + static_cast<std::uint32_t>(drive.letter - 'C'))}};
        if (drive.seek_penalty) value["seekPenalty"] = *drive.seek_penalty;
        if (drive.volume_openable) value["volumeOpenable"] = true;
        if (drive.total_bytes && drive.free_bytes) {
            value["sizes"] = {{"totalBytes", *drive.total_bytes}, {"freeBytes", *drive.free_bytes}};
            if (drive.available_bytes) value["sizes"]["availableBytes"] = *drive.available_bytes;
        }
        drives[std::string(1, drive.letter)] = std::move(value);
    }
    document["drives"] = std::move(drives);
    if (!quillfern::core::shared::host_files::write_file_atomically(document_path(), document.dump(2), emulated::machine_document_mode))
        throw std::runtime_error("cannot write the sandbox machine document");

    set_environment(std::string(emulated::machine_document_variable), document_path().string());
    if (options_.user_folders) {
        const std::string profile = R"(C:\Users\)" + options_.user;
        const std::map<std::string, std::string> variables{
            {"USERPROFILE", profile},
            {"HOMEDRIVE", "C:"},
            {"HOMEPATH", R"(\Users\)" + options_.user},
            {"LOCALAPPDATA", profile + R"(\AppData\Local)"},
            {"APPDATA", profile + R"(\AppData\Roaming)"},
            {"TEMP", profile + R"(\AppData\Local\Temp)"},
            {"TMP", profile + R"(\AppData\Local\Temp)"},
            {"ProgramData", R"(C:\ProgramData)"},
            {"ALLUSERSPROFILE", R"(C:\ProgramData)"},
            {"ProgramFiles", R"(C:\Program Files)"},
            {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
            {"SystemDrive", "C:"},
            {"SystemRoot", R"(C:\Windows)"},
            {"windir", R"(C:\Windows)"},
        };
        for (const auto& [name, value] : variables) set_environment(name, value);
        for (const char* folder : {R"(\AppData\Local\Temp)", R"(\AppData\Roaming)", R"(\Desktop)", R"(\Documents)",
                                   R"(\Downloads)"})
            make_directory(profile + folder);
        for (const char* folder : {R"(C:\Windows\System32)", R"(C:\Program Files)", R"(C:\Program Files (x86))", R"(C:\ProgramData)"})
            make_directory(folder);
    }
    reload();
}

SandboxMachine::~SandboxMachine() {
    platform::win32::install_machine(nullptr);
    machine_.reset();
    for (const auto& [name, value] : saved_environment_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);  // removes links themselves, never what they point to
}

void SandboxMachine::set_environment(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_environment_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_environment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

std::filesystem::path SandboxMachine::drive_root(char letter) const {
    for (const auto& drive : options_.drives)
        if (drive.letter == letter && drive.alias_of) return host_path(*drive.alias_of);
    return root_ / "drives" / std::string(1, letter);
}

std::filesystem::path SandboxMachine::host_path(std::string_view windows_path) const {
    WindowsPath path(windows_path);
    auto letter = path.drive_letter();
    if (!letter || !path.has_root()) misuse("not an absolute drive path: " + std::string(windows_path));
    std::filesystem::path host = drive_root(*letter);
    for (const auto& c : path.components()) {
        if (c.kind == ComponentKind::ParentDir || c.kind == ComponentKind::CurDir) misuse("use plain paths");
        if (c.kind == ComponentKind::Normal) host /= std::string(c.text);
    }
    return host;
}

void SandboxMachine::write_file(std::string_view windows_path, std::string_view content) const {
    std::filesystem::path host = host_path(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

void SandboxMachine::make_directory(std::string_view windows_path) const {
    std::filesystem::create_directories(host_path(windows_path));
}

void SandboxMachine::make_symlink(std::string_view windows_link, const std::string& host_target) const {
    std::filesystem::path host = host_path(windows_link);
    std::filesystem::create_directories(host.parent_path());
    if (::symlink(host_target.c_str(), host.c_str()) != 0) throw std::runtime_error("cannot create a symbolic link");
}

std::string SandboxMachine::read_file(std::string_view windows_path) const {
    std::ifstream in(host_path(windows_path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool SandboxMachine::exists(std::string_view windows_path) const {
    std::error_code ec;
    return std::filesystem::symlink_status(host_path(windows_path), ec).type() != std::filesystem::file_type::not_found;
}

WindowsPath SandboxMachine::profile() const { return WindowsPath(R"(C:\Users\)" + options_.user); }

nlohmann::json SandboxMachine::document() const {
    auto text = emulated::read_host_file(document_path());
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

void SandboxMachine::update_document(const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json current = document();
    change(current);
    (void)quillfern::core::shared::host_files::write_file_atomically(document_path(), current.dump(2), emulated::machine_document_mode);
    reload();
}

void SandboxMachine::reload() {
    auto loaded = emulated::EmulatedMachine::load(document_path());
    if (!loaded) throw std::runtime_error("sandbox machine document rejected: " + loaded.error().message);
    machine_ = *loaded;
    machine_->install();
}

}  // namespace quillfern::tests
