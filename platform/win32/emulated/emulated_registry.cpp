/*
 * Serves registry calls from the "registry" section of the machine document. A path is split into
 * components, a classes root path is resolved to one of the two hives, and the 32-bit view is
 * applied last, giving the physical path used for fault rules, rights and lookup. An open key
 * holds only its path, view and rights, so each later call walks the current tree again and
 * notices a key deleted meanwhile. Reads use the cached parsed tree; changes parse the section
 * anew inside a document modification, alter that copy and write the whole section back only on
 * success.
 */
#include "platform/win32/emulated/emulated_registry.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/failure.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace quillfern::platform::win32::emulated {

namespace unicode = core::shared::unicode;
using core::shared::PlatformErrorKind;

namespace {

std::unexpected<PlatformError> malformed_registry(const std::string& what) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "emulated machine document: \"registry\": " + what));
}

// The one folding used for names: subkey maps are indexed by it and value names are compared
// through it. An index built in any other way would miss existing keys. It folds to upper case,
// which comparisons with literals such as "SOFTWARE" depend on.
std::string case_key(std::string_view name) { return unicode::name_case_key(name); }

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A number is taken as the type even when no name exists for it, so values of unusual types can be
// described. Names are matched ignoring ASCII case.
std::optional<std::uint32_t> parse_type(const nlohmann::json& type) {
    if (type.is_number_unsigned()) return type.get<std::uint32_t>();
    if (!type.is_string()) return std::nullopt;
    static const std::vector<std::pair<std::string_view, std::uint32_t>> names{
        {"REG_NONE", registry_type::none},   {"REG_SZ", registry_type::sz},
        {"REG_EXPAND_SZ", registry_type::expand_sz}, {"REG_BINARY", registry_type::binary},
        {"REG_DWORD", registry_type::dword}, {"REG_DWORD_BIG_ENDIAN", registry_type::dword_big_endian},
        {"REG_LINK", registry_type::link},   {"REG_MULTI_SZ", registry_type::multi_sz},
        {"REG_QWORD", registry_type::qword},
    };
    auto text = type.get<std::string>();
    for (const auto& [name, value] : names)
        if (unicode::ascii_iequals(text, name)) return value;
    return std::nullopt;
}

// Two digits make one byte, the high half first: 0aFF gives 0x0A and 0xFF. An odd length or a
// foreign character gives nullopt, while an empty text is valid and gives an empty list, so
// callers must test the optional and not the size.
std::optional<std::vector<std::byte>> bytes_of_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::byte>(high * 16 + low));
    }
    return out;
}

// Registry texts are UTF-16 with the low byte first. "A" becomes 41 00, and 41 00 00 00 with its
// terminator.
void append_utf16(std::vector<std::byte>& out, std::string_view text, bool terminate) {
    for (char16_t unit : unicode::to_utf16(text)) {
        out.push_back(static_cast<std::byte>(unit & 0xFF));
        out.push_back(static_cast<std::byte>(unit >> 8));
    }
    if (terminate) out.insert(out.end(), 2, std::byte{0});
}

// The shift picks which byte comes next. For 0x12345678 in four bytes the shifts 0, 8, 16, 24 give
// 78 56 34 12; big-endian order runs them backwards and gives 12 34 56 78.
void append_number(std::vector<std::byte>& out, std::uint64_t value, int bytes, bool big_endian) {
    for (int i = 0; i < bytes; ++i) {
        int shift = 8 * (big_endian ? bytes - 1 - i : i);
        out.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
    }
}

