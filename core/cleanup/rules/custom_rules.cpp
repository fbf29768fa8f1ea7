/*
 * Turns the user's own clean-up rules into compiled `CleanupRule` values and gives up on the whole
 * list at the first rule that fails. `check_rule_count` bounds the list and passes one set of seen
 * ids through `validate_rules` for each rule, which is how a repeated id is noticed across rules.
 * Within a rule, the checks on its text and numbers come first; the roots, which need the file
 * system, are judged only once those pass. The compiled matcher is a conjunction, so a file has to
 * meet each condition the user set.
 */
#include "core/cleanup/rules/custom_rules.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/filesystem/folder_refusal.hpp"
#include "core/shared/unicode.hpp"
#include "core/filesystem/path_identity.hpp"

#include <algorithm>
#include <limits>

namespace quillfern::core::cleanup::rules::custom {

namespace {

using filesystem::WindowsPath;
using core::filesystem::FilesystemPort;

// Stamped on each compiled custom rule. This number is separate from `supported_schema_version`: a
// user's rule must state 1, and its compiled form then carries 3.
constexpr std::uint32_t compiled_schema_version = 3;
constexpr std::uint32_t compiled_rule_version = 1;
constexpr std::string_view evidence = "user-authored local cleanup rule";
constexpr std::string_view verified_at = "runtime";

using shared::CoreError;
using shared::CoreErrorCode;
using shared::CoreErrorReason;

// A rule the user wrote that breaks a limit: sending it again cannot help, the rule must change.
std::unexpected<CoreError> refuse(std::string_view text, CoreErrorReason reason) {
    return shared::fail(CoreErrorCode::InvalidInput, std::string(text), reason);
}

// `root_refusal` recognises a link by this ending of the message. The text must stay equal to what
// the root check writes, or a link would be reported as OperationFailed instead of InvalidInput.
constexpr std::string_view link_refusal = "path contains a link or reparse point";

// A root the custom-root check refused: for a root that names no folder the reason of
// filesystem::folder_refusal, for one that is or holds a guarded folder ProtectedItem, for one
// reached through a link none (the command layer names the link); each invalid input. A root that
// could not be checked for another reason fails as the operation.
CoreError root_refusal(filesystem::FileSystem& files, const WindowsPath& root, rule_execution::RootRefusal refusal) {
    // Asked first, so a root that names no folder keeps its precise reason even if the refusal is
    // also marked as a protected place.
    if (auto reason = filesystem::folder_refusal(files, root))
        return CoreError::make(CoreErrorCode::InvalidInput, std::move(refusal.message), reason);
    if (refusal.protected_place) return CoreError::make(CoreErrorCode::InvalidInput, std::move(refusal.message), CoreErrorReason::ProtectedItem);
    if (refusal.message.ends_with(link_refusal)) return CoreError::make(CoreErrorCode::InvalidInput, std::move(refusal.message));
    return CoreError::make(CoreErrorCode::OperationFailed, std::move(refusal.message));
}

// Unicode scalar values of UTF-8 text (decoded JSON strings are always UTF-8).
std::size_t character_count(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and give 0x80 under the mask, so counting
    // the other bytes counts one per character. For C3 A9 (é) only C3 counts, giving 1.
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The id is tested untrimmed: "my-rule-1" passes, "my rule" and "a.b" do not. As only ASCII
// passes, the byte limit is also a character limit.
bool valid_id(std::string_view id) {
    return !id.empty() && id.size() <= max_id_bytes && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool valid_pattern(std::string_view trimmed) {
    return !trimmed.empty() && character_count(trimmed) <= max_pattern_characters &&
           trimmed.find_first_of("/\\") == std::string_view::npos && trimmed.find("**") == std::string_view::npos;
}

// Gives the day count of either age form, or nothing when no age is set, so that `validate_rules`
// needs a single range check.
std::optional<std::uint64_t> age_days(const CustomCleanupModifiedTime& time) {
    if (const auto* older = std::get_if<OlderThan>(&time)) return older->days;
    if (const auto* newer = std::get_if<NewerThan>(&time)) return newer->days;
    return std::nullopt;
}

CleanupMatcher item(CleanupMatcherKind kind, std::uint64_t number) { return CleanupMatcher{kind, {}, number, {}}; }

// The file-only and name conditions are always present; the others are added only for limits the
// user set. The user's size limits are inclusive and are shifted by one into exclusive bounds: a
// minimum of 100 and a maximum of 200 become larger than 99 and smaller than 201.
CleanupMatcher compile_matcher(const CustomCleanupRule& rule, std::vector<std::string> patterns) {
    CleanupMatcher matcher{CleanupMatcherKind::AllOf, {}, 0, {}};
    matcher.items.push_back(item(CleanupMatcherKind::FileOnly, 0));
    matcher.items.push_back(CleanupMatcher{CleanupMatcherKind::NameGlob, std::move(patterns), 0, {}});
    // A minimum of 0 excludes nothing, and skipping it keeps the subtraction from wrapping round
    // to the largest value.
    if (rule.minimum_bytes && *rule.minimum_bytes != 0)
        matcher.items.push_back(item(CleanupMatcherKind::LargerThanBytes, *rule.minimum_bytes - 1));
    if (rule.maximum_bytes) {
        constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
        // Adding one to the largest value would wrap to 0, a bound that no file size is below.
        const std::uint64_t bound = *rule.maximum_bytes == largest ? largest : *rule.maximum_bytes + 1;
        matcher.items.push_back(item(CleanupMatcherKind::SmallerThanBytes, bound));
    }
    if (const auto* older = std::get_if<OlderThan>(&rule.modified_time))
        matcher.items.push_back(item(CleanupMatcherKind::OlderThanDays, older->days));
    if (const auto* newer = std::get_if<NewerThan>(&rule.modified_time))
        matcher.items.push_back(item(CleanupMatcherKind::NewerThanDays, newer->days));
    // A recursive rule gets no depth condition at all.
    if (!rule.recursive) matcher.items.push_back(item(CleanupMatcherKind::MaxDepth, 1));
    return matcher;
}

// The validated roots, in input order, without one that lies within another retained root.
std::expected<std::vector<WindowsPath>, CoreError> compile_roots(filesystem::FileSystem& files, const FilesystemPort& platform,
                                                                 const std::vector<std::string>& roots) {
    std::vector<WindowsPath> retained;
    for (const auto& text : roots) {
        const WindowsPath given(std::string(shared::unicode::trim_white_space(text)));
        auto root = rule_execution::judge_custom_root(files, platform, given);
        // One refused root fails the whole rule, rather than leaving it to run with fewer folders
        // than the user listed.
        if (!root) return std::unexpected(root_refusal(files, given, std::move(root.error())));
        // Nesting is tested in both directions, so the result does not depend on which folder
        // comes first. With D:\A kept, D:\A\B is skipped here; with D:\A\B kept, a later D:\A
        // passes this test and evicts it below.
        const bool covered = std::ranges::any_of(retained, [&](const WindowsPath& kept) { return filesystem::path_identity::path_is_within(*root, kept); });
        if (covered) continue;
        // Has to run before the push, which moves from `*root`.
        std::erase_if(retained, [&](const WindowsPath& kept) { return filesystem::path_identity::path_is_within(kept, *root); });
        retained.push_back(std::move(*root));
    }
    if (retained.empty())
        return shared::fail(CoreErrorCode::InvalidInput, "a custom cleanup rule requires an available directory",
                            CoreErrorReason::CustomRuleFolderCountInvalid);
    return retained;
}

}  // namespace

// The order of the checks decides which reason the user sees when a rule breaks several limits.
std::expected<CleanupRule, CoreError> validate_rules(filesystem::FileSystem& files, const FilesystemPort& platform, const CustomCleanupRule& rule,
                                                     std::unordered_set<std::string>& seen_ids) {
    if (rule.schema_version != supported_schema_version)
        return refuse("unsupported custom cleanup rule schema version", CoreErrorReason::CustomRuleSchemaUnsupported);
    if (!valid_id(rule.id)) return refuse("a custom cleanup rule has an invalid identifier", CoreErrorReason::CustomRuleIdentifierInvalid);
    // The id joins the set before the later checks, so a rule that fails further down still leaves
    // its id there. `check_rule_count` stops at that failure and drops the set. The comparison is
    // exact: "Logs" and "logs" are two ids.
    if (!seen_ids.insert(rule.id).second)
        return refuse("custom cleanup rule identifiers must be unique", CoreErrorReason::CustomRuleIdentifierRepeated);
    // The name is only checked; the compiled rule has no member for it.
    const auto name = shared::unicode::trim_white_space(rule.name);
    if (name.empty() || character_count(name) > max_name_characters)
        return refuse("a custom cleanup rule has an invalid name", CoreErrorReason::CustomRuleNameInvalid);
    // Counts the roots as given, before nested ones are dropped: nine folders are refused even if
    // one lies within another.
    if (rule.roots.empty() || rule.roots.size() > max_roots)
        return refuse("a custom cleanup rule has an invalid directory count", CoreErrorReason::CustomRuleFolderCountInvalid);
    if (rule.name_patterns.empty() || rule.name_patterns.size() > max_name_patterns)
        return refuse("a custom cleanup rule has an invalid filename pattern count", CoreErrorReason::CustomRulePatternCountInvalid);
    std::vector<std::string> patterns;
    for (const auto& pattern : rule.name_patterns) {
        const auto trimmed = shared::unicode::trim_white_space(pattern);
        if (!valid_pattern(trimmed)) return refuse("a custom cleanup filename pattern is invalid", CoreErrorReason::CustomRulePatternInvalid);
        // Stores the trimmed text, so the matcher works with exactly what was checked.
        patterns.emplace_back(trimmed);
    }
    // Equal limits are allowed and select a single size: 100 and 100 become larger than 99 and
    // smaller than 101.
    if (rule.minimum_bytes && rule.maximum_bytes && *rule.minimum_bytes > *rule.maximum_bytes)
        return refuse("custom cleanup size limits are inconsistent", CoreErrorReason::CustomRuleSizeRangeInvalid);
    if (auto days = age_days(rule.modified_time); days && (*days < 1 || *days > max_age_days))
        return refuse("a custom cleanup modification age is invalid", CoreErrorReason::CustomRuleAgeInvalid);

    CleanupRule compiled;
    compiled.matcher = compile_matcher(rule, std::move(patterns));
    auto roots = compile_roots(files, platform, rule.roots);
    if (!roots) return std::unexpected(std::move(roots.error()));
    // The roots passed the same check against the user's home folder; what the rule later meets
    // below its roots is held to it too.
    auto folders = platform.known_folders();
    // Without the home folder the compiled rule would lack `policy_home`, so it fails instead of
    // being returned without that protection.
    if (!folders) return shared::fail(CoreErrorCode::OperationFailed, std::move(folders.error().message));
    compiled.policy_home = folders->user_profile;
    compiled.resolved_policy_home = rule_execution::resolved_home(files, folders->user_profile);
    // The id "logs" becomes "custom.logs". `valid_id` admits no dot, so the one in the prefix is
    // the only one.
    compiled.id = std::string(compiled_id_prefix) + rule.id;
    compiled.roots = std::move(*roots);
    // Relies on AnyRootExists being the default kind of `ApplicabilityProbe`; another default
    // there would change when custom rules apply.
    compiled.applicability = {ApplicabilityProbe{}};  // any root exists
    compiled.category = RuleCategory::Custom;
    compiled.risk = SourceRisk::Recoverable;
    compiled.default_selected = false;
    compiled.recommended_selected = false;
    compiled.execution_kind = ExecutionKind::DeleteMatchingContents;
    compiled.requires_app_close = false;
    compiled.schema_version = compiled_schema_version;
    compiled.rule_version = compiled_rule_version;
    compiled.lifecycle = SourceLifecycle::Verified;
    compiled.evidence = std::string(evidence);
    compiled.verified_at = std::string(verified_at);
    return compiled;
}

std::expected<std::vector<CleanupRule>, CoreError> check_rule_count(filesystem::FileSystem& files, const FilesystemPort& platform,
                                                                    std::span<const CustomCleanupRule> rules) {
    // Exactly 20 rules pass; with 21 the call fails before any folder is touched.
    if (rules.size() > max_rules) return refuse("too many custom cleanup rules", CoreErrorReason::TooManyCustomRules);
    std::unordered_set<std::string> seen_ids;
    std::vector<CleanupRule> compiled;
    compiled.reserve(rules.size());
    for (const auto& rule : rules) {
        auto one = validate_rules(files, platform, rule, seen_ids);
        if (!one) return std::unexpected(std::move(one.error()));
        compiled.push_back(std::move(*one));
    }
    return compiled;
}

}  // namespace quillfern::core::cleanup::rules::custom
