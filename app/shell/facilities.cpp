/*
 * Answers the web UI's calls by name. ShellFacilities::call looks the name up in a constant table,
 * turns the request body into a JSON object, runs the handler found and returns its result as JSON
 * text, or its failure text. The handlers are free functions that keep no state of their own and
 * work on the FacilityContext passed to them. Its window, application and event pointers may be
 * null and are tested before use; the store and the updater are used untested, so they must be set
 * before a store or updater call arrives.
 */
#include "app/shell/facilities.hpp"

#include "app/bounded_json.hpp"
#include "app/services/feedback_submission.hpp"

#include "app/shell/files.hpp"
#include "app/shell/identity.hpp"
#include "app/shell/minisign.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/os_info.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <sys/stat.h>

namespace quillfern::app::shell {
namespace {

namespace qlog = core::log;
using nlohmann::json;
using Outcome = std::expected<json, std::string>;
using Handler = Outcome (*)(FacilityContext&, const json&);

constexpr std::uint32_t default_check_timeout_ms = 15'000;
constexpr std::uint32_t default_download_timeout_ms = 300'000;
constexpr std::size_t max_log_message_bytes = 16'384;

// A value of the wrong type counts as absent, so a caller that supplies a default uses it for both
// cases, while required_string refuses both with the same text.
std::optional<std::string> string_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::string, std::string> required_string(const json& args, const char* key) {
    if (auto value = string_arg(args, key)) return *value;
    return std::unexpected(fmt::format("missing or invalid argument `{}`", key));
}

// Paths from the web UI name files of this machine.
std::expected<std::filesystem::path, std::string> local_path_from_ui(const json& args, const char* key) {
    auto text = required_string(args, key);
    if (!text) return std::unexpected(text.error());
    std::filesystem::path path(*text);
    // A NUL inside the text would end the path early wherever it is passed as a C string, as in
    // fs_stat: "/tmp/a", NUL, "b" would name "/tmp/a".
    if (text->empty() || text->find('\0') != std::string::npos || !path.is_absolute())
        return std::unexpected(std::string("the path must be absolute"));
    return path;
}

std::uint32_t timeout_arg(const json& args, std::uint32_t fallback) {
    auto it = args.find("timeoutMs");
    if (it == args.end() || !it->is_number_unsigned()) return fallback;
    // Clamped as 64 bits before narrowing: 4294967297 becomes 600000, where narrowing first would
    // leave 1.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1'000, 600'000));
}

// The locale is entered first, so an allowed entry of the same name in `headers` replaces it.
// Entries that are not strings or not allowed are dropped without an error.
std::map<std::string, std::string> update_headers(const json& args) {
    std::map<std::string, std::string> headers;
    if (auto locale = string_arg(args, "locale")) {
        headers["accept-language"] = *locale;
        headers["x-quillfern-locale"] = *locale;
    }
    if (auto it = args.find("headers"); it != args.end() && it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            // Lowercased before both the check and the insertion, so "Accept-Language" and
            // "accept-language" share one key and cannot both be sent.
            const std::string key = core::shared::unicode::ascii_lower(name);
            if (value.is_string() && is_update_header_allowed(key)) headers[key] = value.get<std::string>();
        }
    }
    return headers;
}

// For operations whose success carries nothing the web UI needs: the value is discarded and
// becomes JSON null, while the error text passes through unchanged.
template <typename T>
Outcome unit(std::expected<T, std::string> outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return json(nullptr);
}

// The raw pointer is borrowed from the context's shared pointer, so it is good for the length of a
// handler call and must not be kept beyond it.
std::expected<WindowPort*, std::string> window_of(FacilityContext& context) {
    if (!context.window) return std::unexpected(std::string("there is no window"));
    return context.window.get();
}

Outcome window_show(FacilityContext& c, const json&) {
    auto w = window_of(c);
    return w ? unit((*w)->show()) : std::unexpected(w.error());
}
Outcome window_minimize(FacilityContext& c, const json&) {
    auto w = window_of(c);
    return w ? unit((*w)->minimize()) : std::unexpected(w.error());
}
Outcome window_close(FacilityContext& c, const json&) {
    auto w = window_of(c);
    return w ? unit((*w)->close()) : std::unexpected(w.error());
}
Outcome window_start_dragging(FacilityContext& c, const json&) {
    auto w = window_of(c);
    return w ? unit((*w)->start_dragging()) : std::unexpected(w.error());
}
Outcome window_toggle_maximize(FacilityContext& c, const json&) {
    auto w = window_of(c);
    if (!w) return std::unexpected(w.error());
    auto maximized = (*w)->toggle_maximize();
    if (!maximized) return std::unexpected(maximized.error());
    return json{{"maximized", *maximized}};
}
Outcome window_is_maximized(FacilityContext& c, const json&) {
    auto w = window_of(c);
    if (!w) return std::unexpected(w.error());
    auto maximized = (*w)->is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    return json{{"maximized", *maximized}};
}

Outcome store_load(FacilityContext& c, const json& args) {
    auto file = required_string(args, "file");
    if (!file) return std::unexpected(file.error());
    return c.store->load(*file);
}
Outcome store_save(FacilityContext& c, const json& args) {
    auto file = required_string(args, "file");
    if (!file) return std::unexpected(file.error());
    // Only a missing `data` is refused here; an explicit null is a value like any other and goes
    // on to the store.
    auto data = args.find("data");
    if (data == args.end()) return std::unexpected(std::string("missing or invalid argument `data`"));
    return unit(c.store->save(*file, *data));
}

Outcome app_version_query(FacilityContext&, const json&) { return json(std::string(app_version)); }
// Whether this copy has a feedback service to send to: the feedback form offers Send only then.
Outcome app_feedback_available_query(FacilityContext&, const json&) {
    return json(!services::feedback::endpoint_url().empty());
}
Outcome app_restart(FacilityContext& c, const json&) {
    if (!c.app) return std::unexpected(std::string("the application cannot restart"));
    qlog::info(shell_log_target, "application_restart_requested");
    c.app->request_restart();
    return json(nullptr);
}

Outcome opener_open_url(FacilityContext&, const json& args) {
    auto url = required_string(args, "url");
    if (!url) return std::unexpected(url.error());
    return unit(open_url_with_system(*url));
}
Outcome opener_open_path(FacilityContext&, const json& args) {
    auto path = local_path_from_ui(args, "path");
    if (!path) return std::unexpected(path.error());
    return unit(open_path_with_system(*path));
}

Outcome dialog_open_folder(FacilityContext& c, const json& args) {
    auto w = window_of(c);
    if (!w) return std::unexpected(w.error());
    auto chosen = (*w)->choose_folder(string_arg(args, "title").value_or(""), string_arg(args, "defaultPath").value_or(""));
    if (!chosen) return std::unexpected(chosen.error());
    // Two layers: the outer one has already been checked for failure, and the inner one is empty
    // when the user cancelled. Cancelling therefore answers null and is not an error.
    return *chosen ? json(**chosen) : json(nullptr);
}

Outcome fs_stat(FacilityContext&, const json& args) {
    auto path = local_path_from_ui(args, "path");
    if (!path) return std::unexpected(path.error());
    // stat follows symbolic links, so size and isFile describe the target, in line with fs_read,
    // which also follows them.
    struct stat info{};
    if (::stat(path->c_str(), &info) != 0) return std::unexpected(std::string("the file does not exist"));
    return json{{"size", static_cast<std::uint64_t>(info.st_size)}, {"isFile", S_ISREG(info.st_mode)}};
}
Outcome fs_read(FacilityContext&, const json& args) {
    auto path = local_path_from_ui(args, "path");
    if (!path) return std::unexpected(path.error());
    // The cap applies to the file's bytes, not to the answer: base64 makes four characters of
    // every three bytes, so a file at the limit of 10485760 bytes gives about 14 million
    // characters.
    auto content = read_file_capped(*path, max_facility_file_bytes, LinkAtPath::Follow);
    if (!content) {
        switch (content.error().failure) {
            case ReadFailure::NotFound: return std::unexpected(std::string("the file does not exist"));
            case ReadFailure::TooLarge: return std::unexpected(std::string("the file is too large"));
            case ReadFailure::NotAFile: return std::unexpected(std::string("the path is not a file"));
            // Leaves the switch so that the text below can include the underlying message; the
            // other failures have fixed texts.
            case ReadFailure::Io: break;
        }
        return std::unexpected(fmt::format("the file cannot be read: {}", content.error().message));
    }
    return json{{"base64", base64_encode(*content)}};
}

// A missing level, or one that is not a string, counts as "info", but an unknown level name is
// refused. The length limit counts bytes, so text outside ASCII reaches it with fewer characters.
Outcome log_write(FacilityContext&, const json& args) {
    auto level_text = string_arg(args, "level").value_or("info");
    auto message = required_string(args, "message");
    if (!message) return std::unexpected(message.error());
    if (message->size() > max_log_message_bytes) return std::unexpected(std::string("the log message is too long"));
    qlog::Level level;
    if (level_text == "trace") level = qlog::Level::Trace;
    else if (level_text == "debug") level = qlog::Level::Debug;
    else if (level_text == "info") level = qlog::Level::Info;
    else if (level_text == "warn") level = qlog::Level::Warn;
    else if (level_text == "error") level = qlog::Level::Error;
    else return std::unexpected(std::string("unknown log level"));
    std::string target = "quillfern_ui";
    // An unsuitable scope does not fail the call; the message is then logged under the plain
    // target. The scope "editor_1" gives "quillfern_ui::editor_1", while "a b" or one of 65 bytes
    // leaves "quillfern_ui".
    if (auto scope = string_arg(args, "scope"); scope && !scope->empty() && scope->size() <= 64 &&
                                                std::all_of(scope->begin(), scope->end(), [](unsigned char ch) {
                                                    // The lambda takes unsigned char because isalnum is
                                                    // undefined for negative values, which bytes above
                                                    // 127 would be where char is signed.
                                                    return std::isalnum(ch) || ch == '-' || ch == '_';
                                                }))
        target += "::" + *scope;
    qlog::write(level, target, std::move(*message));
    return json(nullptr);
}

Outcome os_platform_query(FacilityContext&, const json&) { return json(std::string(os_platform)); }
Outcome os_locale_query(FacilityContext&, const json&) {
    auto locale = os_locale();
    return locale ? json(*locale) : json(nullptr);
}
Outcome os_version_query(FacilityContext&, const json&) { return json(os_version()); }

// Without an update service address the check asks nobody and answers so ({"configured": false}),
// which the web UI reports as a check that is not set up; it is no update and no failure to reach.
Outcome updater_check(FacilityContext& c, const json& args) {
    if (!c.updater->configured()) return json{{"configured", false}};
    auto found = c.updater->check(update_headers(args), timeout_arg(args, default_check_timeout_ms));
    if (!found) return std::unexpected(found.error());
    // Null means that the check was made and found no update, which the web UI can tell apart from
    // the "configured" object above and from a failure.
    if (!*found) return json(nullptr);
    const auto& info = **found;
    return json{{"version", info.version}, {"currentVersion", info.current_version}, {"notes", info.notes},
                {"date", info.date.empty() ? json(nullptr) : json(info.date)}};
}
Outcome updater_download(FacilityContext& c, const json& args) {
    // The callback holds its own shared pointer, so the events object lives as long as the
    // callback does, whatever becomes of the context.
    auto events = c.events;
    return unit(c.updater->download(
        update_headers(args), timeout_arg(args, default_download_timeout_ms), [events](const DownloadProgress& progress) {
            if (!events) return;
            // The total is null while the size is unknown, as in
            // {"downloaded":65536,"total":null}, so a reader must not divide by it untested.
            json payload{{"downloaded", progress.downloaded},
                         {"total", progress.total ? json(*progress.total) : json(nullptr)}};
            events->emit("updater-progress", payload.dump());
        }));
}
// Once the installer has the verified update, the application ends so that it can be replaced.
Outcome updater_install(FacilityContext& c, const json&) {
    // Exit is requested only after install has succeeded; on failure the application keeps running
    // and the caller gets the reason. With no application control the call still succeeds, and
    // nothing ends the process here.
    if (auto installed = c.updater->install(); !installed) return std::unexpected(installed.error());
    if (c.app) c.app->request_exit();
    return json(nullptr);
}
// Progress events are sent as for a separate download, and a failed download returns before the
// installer is touched.
Outcome updater_download_and_install(FacilityContext& c, const json& args) {
    auto downloaded = updater_download(c, args);
    if (!downloaded) return downloaded;
    return updater_install(c, args);
}

struct Entry {
    std::string_view name;
    Handler handler;
    // Reads only what the process holds: never waits on a file, the network, the window or a lock
    // held across work.
    bool immediate = false;
};

// The size must equal the number of rows. A row too many does not compile, but one too few does,
// leaving an entry with an empty name and a null handler that find would return for an empty name.
constexpr std::array<Entry, 24> table{{
    {"window.show", window_show},
    {"window.minimize", window_minimize},
    {"window.toggle_maximize", window_toggle_maximize},
    {"window.close", window_close},
    {"window.start_dragging", window_start_dragging},
    {"window.is_maximized", window_is_maximized},
    {"store.load", store_load},
    {"store.save", store_save},
    {"app.version", app_version_query, true},
    {"app.feedback_available", app_feedback_available_query, true},
    {"app.restart", app_restart},
    {"opener.open_url", opener_open_url},
    {"opener.open_path", opener_open_path},
    {"dialog.open_folder", dialog_open_folder},
    {"fs.stat", fs_stat},
    {"fs.read", fs_read},
    {"log.write", log_write},
    {"os.platform", os_platform_query, true},
    {"os.locale", os_locale_query, true},
    {"os.version", os_version_query, true},
    {"updater.check", updater_check},
    {"updater.download", updater_download},
    {"updater.install", updater_install},
    {"updater.download_and_install", updater_download_and_install},
}};

// The pointer refers to the constant table and stays valid for the whole run. With a repeated name
// the first row would win.
const Entry* find(std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace

ShellFacilities::ShellFacilities(FacilityContext context) : context_(std::move(context)) {}

bool ShellFacilities::is_known(std::string_view name) { return find(name) != nullptr; }

// An unknown name gives false, the same as a known one that may wait; is_known tells the two
// apart.
bool ShellFacilities::is_immediate(std::string_view name) {
    const auto* entry = find(name);
    return entry != nullptr && entry->immediate;
}

std::expected<std::string, std::string> ShellFacilities::call(std::string_view name, std::string_view arguments) {
    const auto* entry = find(name);
    if (!entry) return std::unexpected(fmt::format("Command {} not allowed by ACL", name));
    // Handlers rely on `args` being an object. An empty body stands for {}, and a valid JSON value
    // of another kind, such as [] or 5, is refused along with unreadable text.
    json args = json::object();
    if (!arguments.empty()) {
        auto parsed = parse_bounded_json(arguments);
        if (!parsed || !parsed->is_object())
            return std::unexpected(fmt::format("invalid arguments for {}: a JSON object is expected", name));
        args = std::move(*parsed);
    }
    // A placeholder that is replaced on both paths below, by the handler's result or by the text
    // of its exception.
    Outcome outcome = std::unexpected(std::string());
    // An exception derived from std::exception becomes an ordinary failure text, so it is logged
    // and answered like an error the handler returned.
    try {
        outcome = entry->handler(context_, args);
    } catch (const std::exception& error) {
        outcome = std::unexpected(fmt::format("{} failed: {}", name, error.what()));
    }
    if (!outcome) {
        // The log gets only a digest of the error, since the text can contain details of the
        // request; the caller receives the text in full.
        qlog::warn(shell_log_target, "shell_facility_failed facility={} error_digest={}", name,
                   qlog::error_digest(outcome.error(), 12));
        return std::unexpected(outcome.error());
    }
    // Strings from the system, such as a chosen folder's name, need not be valid UTF-8. By default
    // dump throws on those, and this call is outside the try block; with `replace` the bad bytes
    // become the replacement character. The -1 keeps the output on one line.
    return outcome->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quillfern::app::shell