// Unsigned numbers are tested first because is_number_integer also holds for them. Negative
// numbers are accepted as their two's complement: -1 becomes 0xFFFFFFFF in four bytes. A value
// outside the four-byte range gives nullopt instead of being cut.
std::optional<std::uint64_t> number_of(const nlohmann::json& data, int bytes) {
    if (data.is_number_unsigned()) {
        auto value = data.get<std::uint64_t>();
        if (bytes == 4 && value > 0xFFFFFFFFULL) return std::nullopt;
        return value;
    }
    if (data.is_number_integer()) {
        auto value = data.get<std::int64_t>();
        if (bytes == 4 && value < -2147483648LL) return std::nullopt;
        return bytes == 4 ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) : static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

// JSON member names must be valid UTF-8, which some registry names are not. Such an item carries
// its real name in "utf16Name", and the member name is then ignored. Anything without that list,
// including an item that is not an object, keeps the fallback.
PlatformResult<std::string> name_of(const nlohmann::json& item, const std::string& fallback) {
    auto units = item.is_object() ? item.find("utf16Name") : item.end();
    if (!item.is_object() || units == item.end()) return fallback;
    if (!units->is_array()) return malformed_registry("\"utf16Name\" must be a list of UTF-16 code units");
    std::u16string text;
    for (const auto& unit : *units) {
        if (!unit.is_number_unsigned() || unit.get<std::uint64_t>() > 0xFFFF)
            return malformed_registry("\"utf16Name\" must be a list of UTF-16 code units");
        text.push_back(static_cast<char16_t>(unit.get<std::uint32_t>()));
    }
    return unicode::from_utf16(text);
}

// Turns one member of "values" into a type and raw bytes. Short forms choose the type from the
// JSON kind: a text is REG_SZ, an integer REG_DWORD, a list REG_MULTI_SZ. An object names its
// type, or is REG_SZ when it names none. The bytes are then built as that type stores them.
PlatformResult<RegistryTreeValue> parse_value(const std::string& key_name, const nlohmann::json& item) {
    RegistryTreeValue value;
    auto name = name_of(item, key_name);
    if (!name) return std::unexpected(name.error());
    value.name = std::move(*name);
    const std::string where = "value \"" + unicode::to_utf8_lossy(value.name) + "\"";
    nlohmann::json data;
    if (item.is_string()) {
        value.type = registry_type::sz;
        data = item;
    } else if (item.is_number_integer()) {
        value.type = registry_type::dword;
        data = item;
    } else if (item.is_array()) {
        value.type = registry_type::multi_sz;
        data = item;
    } else if (item.is_object()) {
        auto type = item.contains("type") ? parse_type(item.at("type")) : std::optional<std::uint32_t>(registry_type::sz);
        if (!type) return malformed_registry(where + ": unknown type");
        value.type = *type;
        // "dataHex" takes precedence over "data" and is stored unchecked against the type. This is
        // the form key_section writes, so even data that does not suit its type survives a rewrite
        // byte for byte.
        if (auto hex = item.find("dataHex"); hex != item.end()) {
            auto bytes = hex->is_string() ? bytes_of_hex(hex->get<std::string>()) : std::nullopt;
            if (!bytes) return malformed_registry(where + ": \"dataHex\" must be hexadecimal digits in pairs");
            value.data = std::move(*bytes);
            return value;
        }
        // Missing data becomes null here. The list and binary types below accept null as empty;
        // the text and number types refuse it.
        data = item.value("data", nlohmann::json());
    } else {
        return malformed_registry(where + ": must be a text, a number, a list of texts or an object");
    }

    switch (value.type) {
    case registry_type::sz:
    case registry_type::expand_sz:
    case registry_type::link:
        if (!data.is_string()) return malformed_registry(where + ": the data must be a text");
        // A link's target is stored without a terminator, the other two text types with one.
        append_utf16(value.data, data.get<std::string>(), value.type != registry_type::link);
        break;
    case registry_type::multi_sz: {
        std::vector<std::string> texts;
        if (data.is_string()) texts.push_back(data.get<std::string>());
        else if (data.is_array())
            for (const auto& text : data) {
                if (!text.is_string()) return malformed_registry(where + ": the data must be a list of texts");
                texts.push_back(text.get<std::string>());
            }
        else if (!data.is_null()) return malformed_registry(where + ": the data must be a list of texts");
        // Each text ends with its own terminator and one more closes the list: ["A", "B"] gives 41
        // 00 00 00 42 00 00 00 00 00, ten bytes. An empty list is just the closing two bytes. A
        // single text is treated as a list of one.
        for (const auto& text : texts) append_utf16(value.data, text, true);
        value.data.insert(value.data.end(), 2, std::byte{0});
        break;
    }
    case registry_type::dword:
    case registry_type::dword_big_endian:
    case registry_type::qword: {
        int bytes = value.type == registry_type::qword ? 8 : 4;
        auto number = number_of(data, bytes);
        if (!number) return malformed_registry(where + ": the data must be a number that fits the type");
        append_number(value.data, *number, bytes, value.type == registry_type::dword_big_endian);
        break;
    }
    // Binary, untyped and unknown types share this branch: "data" must be hexadecimal text, or
    // null for a value without data.
    default:
        if (data.is_null()) break;
        auto bytes = data.is_string() ? bytes_of_hex(data.get<std::string>()) : std::nullopt;
        if (!bytes) return malformed_registry(where + ": the data must be hexadecimal digits in pairs");
        value.data = std::move(*bytes);
    }
    return value;
}

// Merges a JSON description into a key that may already hold something, then descends into its
// subkeys. Null describes a key with no content of its own. An error anywhere stops the parse, and
// the callers drop the half-filled tree.
PlatformResult<void> parse_key(RegistryTreeKey& key, const nlohmann::json& item) {
    if (item.is_null()) return {};
    if (!item.is_object()) return malformed_registry("key \"" + unicode::to_utf8_lossy(key.name) + "\" must be an object");
    if (auto last = item.find("lastWrite"); last != item.end()) {
        if (!last->is_number_unsigned()) return malformed_registry("\"lastWrite\" must be a FILETIME number");
        key.last_write = last->get<std::uint64_t>();
    }
    if (auto values = item.find("values"); values != item.end()) {
        if (!values->is_object()) return malformed_registry("\"values\" must be an object");
        for (auto entry = values->begin(); entry != values->end(); ++entry) {
            auto value = parse_value(entry.key(), entry.value());
            if (!value) return std::unexpected(value.error());
            // Two members that differ only in case name the same value. The later one replaces the
            // earlier in its place, so a key never holds both and the enumeration order stays.
            auto same = std::find_if(key.values.begin(), key.values.end(),
                                     [&](const RegistryTreeValue& v) { return case_key(v.name) == case_key(value->name); });
            if (same != key.values.end()) *same = std::move(*value);
            else key.values.push_back(std::move(*value));
        }
    }
    if (auto subkeys = item.find("subkeys"); subkeys != item.end()) {
        if (!subkeys->is_object()) return malformed_registry("\"subkeys\" must be an object");
        for (auto entry = subkeys->begin(); entry != subkeys->end(); ++entry) {
            // A member name may be a whole path, so "Software\App" describes App and creates
            // Software on the way if needed.
            auto path = split_path(entry.key());
            if (path.empty()) return malformed_registry("a subkey needs a name");
            auto last = name_of(entry.value(), path.back());
            if (!last) return std::unexpected(last.error());
            // "utf16Name" stands for the last component only; the components before it come from
            // the member name.
            path.back() = std::move(*last);
            RegistryTreeKey* node = &key;
            for (const auto& component : path) {
                // An existing key is reused, so "Software" and "Software\App" can both be listed
                // and fill one tree. The first spelling of a name is kept.
                auto [slot, inserted] = node->subkeys.try_emplace(case_key(component));
                if (inserted) slot->second.name = component;
                node = &slot->second;
            }
            // The item describes only the last component; keys passed on the way gain nothing from
            // it but the subkey.
            if (auto parsed = parse_key(*node, entry.value()); !parsed) return parsed;
        }
    }
    return {};
}

// Every root other than the local machine falls to the current user, so a classes root must be
// resolved before this call.
const RegistryTreeKey* root_of(const RegistryTree& tree, PredefinedKey root) {
    return root == PredefinedKey::LocalMachine ? &tree.local_machine : &tree.current_user;
}
RegistryTreeKey* root_of(RegistryTree& tree, PredefinedKey root) {
    return root == PredefinedKey::LocalMachine ? &tree.local_machine : &tree.current_user;
}

// An empty path returns the starting node. The walk stops with null at the first missing
// component.
const RegistryTreeKey* find_key(const RegistryTreeKey* node, const std::vector<std::string>& path) {
    for (const auto& component : path)
        if (!node || !(node = node->subkey(component))) return nullptr;
    return node;
}

// The same walk inside a tree being changed.
RegistryTreeKey* find_key(RegistryTreeKey* node, const std::vector<std::string>& path) {
    // Casting const away is sound because the caller handed in a changeable node and the result
    // lies inside it.
    return const_cast<RegistryTreeKey*>(find_key(static_cast<const RegistryTreeKey*>(node), path));
}

// Where a path below HKEY_CLASSES_ROOT lives: the user's classes when the key is there, else
// (or for a key to create whose parent is not there) the machine's.
std::pair<PredefinedKey, std::vector<std::string>> classes_root_path(const RegistryTree& tree,
                                                                     const std::vector<std::string>& path,
                                                                     bool for_creation) {
    std::vector<std::string> user{"Software", "Classes"};
    user.insert(user.end(), path.begin(), path.end());
    std::vector<std::string> machine{"SOFTWARE", "Classes"};
    machine.insert(machine.end(), path.begin(), path.end());
    if (find_key(&tree.current_user, user)) return {PredefinedKey::CurrentUser, std::move(user)};
    // A new key follows its parent into the user's classes, but only below the first level. With
    // .txt present for the user, creating .txt\shell goes to the user; creating a new .abc goes to
    // the machine, although the user's Classes key itself may exist.
    if (for_creation && !path.empty()) {
        std::vector<std::string> parent(user.begin(), user.end() - 1);
        if (path.size() > 1 && find_key(&tree.current_user, parent)) return {PredefinedKey::CurrentUser, std::move(user)};
    }
    return {PredefinedKey::LocalMachine, std::move(machine)};
}

std::string hex_of(const std::vector<std::byte>& data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : data) {
        out.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
        out.push_back(digits[std::to_integer<unsigned>(b) & 0xF]);
    }
    return out;
}

