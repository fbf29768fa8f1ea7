#include "core/cleanup/cleaners/project_roots.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"

#include <algorithm>
#include <set>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

namespace attr = filesystem::file_attribute;
namespace identity = filesystem::path_identity;
using filesystem::metadata::saturating_add;

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_plain_directory(std::uint32_t attributes) {
    return (attributes & attr::directory) != 0 && (attributes & attr::refused_on_validated_paths) == 0;
}

}  // namespace

bool names_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool name_among(std::string_view name, std::span<const std::string> names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return names_equal(name, n); });
}

bool name_among(std::string_view name, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return names_equal(name, n); });
}

std::string file_name_text(const WindowsPath& path) {
    auto name = path.file_name();
    if (!name) return {};
    return WindowsPath(std::string(*name)).to_utf8_lossy();
}

WindowsPath join_relative(const WindowsPath& directory, std::string_view relative) {
    WindowsPath joined = directory;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        if (end > start) joined.push(WindowsPath(relative.substr(start, end - start)));
        start = end + 1;
    }
    return joined;
}


std::vector<std::string> artifact_names(const ProjectRules& rules) {
    std::set<std::string> names;
    for (const auto& rule : rules)
        for (const auto& artifact : rule.artifacts) {
            if (artifact.kind == ProjectArtifactKind::DescendantDirectory) {
                names.insert(artifact.name);
                continue;
            }
            auto first = artifact.path.substr(0, artifact.path.find_first_of("/\\"));
            if (!first.empty()) names.insert(first);
        }
    return {names.begin(), names.end()};
}

std::size_t path_depth(const WindowsPath& path) { return WindowsPath(identity::display_path(path)).components().size(); }

std::uint64_t modified_at_ms(const WindowsPath& path) {
    auto files = filesystem::file_system();
    auto information = filesystem::link_metadata(*files, path);
    if (!information) return 0;
    return filesystem::metadata::modified_at_ms(information->entry_metadata()).value_or(0);
}

std::string_view root_source_text(RootSource source) {
    switch (source) {
        case RootSource::Configured: return "configured";
        case RootSource::AutomaticExact: return "automaticExact";
        case RootSource::AutomaticFallback: return "automaticFallback";
    }
    return "configured";
}

std::vector<WindowsPath> check_root(const std::vector<WindowsPath>& roots, RootSource source, bool drop_nested) {
    auto files = filesystem::file_system();
    struct Kept {
        WindowsPath path;
        std::string key;
        std::size_t depth;
    };
    std::vector<Kept> kept;
    std::unordered_set<std::string> keys;
    const auto source_text = root_source_text(source);
    for (const auto& root : roots) {
        auto information = filesystem::link_metadata(*files, root);
        if (!information) {
            if (source == RootSource::Configured)
                log::warn(log_target, "project_artifact_root_skipped source={} path={} reason=metadata error_kind={}", source_text,
                          filesystem::metadata::path_log_label(root), shared::io_category_name(information.error().category()));
            continue;
        }
        if (!is_plain_directory(information->attributes)) {
            log::warn(log_target, "project_artifact_root_skipped source={} path={} reason=notDirectoryOrLink", source_text,
                      filesystem::metadata::path_log_label(root));
            continue;
        }
        auto canonical = filesystem::metadata::access_validated_path(root);
        if (!canonical) {
            log::warn(log_target, "project_artifact_root_skipped source={} path={} reason=canonicalize error_digest={}", source_text,
                      filesystem::metadata::path_log_label(root), log::error_digest(canonical.error().message));
            continue;
        }
        auto key = identity::comparison_key(*canonical);
        if (!keys.insert(key).second) continue;
        kept.push_back({*canonical, std::move(key), path_depth(*canonical)});
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.depth != b.depth ? a.depth < b.depth : a.key < b.key; });
    std::vector<WindowsPath> out;
    std::unordered_set<std::string> covered;
    for (auto& root : kept) {
        if (drop_nested) {
            if (covered_by_root_set(root.path, covered)) continue;
            covered.insert(root.key);
        }
        out.push_back(std::move(root.path));
    }
    return out;
}

bool covered_by_root_set(const WindowsPath& path, const std::unordered_set<std::string>& keys) {
    if (keys.empty()) return false;
    for (const auto& ancestor : path.ancestors())
        if (keys.contains(identity::comparison_key(ancestor))) return true;
    return false;
}

