#pragma once
// The emulated machine: drives, document, faults and the facilities built on them.
//
//   auto machine = EmulatedMachine::load("/tmp/x/machine.json");   // or from_environment()
//   (*machine)->install();                 // the process now talks to this machine
//   (*machine)->faults().add(FaultRule::fail("create_file", R"(C:\x)", 32).after(1));
#include "platform/win32/emulated/emulated_facilities.hpp"
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/emulated_shell.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/machine.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillfern::platform::win32::emulated {

class EmulatedMachine {
public:
    // The machine of a document; its "drives" section maps the drives (absent: the default
    // drive map), its "faults" section adds fault rules.
    static PlatformResult<std::shared_ptr<EmulatedMachine>> load(const std::filesystem::path& document);
    // C: on the host's "/" and further local mounts, with a document kept in memory whose known
    // folders are the signed-in user's own: the profile is HOME, the local and roaming
    // application-data folders the XDG data and config folders, the temporary folder the user's
    // own (TMPDIR when only the user can change it, else a private folder in the user's cache
    // folder; never the shared /tmp).
    static std::shared_ptr<EmulatedMachine> default_machine();
    // The machine QUILLFERN_EMULATED_MACHINE names, or the default machine when it is unset. A
    // document that cannot be used gives a machine without drives (logged): a broken test set-up
    // must never reach the host's own files.
    static std::shared_ptr<EmulatedMachine> from_environment();

    std::shared_ptr<const Machine> machine() const { return machine_; }
    // Makes this the process's machine (win32::install_machine).
    void install() const;
    // The default machine's Windows session variables (USERPROFILE, LOCALAPPDATA, APPDATA, TEMP,
    // TMP, SystemDrive, SystemRoot, ProgramFiles, ProgramFiles(x86), ProgramData, USERNAME,
    // COMPUTERNAME and their companions), derived from its known folders.
    const std::vector<std::pair<std::string, std::string>>& session_variables() const { return session_variables_; }
    // Sets them in the process environment, replacing the host's values of those names, as a
    // Windows session has them for the code that reads them. A machine of a document has none:
    // its document and the variables its user set stay as they are. Changes the environment:
    // call it before other threads start (win32::machine() does, when it loads the machine).
    void apply_session_variables() const;

    const std::vector<DriveConfig>& drives() const { return state_->drives; }
    MachineDocument& document() { return state_->document; }
    FaultInjector& faults() { return state_->faults; }
    EmulatedFileSystem& files() { return *files_; }
    // The change journals of the drives (tests append records, purge or re-create journals).
    ChangeJournals& journals() { return state_->journals; }

    explicit EmulatedMachine(std::shared_ptr<MachineState> state);

private:
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<EmulatedFileSystem> files_;
    std::shared_ptr<Machine> machine_;
    std::vector<std::pair<std::string, std::string>> session_variables_;
};

// The document's "elevation" section:
//   {"administrator": true, "elevated": false, "prompt": "accept", "promptError": 5}
// `administrator`: whether the user is one (default true); `elevated`: whether this process runs
// elevated (default false; only an administrator's can); `prompt`: how the elevation prompt is
// answered, "accept" (default), "decline", "fail" or "unavailable" (no prompt can appear);
// `promptError`: the code of a prompt that fails (default 5). The default machine (no document)
// has no prompt: an elevated process would start a default machine of its own, in memory, so
// nothing it changed could be seen. An absent section is an administrator's unelevated session whose prompts are
// accepted. A process the emulated machine started carries the elevation of its token in its
// environment (QUILLFERN_EMULATED_ELEVATED), which replaces `elevated`. An elevated session may
// change what other users own (the access check of the file system). The drives' volumeOpenable
// stays the rule for opening volumes: elevation does not change it.
PlatformResult<SessionAccess> parse_elevation(const nlohmann::json& section, SessionAccess session = host_session());
// Whether the section marks the session elevated (parse_elevation's `elevated`).
PlatformResult<bool> parse_elevated(const nlohmann::json& section);

// Reads fault rules from the document's "faults" section:
// [{"operation": "create_file", "path": "C:\\x", "subtree": false, "code": 5, "afterCalls": 0, "times": 0}]
PlatformResult<std::vector<FaultRule>> parse_fault_rules(const nlohmann::json& section);

}  // namespace quillfern::platform::win32::emulated