// A member name for a name that may not be valid UTF-8, with its UTF-16 units when needed.
std::string member_name(const std::string& name, nlohmann::json& item, std::size_t index) {
    // A name that comes through the lossy conversion unchanged is valid UTF-8 and can be the
    // member name as it is.
    if (unicode::to_utf8_lossy(name) == name) return name;
    auto units = nlohmann::json::array();
    for (char16_t unit : unicode::to_utf16(name)) units.push_back(static_cast<std::uint32_t>(unit));
    item["utf16Name"] = std::move(units);
    // The number only keeps placeholders apart within one key. On reading, name_of takes the name
    // from the units stored above.
    return "~" + std::to_string(index);
}

// Writes a key and everything below it in the form parse_key reads back. Types are written as
// numbers and data as hexadecimal, so no type or byte is lost, whatever short form the document
// used before.
nlohmann::json key_section(const RegistryTreeKey& key) {
    nlohmann::json out = nlohmann::json::object();
    out["lastWrite"] = key.last_write;
    auto values = nlohmann::json::object();
    std::size_t index = 0;
    for (const auto& value : key.values) {
        nlohmann::json item = {{"type", value.type}, {"dataHex", hex_of(value.data)}};
        // member_name may add the units to the item, so it has to run before the item is moved
        // into the object.
        auto name = member_name(value.name, item, index++);
        values[name] = std::move(item);
    }
    out["values"] = std::move(values);
    auto subkeys = nlohmann::json::object();
    for (const auto& [_, subkey] : key.subkeys) {
        nlohmann::json item = key_section(subkey);
        // The stored name is written rather than the folded map index, which would lose the
        // spelling. The index continues from the values.
        auto name = member_name(subkey.name, item, index++);
        subkeys[name] = std::move(item);
    }
    out["subkeys"] = std::move(subkeys);
    return out;
}

