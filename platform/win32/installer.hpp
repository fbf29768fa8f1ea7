#pragma once
// The Windows Installer facility of the seam (msi.dll): products by installation context
// (MsiEnumProductsExW), a product's installed state (MsiQueryProductStateW), its properties
// (MsiGetProductInfoW) and changing its installed state (MsiConfigureProductExW).
//
// Product codes are braced GUID texts, compared without regard to case. Return codes are the
// Windows ones: 259 (no more items), 234 (more data), 1605 (unknown product), 1608 (unknown
// property), 1610 (the product's configuration data are corrupt), 87 (invalid parameter).
//
// On this machine the products live in the emulated machine document
// (platform/win32/emulated/emulated_installer.hpp); every call sees what other processes wrote.
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::win32 {

using core::filesystem::IoResult;

namespace msi_error {
inline constexpr std::uint32_t invalid_parameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t more_data = 234;           // ERROR_MORE_DATA
inline constexpr std::uint32_t no_more_items = 259;       // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t unknown_product = 1605;    // ERROR_UNKNOWN_PRODUCT
inline constexpr std::uint32_t unknown_property = 1608;   // ERROR_UNKNOWN_PROPERTY
inline constexpr std::uint32_t bad_configuration = 1610;  // ERROR_BAD_CONFIGURATION
inline constexpr std::uint32_t install_failure = 1603;    // ERROR_INSTALL_FAILURE
inline constexpr std::uint32_t install_user_exit = 1602;  // ERROR_INSTALL_USEREXIT
inline constexpr std::uint32_t reboot_initiated = 1641;   // ERROR_SUCCESS_REBOOT_INITIATED
inline constexpr std::uint32_t reboot_required = 3010;    // ERROR_SUCCESS_REBOOT_REQUIRED
}  // namespace msi_error

// MSIINSTALLCONTEXT.
namespace msi_context {
inline constexpr std::uint32_t user_managed = 1;    // MSIINSTALLCONTEXT_USERMANAGED
inline constexpr std::uint32_t user_unmanaged = 2;  // MSIINSTALLCONTEXT_USERUNMANAGED
inline constexpr std::uint32_t machine = 4;         // MSIINSTALLCONTEXT_MACHINE
inline constexpr std::uint32_t all = 7;             // MSIINSTALLCONTEXT_ALL
}  // namespace msi_context

// INSTALLSTATE.
namespace install_state {
inline constexpr std::int32_t invalid_argument = -2;  // INSTALLSTATE_INVALIDARG
inline constexpr std::int32_t unknown = -1;           // INSTALLSTATE_UNKNOWN
inline constexpr std::int32_t broken = 0;             // INSTALLSTATE_BROKEN
inline constexpr std::int32_t advertised = 1;         // INSTALLSTATE_ADVERTISED
inline constexpr std::int32_t absent = 2;             // INSTALLSTATE_ABSENT
inline constexpr std::int32_t local = 3;              // INSTALLSTATE_LOCAL
inline constexpr std::int32_t source = 4;             // INSTALLSTATE_SOURCE
inline constexpr std::int32_t default_state = 5;      // INSTALLSTATE_DEFAULT
}  // namespace install_state

// One product of MsiEnumProductsExW.
struct EnumeratedProduct {
    std::string product_code;  // braced GUID as registered
    std::uint32_t context = 0;  // msi_context value
    std::string user_sid;       // the owner's SID for per-user contexts; empty for the machine
};

// What MsiGetProductInfoW hands back: `status` 0 with the value, or 234 when the value and its
// NUL did not fit the buffer offered; `length` is the value's length in UTF-16 units without the
// NUL either way (pcchValueBuf).
struct ProductInfoValue {
    std::uint32_t status = 0;
    std::uint32_t length = 0;
    std::string value;  // when status is 0 and a buffer was offered
};

class WindowsInstaller {
public:
    virtual ~WindowsInstaller() = default;

    // MsiEnumProductsExW(product code or "" for every product, user SID ("" the current user,
    // "s-1-1-0" every user), context mask, index): the index-th registration that matches, in the
    // installer's order; 259 past the last, or the failure of a registration that cannot be read
    // (1610) at its index.
    virtual IoResult<EnumeratedProduct> enum_products_ex(std::string_view product_code, std::string_view user_sid,
                                                         std::uint32_t contexts, std::uint32_t index) = 0;
    // MsiQueryProductStateW: the product's INSTALLSTATE for the current user (unknown when no one
    // has it, absent when only another user has it).
    virtual std::int32_t query_product_state(std::string_view product_code) = 0;
    // MsiGetProductInfoW(product code, property, buffer of `capacity` UTF-16 units including the
    // NUL, or no buffer): 1605 for an unknown product, 1608 for a property it does not have.
    virtual IoResult<ProductInfoValue> get_product_info(std::string_view product_code, std::string_view property,
                                                        std::optional<std::uint32_t> capacity) = 0;
    // MsiConfigureProductExW(product code, install level, install state, command line) for the
    // current user's installation of the product: its result code (0, 1641 and 3010 succeeded;
    // 1602 the user cancelled; 1605 an unknown product; any other a failure).
    virtual std::uint32_t configure_product_ex(std::string_view product_code, std::int32_t install_level, std::int32_t install_state,
                                               std::string_view command_line) = 0;
};

}  // namespace quillfern::platform::win32
