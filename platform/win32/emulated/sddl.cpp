/*
 * Reads a security descriptor from SDDL text and decides whether a token gets the access it asks
 * for under one. The parser cuts the text into owner, group, DACL and SACL parts, resolves SIDs
 * and reads the ACEs one at a time; the first failure ends it with an error code. Generic rights
 * stay in the parsed masks and are mapped only at the access check, because the mapping is
 * supplied there. The check then walks the DACL in its stored order, which affects the result.
 */
#include "platform/win32/emulated/sddl.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace quillfern::platform::win32::emulated {

namespace {

// A failed step: its error code.
struct Failure {
    // A type of its own lets `parse_ace` return either an entry or an error through the implicit
    // constructors of `AceReading`.
    std::uint32_t code;
};
Failure failed_step(std::uint32_t code) { return {code}; }

// An ACE, or why it is none.
struct AceReading {
    AceReading(AccessControlEntry entry) : ace(std::move(entry)) {}
    AceReading(Failure failure) : error(failure.code) {}
    std::optional<AccessControlEntry> ace;
    // Has a meaning only while `ace` is empty.
    std::uint32_t error = 0;
    explicit operator bool() const { return ace.has_value(); }
};

constexpr std::uint32_t read_control = 0x00020000;
constexpr std::uint32_t write_dac = 0x00040000;
constexpr std::uint32_t generic_read = 0x80000000u;
constexpr std::uint32_t generic_write = 0x40000000u;
constexpr std::uint32_t generic_execute = 0x20000000u;
constexpr std::uint32_t generic_all = 0x10000000u;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> sid_aliases{{
    {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"},      {"BA", "S-1-5-32-544"},
    {"BU", "S-1-5-32-545"}, {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
    {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"BG", "S-1-5-32-546"}, {"OW", "S-1-3-4"},
}};

// Looked up only in the rights field, so "WD" here is the right to write the DACL, while in the
// SID field it is S-1-1-0.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 16> right_codes{{
    {"GA", generic_all},  {"GR", generic_read}, {"GW", generic_write}, {"GX", generic_execute},
    {"FA", 0x1F01FF},     {"FR", 0x120089},     {"FW", 0x120116},      {"FX", 0x1200A0},
    {"RC", read_control}, {"SD", 0x00010000},   {"WD", write_dac},     {"WO", 0x00080000},
    {"KA", 0xF003F},      {"KR", 0x20019},      {"KW", 0x20006},       {"KX", 0x20019},
}};

// Gives the SID in the "S-1-..." form for an alias or a written-out SID. Two characters are taken
// as an alias, matched in upper case only, and an unknown one gives none.
std::optional<std::string> sid_of(std::string_view text) {
    if (text.size() == 2) {
        for (const auto& [alias, sid] : sid_aliases)
            if (alias == text) return std::string(sid);
        return std::nullopt;
    }
    // S-1-<authority>-<sub>...
    if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    std::size_t parts = 0;
    std::size_t start = 2;
    // Going on while `start` equals the size makes a trailing dash yield an empty part, so
    // "S-1-5-" is refused.
    while (start <= text.size()) {
        auto end = text.find('-', start);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(start, end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        ++parts;
        start = end + 1;
        if (end == text.size()) break;
    }
    // Counts the parts after "S-": "S-1-5-18" has three and passes, "S-1-5" has two and does not.
    // Only revision 1 is accepted.
    if (parts < 3 || text.substr(2, 2) != "1-") return std::nullopt;
    std::string out(text);
    // A lower-case "s" is accepted but stored as "S", since the access check compares SIDs as
    // exact strings.
    out[0] = 'S';
    return out;
}

// Takes either one hexadecimal number or a run of two-letter codes, whose masks are combined:
// "FRFX" gives 0x120089 | 0x1200A0 = 0x1201A9 & ~0x100 = 0x1200A9. Empty text gives a mask of 0.
std::optional<std::uint32_t> rights_of(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string digits(text.substr(2));
        char* end = nullptr;
        const auto value = std::strtoull(digits.c_str(), &end, 16);
        // The whole text must be digits and fit 32 bits; a number too large even for `strtoull`
        // comes back as its maximum and is refused here too.
        if (!end || *end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }
    if (text.size() % 2 != 0) return std::nullopt;
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto code = text.substr(i, 2);
        auto found = std::find_if(right_codes.begin(), right_codes.end(), [&](const auto& entry) { return entry.first == code; });
        if (found == right_codes.end()) return std::nullopt;
        mask |= found->second;
    }
    return mask;
}

// Keeps empty pieces, which the ACE fields depend on: "A;;GA;;;WD" gives six fields, three of them
// empty. The pieces are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// One "(type;flags;rights;object;inherited object;sid)".
AceReading parse_ace(std::string_view text) {
    auto fields = split(text, ';');
    if (fields.size() != 6) return failed_step(error_invalid_acl);
    AccessControlEntry ace;
    if (fields[0] == "A") ace.allow = true;
    else if (fields[0] == "D") ace.allow = false;
    else return failed_step(error_invalid_acl);
    auto flags = fields[1];
    if (flags.size() % 2 != 0) return failed_step(error_invalid_acl);
    for (std::size_t i = 0; i < flags.size(); i += 2) {
        auto flag = flags.substr(i, 2);
        // Only inherit-only changes the access check, so it alone is recorded; the other
        // inheritance flags are accepted and dropped.
        if (flag == "IO") ace.inherit_only = true;
        else if (flag != "CI" && flag != "OI" && flag != "NP" && flag != "ID") return failed_step(error_invalid_acl);
    }
    auto rights = rights_of(fields[2]);
    if (!rights) return failed_step(error_invalid_acl);
    ace.mask = *rights;
    // The two object fields must be empty, so ACEs for particular object types are refused.
    if (!fields[3].empty() || !fields[4].empty()) return failed_step(error_invalid_acl);
    auto sid = sid_of(fields[5]);
    // A bad SID has its own error code, while the other faults in an ACE share one.
    if (!sid) return failed_step(error_invalid_sid);
    ace.sid = *sid;
    return ace;
}

// Replaces the four generic bits with the rights `mapping` gives for them and leaves the other
// bits alone. If its generic read is 0x120089, a mask of 0x80010000 becomes 0x130089.
std::uint32_t mapped(std::uint32_t mask, const GenericMapping& mapping) {
    std::uint32_t out = mask & ~(generic_read | generic_write | generic_execute | generic_all);
    if (mask & generic_read) out |= mapping.generic_read;
    if (mask & generic_write) out |= mapping.generic_write;
    if (mask & generic_execute) out |= mapping.generic_execute;
    if (mask & generic_all) out |= mapping.generic_all;
    return out;
}

}  // namespace

