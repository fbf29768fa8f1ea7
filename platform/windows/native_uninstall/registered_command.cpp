/*
 * Turns the uninstall text of a registry entry into one of three kinds of command, or none, and
 * derives the fingerprint by which the same command is recognised later. parse_registered_command
 * tries the winget form first, then, for a per-user entry, a PowerShell script inside the user's
 * profile, and last a program with its argument text. Each form accepts a narrow grammar, and text
 * outside it gives none instead of a guess. Parsing also consults the environment and the file
 * system, so the same text can give another answer once a program is gone or a variable has
 * changed. The fingerprint is built from the parsed fields, not from the text.
 */
#include "platform/windows/native_uninstall/registered_command.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/winget_location.hpp"

#include <algorithm>
#include <array>

namespace quillfern::platform::windows::native_uninstall {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;

namespace {

// Names the purpose and version of the fingerprint; the inventory and the probe share it.
constexpr std::string_view fingerprint_domain = "quillfern registered-uninstaller fingerprint v2";

// The code point starting at `at` and its length in bytes (a broken sequence counts as one byte).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    // The high bits of the first byte give the length: 0xC2 shifted right by 5 is 6, so two bytes.
    // A stray continuation byte matches no pattern and gets length 1.
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as one byte, which keeps the reads below
    // within the text.
    if (at + length > text.size()) length = 1;
    // U+FFFD is not white space, so an undecodable byte stays part of the word it stands in.
    if (length == 1) return {byte < 0x80 ? char32_t(byte) : char32_t(0xFFFD), 1};
    // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For 0xC2 0xA0 this gives 2, then 2 * 64 + 0x20 = 0xA0, the no-break space.
    char32_t value = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {value, length};
}

// Pieces of the text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    // The pieces are views into `text` and are valid no longer than it is.
    std::vector<std::string_view> pieces;
    // npos stands for "between pieces"; otherwise this is the offset where the current piece
    // began.
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        auto [point, length] = code_point_at(text, at);
        if (unicode::is_white_space(point)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += length;
    }
    // The last piece has no white space after it to close it in the loop.
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// The program and the rest: a double-quoted program up to its closing quote, else up to the
// first white space. None when a quote is left open.
std::optional<std::pair<std::string_view, std::string_view>> program_and_rest(std::string_view text) {
    // For `powershell.exe -File a.ps1` the result is `powershell.exe` and `-File a.ps1`. An
    // unquoted program ends at its first space here, unlike in executable(), which looks for
    // ".exe".
    if (text.starts_with('"')) {
        const auto close = text.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::pair{unicode::trim_white_space(text.substr(1, close - 1)), unicode::trim_white_space(text.substr(close + 1))};
    }
    for (std::size_t at = 0; at < text.size();) {
        auto [point, length] = code_point_at(text, at);
        if (unicode::is_white_space(point)) return std::pair{text.substr(0, at), unicode::trim_white_space(text.substr(at))};
        at += length;
    }
    return std::pair{text, std::string_view{}};
}

// The extension is passed without its dot and compared in any ASCII case with what follows the
// last dot, so "setup.EXE" has the extension "exe" and "setup" has none.
bool has_extension(const WindowsPath& path, std::string_view extension) {
    const auto name = path.file_name();
    if (!name) return false;
    const auto dot = name->rfind('.');
    return dot != std::string_view::npos && unicode::ascii_iequals(name->substr(dot + 1), extension);
}

// Bare names are accepted as well as a path ending in powershell.exe. The folder makes no
// difference, because the parsed command keeps the script and its arguments and not this program.
bool is_powershell_program(std::string_view program) {
    if (unicode::ascii_iequals(program, "powershell.exe") || unicode::ascii_iequals(program, "powershell")) return true;
    const auto name = WindowsPath(program).file_name();
    return name && unicode::ascii_iequals(*name, "powershell.exe");
}

// The allowed switches, each at most once; "-ExecutionPolicy" only as the pair with "Bypass".
class SwitchSet {
public:
    // How many elements the switch at `at` takes, or 0 when it is not an allowed, unused switch.
    std::size_t accept(const std::vector<std::string>& elements, std::size_t at) {
        // A successful call marks the switch as used, so one SwitchSet serves one pass over one
        // command; a second pass needs a new object.
        const auto& element = elements[at];
        static constexpr std::array<std::string_view, 3> single{"-NoLogo", "-NoProfile", "-NonInteractive"};
        for (std::size_t i = 0; i < single.size(); ++i) {
            if (!unicode::ascii_iequals(element, single[i])) continue;
            if (used_[i]) return 0;
            used_[i] = true;
            return 1;
        }
        if (unicode::ascii_iequals(element, "-ExecutionPolicy")) {
            // The bound is tested before the next element is read, so a trailing
            // "-ExecutionPolicy" is refused without reading past the end.
            if (used_[3] || at + 1 >= elements.size() || !unicode::ascii_iequals(elements[at + 1], "Bypass")) return 0;
            used_[3] = true;
            return 2;
        }
        return 0;
    }

private:
    // The first three places follow the order of `single`; the fourth belongs to
    // "-ExecutionPolicy".
    std::array<bool, 4> used_{};
};

// The script text is still as written, with environment references unexpanded; the arguments have
// already been split and stripped of their quotes.
struct ScriptForm {
    std::string script_text;
    std::vector<std::string> arguments;
};

// Everything before "-File" must be an allowed switch, the next element is the script, and the
// rest are its arguments. For `-NoProfile -ExecutionPolicy Bypass -File a.ps1 -x`, file_at is 3,
// the loop takes 1 and then 2 elements, the script is element 4 and the arguments are {"-x"}.
std::optional<ScriptForm> file_form(const std::vector<std::string>& elements) {
    const auto file = std::ranges::find_if(elements, [](const auto& e) { return unicode::ascii_iequals(e, "-File"); });
    if (file == elements.end()) return std::nullopt;
    const auto file_at = static_cast<std::size_t>(file - elements.begin());
    SwitchSet switches;
    for (std::size_t at = 0; at < file_at;) {
        const auto taken = switches.accept(elements, at);
        if (taken == 0 || at + taken > file_at) return std::nullopt;
        at += taken;
    }
    if (file_at + 1 >= elements.size()) return std::nullopt;
    ScriptForm form{elements[file_at + 1], {elements.begin() + static_cast<std::ptrdiff_t>(file_at) + 2, elements.end()}};
    if (!are_safe_script_arguments(form.arguments)) return std::nullopt;
    return form;
}

std::optional<ScriptForm> command_form(const std::vector<std::string>& elements) {
    const auto command = std::ranges::find_if(
        elements, [](const auto& e) { return unicode::ascii_iequals(e, "-Command") || unicode::ascii_iequals(e, "-c"); });
    if (command == elements.end() || command + 1 == elements.end()) return std::nullopt;
    const auto command_at = static_cast<std::size_t>(command - elements.begin());
    SwitchSet switches;
    for (std::size_t at = 0; at < elements.size();) {
        // Allowed switches may stand on either side, so the option and its text are stepped over
        // and the check goes on behind them.
        if (at == command_at) {
            at += 2;
            continue;
        }
        const auto taken = switches.accept(elements, at);
        if (taken == 0 || (at < command_at && at + taken > command_at)) return std::nullopt;
        at += taken;
    }
    auto text = unicode::trim_white_space(elements[command_at + 1]);
    if (!text.starts_with('&')) return std::nullopt;
    text = unicode::trim_white_space(text.substr(1));
    if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
    // The path ends at the next quote of the kind that opened it; the other kind may occur inside.
    const auto close = text.find(text.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    // This is the second split: the first removed the outer quotes of the whole command text, this
    // one separates the arguments within it.
    auto arguments = split_powershell_arguments(unicode::trim_white_space(text.substr(close + 1)));
    if (!arguments || !are_safe_script_arguments(*arguments)) return std::nullopt;
    return ScriptForm{std::string(text.substr(1, close - 1)), std::move(*arguments)};
}

std::optional<UserPowershellScriptCommand> powershell_script(std::string_view trimmed) {
    // These characters are refused anywhere, even inside quotes. The splitter knows quotes and
    // white space but not redirection, pipes, statement separators or the backtick escape, so it
    // would read such text differently from PowerShell.
    if (trimmed.find_first_of("<>\n\r;`|") != std::string_view::npos) return std::nullopt;
    const auto split = program_and_rest(trimmed);
    if (!split || split->first.empty() || !is_powershell_program(split->first)) return std::nullopt;
    const auto elements = split_powershell_arguments(split->second);
    if (!elements) return std::nullopt;
    auto form = file_form(*elements);
    if (!form) form = command_form(*elements);
    if (!form) return std::nullopt;

    auto folders = directories::known_folders();
    if (!folders) return std::nullopt;
    auto files = win32::files();
    // Profile and script are both made canonical before the containment test, so that it compares
    // resolved locations and not spellings. Environment references must be expanded first, as the
    // file system does not know them.
    auto profile = fs::canonical_path(*files, folders->user_profile);
    auto script = fs::canonical_path(*files, WindowsPath(expand_environment_references(form->script_text)));
    if (!profile || !script) return std::nullopt;
    if (!package_sources::files::is_file(*script) || !has_extension(*script, "ps1")) return std::nullopt;
    if (!fs::path_identity::path_is_within(*script, *profile)) return std::nullopt;
    return UserPowershellScriptCommand{std::move(*script), std::move(form->arguments)};
}

std::optional<ExecutableCommand> executable(std::string_view trimmed) {
    if (trimmed.empty()) return std::nullopt;
    std::string_view program;
    std::string_view rest;
    if (trimmed.starts_with('"')) {
        const auto close = trimmed.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        program = unicode::trim_white_space(trimmed.substr(1, close - 1));
        rest = trimmed.substr(close + 1);
    } else {
        // ASCII lowering keeps every byte in its place, so the offset found in the copy is valid
        // in the original.
        const auto lowered = unicode::ascii_lower(trimmed);
        const auto exe = lowered.find(".exe");
        if (exe == std::string::npos) return std::nullopt;
        program = unicode::trim_white_space(trimmed.substr(0, exe + 4));
        rest = trimmed.substr(exe + 4);
    }
    if (program.empty()) return std::nullopt;
    WindowsPath expanded(expand_environment_references(program));
    // A relative name would depend on the current directory or a search path, so it is refused.
    if (!expanded.is_absolute()) return std::nullopt;
    // Both tests look at the expanded path, so a file name that comes out of a variable is judged
    // as well.
    if (!has_extension(expanded, "exe") || is_refused_host(expanded)) return std::nullopt;
    if (!package_sources::files::is_file(expanded)) return std::nullopt;
    // The arguments are trimmed at the ends but otherwise neither split nor expanded, because the
    // program parses them in its own way.
    return ExecutableCommand{std::move(expanded), std::string(unicode::trim_white_space(rest))};
}

}  // namespace

// These names are hashed into the fingerprint, so changing one makes every recorded fingerprint of
// that kind stop matching.
std::string_view registered_command_kind_name(RegisteredCommandKind kind) {
    switch (kind) {
        case RegisteredCommandKind::Executable: return "executable";
        case RegisteredCommandKind::UserPowershellScript: return "user-powershell-script";
        case RegisteredCommandKind::WingetProduct: return "winget-product";
    }
    return "executable";
}

RegisteredCommandKind registered_command_kind(const RegisteredUninstallerCommand& command) {
    // The cast relies on the enumerators having the same order as the alternatives of the variant;
    // reordering one without the other would give wrong kinds.
    return static_cast<RegisteredCommandKind>(command.index());
}

std::optional<RegisteredUninstallerCommand> parse_registered_command(std::string_view command, std::string_view key_name,
                                                                     bool machine) {
    const auto words = split_white_space(command);
    if (words.size() == 4 && (unicode::ascii_iequals(words[0], "winget.exe") || unicode::ascii_iequals(words[0], "winget")) &&
        unicode::ascii_iequals(words[1], "uninstall") && unicode::ascii_iequals(words[2], "--product-code")) {
        // The product code must be the entry's own key name. A mismatch ends the parse here, and
        // the text is not tried as another form.
        if (!unicode::ascii_iequals(words[3], key_name)) return std::nullopt;
        if (!resolve_winget_executable()) return std::nullopt;
        return WingetProductCommand{std::string(words[3])};
    }
    const auto trimmed = unicode::trim_white_space(command);
    // A machine-wide entry skips the script form. If it names powershell.exe, executable() refuses
    // that host, so the result is none.
    if (!machine)
        if (auto script = powershell_script(trimmed)) return std::move(*script);
    if (auto program = executable(trimmed)) return std::move(*program);
    return std::nullopt;
}

// The hash takes the domain, the kind name and then the fields of that kind. A program's argument
// text goes in unchanged, so a difference in case alone gives another fingerprint.
std::string registered_command_fingerprint(const RegisteredUninstallerCommand& command) {
    core::shared::Blake3Hasher hasher;
    hasher.update(fingerprint_domain);
    hasher.update(registered_command_kind_name(registered_command_kind(command)));
    if (const auto* program = std::get_if<ExecutableCommand>(&command)) {
        hasher.update(fs::path_identity::comparison_key(program->program));
        hasher.update(program->argument_text);
    } else if (const auto* script = std::get_if<UserPowershellScriptCommand>(&command)) {
        hasher.update(fs::path_identity::comparison_key(script->script));
        for (const auto& argument : script->arguments) {
            // The zero byte marks where each argument starts: {"ab"} and {"a", "b"} would
            // otherwise feed the same bytes. Accepted arguments cannot contain a zero themselves.
            hasher.update_u8(0);
            hasher.update(argument);
        }
    } else {
        // Parsing matches the product code in any ASCII case, so the hash must ignore case too.
        hasher.update(unicode::ascii_lower(std::get<WingetProductCommand>(command).product_code));
    }
    return core::shared::hex_lower(hasher.finalize());
}

std::optional<RegisteredCommandFingerprint> registered_uninstaller_command(std::string_view command, std::string_view key_name,
                                                                           bool machine) {
    auto parsed = parse_registered_command(command, key_name, machine);
    if (!parsed) return std::nullopt;
    return RegisteredCommandFingerprint{registered_command_kind(*parsed), registered_command_fingerprint(*parsed)};
}

// A reference to an unknown variable stays as written. The variables are applied one after
// another, so a reference that comes in with a value is expanded if its variable is handled later,
// and stays if it was handled earlier.
std::string expand_environment_references(std::string_view text) {
    std::string result(text);
    for (const auto& [name, value] : win32::environment()->variables()) {
        if (name.empty()) continue;
        const auto reference = "%" + unicode::ascii_lower(name) + "%";
        // Only the occurrences present before this variable's replacements began are replaced, so
        // a value that names its own variable cannot make the expansion endless.
        std::string out;
        std::size_t from = 0;
        // The search ignores case by using a lowered copy of equal length, whose offsets are then
        // used to cut pieces from `result`.
        const auto lowered = unicode::ascii_lower(result);
        for (auto at = lowered.find(reference); at != std::string::npos; at = lowered.find(reference, from)) {
            out.append(result, from, at - from);
            out.append(value);
            from = at + reference.size();
        }
        out.append(result, from);
        result = std::move(out);
    }
    return result;
}

// The listed programs run a script, library or command given in their arguments, so the program
// path alone would not say what is started. The file name decides, in any folder, and a path
// without one is refused.
bool is_refused_host(const WindowsPath& path) {
    const auto name = path.file_name();
    if (!name || name->empty()) return true;
    static constexpr std::array<std::string_view, 8> refused{"cmd.exe",     "pwsh.exe",     "mshta.exe",    "cscript.exe",
                                                             "wscript.exe", "regsvr32.exe", "rundll32.exe", "powershell.exe"};
    const auto lowered = unicode::ascii_lower(*name);
    return std::ranges::find(refused, lowered) != refused.end();
}

// Quoted and bare text that touch form one element: `a"b c"d` gives `ab cd`. There is no escape
// character, a quote left open gives none, and a pair of quotes with nothing in or beside it adds
// no element.
std::optional<std::vector<std::string>> split_powershell_arguments(std::string_view text) {
    std::vector<std::string> elements;
    std::string current;
    bool has_current = false;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '\'' || c == '"') {
            const auto close = text.find(c, at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            current.append(text.substr(at + 1, close - at - 1));
            has_current = true;
            at = close + 1;
            continue;
        }
        auto [point, length] = code_point_at(text, at);
        if (unicode::is_white_space(point)) {
            if (has_current && !current.empty()) elements.push_back(std::move(current));
            current.clear();
            has_current = false;
        } else {
            // The whole code point is copied, so a multi-byte character is not split.
            current.append(text.substr(at, length));
            has_current = true;
        }
        at += length;
    }
    if (!current.empty()) elements.push_back(std::move(current));
    return elements;
}

// One character outside the list refuses the whole command: `/log=C:\a.txt` passes, while a space,
// a quote, `$`, `&` or a non-ASCII letter does not. An empty list passes.
bool are_safe_script_arguments(const std::vector<std::string>& arguments) {
    return std::ranges::all_of(arguments, [](const std::string& argument) {
        return std::ranges::all_of(argument, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '/' || c == ':' || c == '=' || c == '\\' || c == '_';
        });
    });
}

}  // namespace quillfern::platform::windows::native_uninstall
