#include "app/commands/file_icons.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::file_icons {

namespace {
const std::vector<std::string_view> item_kind_names = {"file", "directory"};
const std::vector<std::string_view> mode_names = {"automatic", "generic", "path"};
}  // namespace

std::string_view wire_name(FileIconItemKind kind) { return item_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(FileIconMode mode) { return mode_names[static_cast<std::size_t>(mode)]; }
void from_json(const nlohmann::json& value, FileIconItemKind& out) { decode::read_enum(value, item_kind_names, out); }
void from_json(const nlohmann::json& value, FileIconMode& out) { decode::read_enum(value, mode_names, out); }

void from_json(const nlohmann::json& value, FileIconRequest& out) {
    decode::RecordReader record(value, "FileIconRequest", {"path", "kind", "mode"}, decode::UnknownKeys::Skip);
    record.field(out.path);
    record.field(out.kind);
    record.field(out.mode);
}

std::optional<GetFileIconsArgs> decode_get_file_icons(Invocation& invocation) {
    ArgumentReader args(invocation);
    GetFileIconsArgs decoded{args.required<std::vector<FileIconRequest>>("requests")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void get_file_icons(Invocation& invocation) {
    if (!decode_get_file_icons(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::file_icons
