#pragma once
// Windows Installer on the emulated machine: the document's "installer" section, read again
// whenever the document changed.
//
//   "installer": {
//     "currentUserSid": "S-1-5-21-1000",            // optional; the signed-in user's SID
//     "products": [                                 // in the installer's enumeration order
//       {"productCode": "{01234567-89AB-CDEF-0123-456789ABCDEF}",
//        "context": "machine",                      // "userManaged", "userUnmanaged", "machine" or 1, 2, 4
//        "userSid": "S-1-5-21-2000",                // per-user contexts: the owner; default the current user
//        "state": 5,                                // INSTALLSTATE for its owner; default 5 (INSTALLSTATE_DEFAULT)
//        "properties": {"ProductIcon": "C:\\Windows\\Installer\\{...}\\icon.exe"},
//        "enumerationError": 1610,                  // optional: enumerating this registration fails with the code
//        "configureResult": 3010,                   // optional: what MsiConfigureProductExW answers (default 0)
//        "configureKeeps": true}                    // optional: a successful removal leaves the registration
//     ]
//   }
//
// A product held in two contexts is two registrations. MsiConfigureProductExW with
// INSTALLSTATE_ABSENT removes the current user's registration of the product (its per-user one,
// else the machine's) when its result is a success (0, 1641, 3010), and writes the section back;
// the product's key under the Uninstall key goes with it (named by the product code: the user's
// hive for a per-user product, the machine's in both views for a machine product), nothing else.
// A machine product is removed only with the administrator's consent: an unelevated caller meets
// the "elevation" section's prompt (declined: 1602, failed: its promptError, unavailable: 5;
// nothing changes).
// Faults: the operations "msi_enum_products_ex", "msi_query_product_state",
// "msi_get_product_info" and "msi_configure_product_ex" (its code is the result, nothing
// changes), with the product code as subject. A malformed section makes every call fail with 1610 (a product state of -2).
#include "platform/win32/emulated/document_section_cache.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/installer.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::platform::win32::emulated {

inline constexpr std::string_view installer_default_user_sid = "S-1-5-21-1000";

struct InstallerRegistration {
    std::string product_code;
    std::uint32_t context = msi_context::machine;
    std::string user_sid;  // empty for the machine context
    std::int32_t state = install_state::default_state;
    std::map<std::string, std::string> properties;
    std::optional<std::uint32_t> enumeration_error;
    std::uint32_t configure_result = 0;
    bool configure_keeps = false;
};

struct InstallerProducts {
    std::string current_user_sid{installer_default_user_sid};
    std::vector<InstallerRegistration> registrations;
};

PlatformResult<InstallerProducts> parse_installer_section(const nlohmann::json& section);

class EmulatedInstaller final : public WindowsInstaller {
public:
    explicit EmulatedInstaller(std::shared_ptr<MachineState> state);

    IoResult<EnumeratedProduct> enum_products_ex(std::string_view product_code, std::string_view user_sid,
                                                 std::uint32_t contexts, std::uint32_t index) override;
    std::int32_t query_product_state(std::string_view product_code) override;
    IoResult<ProductInfoValue> get_product_info(std::string_view product_code, std::string_view property,
                                                std::optional<std::uint32_t> capacity) override;
    std::uint32_t configure_product_ex(std::string_view product_code, std::int32_t install_level, std::int32_t install_state,
                                       std::string_view command_line) override;

private:
    std::shared_ptr<MachineState> state_;
    DocumentSectionCache<InstallerProducts> products_;
};

}  // namespace quillfern::platform::win32::emulated