filesystem::IoResult<ProjectDirectoryListing> list_directory(const WindowsPath& directory) {
    auto files = filesystem::file_system();
    auto entries = filesystem::list_directory(*files, directory);
    if (!entries) return std::unexpected(entries.error());
    ProjectDirectoryListing listing;
    for (auto& entry : *entries) {
        if (entry.attributes & attr::refused_on_validated_paths) continue;
        if (entry.attributes & attr::directory)
            listing.subdirectories.push_back(directory.join(WindowsPath(entry.name)));
        else
            listing.files.push_back(WindowsPath(std::move(entry.name)).to_utf8_lossy());
    }
    std::sort(listing.subdirectories.begin(), listing.subdirectories.end(),
              [](const WindowsPath& a, const WindowsPath& b) { return a.text() < b.text(); });
    return listing;
}

std::vector<WindowsPath> child_directories(const WindowsPath& directory) {
    auto listing = list_directory(directory);
    if (!listing) return {};
    return std::move(listing->subdirectories);
}

bool relative_path_exists(const WindowsPath& directory, std::string_view relative) {
    auto files = filesystem::file_system();
    const WindowsPath path = join_relative(directory, relative);
    auto information = filesystem::link_metadata(*files, path);
    if (!information || (information->attributes & attr::refused_on_validated_paths)) return false;
    return filesystem::metadata::validate_path_metadata(path).has_value();
}

bool matches_markers(const WindowsPath& directory, const std::vector<std::string>& files, const ProjectArtifactRuleSource& rule) {
    const auto& match = rule.match;
    if (files.empty() || (match.file_names_any.empty() && match.file_suffixes_any.empty())) return false;
    const bool marker = std::any_of(files.begin(), files.end(), [&](const std::string& file) {
        if (name_among(file, match.file_names_any)) return true;
        return std::any_of(match.file_suffixes_any.begin(), match.file_suffixes_any.end(), [&](const std::string& suffix) {
            return file.size() >= suffix.size() && names_equal(std::string_view(file).substr(file.size() - suffix.size()), suffix);
        });
    });
    if (!marker) return false;
    for (const auto& path : match.relative_paths_all)
        if (!relative_path_exists(directory, path)) return false;
    if (match.relative_paths_any.empty()) return true;
    return std::any_of(match.relative_paths_any.begin(), match.relative_paths_any.end(),
                       [&](const std::string& path) { return relative_path_exists(directory, path); });
}

ProjectMarkerWalkResult walk_project_markers(const std::vector<WindowsPath>& roots, const ProjectRules& rules, std::uint64_t max_depth,
                                             bool skip_hidden, bool skip_system, const ProjectScanCallbacks& callbacks) {
    const auto artifacts = artifact_names(rules);
    struct Entry {
        WindowsPath directory;
        std::uint64_t depth;
    };
    std::vector<Entry> stack;
    for (const auto& root : roots) stack.push_back({root, 0});
    ProjectMarkerWalkResult result;
    std::uint64_t visited = 0;
    while (!stack.empty()) {
        Entry entry = std::move(stack.back());
        stack.pop_back();
        if (callbacks.cancelled()) {
            result.incomplete = true;
            return result;
        }
        callbacks.directory(entry.directory);
        visited = saturating_add(visited, 1);
        if (visited > walk_directory_limit || result.matches.size() >= walk_match_limit) {
            result.incomplete = true;
            break;
        }
        auto listing = list_directory(entry.directory);
        if (!listing) {
            log::debug(log_target, "project_artifact_directory_skipped path={} error_kind={}",
                       filesystem::metadata::path_log_label(entry.directory), shared::io_category_name(listing.error().category()));
            continue;
        }
        for (std::size_t index = 0; index < rules.size(); ++index)
            if (matches_markers(entry.directory, listing->files, rules[index])) result.matches.push_back({entry.directory, index, true});
        if (entry.depth >= max_depth) continue;
        for (auto it = listing->subdirectories.rbegin(); it != listing->subdirectories.rend(); ++it) {
            const auto name = file_name_text(*it);
            if (name_among(name, version_control_names)) continue;
            if (skip_hidden && name.starts_with('.')) continue;
            if (skip_system && name_among(name, system_folder_names)) continue;
            if (name_among(name, artifacts)) continue;
            stack.push_back({*it, entry.depth + 1});
        }
    }
    order_project_matches(result.matches);
    return result;
}

void order_project_matches(std::vector<ProjectMarkerMatch>& matches) {
    std::vector<std::pair<std::string, ProjectMarkerMatch>> keyed;
    keyed.reserve(matches.size());
    for (auto& match : matches) keyed.emplace_back(identity::comparison_key(match.project_root), std::move(match));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second.rule_index != b.second.rule_index) return a.second.rule_index < b.second.rule_index;
        return a.second.found_by_walk && !b.second.found_by_walk;
    });
    matches.clear();
    const std::string* previous_key = nullptr;
    for (auto& [key, match] : keyed) {
        if (previous_key && *previous_key == key && matches.back().rule_index == match.rule_index) continue;
        matches.push_back(std::move(match));
        previous_key = &key;
    }
}

