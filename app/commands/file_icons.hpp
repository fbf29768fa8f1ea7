#pragma once
// File icons for paths shown by the web UI.
#include "app/commands/invocation.hpp"
#include "platform/file_icon/file_icons.hpp"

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

inline constexpr std::string_view log_target = "quillfern_lib::commands::file_icons";

// The answer as compact JSON: {"assignments": [{path, kind, mode, iconKey}], "assets":
// [{iconKey, dataUrl}]}, the images as PNG data URLs.
std::string serialize_response(const platform::file_icon::FileIconResolution& resolution);

void get_file_icons(Invocation& invocation);

}  // namespace quillfern::app::commands::file_icons
