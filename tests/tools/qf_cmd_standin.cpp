// One stand-in for many external programs: it acts as the program whose name it is started under
// (choco.exe, winget.exe, sc.exe, ipconfig.exe, w32tm.exe, lodctr.exe, powershell.exe ...).
// Tests copy it (the controlled runner refuses links) to the path the code under test runs, and
// describe its answers in the emulated machine document (QUILLFERN_EMULATED_MACHINE, which the
// emulated process facility hands to every child it starts):
//
//   "packages": {
//     "commands": {
//       "winget.exe": [
//         {"arguments": ["export", "--output", null, "--include-versions"],   // null: any one argument
//          "stdout": "text", "stderr": "text", "exitCode": 0, "delayMs": 0,
//          "writeFile": {"pathAfter": "--output", "content": "{...}"}},
//         {"stdout": "any other arguments", "exitCode": 1}                      // no "arguments": any list
//       ]
//     },
//     "callRecord": "/host/path/calls.jsonl"     // optional; default: stand-in-calls.jsonl beside the document
//   }
//
// The program name (the file name it was started as) is matched without regard to ASCII case; the
// first answer whose "arguments" fits is given. Every start appends one JSON line to the call
// record: {"program": "winget.exe", "arguments": [...], "answer": <index or null>}. Steps of an
// answer, in order: wait "delayMs"; write "writeFile" (its "content", or "contentHex" bytes, to
// the Windows path that follows the argument "pathAfter", or to its fixed Windows "path", through
// the emulated machine's file system); write "stdout"/"stdoutHex" and "stderr"/"stderrHex"; exit
// with "exitCode" (wider than 8 bits through the wide exit-code file). "stdoutRepeat" writes the
// standard output that many times. Without a document, an entry
// for the program or a fitting answer, it says why on standard error and exits with 87
// (ERROR_INVALID_PARAMETER).
//
// Windows PowerShell started with "-EncodedCommand <Base64 of UTF-16LE>" has its script decoded: the
// call record carries it as "script", and an answer may ask for it exactly ("script") or with the
// placeholders __PORT__ (digits) and __TOKEN__ (hex digits) standing for what varies from run to run
// ("scriptTemplate"). An answer's "progress" {"lines": [...], "lineDelayMs": n, "token": "..."}
// makes the stand-in play a progress script: it connects to 127.0.0.1 at the port of the script's
// "Loopback, <port>)", sends the token of its "WriteLine('<token>')" (or the given one), then each
// line, every one ended by CR LF, before it answers.
//
// Uninstallers: an answer may ask for the text after "-Command" by its BLAKE3 digest
// ("commandDigest", lower-case hex; the script is never evaluated), for the package the caller
// names in QUILLFERN_APPX_PACKAGE_FULL_NAME ("packageVariable") and for whether that package is
// listed in "packages.appxPackages" ("packageListed": true or false). Its "effects", made before
// it exits, play what the uninstaller did: "deleteRegistryKeys" (full key paths such as
// "HKEY_CURRENT_USER\\SOFTWARE\\...\\Uninstall\\Tool", deleted through the machine's registry, so
// HKEY_LOCAL_MACHINE only from an elevated start), "removeInstallerProducts" (product codes: every
// registration of each leaves the "installer" section), "deleteFolders" (Windows paths, removed
// with their contents) and "removeAppxPackage" (the caller's package leaves "packages.appxPackages").
// The call record carries the package variable as "packageVariable" when it is set, and the
// start's elevation mark as "elevated" when the answer says "recordElevation": true.
//
// A listing kept in a file (a package manager's installed list, rustup's toolchains): an answer's
// "stdoutFile" (a Windows path) is written as its standard output, and its "dropListedLine"
// {"file": <Windows path>, "argument": i} removes from that file the line whose first word is
// argument i, and the folder that line names last (its text after the last run of spaces).
//
// Standard input is read to its end first, as the programs read their requests. powershell.exe
// started with the application icon decode script and no fitting answer runs that script
// (icon_script_stand_in.hpp); a fitting answer overrides it (exit code, output, delay).
#include "core/shared/base64.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/wide_exit_code.hpp"
#include "tests/tools/icon_script_stand_in.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace emulated = quillfern::platform::win32::emulated;
namespace fs = quillfern::core::filesystem;
using nlohmann::json;