std::expected<WindowsPath, std::string> validate_candidate(const WindowsPath& project_root, const WindowsPath& candidate) {
    if (identity::paths_equal(candidate, project_root)) return std::unexpected("an artifact directory cannot equal its project root");
    auto files = filesystem::file_system();
    auto information = filesystem::link_metadata(*files, candidate);
    if (!information) return std::unexpected(shared::io_error_text(information.error()));
    if (!is_plain_directory(information->attributes)) return std::unexpected("an artifact candidate must be a real directory");
    auto canonical = filesystem::metadata::access_validated_path(candidate);
    if (!canonical) return std::unexpected(std::move(canonical.error().message));
    if (!identity::path_is_within(*canonical, project_root) || identity::paths_equal(*canonical, project_root))
        return std::unexpected("an artifact candidate escaped its project root");
    return std::move(*canonical);
}

ProjectArtifactMeasurement measure_candidate(const core::storage::StorageScanPort& platform, const WindowsPath& candidate,
                                             const ProjectScanCallbacks& callbacks) {
    auto aggregate = platform.aggregate_project_directory(
        candidate, callbacks.cancel, [&](const storage::AggregateProgress& progress) { callbacks.directory(WindowsPath(progress.directory)); });
    if (aggregate) {
        callbacks.files(candidate, aggregate->file_count, aggregate->bytes);
        ProjectArtifactMeasurement measured{std::nullopt, aggregate->bytes, aggregate->file_count, aggregate->skipped_count};
        for (const auto& record : aggregate->records)
            if (record.latest_modified_ms)
                measured.latest_modified_at_ms = std::max(measured.latest_modified_at_ms.value_or(0), *record.latest_modified_ms);
        log::debug(log_target, "project_artifact_directory_aggregate_finished strategy={} file_count={} bytes={} skipped_count={}",
                   aggregate->strategy, aggregate->file_count, aggregate->bytes, aggregate->skipped_count);
        return measured;
    }
    if (aggregate.error().empty() || aggregate.error() == "directory aggregate cancelled" || callbacks.cancelled())
        return ProjectArtifactMeasurement{std::nullopt, 0, 0, 1};
    log::warn(log_target, "project_artifact_directory_aggregate_fallback error_digest={}", log::error_digest(aggregate.error(), 12));
    return measure_by_walk(candidate, callbacks);
}

ProjectArtifactMeasurement measure_by_walk(const WindowsPath& candidate, const ProjectScanCallbacks& callbacks) {
    auto files = filesystem::file_system();
    ProjectArtifactMeasurement measured;
    std::uint64_t batch_count = 0, batch_bytes = 0;
    WindowsPath batch_last;
    std::vector<WindowsPath> stack{candidate};
    while (!stack.empty()) {
        WindowsPath path = std::move(stack.back());
        stack.pop_back();
        if (callbacks.cancelled()) {
            measured.skipped_count = saturating_add(measured.skipped_count, 1);
            break;
        }
        auto information = filesystem::link_metadata(*files, path);
        if (!information) {
            measured.skipped_count = saturating_add(measured.skipped_count, 1);
            continue;
        }
        if (!is_plain_directory(information->attributes)) {
            measured.file_count = saturating_add(measured.file_count, 1);
            measured.bytes = saturating_add(measured.bytes, information->size);
            if (auto ms = filesystem::metadata::modified_at_ms(information->entry_metadata()); ms && *ms > 0)
                measured.latest_modified_at_ms = std::max(measured.latest_modified_at_ms.value_or(0), *ms);
            batch_count += 1;
            batch_bytes = saturating_add(batch_bytes, information->size);
            batch_last = std::move(path);
            if (batch_count == measurement_batch_size) {
                callbacks.files(batch_last, batch_count, batch_bytes);
                batch_count = batch_bytes = 0;
            }
            continue;
        }
        callbacks.directory(path);
        auto entries = filesystem::list_directory(*files, path);
        if (!entries) {
            measured.skipped_count = saturating_add(measured.skipped_count, 1);
            continue;
        }
        for (const auto& entry : *entries) stack.push_back(path.join(WindowsPath(entry.name)));
    }
    if (batch_count > 0) callbacks.files(batch_last, batch_count, batch_bytes);
    return measured;
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
