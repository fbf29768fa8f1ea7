#pragma once
// The toolchains Rust projects pin: "rust-toolchain.toml" (its [toolchain] channel) or the legacy
// "rust-toolchain" (its first line that is neither empty nor a comment) in a project's folder or
// the nearest folder above it that has one. The projects are the remembered project roots plus the
// roots of the current request. Any pin file that cannot be read or understood makes the whole
// context unavailable: a toolchain a project may need is never offered on a guess.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::rust_toolchains {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::rust_toolchains";
inline constexpr std::string_view toml_pin_file = "rust-toolchain.toml";
inline constexpr std::string_view legacy_pin_file = "rust-toolchain";
// Folders looked at per project root: the root and its 63 nearest ancestors.
inline constexpr std::size_t max_pin_folders = 64;
// Larger pin files are not read (the context fails closed).
inline constexpr std::uint64_t max_pin_file_bytes = 1'048'576;

struct ProjectContextUnavailable {
    friend bool operator==(const ProjectContextUnavailable&, const ProjectContextUnavailable&) = default;
};
struct PinDecodeFailure {
    friend bool operator==(const PinDecodeFailure&, const PinDecodeFailure&) = default;
};

// The channel of a "rust-toolchain.toml": none without a [toolchain] table or channel, or with
// an empty one; a syntax error, a duplicate key or a value of the wrong type fails.
std::expected<std::optional<std::string>, PinDecodeFailure> toml_pin_channel(std::string_view text);
// The channel of a legacy "rust-toolchain" file, trimmed; none when every line is empty or a comment.
std::optional<std::string> legacy_pin_channel(std::string_view text);

// The remembered project roots (an empty list when none were remembered yet) or the reader's error.
using RootIndexReader = std::function<std::expected<std::vector<filesystem::WindowsPath>, std::string>()>;

// The channels pinned by the remembered and the requested projects.
std::expected<std::set<std::string>, ProjectContextUnavailable> load_project_context(filesystem::FileSystem& files, const RootIndexReader& read_index,
                                                                                     std::span<const std::string> request_roots);

}  // namespace quillfern::core::cleanup::cleaners::rust_toolchains
