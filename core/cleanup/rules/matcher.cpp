/*
 * Decides whether an entry passes a matcher tree and derives a specificity score, a depth limit
 * and digest input from the same tree. A call to matches converts the current time once and hands
 * it, with the paths and metadata, to an Evaluation, whose node strips negations and whose variant
 * tests one kind, going back to node for nested items. Name tests share one ASCII-only case rule,
 * and text that is not valid Unicode is kept away from them. The functions outside Evaluation walk
 * the tree by their own recursion, so a new matcher kind has to be handled in each switch.
 */
#include "core/cleanup/rules/matcher.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <limits>

namespace quillfern::core::cleanup::rules::matcher {

namespace {

using filesystem::WindowsPath;
using shared::unicode::ascii_iequals;

// Ages are compared in whole seconds, so day counts are multiplied by this and file times, held in
// 100 ns ticks, are divided by the constant below.
constexpr std::uint64_t seconds_per_day = 86'400;
constexpr std::uint64_t file_time_ticks_per_second = 10'000'000;

// The next Unicode scalar value of UTF-8 text at `pos`, advancing `pos`. Names are checked before
// they get here; a malformed sequence cut short by the end of a pattern counts as one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    // Needs pos < text.size(). The cast matters where char is signed: a lead byte such as 0xC3
    // would otherwise be negative and pass as ASCII.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the loop below from reading past the end of the text; the lead byte is then returned
    // as its own value.
    if (pos + length > text.size()) length = 1;
    // The mask drops the length bits of the lead byte, and each further byte adds six bits. For
    // 0xC3 0xA9 the lead gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return value;
}

// Only A to Z change, which keeps globs in step with the ascii_iequals used by the other name
// tests. Folding more here would make a glob without wildcards accept names that an equality test
// rejects.
char32_t fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

// The entry's name when it is valid Unicode.
std::optional<std::string_view> unicode_name(const WindowsPath& entry) {
    auto name = entry.file_name();
    if (!name || !shared::unicode::is_valid_utf8(*name)) return std::nullopt;
    return name;
}

// Takes the text after the last dot: "archive.tar.gz" gives "gz" and "name." gives an empty
// extension. A name whose only dot comes first, such as ".profile", has none. The result is a view
// into the given name.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Lets a rule value be written as "tmp" or ".tmp" with the same effect. A value made up of dots
// alone becomes empty and so equals the empty extension of a name ending in a dot.
std::string_view without_leading_dots(std::string_view value) {
    const auto first = value.find_first_not_of('.');
    return first == std::string_view::npos ? std::string_view{} : value.substr(first);
}

bool any_value_equals(const std::vector<std::string>& values, std::string_view text) {
    return std::ranges::any_of(values, [&](const std::string& value) { return ascii_iequals(value, text); });
}

// The inputs of one evaluation, shared by the whole matcher tree. The paths and metadata are held
// by reference, so the object must not outlive the call that supplied them. With a single
// now_file_time, every age test in the tree measures against the same instant.
struct Evaluation {
    const WindowsPath& rule_root;
    const WindowsPath& entry;
    const filesystem::EntryMetadata& metadata;
    std::uint64_t now_file_time;

    // Whole seconds since the last write; absent when it lies in the future.
    std::optional<std::uint64_t> age_seconds() const {
        // The values are unsigned, so without this test a future write time would wrap round to an
        // enormous age.
        if (metadata.last_write_time > now_file_time) return std::nullopt;
        // The division rounds down, so a file 59.9 seconds old counts as 59.
        return (now_file_time - metadata.last_write_time) / file_time_ticks_per_second;
    }

    // Turns days into seconds and saturates where the product would overflow: 30 days give
    // 2,592,000. No age can reach the saturated limit, because an age is a 64-bit tick count
    // already divided by ten million.
    static std::uint64_t day_limit(std::uint64_t days) {
        return days > std::numeric_limits<std::uint64_t>::max() / seconds_per_day ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : days * seconds_per_day;
    }

