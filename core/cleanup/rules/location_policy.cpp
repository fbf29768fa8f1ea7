// Where a rule may work: the folders a root may own, the one narrow use of the Downloads folder,
// where a broad matcher may work and which roots may be deleted whole. Only the rule as written
// is looked at; no path is resolved.
#include "core/cleanup/rules/declarative_validation.hpp"
#include "core/cleanup/rules/root_validation.hpp"

#include "core/filesystem/protected_places.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <array>

namespace quillfern::core::cleanup::rules::declarative_schema {

namespace {

using shared::unicode::ascii_iequals;
using shared::unicode::ascii_lower;

// Stands in for a child folder whose name the template does not give. It equals no protected name
// and does not look like a cache, so it cannot sway either test.
constexpr std::string_view selected_child = "<selected-child>";

// Only the text is lowered, so the word lists must be written in lower case to match at all.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    auto lower = ascii_lower(text);
    return std::find(words.begin(), words.end(), lower) != words.end();
}

// Compared with whole segments: `Mail` is protected, `mailbox` is not.
constexpr std::array<std::string_view, 22> protected_names{
    "keys",     "mail",      "notes",    "models",      "photos",    "safari",      "wallet",      "cookies",
    "wallets",  "accounts",  "datasets", "messages",    "projects",  "sessions",    "calendars",   "keychains",
    "reminders", "checkpoints", "addressbook", "credentials", "cloudstorage", "mobile documents"};
constexpr std::array<std::string_view, 8> cache_words{"log", "logs", "tmp", "temp", "reports", "crashdumps", "reportqueue", "reportarchive"};
constexpr std::array<std::string_view, 3> error_report_folders{"temp", "reportqueue", "reportarchive"};
constexpr std::array<std::string_view, 4> partial_download_extensions{"crdownload", "download", "partial", "part"};

bool is_app_data_variable(RootVariable variable) {
    return variable == RootVariable::LocalAppData || variable == RootVariable::RoamingAppData || variable == RootVariable::UserLibrary ||
           variable == RootVariable::ApplicationSupport;
}

// An application-data variable, or the home folder below a folder that is not a personal one.
bool is_app_data_base(const RootPattern& pattern) {
    // Reading front() needs at least one segment; both callers rule out an empty list before they
    // get here.
    return is_app_data_variable(pattern.variable) ||
           (pattern.variable == RootVariable::Home && !is_personal_home_folder(pattern.segments.front()));
}

// `cache` counts anywhere in the segment, so `GPUCache` and `.cache` qualify. The other words must
// be the whole segment after leading dots and underscores: `_logs` qualifies, `catalogs` does not.
bool is_cache_like(std::string_view segment) {
    auto lower = ascii_lower(segment);
    if (lower.find("cache") != std::string::npos) return true;
    auto word = std::string_view(lower);
    // A segment made only of dots and underscores gives npos, which min turns into the full
    // length, leaving an empty word that matches nothing.
    word.remove_prefix(std::min(word.size(), word.find_first_not_of("._")));
    return std::find(cache_words.begin(), cache_words.end(), word) != cache_words.end();
}

RootPattern pattern_of(const ParsedRootTemplate& parsed) {
    return RootPattern{parsed.variable, std::vector<std::string>(parsed.segments.begin(), parsed.segments.end())};
}

}  // namespace

bool is_personal_home_folder(std::string_view segment) {
    return filesystem::is_user_folder_name(segment);
}

bool has_protected_segment(const RootPattern& pattern) {
    return std::any_of(pattern.segments.begin(), pattern.segments.end(), [](const auto& s) { return is_one_of(s, protected_names); });
}

bool has_cache_segment(const RootPattern& pattern) {
    return std::any_of(pattern.segments.begin(), pattern.segments.end(), [](const auto& s) { return is_cache_like(s); });
}

// Yields one pattern per suffix: the template's segments, the placeholder, then the suffix's own
// pieces. The policies therefore judge each location separately, and one unsuitable suffix is
// enough to fail the whole root.
std::vector<RootPattern> child_suffix_patterns(const ParsedRootTemplate& parsed, const std::vector<std::string>& suffixes) {
    std::vector<RootPattern> out;
    for (const auto& suffix : suffixes) {
        auto pattern = pattern_of(parsed);
        pattern.segments.emplace_back(selected_child);
        for (auto piece : suffix_segments(suffix)) pattern.segments.emplace_back(piece);
        out.push_back(std::move(pattern));
    }
    return out;
}