constexpr int no_answer_exit_code = 87;

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string base_name(const char* argv0) {
    std::string path = argv0 ? argv0 : "";
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int refuse(const std::string& program, const std::string& why) {
    std::fprintf(stderr, "stand-in %s: %s\n", program.c_str(), why.c_str());
    return no_answer_exit_code;
}

std::optional<std::string> from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// The bytes of a text field ("stdout") or its hexadecimal twin ("stdoutHex").
std::string bytes_of(const json& answer, const std::string& field) {
    if (auto found = answer.find(field); found != answer.end() && found->is_string()) return found->get<std::string>();
    if (auto found = answer.find(field + "Hex"); found != answer.end() && found->is_string())
        return from_hex(found->get<std::string>()).value_or(std::string());
    return {};
}

bool arguments_fit(const json& pattern, const std::vector<std::string>& arguments) {
    if (!pattern.is_array() || pattern.size() != arguments.size()) return false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (pattern[i].is_null()) continue;
        if (!pattern[i].is_string() || pattern[i].get<std::string>() != arguments[i]) return false;
    }
    return true;
}

void append_record(const std::string& file, const json& line) {
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: concurrent stand-ins never interleave within a line.
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the file an answer asks for through the machine's own file system (so the Windows path
// resolves as it does for the program that asked).
bool write_answer_file(const std::string& document, const json& wanted, const std::vector<std::string>& arguments,
                       const std::string& program) {
    std::optional<std::string> target;
    if (auto after = wanted.find("pathAfter"); after != wanted.end() && after->is_string()) {
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == after->get<std::string>()) target = arguments[i + 1];
    } else if (auto path = wanted.find("path"); path != wanted.end() && path->is_string()) {
        target = path->get<std::string>();
    }
    if (!target) {
        std::fprintf(stderr, "stand-in %s: no path for the answer's file\n", program.c_str());
        return false;
    }
    auto machine = emulated::EmulatedMachine::load(document);
    if (!machine) return false;
    fs::OpenRequest request{fs::access_right::generic_write, fs::share_mode::read, fs::CreationDisposition::CreateAlways, 0};
    auto handle = (*machine)->files().create_file(fs::WindowsPath(*target), request);
    if (!handle) {
        std::fprintf(stderr, "stand-in %s: cannot create %s (error %u)\n", program.c_str(), target->c_str(),
                     handle.error().windows_code.value_or(0));
        return false;
    }
    std::string content = bytes_of(wanted, "content");
    auto written = (*machine)->files().write_file(*handle, std::as_bytes(std::span(content.data(), content.size())));
    return written && *written == content.size();
}

// The script of "-EncodedCommand <text>", decoded from Base64 of UTF-16LE.
std::optional<std::string> encoded_script(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (!ascii_iequals(arguments[i], "-EncodedCommand")) continue;
        auto bytes = quillfern::core::shared::base64::decode(arguments[i + 1]);
        if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
        std::u16string units;
        for (std::size_t at = 0; at < bytes->size(); at += 2)
            units.push_back(static_cast<char16_t>((*bytes)[at] | ((*bytes)[at + 1] << 8)));
        return quillfern::core::shared::unicode::from_utf16(units);
    }
    return std::nullopt;
}