    bool path_segment_in(const std::vector<std::string>& values) const {
        // Only the components below the rule root count, so a folder name in the root's own path
        // does not make everything under it match. When no relative components are available, all
        // components of the entry are searched instead.
        auto below = filesystem::path_identity::components_within(entry, rule_root);
        for (const auto& component : below ? *below : entry.components()) {
            // A component that is not valid UTF-8 is passed over, not treated as a failure, so a
            // later one can still match.
            if (!shared::unicode::is_valid_utf8(component.text)) continue;
            if (any_value_equals(values, component.text)) return true;
        }
        return false;
    }

    // Unwraps a chain of negations in a loop and keeps only its parity, then compares that with
    // the result of the inner matcher. For not(not(all)), negated goes true, then false, and the
    // result is true. Only the first item of a negation is looked at.
    bool node(const CompiledMatcher& matcher) const {
        const CompiledMatcher* current = &matcher;
        bool negated = false;
        while (current->kind == CleanupMatcherKind::Not) {
            // Returning negated counts the empty negation as false and still applies the negations
            // around it: alone it gives false, inside one more "not" it gives true.
            if (current->items.empty()) return negated;  // a malformed "not" rejects
            negated = !negated;
            current = &current->items.front();
        }
        return variant(*current) != negated;
    }

