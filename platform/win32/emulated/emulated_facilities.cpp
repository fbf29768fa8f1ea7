/*
 * Answers questions about drives, environment variables and standard folders by combining the
 * machine state, this process's environment and the host system. The fallible calls check the
 * fault injector first, under their own call name. Folder lookups go through the environment
 * facility, then the document, then a path built from other folders. A variable lookup that fails
 * for whatever reason therefore does not fail the folder but moves it on to the next source.
 */
#include "platform/win32/emulated/emulated_facilities.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/host_device_class.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

// getenv finds exact names only, so the search without regard to case and the full listing walk
// this null-terminated array themselves.
extern char** environ;

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;

namespace {

constexpr std::uint32_t error_invalid_function = 1;
constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_dir_not_root = 144;

// File-system flags GetVolumeInformationW reports.
constexpr std::uint32_t flags_ntfs = 0x2 | 0x4 | 0x8 | 0x40 | 0x80;  // case-preserved, unicode, ACLs, sparse, reparse
// Other file systems report only the first two of the flags above: case preserved and Unicode
// names.
constexpr std::uint32_t flags_other = 0x2 | 0x4;

std::string_view default_drive_name(DriveKind kind) {
    switch (kind) {
        case DriveKind::Fixed: return "Local Disk";
        case DriveKind::Removable: return "USB Drive";
        case DriveKind::Network: return "Network Drive";
        case DriveKind::Optical: return "CD Drive";
        case DriveKind::RamDisk: return "RAM Disk";
    }
    return "Local Disk";
}

}  // namespace

// ---- volumes ------------------------------------------------------------------------------

EmulatedVolumes::EmulatedVolumes(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files)
    : state_(std::move(state)), files_(std::move(files)) {}

// Accepts only a full drive root. "C:\" has two components, the prefix and the root; "C:" has one,
// "C:\Windows" has three, and "C:Windows" has two but no root. Null stands both for a path that is
// no root and for a letter without a drive, so callers who must tell them apart have to check
// again.
const DriveConfig* EmulatedVolumes::root_drive(const WindowsPath& root) const {
    auto letter = root.drive_letter();
    auto parts = root.components();
    if (!letter || parts.size() != 2 || parts[1].kind != fs::ComponentKind::RootDir) return nullptr;
    return state_->drive(*letter);
}

IoResult<std::uint32_t> EmulatedVolumes::logical_drives() {
    if (auto code = state_->faults.check("logical_drives")) return fail(*code);
    std::uint32_t mask = 0;
    // Bit 0 stands for A, so drives C and D give 4 + 8 = 12. The shift needs drive letters in
    // upper case, A to Z.
    for (const auto& d : state_->drives) mask |= 1u << (d.letter - 'A');
    return mask;
}

IoResult<std::uint32_t> EmulatedVolumes::drive_type(const WindowsPath& root) {
    if (auto code = state_->faults.check("drive_type", root.text())) return fail(*code);
    const DriveConfig* drive = root_drive(root);
    // A missing drive or a path that is not a root is an ordinary answer here and not an error.
    return drive ? drive_type_code(drive->kind) : drive_type::no_root_dir;
}

IoResult<VolumeInformation> EmulatedVolumes::volume_information(const WindowsPath& root) {
    if (auto code = state_->faults.check("volume_information", root.text())) return fail(*code);
    const DriveConfig* drive = root_drive(root);
    // Tells the two reasons for null apart: "C:\Windows" on an existing C: fails with 144, while
    // "Q:\" without such a drive fails with path not found.
    if (!drive) return fail(root.drive_letter() && state_->drive(*root.drive_letter()) ? error_dir_not_root : core::shared::win32_error::path_not_found);
    VolumeInformation info;
    info.label = drive->label;
    info.serial = state_->volume_serial(*drive);
    info.file_system_name = drive->file_system;
    // The names are compared exactly, so "ntfs" in lower case would get the smaller set of flags.
    info.file_system_flags = drive->file_system == "NTFS" || drive->file_system == "ReFS" ? flags_ntfs : flags_other;
    return info;
}

