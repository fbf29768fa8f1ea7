#pragma once
// The registry facility of the seam: keys opened in the default, 64-bit or 32-bit view
// (RegOpenKeyExW) or created with their missing ancestors (RegCreateKeyExW), their subkeys
// (RegEnumKeyExW), values (RegQueryValueExW, RegEnumValueW, RegSetValueExW, RegDeleteValueW),
// key information (RegQueryInfoKeyW) and whole subtrees removed (RegDeleteTreeW); a key is
// closed (RegCloseKey) when its handle goes.
//
// HKEY_CLASSES_ROOT shows a key of HKEY_CURRENT_USER\Software\Classes where there is one, else
// the key of HKEY_LOCAL_MACHINE\SOFTWARE\Classes; a key created there goes to the user's tree
// only when its parent lies there. HKEY_LOCAL_MACHINE and the user's policy trees
// (Software\Policies, Software\Microsoft\Windows\CurrentVersion\Policies) are changed only
// by an elevated process: 5 otherwise, already when an unelevated process opens (or creates) such
// a key asking for a right to change it (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, DELETE, KEY_WRITE, ...);
// opening it to read works.
//
// Names are WTF-8 text (an unpaired UTF-16 surrogate survives), compared without regard to case
// and kept in the case they were created with. Value data are the raw bytes Windows stores (text
// as UTF-16LE with its terminating NUL, numbers little-endian except REG_DWORD_BIG_ENDIAN); the
// reader decodes them. Failures are Windows error codes: 2 (no such key or value), 5 (access
// denied), 259 (no more items), 234 (more data: the buffer is too small), 1018 (the open key was
// deleted meanwhile).
//
// On this machine the registry lives in the emulated machine document
// (platform/win32/emulated/emulated_registry.hpp); every call sees what other processes wrote.
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32 {

using core::filesystem::IoResult;

// The codes the registry calls answer with.
namespace registry_error {
inline constexpr std::uint32_t file_not_found = 2;    // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t access_denied = 5;     // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t more_data = 234;       // ERROR_MORE_DATA
inline constexpr std::uint32_t no_more_items = 259;   // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t key_deleted = 1018;    // ERROR_KEY_DELETED
}  // namespace registry_error

// The predefined keys a path starts from.
enum class PredefinedKey : std::uint8_t {
    LocalMachine = 0,  // HKEY_LOCAL_MACHINE
    CurrentUser = 1,   // HKEY_CURRENT_USER
    ClassesRoot = 2,   // HKEY_CLASSES_ROOT: the user's classes over the machine's
};
// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT".
inline std::string_view predefined_key_name(PredefinedKey key) {
    switch (key) {
    case PredefinedKey::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case PredefinedKey::CurrentUser: return "HKEY_CURRENT_USER";
    case PredefinedKey::ClassesRoot: return "HKEY_CLASSES_ROOT";
    }
    return "HKEY_LOCAL_MACHINE";
}

namespace key_access {
inline constexpr std::uint32_t read = 0x20019;          // KEY_READ
inline constexpr std::uint32_t query_value = 0x0001;    // KEY_QUERY_VALUE
inline constexpr std::uint32_t enumerate_sub_keys = 0x0008;  // KEY_ENUMERATE_SUB_KEYS
inline constexpr std::uint32_t set_value = 0x0002;      // KEY_SET_VALUE
inline constexpr std::uint32_t create_sub_key = 0x0004; // KEY_CREATE_SUB_KEY
inline constexpr std::uint32_t write = 0x20006;         // KEY_WRITE
inline constexpr std::uint32_t delete_access = 0x10000; // DELETE
inline constexpr std::uint32_t wow64_64key = 0x0100;    // KEY_WOW64_64KEY: the 64-bit view
inline constexpr std::uint32_t wow64_32key = 0x0200;    // KEY_WOW64_32KEY: the 32-bit view
}  // namespace key_access

namespace registry_type {
inline constexpr std::uint32_t none = 0;              // REG_NONE
inline constexpr std::uint32_t sz = 1;                // REG_SZ
inline constexpr std::uint32_t expand_sz = 2;         // REG_EXPAND_SZ
inline constexpr std::uint32_t binary = 3;            // REG_BINARY
inline constexpr std::uint32_t dword = 4;             // REG_DWORD (little-endian)
inline constexpr std::uint32_t dword_big_endian = 5;  // REG_DWORD_BIG_ENDIAN
inline constexpr std::uint32_t link = 6;              // REG_LINK
inline constexpr std::uint32_t multi_sz = 7;          // REG_MULTI_SZ
inline constexpr std::uint32_t qword = 11;            // REG_QWORD (little-endian)
}  // namespace registry_type

// What a backend keeps for an open key.
class RegistryKeyState {
public:
    virtual ~RegistryKeyState() = default;
};

// An open key (HKEY); RegCloseKey when destroyed.
class RegistryKey {
public:
    RegistryKey() = default;
    explicit RegistryKey(std::unique_ptr<RegistryKeyState> state) : state_(std::move(state)) {}
    RegistryKey(RegistryKey&&) noexcept = default;
    RegistryKey& operator=(RegistryKey&&) noexcept = default;

    bool valid() const { return state_ != nullptr; }
    explicit operator bool() const { return valid(); }
    RegistryKeyState* state() const { return state_.get(); }
    void close() { state_.reset(); }

private:
    std::unique_ptr<RegistryKeyState> state_;
};

// One subkey as RegEnumKeyExW reports it.
struct EnumeratedKey {
    std::string name;                  // as created (case kept)
    std::uint64_t last_write_time = 0;  // FILETIME
};

// What RegQueryValueExW (and RegEnumValueW) hand back. `status` is 0 with the data, or 234 when
// the data did not fit the buffer offered: then `size` is the size needed and `data` is empty,
// as lpcbData tells the caller how much to offer next time.
struct RegistryValueData {
    std::uint32_t status = 0;
    std::uint32_t type = registry_type::none;
    std::uint32_t size = 0;         // bytes of data
    std::vector<std::byte> data;    // `size` bytes when status is 0 and a buffer was offered
};

// One value as RegEnumValueW reports it.
struct EnumeratedValue {
    std::string name;
    RegistryValueData value;
};

// RegQueryInfoKeyW.
struct RegistryKeyInfo {
    std::uint32_t subkeys = 0;
    std::uint32_t max_subkey_length = 0;      // UTF-16 units, without the NUL
    std::uint32_t values = 0;
    std::uint32_t max_value_name_length = 0;  // UTF-16 units, without the NUL
    std::uint32_t max_value_data_size = 0;    // bytes
    std::uint64_t last_write_time = 0;        // FILETIME
};

// What RegCreateKeyExW hands back: the key and whether it was created (REG_CREATED_NEW_KEY)
// or already there (REG_OPENED_EXISTING_KEY).
struct CreatedRegistryKey {
    RegistryKey key;
    bool created = false;
};

class Registry {
public:
    virtual ~Registry() = default;

    // RegOpenKeyExW(root, sub_key, 0, access): `sub_key` is a path of names separated by
    // backslashes ("" opens the root itself). The view is the access mask's KEY_WOW64_32KEY or
    // KEY_WOW64_64KEY, else the default (64-bit) view. 2 when a key on the path does not exist.
    virtual IoResult<RegistryKey> open_key(PredefinedKey root, std::string_view sub_key, std::uint32_t access) = 0;
    // RegOpenKeyExW relative to an open key; without a view flag, the parent's view.
    virtual IoResult<RegistryKey> open_key(const RegistryKey& parent, std::string_view sub_key, std::uint32_t access) = 0;
    // RegEnumKeyExW(key, index, name buffer of `name_capacity` UTF-16 units including the NUL):
    // subkeys in the registry's order (by upper-cased name); 259 past the last, 234 when the name
    // and its NUL do not fit.
    virtual IoResult<EnumeratedKey> enum_key(const RegistryKey& key, std::uint32_t index, std::uint32_t name_capacity) = 0;
    // RegQueryValueExW(key, name, type, data buffer of `capacity` bytes): "" is the key's default
    // value. Without a buffer (nullopt) only the type and size come back. 2 when there is no such
    // value; status 234 (with the size) when the data do not fit.
    virtual IoResult<RegistryValueData> query_value(const RegistryKey& key, std::string_view name,
                                                    std::optional<std::uint32_t> capacity) = 0;
    // RegEnumValueW(key, index, name buffer of `name_capacity` UTF-16 units including the NUL,
    // data buffer of `capacity` bytes or none): 259 past the last value, 234 when the name does
    // not fit; data that do not fit come back as status 234 with the size.
    virtual IoResult<EnumeratedValue> enum_value(const RegistryKey& key, std::uint32_t index, std::uint32_t name_capacity,
                                                 std::optional<std::uint32_t> capacity) = 0;
    // RegQueryInfoKeyW.
    virtual IoResult<RegistryKeyInfo> query_info_key(const RegistryKey& key) = 0;

    // RegCreateKeyExW(root, sub_key, 0, null, REG_OPTION_NON_VOLATILE, access): opens the key,
    // creating it and every missing key on the way.
    virtual IoResult<CreatedRegistryKey> create_key(PredefinedKey root, std::string_view sub_key, std::uint32_t access) = 0;
    // RegSetValueExW: creates or replaces the value ("" the default value) with the raw data.
    virtual IoResult<void> set_value(const RegistryKey& key, std::string_view name, std::uint32_t type,
                                     std::span<const std::byte> data) = 0;
    // RegDeleteValueW: 2 when there is no such value.
    virtual IoResult<void> delete_value(const RegistryKey& key, std::string_view name) = 0;
    // RegDeleteTreeW(key, sub_key): the subkey and everything below it ("" empties the key itself:
    // its values and subkeys go, the key stays); 2 when the subkey does not exist.
    virtual IoResult<void> delete_tree(const RegistryKey& key, std::string_view sub_key) = 0;
};

}  // namespace quillfern::platform::win32