    bool variant(const CompiledMatcher& matcher) const {
        switch (matcher.kind) {
            case CleanupMatcherKind::All: return true;
            case CleanupMatcherKind::FileOnly:
                // Must come before the directory test: a symbolic link to a file lacks the
                // directory attribute and would otherwise pass as a file.
                if (filesystem::is_name_surrogate_reparse_point(metadata.attributes, metadata.reparse_tag)) return false;
                return (metadata.attributes & filesystem::file_attribute::directory) == 0;
            case CleanupMatcherKind::NameEquals: {
                auto name = unicode_name(entry);
                // A name that is not valid Unicode gives false here and in the glob case, so the
                // same test under a negation accepts the entry.
                return name && any_value_equals(matcher.values, *name);
            }
            case CleanupMatcherKind::NameGlob: {
                auto name = unicode_name(entry);
                return name && std::ranges::any_of(matcher.values,
                                                   [&](const std::string& pattern) { return glob_matches(pattern, *name); });
            }
            case CleanupMatcherKind::ExtensionIn: {
                auto name = entry.file_name();
                auto extension = name ? extension_of(*name) : std::nullopt;
                // Only the extension has to be valid UTF-8, so a name with malformed bytes before
                // its last dot can still match.
                if (!extension || !shared::unicode::is_valid_utf8(*extension)) return false;
                return std::ranges::any_of(matcher.values, [&](const std::string& value) {
                    return ascii_iequals(without_leading_dots(value), *extension);
                });
            }
            case CleanupMatcherKind::PathSegmentIn: return path_segment_in(matcher.values);
            case CleanupMatcherKind::OlderThanDays: {
                auto age = age_seconds();
                // The limit itself belongs to this side: at exactly 30 days, an older-than test of
                // 30 accepts and a newer-than test of 30 rejects. A write time in the future fails
                // both.
                return age && *age >= day_limit(matcher.number);
            }
            case CleanupMatcherKind::NewerThanDays: {
                auto age = age_seconds();
                return age && *age < day_limit(matcher.number);
            }
            case CleanupMatcherKind::LargerThanBytes: return metadata.size > matcher.number;
            case CleanupMatcherKind::SmallerThanBytes: return metadata.size < matcher.number;
            case CleanupMatcherKind::MaxDepth: {
                auto below = filesystem::path_identity::components_within(entry, rule_root);
                // An entry for which no components below the root are found is rejected whatever
                // the limit.
                return below && below->size() <= matcher.number;
            }
            case CleanupMatcherKind::AllOf:
                // An empty list gives true here and false in the any-of case below. Both stop at
                // the first item that settles the result.
                return std::ranges::all_of(matcher.items, [&](const CompiledMatcher& item) { return node(item); });
            case CleanupMatcherKind::AnyOf:
                return std::ranges::any_of(matcher.items, [&](const CompiledMatcher& item) { return node(item); });
            case CleanupMatcherKind::Not: return node(matcher);
        }
        return false;
    }
};

// Brings the clock value to the unit of last_write_time, so that age_seconds can subtract one from
// the other directly.
std::uint64_t file_time_of(std::chrono::system_clock::time_point now) {
    const auto unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return filesystem::metadata::file_time_of_unix_ns(unix_ns);
}

std::uint16_t saturate_u16(std::uint64_t value) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

// Matches from left to right and, on a mismatch, goes back only to the latest "*", so it needs no
// recursion. With "a*bc" on "abbc", the star first takes nothing, "c" fails against the second
// "b", the star then takes the first "b", and "bc" matches the rest.
bool glob_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::optional<std::size_t> star_pattern;  // pattern position after the last "*"
    std::size_t star_name = 0;                // name position that "*" has consumed up to
    while (n < name.size()) {
        if (p < pattern.size()) {
            std::size_t next_p = p;
            const char32_t wanted = next_scalar(pattern, next_p);
            if (wanted == U'*') {
                // Replacing the earlier star is enough: its part of the pattern has already
                // matched at the earliest place, which leaves this star the most text to work
                // with.
                star_pattern = next_p;
                star_name = n;
                p = next_p;
                continue;
            }
            std::size_t next_n = n;
            const char32_t actual = next_scalar(name, next_n);
            // Both positions move by a whole character, so "?" consumes a multi-byte letter in one
            // step.
            if (wanted == U'?' || fold(wanted) == fold(actual)) {
                p = next_p;
                n = next_n;
                continue;
            }
        }
        // Reached on a mismatch or when the pattern ends before the name. Without a star to widen,
        // nothing can repair either.
        if (!star_pattern) return false;
        next_scalar(name, star_name);  // "*" takes one more character
        n = star_name;
        p = *star_pattern;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match the empty rest, so "abc*" accepts "abc"; anything else left in the
    // pattern means the name was too short.
    return p == pattern.size();
}

bool matches(const WindowsPath& rule_root, const WindowsPath& entry, const filesystem::EntryMetadata& metadata,
             const CompiledMatcher& matcher, std::chrono::system_clock::time_point now) {
    return Evaluation{rule_root, entry, metadata, file_time_of(now)}.node(matcher);
}

bool matches(const WindowsPath& rule_root, const WindowsPath& entry, const filesystem::EntryMetadata& metadata,
             const CompiledMatcher& matcher) {
    return matches(rule_root, entry, metadata, matcher, std::chrono::system_clock::now());
}

// Scores are relative weights. An all-of starts at 8 and adds its items, so name-equals with
// older-than-days gives 8 + 4 + 2 = 14. An any-of takes its weakest alternative plus 2, since an
// entry may get in through that one: name-equals or file-only gives 2 + 2 = 4.
std::uint16_t specificity(const CompiledMatcher& matcher) {
    switch (matcher.kind) {
        case CleanupMatcherKind::All: return 0;
        case CleanupMatcherKind::MaxDepth: return 1;
        case CleanupMatcherKind::FileOnly:
        case CleanupMatcherKind::OlderThanDays:
        case CleanupMatcherKind::NewerThanDays:
        case CleanupMatcherKind::LargerThanBytes:
        case CleanupMatcherKind::SmallerThanBytes: return 2;
        case CleanupMatcherKind::NameEquals:
        case CleanupMatcherKind::NameGlob:
        case CleanupMatcherKind::ExtensionIn:
        case CleanupMatcherKind::PathSegmentIn: return 4;
        case CleanupMatcherKind::AllOf: {
            std::uint64_t sum = 8;
            for (const auto& item : matcher.items) sum = shared::saturating_add(sum, specificity(item));
            return saturate_u16(sum);
        }
        case CleanupMatcherKind::AnyOf: {
            if (matcher.items.empty()) return 2;
            std::uint16_t smallest = std::numeric_limits<std::uint16_t>::max();
            for (const auto& item : matcher.items) smallest = std::min(smallest, specificity(item));
            // The addition is done in 64 bits, because 65535 + 2 would wrap to a small score in 16
            // bits before it could be capped.
            return saturate_u16(std::uint64_t{smallest} + 2);
        }
        case CleanupMatcherKind::Not:
            return saturate_u16(std::uint64_t{matcher.items.empty() ? std::uint16_t{0} : specificity(matcher.items.front())} + 1);
    }
    return 0;
}

// An absent result means that no limit can be given, not that the depth is zero.
std::optional<std::uint64_t> max_depth_limit(const CompiledMatcher& matcher) {
    switch (matcher.kind) {
        case CleanupMatcherKind::MaxDepth: return matcher.number;
        case CleanupMatcherKind::AllOf: {
            std::optional<std::uint64_t> smallest;
            for (const auto& item : matcher.items) {
                // Every item has to accept, so the tightest limit holds and items without one do
                // not loosen it: limits 3 and 5 beside a file-only test give 3.
                if (auto limit = max_depth_limit(item)) smallest = smallest ? std::min(*smallest, *limit) : *limit;
            }
            return smallest;
        }
        case CleanupMatcherKind::AnyOf: {
            if (matcher.items.empty()) return std::nullopt;
            std::uint64_t largest = 0;
            for (const auto& item : matcher.items) {
                auto limit = max_depth_limit(item);
                // One alternative without a limit can accept entries at any depth, so the whole
                // any-of has none. If all have one, the loosest counts: 2 and 6 give 6.
                if (!limit) return std::nullopt;
                largest = std::max(largest, *limit);
            }
            return largest;
        }
        // Negations end here too: the opposite of a depth limit accepts the deeper entries, so the
        // inner limit must not be passed on.
        default: return std::nullopt;
    }
}

// These strings go into the digest, so changing one changes the digest input of every matcher that
// contains the kind. They must stay distinct: older-than-days and newer-than-days with the same
// number differ in nothing else.
std::string_view kind_label(CleanupMatcherKind kind) {
    switch (kind) {
        case CleanupMatcherKind::All: return "all";
        case CleanupMatcherKind::FileOnly: return "file-only";
        case CleanupMatcherKind::NameEquals: return "name-equals";
        case CleanupMatcherKind::NameGlob: return "name-glob";
        case CleanupMatcherKind::ExtensionIn: return "extension-in";
        case CleanupMatcherKind::PathSegmentIn: return "path-segment-in";
        case CleanupMatcherKind::OlderThanDays: return "older-than-days";
        case CleanupMatcherKind::NewerThanDays: return "newer-than-days";
        case CleanupMatcherKind::LargerThanBytes: return "larger-than-bytes";
        case CleanupMatcherKind::SmallerThanBytes: return "smaller-than-bytes";
        case CleanupMatcherKind::MaxDepth: return "max-depth";
        case CleanupMatcherKind::AllOf: return "all-of";
        case CleanupMatcherKind::AnyOf: return "any-of";
        case CleanupMatcherKind::Not: return "not";
    }
    return "";
}

void write_digest(shared::Blake3Hasher& hasher, const CompiledMatcher& matcher) {
    hasher.update_label(kind_label(matcher.kind));
    switch (matcher.kind) {
        case CleanupMatcherKind::All:
        case CleanupMatcherKind::FileOnly: return;
        case CleanupMatcherKind::NameEquals:
        case CleanupMatcherKind::NameGlob:
        case CleanupMatcherKind::ExtensionIn:
        case CleanupMatcherKind::PathSegmentIn:
            // Values are written in stored order, so the same values in another order give a
            // different input.
            hasher.update_u64_le(matcher.values.size());
            for (const auto& value : matcher.values) hasher.update_label(value);
            return;
        case CleanupMatcherKind::OlderThanDays:
        case CleanupMatcherKind::NewerThanDays:
        case CleanupMatcherKind::LargerThanBytes:
        case CleanupMatcherKind::SmallerThanBytes:
        case CleanupMatcherKind::MaxDepth: hasher.update_u64_le(matcher.number); return;
        case CleanupMatcherKind::AllOf:
        case CleanupMatcherKind::AnyOf:
            // The count marks where a nested list ends. Without it, all-of(any-of(file-only), all)
            // and all-of(any-of(file-only, all)) would write the same sequence of labels.
            hasher.update_u64_le(matcher.items.size());
            for (const auto& item : matcher.items) write_digest(hasher, item);
            return;
        case CleanupMatcherKind::Not:
            // Writes the one item that evaluation uses; an empty negation leaves just its label.
            if (!matcher.items.empty()) write_digest(hasher, matcher.items.front());
            return;
    }
}

}  // namespace quillfern::core::cleanup::rules::matcher