// The template's text with __PORT__ matching digits and __TOKEN__ hex digits.
bool template_fits(std::string_view pattern, std::string_view text) {
    auto run = [&](std::size_t at, bool hex) {
        std::size_t end = at;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || (hex && text[end] >= 'a' && text[end] <= 'f'))) ++end;
        return end;
    };
    std::size_t p = 0, t = 0;
    auto placeholder = [&]() {
        for (auto [name, hex] : {std::pair<std::string_view, bool>{"__PORT__", false}, {"__TOKEN__", true}}) {
            if (pattern.substr(p, name.size()) != name) continue;
            const std::size_t end = run(t, hex);
            if (end == t) return false;
            t = end;
            p += name.size();
            return true;
        }
        return false;
    };
    while (p < pattern.size()) {
        if (placeholder()) continue;
        if (t >= text.size() || pattern[p] != text[t]) return false;
        ++p;
        ++t;
    }
    return t == text.size();
}

bool script_fits(const json& answer, const std::optional<std::string>& script) {
    if (auto exact = answer.find("script"); exact != answer.end())
        return script && exact->is_string() && exact->get<std::string>() == *script;
    if (auto pattern = answer.find("scriptTemplate"); pattern != answer.end())
        return script && pattern->is_string() && template_fits(pattern->get<std::string>(), *script);
    return true;
}

