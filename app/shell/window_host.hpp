#pragma once
// The window host: a frameless GTK window with a WebKitGTK web view that loads the embedded UI from
// the quillfern:// scheme and reaches commands, facilities and events through the same router.
#include "app/shell/assets.hpp"
#include "app/shell/events.hpp"
#include "app/shell/facilities.hpp"
#include "app/shell/request_router.hpp"
#include "app/shell/window_state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillfern::app::shell {

inline constexpr std::string_view window_scheme = "quillfern";
inline constexpr std::string_view window_origin = "quillfern://app";

class WindowHost {
public:
    // Initialises GTK once; false when no display can be opened.
    static bool initialise_display();

    WindowHost(std::shared_ptr<const AssetCatalog> assets, std::shared_ptr<ShellEvents> events, std::string token,
               std::filesystem::path window_state_file);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // The main window's controls for the facilities (usable before the window exists: they fail then).
    std::shared_ptr<WindowPort> window_port();
    void set_router(std::shared_ptr<RequestRouter> router);

    // Runs the GTK loop. When it is first ready the window "main" is created hidden and `on_ready`
    // runs on the main thread; its failure ends the loop and is returned. Otherwise the loop's exit code.
    std::expected<int, std::string> run(std::function<std::expected<void, std::string>(RestorableWindow*)> on_ready);
    // From any thread.
    void quit();
    // From any thread: un-minimise, show and focus the window "main", logging each failed step.
    void focus_main_window();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillfern::app::shell
