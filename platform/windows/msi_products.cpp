/*
 * Finds out how Windows Installer holds one product code, by walking its enumeration and then,
 * where needed, querying the product's state. msi_product_state first asks msi_product_context
 * where the product is held and queries the state only once that context matches the caller's
 * expectation. Nothing is kept between calls.
 */
#include "platform/windows/msi_products.hpp"

#include "platform/win32/machine.hpp"

#include <limits>

namespace quillfern::platform::windows::inventory {

using Kind = core::applications::NativeUninstallFailureKind;

namespace {

std::unexpected<NativeUninstallError> failure(Kind kind, std::uint32_t code = 0) {
    return std::unexpected(NativeUninstallError{kind, code});
}

}  // namespace

std::expected<std::optional<bool>, NativeUninstallError> msi_product_context(std::string_view product_code) {
    auto installer = win32::installer();
    if (!installer) return failure(Kind::native_failure, 31);
    // Both flags are gathered over the whole enumeration, because a product held per user and per
    // machine must be reported as a conflict, not as whichever came first.
    bool per_user = false;
    bool per_machine = false;
    std::uint32_t index = 0;
    while (true) {
        auto product = installer->enum_products_ex(product_code, "", win32::msi_context::all, index);
        if (!product) {
            // The enumeration ends through an error: no_more_items is the normal end, any other
            // code a failure.
            const auto code = product.error().windows_code.value_or(31);
            if (code != win32::msi_error::no_more_items) return failure(Kind::native_failure, code);
            break;
        }
        if (product->context == win32::msi_context::user_managed || product->context == win32::msi_context::user_unmanaged)
            per_user = true;
        else if (product->context == win32::msi_context::machine)
            per_machine = true;
        else
            return std::optional<bool>{};
        if (index != std::numeric_limits<std::uint32_t>::max()) ++index;
    }
    if (per_user && per_machine) return failure(Kind::registration_changed);
    if (per_machine) return std::optional<bool>{true};
    if (per_user) return std::optional<bool>{false};
    return std::optional<bool>{};
}

std::expected<RegistrationState, NativeUninstallError> msi_product_state(std::string_view product_code, bool expected_machine) {
    auto context = msi_product_context(product_code);
    if (!context) return std::unexpected(context.error());
    // The optional and the bool inside it need separate tests: an inner false means installed per
    // user, not absent.
    if (!*context) return RegistrationState::Absent;
    if (**context != expected_machine) return failure(Kind::registration_changed);
    switch (win32::installer()->query_product_state(product_code)) {
        case win32::install_state::unknown: return RegistrationState::Absent;
        case win32::install_state::absent: return RegistrationState::Absent;
        case win32::install_state::default_state: return RegistrationState::Present;
        default: return RegistrationState::Unknown;
    }
}

}  // namespace quillfern::platform::windows::inventory
