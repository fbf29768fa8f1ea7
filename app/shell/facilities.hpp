#pragma once
// The shell's own facilities that the web UI calls by name ("window.show", "store.load", ...),
// shared by both hosts. Names outside the table are refused as not allowed.
#include "app/shell/events.hpp"
#include "app/shell/kv_store.hpp"
#include "app/shell/updater.hpp"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

// The main window as the facilities see it. Every call may come from any thread.
class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> minimize() = 0;
    // The maximised state after the toggle.
    virtual std::expected<bool, std::string> toggle_maximize() = 0;
    virtual std::expected<bool, std::string> is_maximized() = 0;
    virtual std::expected<void, std::string> close() = 0;
    virtual std::expected<void, std::string> start_dragging() = 0;
    // The chosen folder, or nothing when the user cancelled.
    virtual std::expected<std::optional<std::string>, std::string> choose_folder(const std::string& title,
                                                                                 const std::string& default_path) = 0;
};

// How the facilities end or restart the running application.
class AppControl {
public:
    virtual ~AppControl() = default;
    virtual void request_restart() = 0;
    // Ends the application (an update installer has taken over); a later restart request is ignored.
    virtual void request_exit() = 0;
};

inline constexpr std::size_t max_facility_file_bytes = 10'485'760;

struct FacilityContext {
    std::shared_ptr<WindowPort> window;
    std::shared_ptr<AppControl> app;
    std::shared_ptr<KeyValueStore> store;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<ShellEvents> events;
};

class ShellFacilities {
public:
    explicit ShellFacilities(FacilityContext context);

    // `arguments` is the request body: a JSON object, or empty for none. The answer is the compact JSON
    // result, or the shell's failure text.
    std::expected<std::string, std::string> call(std::string_view name, std::string_view arguments);

    static bool is_known(std::string_view name);
    // True for a facility that only reads what the process holds in memory: it never waits, so a host
    // may call it on the thread that serves its connections.
    static bool is_immediate(std::string_view name);

private:
    FacilityContext context_;
};

}  // namespace quillfern::app::shell
