/*
 * Answers the Windows Installer product calls from the "installer" section of the machine document
 * instead of a real installer database. parse_installer_section turns the JSON into registrations,
 * and the calls read them through products_.current() after the fault rules have been asked.
 * Enumeration, state query, property lookup and configuration all use owned_by to decide which
 * registrations a caller sees. Only a successful removal writes back: it erases the product from
 * the document and, in the same modification, its Uninstall key from the registry section. That
 * erase goes by list position, so parsing has to keep the order of the document's list.
 */
#include "platform/win32/emulated/emulated_installer.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_registry.hpp"
#include "platform/win32/emulated/failure.hpp"

namespace quillfern::platform::win32::emulated {

namespace unicode = core::shared::unicode;
using core::shared::PlatformErrorKind;

namespace {

// The well-known SID of Everyone: given as the caller's user, it matches the registrations of
// every user. The lower-case spelling does not matter, since it is compared without regard to
// ASCII case.
constexpr std::string_view every_user_sid = "s-1-1-0";

std::unexpected<PlatformError> malformed_installer(const std::string& what) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "emulated machine document: \"installer\": " + what));
}

// Takes a context as its number or its name. A number must equal exactly one of the three
// contexts, so a combination of their bits is refused, and so is a negative number, which is
// neither unsigned nor a string.
std::optional<std::uint32_t> parse_context(const nlohmann::json& context) {
    if (context.is_number_unsigned()) {
        auto value = context.get<std::uint32_t>();
        if (value == msi_context::user_managed || value == msi_context::user_unmanaged || value == msi_context::machine) return value;
        return std::nullopt;
    }
    if (!context.is_string()) return std::nullopt;
    auto text = context.get<std::string>();
    if (text == "userManaged") return msi_context::user_managed;
    if (text == "userUnmanaged") return msi_context::user_unmanaged;
    if (text == "machine") return msi_context::machine;
    return std::nullopt;
}

// Whether the registration belongs to the user the caller names ("" the current user).
bool owned_by(const InstallerRegistration& registration, std::string_view user_sid, const InstallerProducts& products) {
    // A machine-wide product belongs to every caller, whatever SID is named, so its own user_sid
    // is never compared.
    if (registration.context == msi_context::machine) return true;
    if (unicode::ascii_iequals(user_sid, every_user_sid)) return true;
    std::string_view wanted = user_sid.empty() ? std::string_view(products.current_user_sid) : user_sid;
    return unicode::ascii_iequals(registration.user_sid, wanted);
}

// A removed product's entry among the installed programs goes with it: the key named by its product
// code under the Uninstall key of the user's hive (a per-user product) or of the machine's, in
// both views (a machine product). A registry section that cannot be read is left as it is.
void remove_uninstall_registration(nlohmann::json& document, bool machine, std::string_view product_code) {
    const std::string name(section::registry);
    auto found = document.find(name);
    if (found == document.end()) return;
    auto tree = parse_registry_section(*found);
    if (!tree) return;
    const std::vector<std::string> uninstall{"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Uninstall", std::string(product_code)};
    const PredefinedKey root = machine ? PredefinedKey::LocalMachine : PredefinedKey::CurrentUser;
    // One time stamp serves both removals, so the two views of a machine product change at the
    // same moment.
    const std::uint64_t now = registry_filetime_now();
    bool removed = remove_registry_key(*tree, root, uninstall, now);
    // The call stands left of the "||" so that it runs even when the first view's key was removed;
    // the other way round, short-circuiting would leave the 32-bit view's key behind.
    if (machine)
        removed = remove_registry_key(*tree, root, registry_view_path(root, uninstall, key_access::wow64_32key), now) || removed;
    // The section is rebuilt only when a key really went, so a product without an Uninstall entry
    // leaves the document's registry text untouched.
    if (removed) *found = registry_section_of(*tree);
}

}  // namespace