IoResult<DiskFreeSpace> EmulatedVolumes::disk_free_space(const WindowsPath& path) {
    if (auto code = state_->faults.check("disk_free_space", path.text())) return fail(*code);
    // The directory is opened even when the drive has configured sizes, so a path that does not
    // exist fails in both cases.
    auto dir = files_->open_host_directory(path);
    if (!dir) return std::unexpected(dir.error());
    auto letter = path.drive_letter();
    const DriveConfig* drive = letter ? state_->drive(*letter) : nullptr;
    if (drive && drive->sizes) {
        const DriveSizes& s = *drive->sizes;
        // The order is available to the caller, total, free. With only free_bytes configured, the
        // available amount equals it.
        return DiskFreeSpace{s.available_bytes.value_or(s.free_bytes), s.total_bytes, s.free_bytes};
    }
    struct statvfs st {};
    if (::fstatvfs(dir->get(), &st) != 0) return std::unexpected(core::shared::IoError::from_errno(errno));
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero. With a unit
    // of 4096, 1000 available blocks give 4096000 bytes. f_bavail leaves out blocks reserved for
    // privileged users, so available can be lower than free.
    std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return DiskFreeSpace{st.f_bavail * unit, st.f_blocks * unit, st.f_bfree * unit};
}

IoResult<SeekPenaltyDescriptor> EmulatedVolumes::query_seek_penalty(const WindowsPath& volume_device) {
    if (auto code = state_->faults.check("query_seek_penalty", volume_device.text())) return fail(*code);
    // Expects a device path such as "\\.\C:" and not a root. The length test comes before the
    // index into the prefix and also rejects longer device names.
    auto prefix = volume_device.prefix();
    if (!prefix || prefix->kind != fs::PrefixKind::DeviceNs || prefix->first.size() != 2 || prefix->first[1] != ':')
        return fail(error_file_not_found);
    // The conversion to upper case lets "\\.\c:" find drive C; toupper is undefined for negative
    // values, hence the cast to unsigned char.
    const DriveConfig* drive = state_->drive(static_cast<char>(std::toupper(static_cast<unsigned char>(prefix->first[0]))));
    if (!drive) return fail(error_file_not_found);
    if (drive->kind == DriveKind::Network) return fail(error_invalid_function);
    // The drive's configured value wins over what the host reports. When neither knows, the call
    // fails, so callers must be ready for an unknown answer, which is not the same as "no
    // penalty".
    std::optional<bool> penalty = drive->seek_penalty;
    if (!penalty) penalty = host_device_rotational(state_->root_device(*drive));
    if (!penalty) return fail(error_invalid_function);
    SeekPenaltyDescriptor descriptor;
    descriptor.incurs_seek_penalty = *penalty;
    return descriptor;
}

IoResult<std::string> EmulatedVolumes::shell_display_name(const WindowsPath& root) {
    if (auto code = state_->faults.check("shell_display_name", root.text())) return fail(*code);
    const DriveConfig* drive = root_drive(root);
    if (!drive) return fail(error_file_not_found);
    // A configured display name is returned as it is, without the letter. Otherwise the letter is
    // appended: label "Data" on D gives "Data (D:)", and a fixed drive C without a label gives
    // "Local Disk (C:)".
    if (drive->display_name) return *drive->display_name;
    std::string_view name = drive->label.empty() ? default_drive_name(drive->kind) : std::string_view(drive->label);
    return fmt::format("{} ({}:)", name, drive->letter);
}

// ---- environment --------------------------------------------------------------------------

EmulatedEnvironment::EmulatedEnvironment(std::shared_ptr<MachineState> state) : state_(std::move(state)) {}

// An exact match is tried first because the host may hold both "Path" and "PATH"; only when there
// is none does the first entry that differs in ASCII case count. A variable set to an empty text
// is found and returned as empty.
IoResult<std::string> EmulatedEnvironment::variable(std::string_view name) {
    if (auto code = state_->faults.check("environment_variable", name)) return fail(*code);
    std::optional<std::string_view> value;
    // getenv needs a closing zero, which a string_view does not promise.
    std::string exact(name);
    if (const char* found = std::getenv(exact.c_str())) {
        value = found;
    } else {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text = *entry;
            auto equals = text.find('=');
            if (equals != std::string_view::npos && unicode::ascii_iequals(text.substr(0, equals), name)) {
                value = text.substr(equals + 1);
                break;
            }
        }
    }
    if (!value) return fail(error_envvar_not_found);
    // Host values are arbitrary bytes; one that is not valid WTF-8 has no UTF-16 form and fails
    // instead of being returned damaged.
    if (!unicode::is_valid_wtf8(*value)) return fail(error_no_unicode_translation);
    return std::string(*value);
}