std::string text_between(const std::string& text, std::string_view before, std::string_view after) {
    auto start = text.find(before);
    if (start == std::string::npos) return {};
    start += before.size();
    auto end = text.find(after, start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

// Plays the progress script: connects to the port the script names and writes the token and lines.
void send_progress(const json& progress, const std::string& script) {
    const std::string port_text = text_between(script, "Loopback, ", ")");
    std::string token = text_between(script, "WriteLine('", "')");
    if (auto given = progress.find("token"); given != progress.end() && given->is_string()) token = given->get<std::string>();
    const int port = std::atoi(port_text.c_str());
    if (port <= 0 || port > 65535) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const auto delay = std::chrono::milliseconds(progress.value("lineDelayMs", std::uint64_t{0}));
        bool ok = write_all(fd, token + "\r\n");
        for (const auto& line : progress.value("lines", json::array())) {
            if (!ok || !line.is_string()) break;
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            ok = write_all(fd, line.get<std::string>() + "\r\n");
        }
    }
    ::close(fd);
}

// The text after "-Command", if any.
std::optional<std::string> command_text(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (ascii_iequals(arguments[i], "-Command")) return arguments[i + 1];
    return std::nullopt;
}

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

constexpr const char* package_variable = "QUILLFERN_APPX_PACKAGE_FULL_NAME";

bool package_listed(const json& root, const std::optional<std::string>& package) {
    if (!package) return false;
    const json listed = root.value("packages", json::object()).value("appxPackages", json::array());
    for (const auto& name : listed)
        if (name.is_string() && name.get<std::string>() == *package) return true;
    return false;
}

bool uninstaller_fits(const json& answer, const json& root, const std::vector<std::string>& arguments) {
    if (auto digest = answer.find("commandDigest"); digest != answer.end()) {
        auto command = command_text(arguments);
        if (!command || !digest->is_string() ||
            quillfern::core::shared::hex_lower(quillfern::core::shared::blake3(*command)) != digest->get<std::string>())
            return false;
    }
    const auto package = environment_text(package_variable);
    if (auto wanted = answer.find("packageVariable"); wanted != answer.end())
        if (!package || !wanted->is_string() || wanted->get<std::string>() != *package) return false;
    if (auto listed = answer.find("packageListed"); listed != answer.end())
        if (!listed->is_boolean() || listed->get<bool>() != package_listed(root, package)) return false;
    return true;
}

std::vector<std::string> texts_of(const json& effects, const char* field) {
    std::vector<std::string> out;
    for (const auto& item : effects.value(field, json::array()))
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// What the uninstaller did, made through the machine so that its rules (elevation for the
// machine's keys) hold for the stand-in as for the program it plays.
bool apply_effects(const std::string& document, const json& effects, const std::string& program) {
    namespace win32 = quillfern::platform::win32;
    auto machine = emulated::EmulatedMachine::load(document);
    if (!machine) return false;
    auto facilities = (*machine)->machine();
    for (const auto& full : texts_of(effects, "deleteRegistryKeys")) {
        const auto slash = full.find('\\');
        const std::string hive = full.substr(0, slash);
        const std::string rest = slash == std::string::npos ? std::string() : full.substr(slash + 1);
        const auto root = ascii_iequals(hive, "HKEY_LOCAL_MACHINE") ? win32::PredefinedKey::LocalMachine : win32::PredefinedKey::CurrentUser;
        const auto parent_end = rest.rfind('\\');
        const std::string parent = parent_end == std::string::npos ? std::string() : rest.substr(0, parent_end);
        const std::string name = parent_end == std::string::npos ? rest : rest.substr(parent_end + 1);
        auto key = facilities->registry->open_key(root, parent, win32::key_access::read | win32::key_access::delete_access);
        if (!key) {
            std::fprintf(stderr, "stand-in %s: cannot open the parent of %s\n", program.c_str(), full.c_str());
            return false;
        }
        if (auto deleted = facilities->registry->delete_tree(*key, name); !deleted) {
            std::fprintf(stderr, "stand-in %s: cannot delete %s (error %u)\n", program.c_str(), full.c_str(),
                         deleted.error().windows_code.value_or(0));
            return false;
        }
    }
    for (const auto& folder : texts_of(effects, "deleteFolders")) {
        auto host = facilities->host_paths->host_path(fs::WindowsPath(folder));
        if (!host) return false;
        std::error_code ignored;
        std::filesystem::remove_all(*host, ignored);
    }
    const auto products = texts_of(effects, "removeInstallerProducts");
    const bool remove_package = effects.value("removeAppxPackage", false);
    if (products.empty() && !remove_package) return true;
    const auto package = environment_text(package_variable);
    auto written = (*machine)->document().modify([&](json& root) {
        auto erase_from = [](json& list, auto&& matches) {
            if (!list.is_array()) return;
            for (auto at = list.begin(); at != list.end();) at = matches(*at) ? list.erase(at) : at + 1;
        };
        if (!products.empty() && root.contains("installer") && root["installer"].contains("products"))
            erase_from(root["installer"]["products"], [&](const json& entry) {
                if (!entry.is_object()) return false;
                for (const auto& code : products)
                    if (ascii_iequals(entry.value("productCode", std::string()), code)) return true;
                return false;
            });
        if (remove_package && package && root.contains("packages") && root["packages"].contains("appxPackages"))
            erase_from(root["packages"]["appxPackages"], [&](const json& entry) { return entry.is_string() && entry.get<std::string>() == *package; });
    });
    return written.has_value();
}

}  // namespace

// The host path of a Windows path on the machine's drives.
std::optional<std::filesystem::path> host_path_of(const std::string& document, const std::string& windows_path) {
    auto machine = emulated::EmulatedMachine::load(document);
    if (!machine) return std::nullopt;
    auto host = (*machine)->files().host_path(fs::WindowsPath(windows_path));
    if (!host) return std::nullopt;
    return *host;
}

// "dropListedLine": the listed item goes, its line and its folder.
bool drop_listed_line(const std::string& document, const json& wanted, const std::vector<std::string>& arguments) {
    const auto index = wanted.value("argument", std::size_t{0});
    const auto list = host_path_of(document, wanted.value("file", std::string()));
    if (!list || index >= arguments.size()) return false;
    std::ifstream in(*list, std::ios::binary);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.substr(0, line.find(' ')) != arguments[index]) {
            kept += line + "\n";
            continue;
        }
        const auto folder_at = line.find_last_of(' ');
        if (auto folder = host_path_of(document, line.substr(folder_at + 1))) std::filesystem::remove_all(*folder);
    }
    in.close();
    std::ofstream(*list, std::ios::binary | std::ios::trunc) << kept;
    return true;
}

