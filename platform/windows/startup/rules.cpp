/*
 * Turns a startup command line into a program path and its arguments, and approval bytes into a
 * state and back. An unquoted command is tried at growing lengths until the text names a file;
 * path conversion and the file test are passed in as functions, so the splitting itself reads
 * neither environment nor disk. Further functions replace %NAME% references and sort targets by
 * file extension. No state is kept between calls.
 */
#include "platform/windows/startup/rules.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::startup {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

std::vector<std::string> split_command_line(std::string_view command_line) {
    // CommandLineToArgvW answers the calling program's own path for an empty text; a command
    // that names nothing yields no arguments here.
    if (command_line.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
    return win32::command_line_to_argv(command_line);
}

// Only absolute paths are looked at: a relative one would be resolved against this process's
// current folder, which is not where the program that starts it looks.
bool names_existing_file(const std::string& path) {
    const core::filesystem::WindowsPath windows_path(path);
    if (!windows_path.is_absolute()) return false;
    auto files = win32::files();
    // Links are followed, so the answer concerns what a link points to, and a link to a folder is
    // not a file. A file that cannot be opened counts as absent.
    auto handle = files->create_file(windows_path, core::filesystem::OpenRequest::following_links());
    if (!handle) return false;
    auto information = files->file_information(*handle);
    return information && !information->is_directory();
}

// Finds where an unquoted program path with spaces ends. For C:\My Tools\run.exe /x it tries C:\My
// as C:\My.exe, then C:\My Tools\run.exe; if that file exists, the words are the path and /x. When
// no candidate fits, the ordinary split stays and program_file is unset.
ProgramCommandLine split_program_command_line(std::string_view command_line, const ProgramPath& to_path,
                                              const FileProbe& names_file) {
    ProgramCommandLine out;
    out.words = split_command_line(command_line);
    if (out.words.empty()) return out;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // A leading quote already marks where the program ends, and text that begins with a blank has
    // no program at its start to extend.
    if (blank(command_line.front()) || command_line.front() == '"') return out;
    for (std::size_t end = 1; end <= command_line.size(); ++end) {
        if (end < command_line.size()) {
            // A quote further on belongs to the arguments, so no longer candidate is tried.
            if (command_line[end] == '"') break;
            // Candidates end at the first blank after a word, so a run of blanks gives one
            // candidate. When end equals the size, the whole text is tried.
            if (!blank(command_line[end]) || blank(command_line[end - 1])) continue;
        }
        const auto written = command_line.substr(0, end);
        std::string path = to_path(written);
        const core::filesystem::WindowsPath windows_path(path);
        if (!windows_path.is_absolute()) continue;
        auto name = windows_path.file_name();
        if (!name) continue;
        // Only names without a dot get the extension: run becomes run.exe, while run.cmd stays as
        // it is.
        if (name->find('.') == std::string_view::npos) path += ".exe";
        if (!names_file(path)) continue;
        // The rest no longer contains a program name, so it is split by the argument rules alone.
        // The program is then put in front as written, before expansion, while program_file holds
        // the converted path.
        out.words = win32::split_command_line_arguments(command_line.substr(end));
        out.words.insert(out.words.begin(), std::string(written));
        out.program_file = std::move(path);
        return out;
    }
    return out;
}

std::optional<std::string> process_variable(std::string_view name) {
    auto value = win32::environment()->variable(name);
    if (!value) return std::nullopt;
    return core::shared::unicode::to_utf8_lossy(*value);
}

// Makes one pass, so references inside a looked-up value are not expanded. An unknown name is
// copied with both its percent signs: if A is unknown, %A%B% comes out unchanged, as the second
// sign was used up and the last has no partner.
std::string expand_environment_references(std::string_view text, const VariableLookup& lookup) {
    std::string out;
    std::size_t position = 0;
    while (position < text.size()) {
        auto open = text.find('%', position);
        if (open == std::string_view::npos) break;
        auto close = text.find('%', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(position, open - position));
        auto name = text.substr(open + 1, close - open - 1);
        if (auto value = lookup(name)) out += *value;
        else out.append(text.substr(open, close - open + 1));
        position = close + 1;
    }
    out.append(text.substr(position));
    return out;
}

// The last extension decides, in either case of letters: setup.ps1.EXE is Executable. A name with
// no dot, or only a leading one, is Unknown, while a name ending in a dot is Other.
StartupTargetKind target_kind(const std::optional<std::string>& path) {
    if (!path) return StartupTargetKind::Unknown;
    const core::filesystem::WindowsPath windows_path(*path);
    auto name = windows_path.file_name();
    if (!name) return StartupTargetKind::Unknown;
    auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return StartupTargetKind::Unknown;
    auto extension = core::shared::unicode::ascii_lower(name->substr(dot + 1));
    if (extension.empty()) return StartupTargetKind::Other;
    if (extension == "exe" || extension == "com") return StartupTargetKind::Executable;
    if (extension == "js" || extension == "cmd" || extension == "bat" || extension == "ps1" || extension == "vbs")
        return StartupTargetKind::Script;
    return StartupTargetKind::Other;
}

// Only the first byte counts. No value means Enabled, but a value that is present and empty is
// Unknown.
StartupConfiguredState approval_state(const std::optional<std::vector<std::byte>>& value) {
    if (!value) return StartupConfiguredState::Enabled;
    if (value->empty()) return StartupConfiguredState::Unknown;
    switch (std::to_integer<unsigned>((*value)[0])) {
    case 2:
    case 6: return StartupConfiguredState::Enabled;
    case 3:
    case 7: return StartupConfiguredState::Disabled;
    default: return StartupConfiguredState::Unknown;
    }
}

// Follows the same byte rules as the registry source's function of this name but takes its own
// enum, so a change to those rules belongs in both.
core::shared::PlatformResult<std::vector<std::byte>> approval_bytes(const std::optional<std::vector<std::byte>>& current,
                                                                    ApprovalChange change) {
    constexpr std::size_t length = 12;
    std::vector<std::byte> bytes(length, std::byte{0});
    bool second_family = false;
    if (current) {
        if (current->size() < length)
            return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                                       "startup approval state has an unsupported format"));
        bytes = *current;
        // Bit 0 is the on or off part, so 6 and 7 both give 6 here and keep their family; other
        // first bytes are written as 2 or 3.
        second_family = (std::to_integer<unsigned>(bytes[0]) & ~1u) == 6;
    }
    switch (change) {
    case ApprovalChange::Enable: bytes[0] = std::byte{static_cast<unsigned char>(second_family ? 6 : 2)}; break;
    case ApprovalChange::Disable: bytes[0] = std::byte{static_cast<unsigned char>(second_family ? 7 : 3)}; break;
    case ApprovalChange::Remove:
        return std::unexpected(PlatformError::make(PlatformErrorKind::Unsupported,
                                                   "removed startup items do not use approval state bytes"));
    }
    return bytes;
}

}  // namespace quillfern::platform::windows::startup
