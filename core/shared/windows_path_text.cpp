/*
 * Answers display and absoluteness questions by building a WindowsPath per call and asking the
 * path model; the Windows-form test reads the raw characters instead.
 */
#include "core/shared/windows_path_text.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/windows_path.hpp"

namespace quillfern::core::shared::windows_path_text {

// The rules themselves live with the Windows path model (core/filesystem).

std::string display_text(std::string_view path) {
    return filesystem::path_identity::display_path(filesystem::WindowsPath(path));
}

bool is_windows_form(std::string_view path) {
    // The size test must come first, because a shorter text has no second character to read.
    bool drive = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
    return drive || path.find('\\') != std::string_view::npos;
}

bool is_absolute(std::string_view path) { return filesystem::WindowsPath(path).is_absolute(); }

}  // namespace quillfern::core::shared::windows_path_text