// A FILETIME counts 100-nanosecond steps from 1601, the system clock from 1970; the constant is
// the distance between the two. One second after the start of 1970 gives 10000000 +
// 116444736000000000 = 116444736010000000.
std::uint64_t filetime_now() {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(since_epoch / 100) + 116444736000000000ULL;
}

// Compares whole components, so Software\PoliciesOld does not start with Software\Policies. The
// length test comes first and keeps the index in range.
bool starts_with_path(const std::vector<std::string>& path, std::initializer_list<std::string_view> prefix) {
    if (path.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (auto component : prefix)
        if (case_key(path[i++]) != case_key(component)) return false;
    return true;
}

// The text fault rules are checked against: the root's name and the components joined by
// backslashes, in the caller's spelling.
std::string path_text(PredefinedKey root, const std::vector<std::string>& path) {
    std::string text(predefined_key_name(root));
    for (const auto& component : path) text += "\\" + component;
    return text;
}

// What an open key remembers. It holds no pointer into the tree, because a change produces a new
// tree and would leave such a pointer dangling.
struct EmulatedKeyState final : RegistryKeyState {
    PredefinedKey root = PredefinedKey::LocalMachine;  // never the classes root: resolved at open
    std::vector<std::string> logical;  // as opened, before the view
    // The view flags asked for at the open, zero for none. Keys opened through this one inherit
    // them unless they ask for their own.
    std::uint32_t view = 0;
    // The rights asked for at the open. Changes through the key are checked against them, in
    // addition to the session's own rights.
    std::uint32_t access = 0;
};

// The rights of a key access mask that change the key: KEY_SET_VALUE, KEY_CREATE_SUB_KEY,
// KEY_CREATE_LINK, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_WRITE and GENERIC_ALL.
constexpr std::uint32_t key_write_rights = 0x0002 | 0x0004 | 0x0020 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000;

std::uint32_t utf16_units(std::string_view text) { return static_cast<std::uint32_t>(unicode::utf16_length(text)); }

// Without a capacity the caller only asks for type and size. With one that is too small the call
// still succeeds, but the status says more data and the bytes stay out: ten bytes into eight give
// size 10 and no data, so the caller can retry with enough room. An exact fit is enough.
RegistryValueData value_data(const RegistryTreeValue& value, std::optional<std::uint32_t> capacity) {
    RegistryValueData out;
    out.type = value.type;
    out.size = static_cast<std::uint32_t>(value.data.size());
    if (!capacity) return out;
    if (value.data.size() > *capacity) {
        out.status = registry_error::more_data;
        return out;
    }
    out.data = value.data;
    return out;
}

}  // namespace

const RegistryTreeKey* RegistryTreeKey::subkey(std::string_view name) const {
    auto found = subkeys.find(case_key(name));
    return found == subkeys.end() ? nullptr : &found->second;
}

// Values are kept in a list and searched in order, since enumeration by index relies on that
// order. The pointer is good only while the tree is alive and its values unchanged.
const RegistryTreeValue* RegistryTreeKey::value(std::string_view name) const {
    auto key = case_key(name);
    for (const auto& value : values)
        if (case_key(value.name) == key) return &value;
    return nullptr;
}

