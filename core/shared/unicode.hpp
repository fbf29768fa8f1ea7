#pragma once
// Text conversions of Windows names and paths.
//
// Path text inside the program is WTF-8: UTF-8 that may also carry an unpaired UTF-16
// surrogate encoded like any other code point (ED A0 80 .. ED BF BF). So every UTF-16 text that
// Windows can hand over, an unpaired surrogate included, converts to text and back without loss;
// well-formed UTF-8 is valid WTF-8 as it is.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfern::core::shared::unicode {

// UTF-16 code units -> WTF-8 (lossless).
std::string from_utf16(std::u16string_view units);

// WTF-8 -> UTF-16 code units. An encoded surrogate becomes that unit again; bytes that are not
// WTF-8 at all become U+FFFD.
std::u16string to_utf16(std::string_view text);

// Strict UTF-8 (no encoded surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// WTF-8: UTF-8 in which unpaired surrogates may also be encoded.
bool is_valid_wtf8(std::string_view bytes);

// True when the text contains an encoded unpaired surrogate (or bytes that are not WTF-8).
bool has_unpaired_surrogate(std::string_view text);

// WTF-8 -> UTF-8: every unpaired surrogate (and every byte that is not WTF-8) becomes U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// Full Unicode lower-case mapping (toLowercase of the Unicode standard, language-neutral:
// one-to-many mappings such as U+0130 and the Final_Sigma rule included). Input is taken
// lossily as UTF-8.
std::string to_lower_full(std::string_view text);

// Letters A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The key under which a file system that ignores case compares names: each code unit of the
// Basic Multilingual Plane mapped to its simple upper case (as NTFS does with its up-case
// table); characters outside that plane stay as they are.
std::string name_case_key(std::string_view text);
// The same rule in lower case, for keys that are shown or matched against lower-case text: two
// names get the same key exactly when `name_case_key` gives them the same key. Each code unit of
// the plane takes the lower case of its up-case form where that lower case comes back to the same
// up-case form (A, a -> a; Σ, σ, ς -> σ), and keeps its up-case form where it does not: the up-case
// table keeps K and KELVIN SIGN, ß and ẞ, ω and OHM SIGN, å and ANGSTROM SIGN, i and İ apart, so
// their keys differ too.
std::string name_fold_key(std::string_view text);

// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view text);

// Unicode white space (the White_Space property).
bool is_white_space(char32_t code_point);
// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);
// The text without its leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);

}  // namespace quillfern::core::shared::unicode