std::vector<RootPattern> root_patterns(const DeclarativeRootSource& root, const ParsedRootTemplate& parsed) {
    if (root.kind == DeclarativeRootKind::Static) return {pattern_of(parsed)};
    return child_suffix_patterns(parsed, root.suffixes);
}

// Every pattern must qualify. The emptiness test comes first to protect the later read of the
// first segment, and it also refuses a bare variable, such as the whole of LocalAppData.
bool is_app_data_location(std::span<const RootPattern> patterns) {
    return std::all_of(patterns.begin(), patterns.end(), [](const RootPattern& pattern) {
        return !pattern.segments.empty() && !has_protected_segment(pattern) && is_app_data_base(pattern);
    });
}

bool is_explicit_cache_location(const RootPattern& pattern) {
    const auto& segments = pattern.segments;
    if (segments.empty()) return false;
    switch (pattern.variable) {
    case RootVariable::ProgramData:
        // All four levels are needed: microsoft/windows/wer/temp qualifies, but
        // microsoft/windows/wer alone does not.
        return segments.size() >= 4 && ascii_iequals(segments[0], "microsoft") && ascii_iequals(segments[1], "windows") &&
               ascii_iequals(segments[2], "wer") && is_one_of(segments[3], error_report_folders);
    // The variable itself is taken to be a cache, so no segment has to look like one.
    case RootVariable::DarwinUserCache: return !has_protected_segment(pattern);
    case RootVariable::Temp:
    case RootVariable::SystemRoot:
    case RootVariable::ProgramFiles: return false;
    default: break;
    }
    // Here the first segment settles the matter alone, as in LocalAppData/CrashDumps. A path such
    // as Vendor/Logs goes on to the general test below.
    if (pattern.variable == RootVariable::LocalAppData &&
        (ascii_iequals(segments[0], "crashdumps") || ascii_lower(segments[0]).find("cache") != std::string::npos))
        return true;
    return !has_protected_segment(pattern) && has_cache_segment(pattern) && is_app_data_base(pattern);
}

bool reaches_outside_cache(std::span<const RootPattern> patterns) {
    return !std::all_of(patterns.begin(), patterns.end(), is_explicit_cache_location);
}

bool is_broad(const DeclarativeMatcherSource& matcher) {
    switch (matcher.kind) {
    case MatcherKind::All:
    // Excluding something still leaves everything else selected, so the negated condition is not
    // examined.
    case MatcherKind::Not: return true;
    case MatcherKind::NameGlob:
        return std::any_of(matcher.values.begin(), matcher.values.end(), [](const std::string& value) {
            return !value.empty() && value.find_first_not_of("*?") == std::string::npos;
        });
    // A single narrow item limits the whole conjunction, so it is broad only if all its items are.
    // With no items all_of is true, and an empty AllOf counts as broad.
    case MatcherKind::AllOf: return std::all_of(matcher.items.begin(), matcher.items.end(), is_broad);
    // The reverse holds for alternatives: one broad item opens the whole matcher.
    case MatcherKind::AnyOf: return std::any_of(matcher.items.begin(), matcher.items.end(), is_broad);
    default: return false;
    }
}

Check validate_root_ownership(std::string_view id, const ParsedRootTemplate& parsed) {
    const auto& segments = parsed.segments;
    if (std::any_of(segments.begin(), segments.end(), root_validation::is_repository_metadata_name))
        return refuse_rule(id, "cannot own repository metadata");
    if (parsed.variable == RootVariable::Home) {
        // Must precede the checks below, which read the first segment.
        if (segments.empty()) return refuse_rule(id, "cannot own the user home directory");
        if (root_validation::is_protected_library_path(segments)) return refuse_rule(id, "cannot own protected user content");
        // Downloads is let through here because validate_rule hands the same root to
        // reject_downloads_root, which sets the terms for owning that folder.
        if (is_personal_home_folder(segments[0]) && !ascii_iequals(segments[0], "downloads"))
            return refuse_rule(id, "cannot own protected user content");
    }
    if (parsed.variable == RootVariable::UserLibrary && !segments.empty() && root_validation::is_protected_user_content_name(segments[0]))
        return refuse_rule(id, "cannot own protected Library content");
    return {};
}

