#pragma once
// The declarative clean-up rule as written in its TOML file: the rule record and its nested
// records, decoded strictly and kept exactly as written (no trimming, case folding or path
// conversion). Safety and consistency checks come after decoding.
#include "core/cleanup/rules/toml_document.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::rules {

enum class SourcePlatform : std::uint8_t { Macos, Windows };
enum class SourceCategory : std::uint8_t { System, Browser, Application, Development, Ai, Container };
enum class SourceRisk : std::uint8_t { Safe, Recoverable, HighImpact };
enum class SourceLifecycle : std::uint8_t { Candidate, Verified, Stable, Deprecated, Disabled };
enum class DeclarativeRootKind : std::uint8_t { Static, ChildDirectories };

struct DeclarativeRootSource {
    std::string template_text;  // key `template`
    DeclarativeRootKind kind = DeclarativeRootKind::Static;
    std::vector<std::string> child_names;
    std::vector<std::string> child_prefixes;
    bool include_all_children = false;
    std::vector<std::string> suffixes;
    bool verified_rebuildable = false;
    bool operator==(const DeclarativeRootSource&) const = default;
};

struct DeclarativeVerificationSource {
    SourceLifecycle lifecycle = SourceLifecycle::Candidate;
    std::string evidence;
    std::string verified_at;
    SourcePlatform verified_platform = SourcePlatform::Windows;
    std::vector<std::string> references;
    bool operator==(const DeclarativeVerificationSource&) const = default;
};

enum class MatcherKind : std::uint8_t {
    All, NameEquals, NameGlob, ExtensionIn, PathSegmentIn, OlderThan, LargerThan, SmallerThan, MaxDepth, AllOf, AnyOf, Not,
};

// One node of a matcher tree; which members are meaningful depends on `kind`.
struct DeclarativeMatcherSource {
    MatcherKind kind = MatcherKind::All;
    std::vector<std::string> values;               // nameEquals, nameGlob, extensionIn, pathSegmentIn
    std::uint64_t number = 0;                      // days (olderThan), bytes (largerThan, smallerThan), depth (maxDepth)
    std::vector<DeclarativeMatcherSource> items;   // allOf, anyOf; `not` holds its one item here
    bool operator==(const DeclarativeMatcherSource&) const = default;
};

enum class ExecutionKind : std::uint8_t { DeleteMatchingContents, DeleteWholeRoot };

struct DeclarativeExecutionSource {
    ExecutionKind kind = ExecutionKind::DeleteMatchingContents;
    bool requires_app_close = false;
    bool operator==(const DeclarativeExecutionSource&) const = default;
};

enum class ProbeKind : std::uint8_t {
    AnyRootExists, PathExists, ApplicationInstalled, ExecutableAvailable, ApplicationVersion, SystemVersion,
    FileSystemIn, CapabilityAvailable, ProcessRunning, AnyOf, AllOf, Not,
};

// One node of a probe tree; which members are meaningful depends on `kind`.
struct DeclarativeApplicabilitySource {
    ProbeKind kind = ProbeKind::AnyRootExists;
    std::string template_text;                     // pathExists
    std::string identifier;                        // applicationVersion
    std::vector<std::string> values;               // identifiers, names or values
    std::optional<std::string> minimum;            // applicationVersion, systemVersion
    std::optional<std::string> maximum_exclusive;  // applicationVersion, systemVersion
    std::vector<DeclarativeApplicabilitySource> items;  // anyOf, allOf; `not` holds its one item here
    bool operator==(const DeclarativeApplicabilitySource&) const = default;
};

struct DeclarativeRuleSource {
    std::string id;
    std::uint32_t schema_version = 0;
    std::uint32_t rule_version = 0;
    SourcePlatform platform = SourcePlatform::Windows;
    SourceCategory category = SourceCategory::System;
    SourceRisk risk = SourceRisk::Safe;
    bool default_selected = false;
    std::optional<bool> recommended_selected;
    std::vector<std::string> required_stopped_processes;
    std::vector<DeclarativeApplicabilitySource> applicability;
    std::vector<DeclarativeRootSource> roots;
    DeclarativeMatcherSource matcher;
    DeclarativeExecutionSource execution;
    DeclarativeVerificationSource verification;
    bool operator==(const DeclarativeRuleSource&) const = default;
};

// The one error of rule decoding: the message, the span at which decoding failed and the whole
// source text.
struct RuleDecodeError {
    std::string message;
    Span span;
    std::string source;
    // Five lines: position, gutter, the source line, carets, message.
    std::string render() const { return render_positioned(source, span, message); }
};

namespace declarative_schema {

// Parses one rule file and decodes its document table as a rule record; the first problem ends
// decoding.
std::expected<DeclarativeRuleSource, RuleDecodeError> decode_rule_source(std::string_view text);

// The record as JSON text: the rule file's keys, fields in declaration order, enumerations by
// wire name, an unset optional as null, tagged records with `kind` first and only their
// variant's fields.
std::string to_json_text(const DeclarativeRuleSource& rule);

}  // namespace declarative_schema
}  // namespace quillfern::core::cleanup::rules

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::rules::SourcePlatform> {
    static constexpr std::array<std::string_view, 2> names{"macos", "windows"};
};
template <>
struct WireNames<cleanup::rules::SourceCategory> {
    static constexpr std::array<std::string_view, 6> names{"system", "browser", "application", "development", "ai", "container"};
};
template <>
struct WireNames<cleanup::rules::SourceRisk> {
    static constexpr std::array<std::string_view, 3> names{"safe", "recoverable", "highImpact"};
};
template <>
struct WireNames<cleanup::rules::SourceLifecycle> {
    static constexpr std::array<std::string_view, 5> names{"candidate", "verified", "stable", "deprecated", "disabled"};
};
template <>
struct WireNames<cleanup::rules::DeclarativeRootKind> {
    static constexpr std::array<std::string_view, 2> names{"static", "childDirectories"};
};
template <>
struct WireNames<cleanup::rules::MatcherKind> {
    static constexpr std::array<std::string_view, 12> names{"all", "nameEquals", "nameGlob", "extensionIn", "pathSegmentIn", "olderThan",
                                                            "largerThan", "smallerThan", "maxDepth", "allOf", "anyOf", "not"};
};
template <>
struct WireNames<cleanup::rules::ExecutionKind> {
    static constexpr std::array<std::string_view, 2> names{"deleteMatchingContents", "deleteWholeRoot"};
};
template <>
struct WireNames<cleanup::rules::ProbeKind> {
    static constexpr std::array<std::string_view, 12> names{
        "anyRootExists", "pathExists", "applicationInstalled", "executableAvailable", "applicationVersion", "systemVersion",
        "fileSystemIn", "capabilityAvailable", "processRunning", "anyOf", "allOf", "not"};
};
}  // namespace quillfern::core::shared
