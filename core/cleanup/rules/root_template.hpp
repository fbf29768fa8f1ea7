#pragma once
// Root templates of declarative rules: one leading controlled variable, written "${name}",
// followed by "/"-separated path segments.
#include "core/cleanup/rules/declarative_schema.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::rules {

enum class RootVariable : std::uint8_t {
    Home, Temp, LocalAppData, RoamingAppData, SystemRoot, ProgramFiles, ProgramData, UserLibrary, ApplicationSupport, DarwinUserCache,
};

struct ParsedRootTemplate {
    RootVariable variable = RootVariable::Home;
    std::vector<std::string_view> segments;  // borrowed from the template text
};

namespace declarative_schema {

std::expected<ParsedRootTemplate, std::string> parse_root_template(std::string_view template_text);

// Empty, not trimmed, "." or "..", or holding ":" or NUL.
bool has_invalid_segment(std::string_view segment);

// The pieces of a child-directory suffix, split at every "/" and "\".
std::vector<std::string_view> suffix_segments(std::string_view suffix);

// Whether rules of `platform` may use the variable.
bool variable_available(RootVariable variable, SourcePlatform platform);

}  // namespace declarative_schema
}  // namespace quillfern::core::cleanup::rules

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::rules::RootVariable> {
    static constexpr std::array<std::string_view, 10> names{"home",         "temp",          "local_app_data", "roaming_app_data",
                                                            "system_root",  "program_files", "program_data",   "user_library",
                                                            "application_support", "darwin_user_cache"};
};
}  // namespace quillfern::core::shared