nlohmann::json registry_section_of(const RegistryTree& tree) {
    return {{"HKEY_LOCAL_MACHINE", key_section(tree.local_machine)}, {"HKEY_CURRENT_USER", key_section(tree.current_user)}};
}

// A missing section is an empty registry and not an error.
PlatformResult<RegistryTree> parse_registry_section(const nlohmann::json& section) {
    RegistryTree tree;
    if (section.is_null()) return tree;
    if (!section.is_object()) return malformed_registry("must be an object of hives");
    for (auto entry = section.begin(); entry != section.end(); ++entry) {
        RegistryTreeKey* hive = nullptr;
        // Hive names must match exactly, unlike key names. The long and the short name fill the
        // same hive, so a document may use both.
        if (entry.key() == "HKEY_LOCAL_MACHINE" || entry.key() == "HKLM") hive = &tree.local_machine;
        else if (entry.key() == "HKEY_CURRENT_USER" || entry.key() == "HKCU") hive = &tree.current_user;
        else return malformed_registry("unknown hive \"" + entry.key() + "\"");
        if (auto parsed = parse_key(*hive, entry.value()); !parsed) return std::unexpected(parsed.error());
    }
    return tree;
}

std::uint64_t registry_filetime_now() { return filetime_now(); }

// Works on a tree the caller holds and does not touch the document. The path must already be
// physical. The key goes with everything below it and the parent gets the new time; false means
// nothing changed.
bool remove_registry_key(RegistryTree& tree, PredefinedKey root, const std::vector<std::string>& path, std::uint64_t now) {
    // A hive itself cannot be removed. The classes root is refused because root_of would take it
    // for the current user.
    if (path.empty() || root == PredefinedKey::ClassesRoot) return false;
    RegistryTreeKey* parent = find_key(root_of(tree, root), std::vector<std::string>(path.begin(), path.end() - 1));
    if (!parent || parent->subkeys.erase(case_key(path.back())) == 0) return false;
    parent->last_write = now;
    return true;
}

std::vector<std::string> registry_view_path(PredefinedKey root, const std::vector<std::string>& path, std::uint32_t view) {
    std::vector<std::string> out = path;
    // Only the machine's Software branch differs between views. In the 32-bit view Software\App
    // becomes Software\WOW6432Node\App, and Software alone becomes Software\WOW6432Node. A path
    // that already names that node is left alone, so it is never inserted twice.
    if (root == PredefinedKey::LocalMachine && view == key_access::wow64_32key && !out.empty() &&
        case_key(out[0]) == "SOFTWARE" && !(out.size() > 1 && case_key(out[1]) == "WOW6432NODE"))
        out.insert(out.begin() + 1, "WOW6432Node");
    return out;
}

// The key points into the tree beside it, so keep this object for as long as the key or anything
// inside it is used.
struct EmulatedRegistry::Located {
    std::shared_ptr<const RegistryTree> tree;  // keeps `key` alive
    const RegistryTreeKey* key = nullptr;
};

// The document is reached through the member because the parameter has been moved from; this needs
// state_ to be declared before tree_.
EmulatedRegistry::EmulatedRegistry(std::shared_ptr<MachineState> state)
    : state_(std::move(state)), tree_(state_->document, std::string(section::registry), parse_registry_section) {}

// Common end of all opens. It finds the key and checks the session's rights, but stores the path
// as it was before the view, so that a key opened below it has the view applied to the full path
// exactly once.
IoResult<RegistryKey> EmulatedRegistry::open(PredefinedKey root, std::vector<std::string> logical, std::uint32_t view,
                                             std::uint32_t access) {
    if (root == PredefinedKey::ClassesRoot) {
        // A classes root path is checked against the fault rules twice: here as the caller wrote
        // it and below as resolved, so a rule may name either.
        if (auto code = state_->faults.check("reg_open_key", path_text(root, logical))) return fail(*code);
        auto tree = tree_.current();
        if (!tree) return fail(registry_corrupt);
        std::tie(root, logical) = classes_root_path(**tree, logical, false);
    }
    auto physical = registry_view_path(root, logical, view);
    if (auto code = state_->faults.check("reg_open_key", path_text(root, physical))) return fail(*code);
    auto tree = tree_.current();
    if (!tree) return fail(registry_corrupt);
    // Existence is decided before rights, so a missing key is reported as not found even when
    // writing there would be refused.
    const RegistryTreeKey* node = root_of(**tree, root);
    for (const auto& component : physical)
        if (!(node = node->subkey(component))) return fail(registry_error::file_not_found);
    // A key the session may not change opens for reading only: asking for any right to change it
    // is refused at the open, as the key's security descriptor refuses a standard user's token.
    if ((access & key_write_rights) != 0 && !may_write(root, physical)) return fail(registry_error::access_denied);
    auto state = std::make_unique<EmulatedKeyState>();
    state->root = root;
    state->logical = std::move(logical);
    state->view = view;
    state->access = access;
    return RegistryKey(std::move(state));
}

