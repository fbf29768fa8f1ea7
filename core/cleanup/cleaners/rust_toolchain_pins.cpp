/*
 * Works out which toolchain channels Rust projects pin, so that the cleanup can leave them alone.
 * From a project root the search climbs through the parent folders until one yields a channel,
 * trying the TOML pin file first and the legacy file when that is absent. Remembered roots and the
 * roots of the current request are merged, sorted and deduplicated before the climb, and folders
 * shared by several roots are inspected once. A failure on the way ends the load with an error
 * instead of a partial set, because a channel left out would look unprotected.
 */
#include "core/cleanup/cleaners/rust_toolchain_pins.hpp"

#include "core/cleanup/cleaners/bounded_file_read.hpp"
#include "core/cleanup/rules/toml_document.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <ranges>

namespace quillfern::core::cleanup::cleaners::rust_toolchains {

namespace {

using filesystem::WindowsPath;

// One folder's finding: a channel, none, or a pin file that could not be read or understood.
using FolderPin = std::expected<std::optional<std::string>, PinDecodeFailure>;

// The returned pointer refers into `table`, so the parsed document must outlive its use; null
// means the key is absent.
const rules::TomlValue* member(const rules::TomlValue& table, std::string_view key) {
    for (const auto& entry : table.entries)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

std::optional<std::string> non_empty_trimmed(std::string_view text) {
    const auto trimmed = shared::unicode::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Reads one pin file: its text, none when it does not exist, or a failure (unreadable, too large,
// not UTF-8).
std::expected<std::optional<std::string>, PinDecodeFailure> read_pin_file(filesystem::FileSystem& files, const WindowsPath& path) {
    auto content = read_bounded_file(files, path, max_pin_file_bytes);
    if (!content) {
        if (content.error().kind == BoundedReadError::Kind::NotFound) return std::optional<std::string>{};
        return std::unexpected(PinDecodeFailure{});
    }
    if (!shared::unicode::is_valid_utf8(*content)) return std::unexpected(PinDecodeFailure{});
    return std::optional<std::string>{std::move(*content)};
}

// An existing TOML file settles the folder: the legacy file is not opened even when the TOML file
// names no channel. None therefore stands for both "no pin file" and "a pin file without a
// channel", and the caller moves on to the parent in either case.
FolderPin folder_pin(filesystem::FileSystem& files, const WindowsPath& folder) {
    auto toml = read_pin_file(files, folder.join(WindowsPath(toml_pin_file)));
    if (!toml) return std::unexpected(toml.error());
    if (*toml) return toml_pin_channel(**toml);
    auto legacy = read_pin_file(files, folder.join(WindowsPath(legacy_pin_file)));
    if (!legacy) return std::unexpected(legacy.error());
    if (*legacy) return legacy_pin_channel(**legacy);
    return std::optional<std::string>{};
}

std::vector<std::string> component_texts(const WindowsPath& path) {
    std::vector<std::string> texts;
    for (const auto& component : path.components()) texts.emplace_back(component.text);
    return texts;
}

}  // namespace

std::expected<std::optional<std::string>, PinDecodeFailure> toml_pin_channel(std::string_view text) {
    auto document = rules::parse_toml(text);
    if (!document) return std::unexpected(PinDecodeFailure{});
    const auto* toolchain = member(*document, "toolchain");
    if (toolchain == nullptr) return std::optional<std::string>{};
    if (toolchain->kind != rules::TomlKind::Table) return std::unexpected(PinDecodeFailure{});
    const auto* channel = member(*toolchain, "channel");
    if (channel == nullptr) return std::optional<std::string>{};
    if (channel->kind != rules::TomlKind::String) return std::unexpected(PinDecodeFailure{});
    // A channel of nothing but white space counts as absent, so the search goes on in the parent
    // folder instead of protecting an empty name.
    return non_empty_trimmed(channel->text);
}

std::optional<std::string> legacy_pin_channel(std::string_view text) {
    for (auto line : text | std::views::split('\n')) {
        std::string_view view(line.begin(), line.end());
        if (view.ends_with('\r')) view.remove_suffix(1);
        const auto trimmed = shared::unicode::trim_white_space(view);
        // For "\r\n# team\r\n nightly \r\n" the empty line and the comment are passed over and
        // "nightly" is returned; later lines are not looked at.
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        return std::string(trimmed);
    }
    return std::nullopt;
}

std::expected<std::set<std::string>, ProjectContextUnavailable> load_project_context(filesystem::FileSystem& files, const RootIndexReader& read_index,
                                                                                     std::span<const std::string> request_roots) {
    const auto started = std::chrono::steady_clock::now();
    auto indexed = read_index();
    if (!indexed) {
        log::warn(log_target, "rust_toolchain_project_index_load_failed error_digest={}", log::error_digest(indexed.error()));
        return std::unexpected(ProjectContextUnavailable{});
    }

    // Path order: component by component, case-sensitive; equal paths once.
    std::vector<std::pair<std::vector<std::string>, WindowsPath>> ordered;
    // Moving `root` in the same call is sound: std::move is a mere cast, and the path is moved
    // from inside emplace_back, after component_texts has read it.
    for (auto& root : *indexed) ordered.emplace_back(component_texts(root), std::move(root));
    for (const auto& text : request_roots) ordered.emplace_back(component_texts(WindowsPath(text)), WindowsPath(text));
    // The sort has to come first, because std::ranges::unique drops only neighbouring duplicates.
    std::ranges::stable_sort(ordered, {}, [](const auto& entry) -> const std::vector<std::string>& { return entry.first; });
    const auto duplicates = std::ranges::unique(ordered, [](const auto& a, const auto& b) { return filesystem::same_components(a.second, b.second); });
    ordered.erase(duplicates.begin(), duplicates.end());

    // Two roots under C:\work share the results for C:\work and C:\, so those pin files are read
    // once per load.
    std::map<std::string, FolderPin> inspected;  // by the folder's path text
    std::set<std::string> channels;
    for (const auto& [components, root] : ordered) {
        // A relative root has no dependable chain of parents, so it makes the whole context
        // unavailable instead of being skipped.
        if (!root.is_absolute()) return std::unexpected(ProjectContextUnavailable{});
        std::optional<WindowsPath> folder = root;
        for (std::size_t looked_at = 0; folder; ++looked_at) {
            // A chain of exactly 64 folders passes, since `folder` is empty after the last one. A
            // 65th folder arrives here with looked_at at 64 and fails the load, because a pin
            // further up would go unnoticed.
            if (looked_at == max_pin_folders) {
                log::warn(log_target, "rust_toolchain_project_ancestor_limit_reached max_ancestors={}", max_pin_folders);
                return std::unexpected(ProjectContextUnavailable{});
            }
            auto found = inspected.find(folder->text());
            if (found == inspected.end()) found = inspected.emplace(folder->text(), folder_pin(files, *folder)).first;
            if (!found->second) return std::unexpected(ProjectContextUnavailable{});
            if (*found->second) {
                // The nearest pin wins; folders above it are not inspected for this root.
                channels.insert(**found->second);
                break;
            }
            folder = folder->parent();
        }
    }

    log::debug(log_target, "rust_toolchain_project_configs_resolved root_count={} inspected_directory_count={} protected_channel_count={}",
               ordered.size(), inspected.size(), channels.size());
    log::info(log_target, "rust_toolchain_project_context_loaded root_count={} protected_channel_count={} elapsed_ms={}", ordered.size(),
              channels.size(), shared::elapsed_ms(started));
    return channels;
}

}  // namespace quillfern::core::cleanup::cleaners::rust_toolchains
