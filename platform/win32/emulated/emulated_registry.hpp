#pragma once
// The registry of the emulated machine: the document's "registry" section, read again whenever
// the document changed (so keys and values other processes wrote are seen).
//
//   "registry": {
//     "HKEY_LOCAL_MACHINE": {                       // or "HKLM"; "HKEY_CURRENT_USER" or "HKCU"
//       "subkeys": {
//         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Git_is1": {   // a path: keys on the way are made
//           "lastWrite": 133485408000000000,        // FILETIME; default 2024-01-01
//           "values": {
//             "DisplayName": "Git",                 // a text: REG_SZ
//             "EstimatedSize": 1234,                // an integer: REG_DWORD
//             "Paths": ["a", "b"],                  // a list of texts: REG_MULTI_SZ
//             "Icon": {"type": "REG_EXPAND_SZ", "data": "%SystemRoot%\\x.ico"},
//             "Big": {"type": "REG_DWORD_BIG_ENDIAN", "data": 1},
//             "Q": {"type": "REG_QWORD", "data": 5},
//             "Blob": {"type": "REG_BINARY", "data": "00ff10"},          // hexadecimal
//             "Odd": {"type": "REG_DWORD", "dataHex": "010203"},         // raw bytes, any size
//             "x": {"utf16Name": [65, 55296], "data": "name with an unpaired surrogate"}
//           },
//           "subkeys": {"x": {"utf16Name": [66, 56320]}}
//         }
//       }
//     }
//   }
//
// Types are named "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_DWORD_BIG_ENDIAN",
// "REG_BINARY", "REG_QWORD", "REG_NONE", "REG_LINK" or given as their numbers. The 32-bit view of
// HKEY_LOCAL_MACHINE\SOFTWARE is HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node; everything else is one
// tree in both views. A malformed section makes every call fail with 1009 (the registry is
// corrupt). Faults: the operations "reg_open_key", "reg_enum_key", "reg_query_value",
// "reg_enum_value" and "reg_query_info_key", with the key's full path as subject
// ("HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Vendor"; for an open, the key being opened), and
// for the writes "reg_create_key", "reg_set_value", "reg_delete_value" and "reg_delete_tree"
// (subject: the key written, or for a value the key's path, a backslash and the value's name).
// A fault `.after(n)` on "reg_enum_key" or "reg_enum_value" fails the enumeration at index n.
//
// Writes re-read the document, change the section and write it back atomically, in the
// canonical form: hives by their full names, every key under "subkeys" by its own name, every
// value as {"type": number, "dataHex": "..."}; a key's "lastWrite" becomes the time of the change.
#include "platform/win32/emulated/document_section_cache.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/registry.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::platform::win32::emulated {

inline constexpr std::uint32_t registry_corrupt = 1009;  // ERROR_BADDB
// The last-write time of a key the document gives none: 2024-01-01 00:00:00 UTC.
inline constexpr std::uint64_t default_key_last_write = 133485408000000000ULL;

struct RegistryTreeValue {
    std::string name;
    std::uint32_t type = registry_type::none;
    std::vector<std::byte> data;
};

struct RegistryTreeKey {
    std::string name;
    std::uint64_t last_write = default_key_last_write;
    std::vector<RegistryTreeValue> values;               // in the document's order
    std::map<std::string, RegistryTreeKey> subkeys;      // by upper-cased name (the registry's order)

    const RegistryTreeKey* subkey(std::string_view name) const;
    const RegistryTreeValue* value(std::string_view name) const;
};

struct RegistryTree {
    RegistryTreeKey local_machine;
    RegistryTreeKey current_user;
};

// Parses the "registry" section (null: an empty registry).
PlatformResult<RegistryTree> parse_registry_section(const nlohmann::json& section);
// The canonical section of a tree; parsing it gives the same tree.
nlohmann::json registry_section_of(const RegistryTree& tree);

// Removes the key at `path` below the hive of `root` (LocalMachine or CurrentUser) with everything
// in it, as a service running as the system does, without the caller's access checks; its parent's
// last-write time becomes `now`. False when there is no such key.
bool remove_registry_key(RegistryTree& tree, PredefinedKey root, const std::vector<std::string>& path, std::uint64_t now);
// The current time as a FILETIME.
std::uint64_t registry_filetime_now();

// The path a key of `root` opened through `view` (0, key_access::wow64_64key or wow64_32key)
// reaches: the 32-bit view of HKEY_LOCAL_MACHINE\SOFTWARE\... is ...\SOFTWARE\WOW6432Node\....
std::vector<std::string> registry_view_path(PredefinedKey root, const std::vector<std::string>& path, std::uint32_t view);

class EmulatedRegistry final : public Registry {
public:
    explicit EmulatedRegistry(std::shared_ptr<MachineState> state);

    IoResult<RegistryKey> open_key(PredefinedKey root, std::string_view sub_key, std::uint32_t access) override;
    IoResult<RegistryKey> open_key(const RegistryKey& parent, std::string_view sub_key, std::uint32_t access) override;
    IoResult<EnumeratedKey> enum_key(const RegistryKey& key, std::uint32_t index, std::uint32_t name_capacity) override;
    IoResult<RegistryValueData> query_value(const RegistryKey& key, std::string_view name,
                                            std::optional<std::uint32_t> capacity) override;
    IoResult<EnumeratedValue> enum_value(const RegistryKey& key, std::uint32_t index, std::uint32_t name_capacity,
                                         std::optional<std::uint32_t> capacity) override;
    IoResult<RegistryKeyInfo> query_info_key(const RegistryKey& key) override;
    IoResult<CreatedRegistryKey> create_key(PredefinedKey root, std::string_view sub_key, std::uint32_t access) override;
    IoResult<void> set_value(const RegistryKey& key, std::string_view name, std::uint32_t type,
                             std::span<const std::byte> data) override;
    IoResult<void> delete_value(const RegistryKey& key, std::string_view name) override;
    IoResult<void> delete_tree(const RegistryKey& key, std::string_view sub_key) override;

private:
    struct Located;
    IoResult<RegistryKey> open(PredefinedKey root, std::vector<std::string> logical, std::uint32_t view,
                               std::uint32_t access);
    // Changes the tree in the document: `change` gets the hive and the key's path in it.
    IoResult<void> change_tree(PredefinedKey root, const std::vector<std::string>& physical,
                               const std::function<IoResult<void>(RegistryTreeKey& hive)>& change);
    bool may_write(PredefinedKey root, const std::vector<std::string>& physical) const;
    IoResult<Located> locate(const RegistryKey& key, std::string_view operation);

    std::shared_ptr<MachineState> state_;
    DocumentSectionCache<RegistryTree> tree_;
};

}  // namespace quillfern::platform::win32::emulated
