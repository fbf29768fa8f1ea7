#include "tests/support/stand_in_programs.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace quillfern::tests {

std::filesystem::path stand_in_program() { return std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / "qf_cmd_standin"; }

core::filesystem::WindowsPath install_stand_in(const SandboxMachine& machine, std::string_view windows_path) {
    auto host = machine.host_path(windows_path);
    // copy_file doesn't create directories, so the parent has to exist first. Failures here throw
    // std::filesystem::filesystem_error.
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(stand_in_program(), host, std::filesystem::copy_options::overwrite_existing);
    // Adds the owner's bits, including execute, and leaves the other permissions as they were.
    std::filesystem::permissions(host, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    return core::filesystem::WindowsPath(windows_path);
}

void set_stand_in_answers(SandboxMachine& machine, std::string_view program, const nlohmann::json& answers) {
    machine.update_document([&](nlohmann::json& document) {
        auto& packages = document["packages"];
        // A missing or non-object entry is replaced by an empty object, since indexing by key
        // would throw on a string or array. Answers of other programs are kept; those of the same
        // program are overwritten.
        if (!packages.is_object()) packages = nlohmann::json::object();
        packages["commands"][std::string(program)] = answers;
    });
}

std::filesystem::path stand_in_call_record(const SandboxMachine& machine) {
    auto document = machine.document();
    // A string under callRecord wins; in any other case the record lies beside the machine's
    // document.
    if (auto packages = document.find("packages"); packages != document.end() && packages->is_object())
        if (auto record = packages->find("callRecord"); record != packages->end() && record->is_string())
            return record->get<std::string>();
    return machine.document_path().parent_path() / "stand-in-calls.jsonl";
}

std::vector<nlohmann::json> stand_in_calls(const SandboxMachine& machine) {
    std::vector<nlohmann::json> calls;
    // If the file doesn't exist, the stream yields no lines and the result is empty, which reads
    // as no calls. A malformed line makes parse throw.
    std::ifstream in(stand_in_call_record(machine));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    return calls;
}

void install_execution_alias(SandboxMachine& machine, std::string_view alias, std::string_view package_id,
                             std::string_view application_id, std::string_view target) {
    // The alias needs a file at its path as well as the reparse entry below. Entries are appended
    // without a check for duplicates, so install each alias once.
    machine.write_file(alias);
    machine.update_document([&](nlohmann::json& document) {
        auto& points = document["reparsePoints"];
        if (!points.is_array()) points = nlohmann::json::array();
        points.push_back({{"path", std::string(alias)},
                          {"appExecutionLink",
                           {{"packageId", std::string(package_id)}, {"applicationId", std::string(application_id)}, {"target", std::string(target)}}}});
    });
}

WingetInstallation install_winget(SandboxMachine& machine) {
    WingetInstallation installation{
        machine.profile().join("AppData").join("Local").join("Microsoft").join("WindowsApps").join("winget.exe"),
        core::filesystem::WindowsPath(R"(C:\Program Files\WindowsApps\Microsoft.DesktopAppInstaller_1.22.10582.0_x64__8wekyb3d8bbwe\winget.exe)"),
    };
    // The program goes in first, so the alias points at a file that exists. No answers are set
    // here; that is left to set_stand_in_answers.
    install_stand_in(machine, installation.executable.text());
    install_execution_alias(machine, installation.alias.text(), winget_package_family, winget_application_id,
                            installation.executable.text());
    return installation;
}

}  // namespace quillfern::tests