// A null section is a machine with no products, not an error. One malformed item refuses the whole
// section.
PlatformResult<InstallerProducts> parse_installer_section(const nlohmann::json& section) {
    InstallerProducts products;
    if (section.is_null()) return products;
    if (!section.is_object()) return malformed_installer("must be an object");
    try {
        // Read before the products because it is the default for a per-user item that names no
        // "userSid".
        if (auto sid = section.find("currentUserSid"); sid != section.end()) products.current_user_sid = sid->get<std::string>();
        auto list = section.find("products");
        if (list == section.end()) return products;
        if (!list->is_array()) return malformed_installer("\"products\" must be a list");
        // Each item adds exactly one registration or ends the parse, so registration i is always
        // list item i. Skipping an item here would make configure_product_ex erase the wrong one.
        for (const auto& item : *list) {
            InstallerRegistration registration;
            registration.product_code = item.at("productCode").get<std::string>();
            auto context = parse_context(item.value("context", nlohmann::json("machine")));
            if (!context) return malformed_installer("\"context\" must be userManaged, userUnmanaged or machine");
            registration.context = *context;
            if (registration.context != msi_context::machine)
                registration.user_sid = item.value("userSid", products.current_user_sid);
            registration.state = item.value("state", install_state::default_state);
            if (auto properties = item.find("properties"); properties != item.end())
                registration.properties = properties->get<std::map<std::string, std::string>>();
            if (auto error = item.find("enumerationError"); error != item.end()) registration.enumeration_error = error->get<std::uint32_t>();
            registration.configure_result = item.value("configureResult", std::uint32_t{0});
            registration.configure_keeps = item.value("configureKeeps", false);
            products.registrations.push_back(std::move(registration));
        }
    } catch (const nlohmann::json::exception& error) {
        // A missing "productCode" or a value of the wrong JSON type arrives here as a library
        // exception and becomes an ordinary InvalidData error.
        return malformed_installer(error.what());
    }
    return products;
}

// products_ is built from state_, not from the parameter, which has been moved from by then;
// state_ must therefore stay declared before products_ in the class.
EmulatedInstaller::EmulatedInstaller(std::shared_ptr<MachineState> state)
    : state_(std::move(state)), products_(state_->document, std::string(section::installer), parse_installer_section) {}

IoResult<EnumeratedProduct> EmulatedInstaller::enum_products_ex(std::string_view product_code, std::string_view user_sid,
                                                                std::uint32_t contexts, std::uint32_t index) {
    if (auto code = state_->faults.check("msi_enum_products_ex", product_code)) return fail(*code);
    // At least one context must be asked for, and no bit outside the known ones.
    if (contexts == 0 || (contexts & ~msi_context::all) != 0) return fail(msi_error::invalid_parameter);
    auto products = products_.current();
    if (!products) return fail(msi_error::bad_configuration);
    std::uint32_t seen = 0;
    for (const auto& registration : (*products)->registrations) {
        if (!product_code.empty() && !unicode::ascii_iequals(registration.product_code, product_code)) continue;
        if ((registration.context & contexts) == 0 || !owned_by(registration, user_sid, **products)) continue;
        // Only matching registrations count towards the index. With index 1 and three
        // registrations of which the first is in another context, the first is passed over
        // uncounted, the second is number 0 and the third is returned.
        if (seen++ != index) continue;
        // A registration with an enumeration error still takes up its index, so a caller can go on
        // to the next one after the failure.
        if (registration.enumeration_error) return fail(*registration.enumeration_error);
        return EnumeratedProduct{registration.product_code, registration.context, registration.user_sid};
    }
    return fail(msi_error::no_more_items);
}

// The result is a state rather than an error code, so an injected fault and an unreadable section
// both come back as invalid_argument. A product registered only for other users is absent; one
// registered for nobody is unknown.
std::int32_t EmulatedInstaller::query_product_state(std::string_view product_code) {
    if (state_->faults.check("msi_query_product_state", product_code)) return install_state::invalid_argument;
    auto products = products_.current();
    if (!products) return install_state::invalid_argument;
    bool someone_else = false;
    for (const auto& registration : (*products)->registrations) {
        if (!unicode::ascii_iequals(registration.product_code, product_code)) continue;
        if (owned_by(registration, "", **products)) return registration.state;
        someone_else = true;
    }
    return someone_else ? install_state::absent : install_state::unknown;
}

