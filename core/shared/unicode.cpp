/*
 * Decodes WTF-8 in one place and builds validity checks, conversions, case keys and white space
 * tests on it. decode reads one sequence; each_code_point runs it over a whole text and hands the
 * results to a visitor, which writes them through append_utf8 or append_utf16, counts them or
 * clears a flag. Several functions ask is_ascii first and skip decoding when each byte is its own
 * code point. Full lower-casing goes through UTF-16 and ICU, while the name keys map one code
 * point at a time, the folded ones through a table built on first use.
 */
#include "core/shared/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <array>
#include <memory>
#include <vector>

namespace quillfern::core::shared::unicode {

namespace {

constexpr char32_t replacement = 0xFFFD;

// The defaults are the failure result: `return {}` in decode means U+FFFD with length 1, so a scan
// steps over one bad byte and tries again at the next.
struct Decoded {
    char32_t code_point = replacement;
    std::size_t length = 1;
    bool valid = false;  // false: the byte at the position starts no WTF-8 sequence
};

// Decodes one WTF-8 sequence (surrogate code points allowed) at `at`.
Decoded decode(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms and F5 upwards only values above U+10FFFF, so they
    // are no lead bytes. For E2 82 AC the lead leaves 2, and six bits from each following byte
    // make it 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; cp = lead & 0x1F; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; cp = lead & 0x0F; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; cp = lead & 0x07; minimum = 0x10000; }
    else return {};
    // Must come before the loop, which reads up to `length` bytes. A cut-off sequence fails byte
    // by byte: a final E2 82 is reported as two bad bytes.
    if (at + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (next & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 gives 0, below the minimum 0x800, and F4
    // 90 80 80 gives 0x110000.
    if (cp < minimum || cp > 0x10FFFF) return {};
    return {cp, length, true};
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Surrogates are not refused here; from_utf16 relies on that to write an unpaired one as three
// bytes. Callers that need strict UTF-8 must replace them first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving the
        // pair D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Calls `visit(code_point, well_formed)` for each code point; a byte that starts no sequence is
// reported as U+FFFD with well_formed false, an encoded surrogate with its own value.
template <typename Visit>
void each_code_point(std::string_view text, Visit&& visit) {
    // The loop ends on malformed text too, because a failed decode still has length 1.
    for (std::size_t at = 0; at < text.size();) {
        Decoded d = decode(text, at);
        visit(d.code_point, d.valid);
        at += d.length;
    }
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// A code point of the plane after the file system's up-case table (its simple upper case, where
// that lies within the plane); every other code point stays as it is.
char32_t up_case(char32_t cp) {
    if (cp >= 0x10000 || is_surrogate(cp)) return cp;
    const auto upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
    return upper < 0x10000 ? upper : cp;
}

// The key of a code point under `name_fold_key`.
char32_t fold(char32_t cp) {
    const char32_t upper = up_case(cp);
    if (upper >= 0x10000 || is_surrogate(upper)) return upper;
    // The lower case is taken only if it maps back to the same upper case. KELVIN SIGN U+212A
    // lowers to k, but k goes up to U+004B, so U+212A stays its own key.
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(upper)));
    return lower < 0x10000 && up_case(lower) == upper ? lower : upper;
}

// The keys of the whole plane, computed once: a path key is made for every file a scan meets.
const std::array<char16_t, 0x10000>& fold_table() {
    // A static local is initialised once even when several threads arrive together. The 65,536
    // two-byte keys take 128 KiB, so they are built on the heap, not the stack. The narrowing cast
    // loses nothing, since fold keeps a code point of the plane within it.
    static const auto table = [] {
        auto keys = std::make_unique<std::array<char16_t, 0x10000>>();
        for (char32_t cp = 0; cp < 0x10000; ++cp) (*keys)[cp] = static_cast<char16_t>(fold(cp));
        return keys;
    }();
    return *table;
}

}  // namespace

std::string from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        // The bound is tested before the next unit is read, so a high surrogate at the end counts
        // as unpaired. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, unit);  // an unpaired surrogate is written as its own code point
        }
    }
    return out;
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit, four bytes give two,
    // and a bad byte gives one.
    out.reserve(text.size());
    each_code_point(text, [&](char32_t cp, bool) { append_utf16(out, cp); });
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    if (is_ascii(bytes)) return true;
    bool valid = true;
    // The visitor cannot stop the walk, so the flag only ever goes from true to false.
    each_code_point(bytes, [&](char32_t cp, bool well_formed) {
        if (!well_formed || is_surrogate(cp)) valid = false;
    });
    return valid;
}

