/*
 * Splits a root template such as "${home}/a/b" into its leading variable and the path segments
 * after it. parse_root_template works from left to right: checks on the whole text, then the
 * variable, then the rest, whose pieces go through has_invalid_segment. The helpers for
 * child-directory suffixes and platform availability stand apart from that path and share no state
 * with it.
 */
#include "core/cleanup/rules/root_template.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::rules::declarative_schema {

namespace {
constexpr std::size_t max_template_bytes = 1024;
constexpr std::size_t max_segments = 32;
}  // namespace

bool has_invalid_segment(std::string_view segment) {
    // Backslashes are not looked for here: parse_root_template has already refused them in the
    // whole text, and suffix_segments splits at them.
    return segment.empty() || shared::unicode::trim_white_space(segment) != segment || segment == "." || segment == ".." ||
           segment.find(':') != std::string_view::npos || segment.find('\0') != std::string_view::npos;
}

std::expected<ParsedRootTemplate, std::string> parse_root_template(std::string_view text) {
    const std::string shown(text);
    if (text.empty() || text.size() > max_template_bytes || shared::unicode::trim_white_space(text) != text ||
        text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return std::unexpected("root templates must use `/` separators: " + shown);
    // Searching from index 2 skips "${"; on shorter text find gives npos, so the test below
    // returns before substr runs.
    auto close = text.find('}', 2);
    if (!text.starts_with("${") || close == std::string_view::npos)
        return std::unexpected("root templates must start with a controlled variable: " + shown);
    auto name = text.substr(2, close - 2);
    auto variable = shared::from_wire_name<RootVariable>(name);
    if (!variable) return std::unexpected("root template uses an unauthorized variable: " + std::string(name));

    auto rest = text.substr(close + 1);
    if (rest.find("${") != std::string_view::npos || rest.find("//") != std::string_view::npos || (!rest.empty() && rest[0] != '/'))
        return std::unexpected("root templates may contain only one leading variable: " + shown);

    // The segments are views into the caller's text, not into `shown`, so that text must outlive
    // the result.
    ParsedRootTemplate parsed{*variable, {}};
    // "${home}" ends here with no segments, whereas "${home}/" goes on, yields one empty segment
    // and is refused below.
    if (rest.empty()) return parsed;
    rest.remove_prefix(1);
    for (std::size_t start = 0;;) {
        auto slash = rest.find('/', start);
        parsed.segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parsed.segments.size() > max_segments ||
        std::any_of(parsed.segments.begin(), parsed.segments.end(), [](std::string_view s) { return has_invalid_segment(s); }))
        return std::unexpected("root template contains an invalid path segment: " + shown);
    return parsed;
}

std::vector<std::string_view> suffix_segments(std::string_view suffix) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        auto separator = suffix.find_first_of("/\\", start);
        // Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty suffix gives one empty
        // piece.
        out.push_back(suffix.substr(start, separator == std::string_view::npos ? std::string_view::npos : separator - start));
        if (separator == std::string_view::npos) return out;
        start = separator + 1;
    }
}

bool variable_available(RootVariable variable, SourcePlatform platform) {
    switch (variable) {
    case RootVariable::Home:
    case RootVariable::Temp:
    case RootVariable::SystemRoot: return true;
    case RootVariable::LocalAppData:
    case RootVariable::RoamingAppData:
    case RootVariable::ProgramFiles:
    case RootVariable::ProgramData: return platform == SourcePlatform::Windows;
    case RootVariable::UserLibrary:
    case RootVariable::ApplicationSupport:
    case RootVariable::DarwinUserCache: return platform == SourcePlatform::Macos;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

}  // namespace quillfern::core::cleanup::rules::declarative_schema