int main(int argc, char** argv) {
    const std::string program = base_name(argc > 0 ? argv[0] : nullptr);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::string input;
    for (char buffer[16384];;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }

    const char* document_variable = std::getenv(std::string(emulated::machine_document_variable).c_str());
    if (!document_variable || !*document_variable) return refuse(program, "no machine document");
    const std::string document = document_variable;
    std::ifstream stream(document, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    json root = json::parse(text.str(), nullptr, false);
    if (!stream || root.is_discarded() || !root.is_object()) return refuse(program, "the machine document cannot be read");

    json packages = root.value("packages", json::object());
    if (!packages.is_object()) packages = json::object();
    std::string record_file = packages.value("callRecord", std::string());
    if (record_file.empty()) {
        auto slash = document.find_last_of('/');
        record_file = (slash == std::string::npos ? std::string(".") : document.substr(0, slash)) + "/stand-in-calls.jsonl";
    }

    json answers;
    if (auto commands = packages.find("commands"); commands != packages.end() && commands->is_object())
        for (auto entry = commands->begin(); entry != commands->end(); ++entry)
            if (ascii_iequals(entry.key(), program)) {
                answers = entry.value();
                break;
            }
    if (answers.is_object()) answers = json::array({answers});

    const std::optional<std::string> script = encoded_script(arguments);
    std::optional<std::size_t> chosen;
    if (answers.is_array())
        for (std::size_t i = 0; i < answers.size() && !chosen; ++i) {
            const json& answer = answers[i];
            if (!answer.is_object()) continue;
            auto pattern = answer.find("arguments");
            if ((pattern == answer.end() || arguments_fit(*pattern, arguments)) && script_fits(answer, script) &&
                uninstaller_fits(answer, root, arguments))
                chosen = i;
        }
    json call{{"program", program}, {"arguments", arguments}, {"answer", chosen ? json(*chosen) : json(nullptr)}};
    if (script) call["script"] = *script;
    if (chosen && answers[*chosen].value("recordElevation", false))
        if (auto elevated = environment_text("QUILLFERN_EMULATED_ELEVATED")) call["elevated"] = *elevated;
    if (auto package = environment_text(package_variable)) call["packageVariable"] = *package;
    append_record(record_file, call);
    if (!chosen && quillfern::tests::stand_in::is_icon_script(program, arguments))
        return quillfern::tests::stand_in::run_icon_script(document, input);
    if (!answers.is_array()) return refuse(program, "no answers for this program in the machine document");
    if (!chosen) return refuse(program, "no answer fits these arguments");

    const json& answer = answers[*chosen];
    if (auto progress = answer.find("progress"); progress != answer.end() && progress->is_object() && script)
        send_progress(*progress, *script);
    if (auto delay = answer.value("delayMs", std::uint64_t{0}); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto file = answer.find("writeFile"); file != answer.end() && file->is_object())
        if (!write_answer_file(document, *file, arguments, program)) return refuse(program, "the answer's file could not be written");
    if (auto effects = answer.find("effects"); effects != answer.end() && effects->is_object())
        if (!apply_effects(document, *effects, program)) return refuse(program, "the answer's effects could not be made");
    if (auto drop = answer.find("dropListedLine"); drop != answer.end() && drop->is_object())
        if (!drop_listed_line(document, *drop, arguments)) return refuse(program, "the listed line could not be dropped");
    // "stdoutRepeat": the standard output written that many times (a flood past a reader's limit).
    const auto repeat = answer.value("stdoutRepeat", std::uint64_t{1});
    std::string out = bytes_of(answer, "stdout");
    if (auto listing = answer.find("stdoutFile"); listing != answer.end() && listing->is_string()) {
        const auto file = host_path_of(document, listing->get<std::string>());
        if (!file) return refuse(program, "the answer's listing cannot be found");
        std::ifstream in(*file, std::ios::binary);
        out = std::string(std::istreambuf_iterator<char>(in), {});
    }
    for (std::uint64_t i = 0; i < repeat; ++i)
        if (!write_all(STDOUT_FILENO, out)) return 3;
    if (!write_all(STDERR_FILENO, bytes_of(answer, "stderr"))) return 3;
    std::int64_t code = answer.value("exitCode", std::int64_t{0});
    if (code >= 0 && code <= 255) return static_cast<int>(code);
    return emulated::exit_with_wide_code(code);
}