IoResult<ProductInfoValue> EmulatedInstaller::get_product_info(std::string_view product_code, std::string_view property,
                                                               std::optional<std::uint32_t> capacity) {
    if (auto code = state_->faults.check("msi_get_product_info", product_code)) return fail(*code);
    auto products = products_.current();
    if (!products) return fail(msi_error::bad_configuration);
    for (const auto& registration : (*products)->registrations) {
        if (!unicode::ascii_iequals(registration.product_code, product_code) || !owned_by(registration, "", **products)) continue;
        auto found = registration.properties.find(std::string(property));
        // The first registration the current user owns decides: a property it lacks is not looked
        // for in a later one.
        if (found == registration.properties.end()) return fail(msi_error::unknown_property);
        ProductInfoValue out;
        out.length = static_cast<std::uint32_t>(unicode::utf16_length(found->second));
        if (!capacity) return out;
        // Length counts UTF-16 units without the terminator, while the capacity must hold it too.
        // "1.2.3" has length 5 and needs a capacity of 6; with 5 the caller gets more_data, the
        // length and no value.
        if (out.length + 1 > *capacity) {
            out.status = msi_error::more_data;
            return out;
        }
        out.value = found->second;
        return out;
    }
    return fail(msi_error::unknown_product);
}

std::uint32_t EmulatedInstaller::configure_product_ex(std::string_view product_code, std::int32_t, std::int32_t install_state,
                                                     std::string_view) {
    if (auto code = state_->faults.check("msi_configure_product_ex", product_code)) return *code;
    auto products = products_.current();
    if (!products) return msi_error::bad_configuration;
    // The current user's installation: a per-user one where there is one, else the machine's.
    const InstallerRegistration* chosen = nullptr;
    std::size_t chosen_index = 0;
    const auto& registrations = (*products)->registrations;
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        const auto& registration = registrations[i];
        if (!unicode::ascii_iequals(registration.product_code, product_code) || !owned_by(registration, "", **products)) continue;
        const bool per_user = registration.context != msi_context::machine;
        // The first per-user registration wins, and a machine one is kept only until then. For
        // machine, per-user, per-user the choice moves from index 0 to 1 and stays there.
        if (chosen && (chosen->context != msi_context::machine || !per_user)) continue;
        chosen = &registration;
        chosen_index = i;
    }
    if (!chosen) return msi_error::unknown_product;
    if (install_state != install_state::absent) return msi_error::invalid_parameter;
    const bool machine = chosen->context == msi_context::machine;
    // Changing a machine-wide product needs the administrator's consent: an unelevated caller's
    // request goes through the elevation prompt, and the installer service (the system) does the work.
    if (machine && !state_->session.elevated) {
        // These outcomes end the request before anything is changed; any other prompt setting goes
        // on as consent.
        if (state_->session.prompt == ElevationPrompt::decline) return msi_error::install_user_exit;
        if (state_->session.prompt == ElevationPrompt::fail) return state_->session.prompt_error;
        if (state_->session.prompt == ElevationPrompt::unavailable) return core::shared::win32_error::access_denied;
    }
    const std::uint32_t result = chosen->configure_result;
    const bool succeeded = result == 0 || result == msi_error::reboot_initiated || result == msi_error::reboot_required;
    // A result that is not a success, or a product set to stay, reports its configured code and
    // leaves the document as it was.
    if (!succeeded || chosen->configure_keeps) return result;
    // The section's products list holds the registrations in the same order as parsed.
    auto written = state_->document.modify([&](nlohmann::json& document) {
        auto& list = document["installer"]["products"];
        // The index comes from the parsed section, so it is checked against the document as it is
        // now: if another product stands there, nothing is erased, and the configured result is
        // still returned.
        if (!list.is_array() || chosen_index >= list.size()) return;
        const auto& entry = list[chosen_index];
        if (!entry.is_object() || !unicode::ascii_iequals(entry.value("productCode", std::string()), product_code)) return;
        // After the erase, `entry` no longer refers to the removed product; what follows uses
        // product_code instead.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(chosen_index));
        remove_uninstall_registration(document, machine, product_code);
    });
    // A reboot code reaches the caller unchanged once the change is written; a failed write turns
    // it into install_failure.
    return written ? result : msi_error::install_failure;
}

}  // namespace quillfern::platform::win32::emulated
