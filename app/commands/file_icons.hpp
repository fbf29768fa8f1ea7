#pragma once
// File icons for paths shown by the web UI.
#include "app/commands/invocation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::file_icons {

enum class FileIconItemKind : std::uint8_t { File, Directory };
enum class FileIconMode : std::uint8_t { Automatic, Generic, Path };
std::string_view wire_name(FileIconItemKind kind);
std::string_view wire_name(FileIconMode mode);
void from_json(const nlohmann::json& value, FileIconItemKind& out);
void from_json(const nlohmann::json& value, FileIconMode& out);

// Object (undeclared keys skipped) or 3-element array.
struct FileIconRequest {
    std::string path;
    FileIconItemKind kind = FileIconItemKind::File;
    FileIconMode mode = FileIconMode::Automatic;
};
void from_json(const nlohmann::json& value, FileIconRequest& out);

struct GetFileIconsArgs {
    std::vector<FileIconRequest> requests;
};
std::optional<GetFileIconsArgs> decode_get_file_icons(Invocation& invocation);

void get_file_icons(Invocation& invocation);

}  // namespace quillfern::app::commands::file_icons
