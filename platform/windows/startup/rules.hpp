#pragma once
// Rules every Windows startup source shares: splitting a command line, expanding environment
// references, the kind of a launched file, and Explorer's approval bytes.
#include "core/shared/error.hpp"
#include "core/startup/records.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup {

using core::startup::StartupConfiguredState;
using core::startup::StartupTargetKind;

// CommandLineToArgvW's split of a whole command line: the program, then its arguments. Empty
// when the text holds nothing but white space.
std::vector<std::string> split_command_line(std::string_view command_line);

// A command line that names its own program (a Run value, a service's image path), split the way
// Windows starts it.
struct ProgramCommandLine {
    std::vector<std::string> words;           // the program as written, then its arguments; empty for a blank text
    std::optional<std::string> program_file;  // the existing file an unquoted program was found as
};

// The path a program prefix as written stands for (environment references expanded, a source's
// own path forms resolved).
using ProgramPath = std::function<std::string(std::string_view written)>;
// Whether a path names an existing file (not a folder).
using FileProbe = std::function<bool(const std::string& path)>;
bool names_existing_file(const std::string& path);

// An unquoted program may hold spaces: at each space or tab from the left the text before it is
// tried as a path (with ".exe" appended when its file name has no extension), and the first that
// names an existing file is the program, the rest its arguments. Only absolute paths are tried (a
// bare name is found through the search path at start, never here), and the search ends at a
// double quote. A quoted program, or one no prefix finds, keeps CommandLineToArgvW's split.
ProgramCommandLine split_program_command_line(std::string_view command_line, const ProgramPath& to_path,
                                              const FileProbe& names_file = names_existing_file);

// The value of an environment variable, none when it is not set.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment of this machine.
std::optional<std::string> process_variable(std::string_view name);

// Replaces each %name% whose variable is set by its value, left to right; an unset name and a
// "%" without a closing one are kept as written.
std::string expand_environment_references(std::string_view text, const VariableLookup& lookup = process_variable);

// By extension: exe, com executable; js, cmd, bat, ps1, vbs script; empty extension or any
// other other; no path or no extension unknown.
StartupTargetKind target_kind(const std::optional<std::string>& path);

// The configured state an approval value reads as (none: no value, or it could not be read).
StartupConfiguredState approval_state(const std::optional<std::vector<std::byte>>& value);

enum class ApprovalChange : std::uint8_t { Enable, Disable, Remove };

// The approval value to write for a change, from the current value (none: no value): at least 12
// bytes, byte 0 the state of the value's family (2/3, or 6/7), every other byte kept. A current
// value shorter than 12 bytes is refused before the change is looked at.
core::shared::PlatformResult<std::vector<std::byte>> approval_bytes(const std::optional<std::vector<std::byte>>& current,
                                                                    ApprovalChange change);

}  // namespace quillfern::platform::windows::startup