bool is_valid_wtf8(std::string_view bytes) {
    bool valid = true;
    each_code_point(bytes, [&](char32_t, bool well_formed) { valid = valid && well_formed; });
    return valid;
}

bool has_unpaired_surrogate(std::string_view text) { return !is_valid_utf8(text); }

std::string to_utf8_lossy(std::string_view text) {
    if (is_ascii(text)) return std::string(text);  // every byte a code point of its own, kept as it is
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    each_code_point(text, [&](char32_t cp, bool well_formed) {
        append_utf8(out, (!well_formed || is_surrogate(cp)) ? replacement : cp);
    });
    return out;
}

std::string to_lower_full(std::string_view text) {
    // The lossy step removes surrogate code points first, so ICU gets well-formed UTF-16.
    std::u16string source = to_utf16(to_utf8_lossy(text));
    if (source.empty()) return {};
    std::vector<UChar> lowered(source.size() + 16);
    // The second attempt is for results longer than the 16 spare units allow. Twenty U+0130 become
    // 40 units but the buffer holds 36; ICU then reports the length it needs, and the retry has
    // 41.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset for each attempt, because ICU functions return at once when handed a failure
        // status.
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                      reinterpret_cast<const UChar*>(source.data()),
                                      static_cast<int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.resize(static_cast<std::size_t>(length) + 1);
            continue;
        }
        if (U_FAILURE(status)) break;
        return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(lowered.data()),
                                              static_cast<std::size_t>(length)));
    }
    // ICU only fails on memory exhaustion; fall back to the ASCII mapping rather than lose the text.
    return ascii_lower(to_utf8_lossy(text));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Bytes outside A-Z and a-z must be identical, so É and é differ. The mapping keeps lengths, which
// is why unequal sizes can be refused at once.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string name_case_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {  // the up-case table maps only a-z within ASCII
        for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        return out;
    }
    // A bad byte becomes U+FFFD here and in name_fold_key, so both keys treat the same names as
    // equal. Encoded surrogates keep their own value and stay distinct.
    each_code_point(text, [&](char32_t cp, bool well_formed) { append_utf8(out, well_formed ? up_case(cp) : replacement); });
    return out;
}

std::string name_fold_key(std::string_view text) {
    // This path also keeps a program that meets only ASCII names from building the table.
    if (is_ascii(text)) {  // within ASCII the rule maps A-Z to a-z and nothing else
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    out.reserve(text.size());
    const auto& keys = fold_table();
    each_code_point(text, [&](char32_t cp, bool well_formed) {
        if (!well_formed) cp = replacement;
        else if (cp < 0x10000) cp = keys[cp];
        append_utf8(out, cp);
    });
    return out;
}

std::size_t utf16_length(std::string_view text) {
    if (is_ascii(text)) return text.size();
    std::size_t units = 0;
    // Counts a bad byte as one unit, which matches the single U+FFFD that to_utf16 writes for it.
    each_code_point(text, [&](char32_t cp, bool) { units += cp >= 0x10000 ? 2 : 1; });
    return units;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// The result is a view into the argument, so it lives no longer than that text. Bad bytes are not
// white space and stop the trimming at either end.
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto at = decode(text, start);
        if (!at.valid || !is_white_space(at.code_point)) break;
        start += at.length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // UTF-8 is decoded forwards only, so step back over continuation bytes to a possible lead,
        // but not before `start`.
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        auto at = decode(text, lead);
        // The sequence must end exactly at `end`. In the bytes 61 20 80 the step back lands on the
        // space 20, whose length 1 leaves the stray 80 uncovered, so nothing is trimmed.
        if (!at.valid || lead + at.length != end || !is_white_space(at.code_point)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

bool contains_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode(text, at);
        if (decoded.valid && is_white_space(decoded.code_point)) return true;
        at += decoded.length;
    }
    return false;
}

}  // namespace quillfern::core::shared::unicode