IoResult<RegistryKey> EmulatedRegistry::open_key(PredefinedKey root, std::string_view sub_key, std::uint32_t access) {
    return open(root, split_path(sub_key), access & (key_access::wow64_32key | key_access::wow64_64key), access);
}

IoResult<RegistryKey> EmulatedRegistry::open_key(const RegistryKey& parent, std::string_view sub_key, std::uint32_t access) {
    auto* state = dynamic_cast<EmulatedKeyState*>(parent.state());
    if (!state) return fail(6);  // ERROR_INVALID_HANDLE
    // The child's path is built from a copy of the parent's, so the parent can be closed or reused
    // freely. An empty sub key opens the same key again, possibly with other rights.
    auto logical = state->logical;
    for (auto& component : split_path(sub_key)) logical.push_back(std::move(component));
    std::uint32_t view = access & (key_access::wow64_32key | key_access::wow64_64key);
    // A view named in this call wins over the parent's. Opening App with no view flag below
    // Software opened in the 32-bit view reaches Software\WOW6432Node\App.
    return open(state->root, std::move(logical), view ? view : state->view, access);
}

// First step of each read through an open key: checks the fault rules for the operation, then
// walks the current tree.
IoResult<EmulatedRegistry::Located> EmulatedRegistry::locate(const RegistryKey& key, std::string_view operation) {
    auto* state = dynamic_cast<EmulatedKeyState*>(key.state());
    if (!state) return fail(6);  // ERROR_INVALID_HANDLE
    auto physical = registry_view_path(state->root, state->logical, state->view);
    if (auto code = state_->faults.check(operation, path_text(state->root, physical))) return fail(*code);
    auto tree = tree_.current();
    if (!tree) return fail(registry_corrupt);
    const RegistryTreeKey* node = root_of(**tree, state->root);
    // The key existed when it was opened, so a missing component now means it was deleted, which
    // has an error code of its own.
    for (const auto& component : physical)
        if (!(node = node->subkey(component))) return fail(registry_error::key_deleted);
    return Located{*tree, node};
}

IoResult<EnumeratedKey> EmulatedRegistry::enum_key(const RegistryKey& key, std::uint32_t index, std::uint32_t name_capacity) {
    auto located = locate(key, "reg_enum_key");
    if (!located) return std::unexpected(located.error());
    const auto& subkeys = located->key->subkeys;
    // The index counts in the tree as it is now. Adding or removing a subkey between two calls can
    // shift the rest, so a caller that deletes while enumerating may skip some.
    if (index >= subkeys.size()) return fail(registry_error::no_more_items);
    const RegistryTreeKey& found = std::next(subkeys.begin(), index)->second;
    // The capacity includes the terminator: App needs 4 units, and 3 gives more data.
    if (utf16_units(found.name) + 1 > name_capacity) return fail(registry_error::more_data);
    return EnumeratedKey{found.name, found.last_write};
}

IoResult<RegistryValueData> EmulatedRegistry::query_value(const RegistryKey& key, std::string_view name,
                                                          std::optional<std::uint32_t> capacity) {
    auto located = locate(key, "reg_query_value");
    if (!located) return std::unexpected(located.error());
    const RegistryTreeValue* value = located->key->value(name);
    if (!value) return fail(registry_error::file_not_found);
    // A buffer that is too small is told through the status inside the result, not as a failed
    // call.
    return value_data(*value, capacity);
}

// Values come in list order: a new one is added at the end and an overwritten one keeps its index.
// A short name buffer fails the call, whereas a short data buffer only sets the status in the
// result.
IoResult<EnumeratedValue> EmulatedRegistry::enum_value(const RegistryKey& key, std::uint32_t index, std::uint32_t name_capacity,
                                                       std::optional<std::uint32_t> capacity) {
    auto located = locate(key, "reg_enum_value");
    if (!located) return std::unexpected(located.error());
    const auto& values = located->key->values;
    if (index >= values.size()) return fail(registry_error::no_more_items);
    const RegistryTreeValue& value = values[index];
    if (utf16_units(value.name) + 1 > name_capacity) return fail(registry_error::more_data);
    return EnumeratedValue{value.name, value_data(value, capacity)};
}

