#pragma once
// The remembered geometry of windows (".window-state.json") and the check that keeps a restored
// main window from coming up smaller than its configured minimum.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillfern::app::shell {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

// Physical pixels.
struct WindowGeometry {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
};

// Every remembered window by label; a missing file gives none.
std::expected<std::map<std::string, WindowGeometry>, std::string> load_window_states(const std::filesystem::path& file);
// Replaces one window's entry, keeping the others.
std::expected<void, std::string> save_window_state(const std::filesystem::path& file, const std::string& label,
                                                   const WindowGeometry& geometry);

struct SizeRecovery {
    double restored_width = 0;  // logical pixels
    double restored_height = 0;
    double target_width = 0;
    double target_height = 0;
};

// Nothing when the window is not smaller than a configured minimum; else the size to set.
std::optional<SizeRecovery> minimum_size_recovery(double scale_factor, double physical_width, double physical_height,
                                                  std::optional<int> min_width, std::optional<int> min_height);

// The operations the set-up needs of the main window.
class RestorableWindow {
public:
    virtual ~RestorableWindow() = default;
    // Size, position and maximised state from the state file.
    virtual std::expected<void, std::string> restore_state() = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;
    // Physical pixels.
    virtual std::expected<std::pair<double, double>, std::string> inner_size() = 0;
    // Logical pixels.
    virtual std::expected<void, std::string> set_size(double width, double height) = 0;
    virtual std::expected<void, std::string> center() = 0;
};

}  // namespace quillfern::app::shell
