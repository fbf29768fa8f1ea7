/*
 * Declares the icon command and the shape of its arguments: a list of requests, each a path with a
 * kind and a mode. The wire_table overloads tie field names to members, and the WireNames
 * specializations at the end give the enumerators their texts.
 */
#pragma once
// File icons for paths shown by the web UI.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::file_icons {

// The order matters: the name arrays at the end list their texts in the same order, so a new
// enumerator needs its text at the matching position.
enum class FileIconItemKind : std::uint8_t { File, Directory };
enum class FileIconMode : std::uint8_t { Automatic, Generic, Path };

// Object (undeclared keys skipped) or 3-element array.
struct FileIconRequest {
    std::string path;
    // Without other values a request stands for a file in automatic mode.
    FileIconItemKind kind = FileIconItemKind::File;
    FileIconMode mode = FileIconMode::Automatic;
};
constexpr auto wire_table(std::type_identity<FileIconRequest>) {
    using R = FileIconRequest;
    using core::shared::field;
    return core::shared::record("FileIconRequest", field("path", &R::path), field("kind", &R::kind), field("mode", &R::mode));
}

struct GetFileIconsArgs {
    std::vector<FileIconRequest> requests;
};
constexpr auto wire_table(std::type_identity<GetFileIconsArgs>) {
    using R = GetFileIconsArgs;
    using core::shared::field;
    return core::shared::record("GetFileIconsArgs", field("requests", &R::requests));
}

void get_file_icons(Invocation& invocation);

}  // namespace quillfern::app::commands::file_icons

template <>
struct quillfern::core::shared::WireNames<quillfern::app::commands::file_icons::FileIconItemKind> {
    static constexpr std::array<std::string_view, 2> names{"file", "directory"};
};

template <>
struct quillfern::core::shared::WireNames<quillfern::app::commands::file_icons::FileIconMode> {
    static constexpr std::array<std::string_view, 3> names{"automatic", "generic", "path"};
};
