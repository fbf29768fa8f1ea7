#pragma once
// The project-artifact rule as written in its TOML file: which marker files make a directory the
// root of a kind of software project, and which directories inside such a root its tools rebuild.
// Reading checks the shape only (every key known, every value of its type); validation then
// checks each value and answers with the first failed check's message, prefixed by the file name.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners {

// The `[match]` table: every list defaults to empty.
struct ProjectMatchSource {
    std::vector<std::string> file_names_any;
    std::vector<std::string> file_suffixes_any;
    std::vector<std::string> relative_paths_all;
    std::vector<std::string> relative_paths_any;
    bool operator==(const ProjectMatchSource&) const = default;
};

enum class ProjectArtifactKind : std::uint8_t { RelativeDirectory, DescendantDirectory };

// One `[[artifacts]]` entry, tagged by `kind`: `path` for a relative directory; `name` and
// `max_depth` for a descendant directory.
struct ProjectArtifactSource {
    ProjectArtifactKind kind = ProjectArtifactKind::RelativeDirectory;
    std::string path;
    std::string name;
    std::uint64_t max_depth = 0;
    bool operator==(const ProjectArtifactSource&) const = default;
};

struct ProjectVerificationSource {
    std::string lifecycle;
    std::vector<std::string> evidence;
    std::string verified_at;
    bool operator==(const ProjectVerificationSource&) const = default;
};

struct ProjectArtifactRuleSource {
    std::string id;
    std::uint32_t schema_version = 0;
    std::uint32_t rule_version = 0;
    std::vector<std::string> platforms;
    std::string category;
    std::string risk;
    bool default_selected = false;
    ProjectMatchSource match;
    std::vector<ProjectArtifactSource> artifacts;
    ProjectVerificationSource verification;
    bool operator==(const ProjectArtifactRuleSource&) const = default;
};

// One rule file: its name (used in messages only) and its text.
struct ProjectRuleFile {
    std::string_view file_name;
    std::string_view text;
};

namespace project_artifact_schema {

inline constexpr std::uint64_t max_descendant_depth = 64;

// The TOML reader: the record, or the reader's own (positioned) error text.
std::expected<ProjectArtifactRuleSource, std::string> parse_rule_source(std::string_view text);

// Each answers nothing, or "<file name>: <message>" of the first failed check.
std::optional<std::string> validate_rule_source(std::string_view file_name, const ProjectArtifactRuleSource& rule);
std::optional<std::string> validate_marker_spec(std::string_view file_name, const ProjectMatchSource& match);
std::optional<std::string> validate_path_component(std::string_view file_name, std::string_view subject, std::string_view value);
// The artifact key ("relative:<path>", "descendant:<name>:<depth>") or the message.
std::expected<std::string, std::string> validate_artifact_spec(std::string_view file_name, const ProjectArtifactSource& artifact);

bool is_normalized_relative_path(std::string_view value);
bool is_calendar_date(std::string_view text);

// Every source read and validated, whatever its platforms; the records sorted by id in byte
// order. The first failure ends the call with its message.
std::expected<std::vector<ProjectArtifactRuleSource>, std::string> parse_catalog(const std::vector<ProjectRuleFile>& sources);

}  // namespace project_artifact_schema
}  // namespace quillfern::core::cleanup::cleaners