Check reject_downloads_root(const DeclarativeRuleSource& rule, const ParsedRootTemplate& parsed) {
    // Concerns the folder itself; a root with further segments below it returns here.
    if (parsed.variable != RootVariable::Home || parsed.segments.size() != 1 || parsed.segments[0] != "Downloads") return {};
    const auto& matcher = rule.matcher;
    // Only direct items of an AllOf are searched below. Since each of them must hold, one item
    // that meets a limit bounds the whole matcher, which would not be true under AnyOf.
    if (matcher.kind != MatcherKind::AllOf) return refuse_rule(rule.id, "cannot use Downloads as a general cleanup root");
    auto is_partial_download = [](const std::string& value) {
        auto bare = std::string_view(value);
        // Leading dots are dropped, so `.part` and `part` are treated alike.
        bare.remove_prefix(std::min(bare.size(), bare.find_first_not_of('.')));
        return is_one_of(bare, partial_download_extensions);
    };
    // Any item of the kind may meet its condition.
    auto some_item = [&](MatcherKind kind, auto&& meets) {
        return std::any_of(matcher.items.begin(), matcher.items.end(), [&](const auto& item) { return item.kind == kind && meets(item); });
    };
    const bool met = some_item(MatcherKind::OlderThan, [](const auto& item) { return item.number >= 7; }) &&
                     some_item(MatcherKind::ExtensionIn,
                               [&](const auto& item) {
                                   // all_of is true for an empty list, so without the first test
                                   // an ExtensionIn naming no extension would meet the condition.
                                   return !item.values.empty() && std::all_of(item.values.begin(), item.values.end(), is_partial_download);
                               }) &&
                     some_item(MatcherKind::MaxDepth, [](const auto& item) { return item.number <= 3; }) &&
                     rule.id == "system.stale-partial-downloads" && rule.risk == SourceRisk::Recoverable && !rule.default_selected;
    if (!met) return refuse_rule(rule.id, "does not meet the Downloads safety policy");
    return {};
}

Check validate_broad_matcher_location(const DeclarativeRuleSource& rule, const DeclarativeRootSource& root,
                                      const ParsedRootTemplate& parsed) {
    auto patterns = root_patterns(root, parsed);
    // Rebuildable application data may be matched broadly without a cache-like segment, but only
    // in a rule that is not selected by default. Any other rule has to pass the cache test below
    // for every pattern.
    if (!rule.default_selected && root.verified_rebuildable && is_app_data_location(patterns)) return {};
    if (reaches_outside_cache(patterns))
        return refuse_rule(rule.id, "uses a broad matcher outside an explicit cache root: " + root.template_text);
    return {};
}

Check validate_whole_root(const DeclarativeRuleSource& rule) {
    if (rule.execution.kind != ExecutionKind::DeleteWholeRoot) return {};
    const bool preconditions = !rule.default_selected && rule.matcher.kind == MatcherKind::All &&
                               std::all_of(rule.roots.begin(), rule.roots.end(), [](const DeclarativeRootSource& root) {
                                   // Static is required because the location test below looks at
                                   // the template alone and would not see child suffixes.
                                   return root.kind == DeclarativeRootKind::Static && root.verified_rebuildable;
                               });
    if (!preconditions)
        return refuse_rule(rule.id, "may delete whole roots only for non-default, rebuildable static roots with an all matcher");
    // Each template is parsed again, since the rule stores only its text.
    for (const auto& root : rule.roots) {
        auto parsed = parse_root_template(root.template_text);
        if (!parsed) return std::unexpected(parsed.error());
        auto pattern = pattern_of(*parsed);
        // No cache-like segment is asked for here: the preconditions above already demand a
        // rebuildable root, and this adds that it lies below an application-data base with no
        // protected segment.
        if (!is_app_data_location(std::span(&pattern, 1))) return refuse_rule(rule.id, "may not delete the whole root: " + root.template_text);
    }
    return {};
}

}  // namespace quillfern::core::cleanup::rules::declarative_schema