// Entries that are not valid WTF-8 are left out silently, whereas variable() reports them as an
// error. Names differing only in case are all listed, and no fault can be injected here.
std::vector<std::pair<std::string, std::string>> EmulatedEnvironment::variables() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto equals = text.find('=');
        if (equals == std::string_view::npos || !unicode::is_valid_wtf8(text)) continue;
        out.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return out;
}

// ---- known and system folders ---------------------------------------------------------------

EmulatedSystemFolders::EmulatedSystemFolders(std::shared_ptr<MachineState> state, std::shared_ptr<Environment> environment,
                                             std::shared_ptr<EmulatedFileSystem> files)
    : state_(std::move(state)), environment_(std::move(environment)), files_(std::move(files)) {}

// An empty value counts as not set, and so does any error of the lookup, including an injected
// one.
std::optional<WindowsPath> EmulatedSystemFolders::from_environment(std::string_view name) {
    auto value = environment_->variable(name);
    if (!value || value->empty()) return std::nullopt;
    return WindowsPath(*value);
}

// Every defect, be it a missing section, a value of the wrong type or an empty text, just means
// "not given", so the caller goes on to its fallback.
std::optional<WindowsPath> EmulatedSystemFolders::from_document(std::string_view key) {
    auto section = state_->document.section(section::known_folders);
    if (!section || !section->is_object()) return std::nullopt;
    auto found = section->find(key);
    if (found == section->end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
    return WindowsPath(found->get<std::string>());
}

// SystemDrive holds the drive without a separator, so "D:" becomes "D:\". An unset, empty or badly
// encoded value gives "C:\".
WindowsPath EmulatedSystemFolders::system_drive_root() {
    auto drive = environment_->variable("SystemDrive");
    bool usable = drive && !drive->empty() && !unicode::has_unpaired_surrogate(*drive);
    return WindowsPath((usable ? *drive : std::string("C:")) + "\\");
}

WindowsPath EmulatedSystemFolders::default_profile() {
    const char* home = std::getenv("HOME");
    WindowsPath root = system_drive_root();
    if (home && *home) {
        // The mapped home directory is used only if it lies on the system drive. Otherwise its
        // last name goes below Users when Windows allows it: "/home/dev" becomes "C:\Users\dev".
        if (auto mapped = files_->windows_path_of_host(home, root.drive_letter()); mapped && mapped->drive_letter() == root.drive_letter())
            return *mapped;
        std::string name = std::filesystem::path(home).filename().string();
        if (is_valid_windows_name(name)) return root.join("Users").join(WindowsPath(name));
    }
    return root.join("Users").join("User");
}

WindowsPath EmulatedSystemFolders::resolve(KnownFolderId id) {
    // Sets the order of sources for a folder: variable, document, fallback. An empty variable name
    // skips the first step. The fallback is a callable so that other folders are resolved only
    // when they are needed.
    auto pick = [&](std::string_view variable, std::string_view key, auto fallback) -> WindowsPath {
        if (!variable.empty())
            if (auto value = from_environment(variable)) return *value;
        if (auto value = from_document(key)) return *value;
        return fallback();
    };
    // Fallbacks call resolve again, so a moved parent takes its children along: with USERPROFILE
    // at "D:\U" and nothing else given, LocalAppData is "D:\U\AppData\Local". The chains end at
    // the system drive, for example Startup, RoamingAppData, Profile; a new case must not lead
    // back to a folder that depends on it.
    switch (id) {
        case KnownFolderId::Profile: return pick("USERPROFILE", "profile", [&] { return default_profile(); });
        case KnownFolderId::LocalAppData:
            return pick("LOCALAPPDATA", "localAppData", [&] { return resolve(KnownFolderId::Profile).join(R"(AppData\Local)"); });
        case KnownFolderId::RoamingAppData:
            return pick("APPDATA", "roamingAppData", [&] { return resolve(KnownFolderId::Profile).join(R"(AppData\Roaming)"); });
        case KnownFolderId::ProgramFiles:
            return pick("ProgramFiles", "programFiles", [&] { return system_drive_root().join("Program Files"); });
        case KnownFolderId::ProgramFilesX86:
            return pick("ProgramFiles(x86)", "programFilesX86", [&] { return system_drive_root().join("Program Files (x86)"); });
        case KnownFolderId::ProgramData:
            return pick("ProgramData", "programData", [&] { return system_drive_root().join("ProgramData"); });
        case KnownFolderId::Startup:
            return pick("", "startup", [&] {
                return resolve(KnownFolderId::RoamingAppData).join(R"(Microsoft\Windows\Start Menu\Programs\Startup)");
            });
        case KnownFolderId::CommonStartup:
            return pick("", "commonStartup", [&] {
                return resolve(KnownFolderId::ProgramData).join(R"(Microsoft\Windows\Start Menu\Programs\StartUp)");
            });
        // The user's shell folders: the document's (where the user moved them; on the default
        // machine the XDG user folders), else the profile's folder of that name.
        case KnownFolderId::Desktop: return pick("", "desktop", [&] { return resolve(KnownFolderId::Profile).join("Desktop"); });
        case KnownFolderId::Documents: return pick("", "documents", [&] { return resolve(KnownFolderId::Profile).join("Documents"); });
        case KnownFolderId::Downloads: return pick("", "downloads", [&] { return resolve(KnownFolderId::Profile).join("Downloads"); });
        case KnownFolderId::Music: return pick("", "music", [&] { return resolve(KnownFolderId::Profile).join("Music"); });
        case KnownFolderId::Pictures: return pick("", "pictures", [&] { return resolve(KnownFolderId::Profile).join("Pictures"); });
        case KnownFolderId::Videos: return pick("", "videos", [&] { return resolve(KnownFolderId::Profile).join("Videos"); });
        case KnownFolderId::SavedGames: return pick("", "savedGames", [&] { return resolve(KnownFolderId::Profile).join("Saved Games"); });
        case KnownFolderId::OneDrive: return pick("", "oneDrive", [&] { return resolve(KnownFolderId::Profile).join("OneDrive"); });
        // Where Windows keeps them by default: the templates in the roaming profile, the public
        // folder beside the users' profiles.
        case KnownFolderId::Templates:
            return pick("", "templates", [&] { return resolve(KnownFolderId::RoamingAppData).join(R"(Microsoft\Windows\Templates)"); });
        case KnownFolderId::Public: return pick("", "public", [&] { return system_drive_root().join(R"(Users\Public)"); });
    }
    // Reached only for a value outside the enumeration.
    return system_drive_root();
}

std::expected<WindowsPath, HResult> EmulatedSystemFolders::known_folder_path(KnownFolderId id) {
    // The injector deals in Win32 codes while this call reports an HRESULT, so 5 becomes
    // 0x80070005. An injected fault is the only failure, as resolve always yields a path.
    if (auto code = state_->faults.check("known_folder_path", known_folder_name(id)))
        return std::unexpected(hresult_from_win32(*code));
    return resolve(id);
}

IoResult<WindowsPath> EmulatedSystemFolders::windows_directory() {
    if (auto code = state_->faults.check("windows_directory")) return fail(*code);
    if (auto value = from_environment("SystemRoot")) return *value;
    if (auto value = from_environment("windir")) return *value;
    if (auto value = from_document("windows")) return *value;
    return system_drive_root().join("Windows");
}

// The document's "knownFolders.system" when given, else "System32" in the Windows folder.
IoResult<WindowsPath> EmulatedSystemFolders::system_directory() {
    if (auto code = state_->faults.check("system_directory")) return fail(*code);
    if (auto value = from_document("system")) return *value;
    // This goes through the public call, so a fault injected for "windows_directory" also fails
    // this one, unless the document named the system folder above.
    auto windows = windows_directory();
    if (!windows) return std::unexpected(windows.error());
    return windows->join("System32");
}

IoResult<WindowsPath> EmulatedSystemFolders::temp_path() {
    if (auto code = state_->faults.check("temp_path")) return fail(*code);
    // TMP comes before TEMP, the order GetTempPathW uses; the document is asked only when neither
    // is set.
    std::optional<WindowsPath> path = from_environment("TMP");
    if (!path) path = from_environment("TEMP");
    if (!path) path = from_document("temp");
    if (!path) path = resolve(KnownFolderId::LocalAppData).join("Temp");
    // The result ends in a separator in every case, so callers can append a file name directly:
    // "D:\T" becomes "D:\T\". Reading the last character needs a text that is not empty, which the
    // two lookups ensure by refusing empty values.
    if (!fs::is_path_separator(path->text().back())) path = WindowsPath(path->text() + "\\");
    return *path;
}

}  // namespace quillfern::platform::win32::emulated