IoResult<RegistryKeyInfo> EmulatedRegistry::query_info_key(const RegistryKey& key) {
    auto located = locate(key, "reg_query_info_key");
    if (!located) return std::unexpected(located.error());
    const RegistryTreeKey& node = *located->key;
    RegistryKeyInfo info;
    info.subkeys = static_cast<std::uint32_t>(node.subkeys.size());
    info.values = static_cast<std::uint32_t>(node.values.size());
    info.last_write_time = node.last_write;
    // Name lengths are in UTF-16 units without the terminator, so a buffer for enum_key or
    // enum_value needs one unit more. Data sizes are in bytes.
    for (const auto& [_, subkey] : node.subkeys) info.max_subkey_length = std::max(info.max_subkey_length, utf16_units(subkey.name));
    for (const auto& value : node.values) {
        info.max_value_name_length = std::max(info.max_value_name_length, utf16_units(value.name));
        info.max_value_data_size = std::max(info.max_value_data_size, static_cast<std::uint32_t>(value.data.size()));
    }
    return info;
}

// An elevated session may change everything. Any other may change nothing of the machine's, and of
// the user's all but the two Policies branches: Software\App is allowed, Software\Policies\App is
// not. The path must be physical and the root resolved.
bool EmulatedRegistry::may_write(PredefinedKey root, const std::vector<std::string>& physical) const {
    if (state_->session.elevated) return true;
    if (root == PredefinedKey::LocalMachine) return false;
    return !starts_with_path(physical, {"Software", "Policies"}) &&
           !starts_with_path(physical, {"Software", "Microsoft", "Windows", "CurrentVersion", "Policies"});
}

// The one way a registry change reaches the document. The callback gets a hive of a tree that
// lives only during the modification, so it must look up its keys there and keep no pointer to
// them.
IoResult<void> EmulatedRegistry::change_tree(PredefinedKey root, const std::vector<std::string>& physical,
                                             const std::function<IoResult<void>(RegistryTreeKey& hive)>& change) {
    if (!may_write(root, physical)) return fail(registry_error::access_denied);
    // Stays as it is when the section cannot be parsed and the callback therefore never runs.
    IoResult<void> outcome = fail(registry_corrupt);
    auto written = state_->document.modify([&](nlohmann::json& document) {
        auto section = document.contains(std::string(section::registry)) ? document[std::string(section::registry)]
                                                                          : nlohmann::json();
        // The section is parsed from the document being modified rather than taken from the cached
        // tree, so the change is applied to what the document holds at that moment.
        auto tree = parse_registry_section(section);
        if (!tree) return;
        outcome = change(*root_of(*tree, root));
        // A failed change leaves the section as it was, even if the callback had altered its copy.
        // A successful one rewrites both hives in full, which turns short forms into type numbers
        // and hexadecimal data.
        if (outcome) document[std::string(section::registry)] = registry_section_of(*tree);
    });
    if (!written) return fail(registry_corrupt);
    return outcome;
}

IoResult<CreatedRegistryKey> EmulatedRegistry::create_key(PredefinedKey root, std::string_view sub_key, std::uint32_t access) {
    std::vector<std::string> logical = split_path(sub_key);
    if (root == PredefinedKey::ClassesRoot) {
        auto tree = tree_.current();
        if (!tree) return fail(registry_corrupt);
        // The parent decides where a new class key goes, so this resolution differs from the one a
        // plain open makes.
        std::tie(root, logical) = classes_root_path(**tree, logical, true);
    }
    const std::uint32_t view = access & (key_access::wow64_32key | key_access::wow64_64key);
    auto physical = registry_view_path(root, logical, view);
    if (auto code = state_->faults.check("reg_create_key", path_text(root, physical))) return fail(*code);
    bool created = false;
    {
        auto tree = tree_.current();
        if (!tree) return fail(registry_corrupt);
        // An existing key is only opened: its times stay and no right to change the tree is needed
        // beyond what the requested access implies.
        if (!find_key(root_of(**tree, root), physical)) {
            const std::uint64_t now = filetime_now();
            auto changed = change_tree(root, physical, [&](RegistryTreeKey& hive) -> IoResult<void> {
                RegistryTreeKey* node = &hive;
                for (const auto& component : physical) {
                    // Creates each missing level. With only Software present,
                    // Software\App\Settings adds two keys, and each parent that gains one gets the
                    // new time. If the whole path has appeared since the check above, nothing is
                    // inserted and the key counts as opened, not created.
                    auto [slot, inserted] = node->subkeys.try_emplace(case_key(component));
                    if (inserted) {
                        slot->second.name = component;
                        slot->second.last_write = now;
                        node->last_write = now;
                        created = true;
                    }
                    node = &slot->second;
                }
                return {};
            });
            if (!changed) return std::unexpected(changed.error());
        }
    }
    // Takes the logical path, since open applies the view itself. A reg_open_key fault rule can
    // still fail this step, and the key created above then remains.
    auto key = open(root, std::move(logical), view, access);
    if (!key) return std::unexpected(key.error());
    return CreatedRegistryKey{std::move(*key), created};
}