SddlReading parse_sddl(std::string_view sddl) {
    SecurityDescriptor descriptor;
    std::size_t position = 0;
    auto skip_spaces = [&] {
        while (position < sddl.size() && sddl[position] == ' ') ++position;
    };
    // The parts may come in any order, but each at most once.
    bool seen_owner = false, seen_group = false, seen_dacl = false, seen_sacl = false;
    skip_spaces();
    if (position >= sddl.size()) return SddlReading{std::nullopt, error_invalid_security_descr};
    while (position < sddl.size()) {
        if (position + 1 >= sddl.size() || sddl[position + 1] != ':') return SddlReading{std::nullopt, error_invalid_security_descr};
        const char part = sddl[position];
        position += 2;
        // The part runs to the next "X:" that starts a part (O, G, D, S), outside parentheses.
        std::size_t end = position;
        // In "O:SYG:BAD:(A;;GA;;;WD)" the owner's body stops before "G:", leaving "SY". Tracking
        // the depth keeps a letter and colon inside an ACE from being taken for a new part.
        int depth = 0;
        while (end < sddl.size()) {
            const char c = sddl[end];
            if (c == '(') ++depth;
            else if (c == ')') --depth;
            else if (depth == 0 && end + 1 < sddl.size() && sddl[end + 1] == ':' && (c == 'O' || c == 'G' || c == 'D' || c == 'S') &&
                     end > position)
                break;
            if (depth < 0) return SddlReading{std::nullopt, error_invalid_security_descr};
            ++end;
        }
        if (depth != 0) return SddlReading{std::nullopt, error_invalid_acl};
        auto body = sddl.substr(position, end - position);
        position = end;
        switch (part) {
        case 'O':
        case 'G': {
            bool& seen = part == 'O' ? seen_owner : seen_group;
            if (seen) return SddlReading{std::nullopt, error_invalid_security_descr};
            seen = true;
            auto sid = sid_of(body);
            if (!sid) return SddlReading{std::nullopt, error_invalid_sid};
            (part == 'O' ? descriptor.owner : descriptor.group) = *sid;
            break;
        }
        case 'D':
        case 'S': {
            bool& seen = part == 'D' ? seen_dacl : seen_sacl;
            if (seen) return SddlReading{std::nullopt, error_invalid_security_descr};
            seen = true;
            auto open = body.find('(');
            // Without a parenthesis the whole body is flags. "D:" alone therefore gives a DACL
            // with no entries, which is not the same as a null one.
            auto flags = body.substr(0, open);
            bool null_acl = false;
            for (std::size_t i = 0; i < flags.size();) {
                if (flags.substr(i).starts_with("NO_ACCESS_CONTROL")) {
                    null_acl = true;
                    // The length of "NO_ACCESS_CONTROL".
                    i += 17;
                } else if (flags.substr(i).starts_with("AI") || flags.substr(i).starts_with("AR")) {
                    i += 2;
                } else if (flags[i] == 'P') {
                    i += 1;
                } else {
                    return SddlReading{std::nullopt, error_invalid_acl};
                }
            }
            std::vector<AccessControlEntry> entries;
            // ACEs must follow one another directly; any other character between or after them is
            // an error.
            while (open != std::string_view::npos && open < body.size()) {
                if (body[open] != '(') return SddlReading{std::nullopt, error_invalid_acl};
                auto close = body.find(')', open);
                if (close == std::string_view::npos) return SddlReading{std::nullopt, error_invalid_acl};
                auto ace = parse_ace(body.substr(open + 1, close - open - 1));
                if (!ace) return SddlReading{std::nullopt, ace.error};
                entries.push_back(std::move(*ace.ace));
                open = close + 1;
            }
            // A SACL is checked as strictly as a DACL, but its entries are not kept.
            if (part == 'D') {
                // A null DACL is stored as not present, which `evaluate_access` treats as granting
                // whatever is asked.
                descriptor.dacl_present = !null_acl;
                descriptor.dacl = std::move(entries);
            }
            break;
        }
        default: return SddlReading{std::nullopt, error_invalid_security_descr};
        }
    }
    return SddlReading{std::move(descriptor), 0};
}