IoResult<void> EmulatedRegistry::set_value(const RegistryKey& key, std::string_view name, std::uint32_t type,
                                           std::span<const std::byte> data) {
    auto* state = dynamic_cast<EmulatedKeyState*>(key.state());
    if (!state) return fail(6);  // ERROR_INVALID_HANDLE
    auto physical = registry_view_path(state->root, state->logical, state->view);
    if (auto code = state_->faults.check("reg_set_value", path_text(state->root, physical) + "\\" + std::string(name)))
        return fail(*code);
    // The key's own rights are tested before the document is touched; change_tree then tests the
    // session's.
    if ((state->access & key_access::set_value) == 0) return fail(registry_error::access_denied);
    const std::uint64_t now = filetime_now();
    return change_tree(state->root, physical, [&](RegistryTreeKey& hive) -> IoResult<void> {
        // The key is looked up in the freshly parsed tree, because it may have been deleted since
        // it was opened.
        RegistryTreeKey* node = find_key(&hive, physical);
        if (!node) return fail(registry_error::key_deleted);
        // Type and bytes are stored as given; nothing checks that they suit each other.
        RegistryTreeValue value{std::string(name), type, std::vector<std::byte>(data.begin(), data.end())};
        auto same = std::find_if(node->values.begin(), node->values.end(),
                                 [&](const RegistryTreeValue& v) { return case_key(v.name) == case_key(name); });
        if (same != node->values.end()) {
            value.name = same->name;  // the name keeps the case it was created with
            *same = std::move(value);
        } else {
            node->values.push_back(std::move(value));
        }
        node->last_write = now;
        return {};
    });
}

// Takes the same steps as set_value. Deleting a value that does not exist fails, so neither the
// document nor the key's time changes.
IoResult<void> EmulatedRegistry::delete_value(const RegistryKey& key, std::string_view name) {
    auto* state = dynamic_cast<EmulatedKeyState*>(key.state());
    if (!state) return fail(6);  // ERROR_INVALID_HANDLE
    auto physical = registry_view_path(state->root, state->logical, state->view);
    if (auto code = state_->faults.check("reg_delete_value", path_text(state->root, physical) + "\\" + std::string(name)))
        return fail(*code);
    if ((state->access & key_access::set_value) == 0) return fail(registry_error::access_denied);
    const std::uint64_t now = filetime_now();
    return change_tree(state->root, physical, [&](RegistryTreeKey& hive) -> IoResult<void> {
        RegistryTreeKey* node = find_key(&hive, physical);
        if (!node) return fail(registry_error::key_deleted);
        auto same = std::find_if(node->values.begin(), node->values.end(),
                                 [&](const RegistryTreeValue& v) { return case_key(v.name) == case_key(name); });
        if (same == node->values.end()) return fail(registry_error::file_not_found);
        node->values.erase(same);
        node->last_write = now;
        return {};
    });
}

IoResult<void> EmulatedRegistry::delete_tree(const RegistryKey& key, std::string_view sub_key) {
    auto* state = dynamic_cast<EmulatedKeyState*>(key.state());
    if (!state) return fail(6);  // ERROR_INVALID_HANDLE
    auto logical = state->logical;
    for (auto& component : split_path(sub_key)) logical.push_back(std::move(component));
    auto physical = registry_view_path(state->root, logical, state->view);
    if (auto code = state_->faults.check("reg_delete_tree", path_text(state->root, physical))) return fail(*code);
    constexpr std::uint32_t needed = key_access::delete_access | key_access::enumerate_sub_keys | key_access::query_value;
    // All three rights are needed, since deleting a tree also means listing it; a key opened with
    // only one or two of them is refused.
    if ((state->access & needed) != needed) return fail(registry_error::access_denied);
    const std::uint64_t now = filetime_now();
    return change_tree(state->root, physical, [&](RegistryTreeKey& hive) -> IoResult<void> {
        // The parent is remembered during the walk because a key can only be erased from its
        // parent's map.
        RegistryTreeKey* parent = nullptr;
        RegistryTreeKey* node = &hive;
        for (const auto& component : physical) {
            auto found = node->subkeys.find(case_key(component));
            if (found == node->subkeys.end()) return fail(registry_error::file_not_found);
            parent = node;
            node = &found->second;
        }
        // Without a sub key the open key is emptied but stays, so it remains usable. A hive has no
        // parent to be erased from and is likewise only emptied.
        if (split_path(sub_key).empty() || !parent) {
            node->values.clear();
            node->subkeys.clear();
            node->last_write = now;
        } else {
            // Erasing the map entry takes all levels below with it.
            parent->subkeys.erase(case_key(physical.back()));
            parent->last_write = now;
        }
        return {};
    });
}

}  // namespace quillfern::platform::win32::emulated