// Grants all of the desired access or none of it: on refusal the returned mask is 0, even if some
// of the bits were allowed.
AccessCheckResult evaluate_access(const SecurityDescriptor& descriptor, const std::vector<std::string>& token_sids,
                                  std::uint32_t desired_access, const GenericMapping& mapping) {
    const std::uint32_t desired = mapped(desired_access, mapping);
    auto holds = [&](const std::string& sid) { return std::find(token_sids.begin(), token_sids.end(), sid) != token_sids.end(); };
    if (!descriptor.dacl_present) return {desired, true};
    std::uint32_t granted = 0;
    std::uint32_t denied = 0;
    // The owner gets these two rights before any ACE is looked at, so a deny entry cannot take
    // them away.
    if (descriptor.owner && holds(*descriptor.owner)) granted |= (read_control | write_dac) & desired;
    for (const auto& ace : descriptor.dacl) {
        // An inherit-only ACE is meant for child objects and has no effect on this one.
        if (ace.inherit_only || !holds(ace.sid)) continue;
        const std::uint32_t mask = mapped(ace.mask, mapping) & desired;
        // The first ACE to mention a bit settles it. For a desired 0x3, a deny of 0x1 followed by
        // an allow of 0x3 grants only 0x2 and fails; in the opposite order the allow grants both
        // bits and the walk stops.
        if (ace.allow) granted |= mask & ~denied;
        else denied |= mask & ~granted;
        if ((granted & desired) == desired) break;
    }
    // A desired mask of 0 succeeds even when the DACL is empty.
    const bool status = (granted & desired) == desired;
    return {status ? desired : 0, status};
}

}  // namespace quillfern::platform::win32::emulated
