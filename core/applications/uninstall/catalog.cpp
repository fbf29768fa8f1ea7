/*
 * Derives the values the uninstall catalogue is built from: stable ids, the identity and size of a
 * native registration, the capability of an idle entry and the ready and blocked counts. The ids
 * are truncated digests over a fixed domain text and the identifying input, so the same input
 * gives the same id on every run. The functions keep no state.
 */
#include "core/applications/uninstall/catalog.hpp"

#include "core/shared/digest.hpp"

#include <type_traits>
#include <variant>

namespace quillfern::core::applications::uninstall {

namespace {

// Changing either domain text changes every id derived with it, so ids already handed out would no
// longer match.
constexpr std::string_view application_id_domain = "quillfern.application-uninstall.application-id.v2";
constexpr std::string_view component_id_domain = "quillfern.application-uninstall.windows-native-component-id.v2";
constexpr std::size_t id_hex_digits = 24;

}  // namespace

void recount(ApplicationUninstallCatalog& catalog) {
    std::uint64_t ready = 0;
    // Everything not ready counts as blocked, so the two counts add up to the candidates: ready,
    // requiresElevation and viewOnly give 2 and 1.
    for (const auto& candidate : catalog.candidates)
        if (counts_as_ready(candidate.capability)) ++ready;
    catalog.ready_count = ready;
    catalog.blocked_count = catalog.candidates.size() - ready;
}

std::string application_id(std::string_view inventory_id) {
    shared::Blake3Hasher hasher;
    hasher.update(application_id_domain).update(inventory_id);
    return "application-" + shared::hex_lower(hasher.finalize()).substr(0, id_hex_digits);
}

std::string_view native_identity(const NativeUninstaller& component) {
    // The returned view points into the component's own string, so it must not outlive the
    // component. A registration type without a branch of its own must have a key_name, or this
    // does not compile.
    return std::visit(
        [](const auto& registration) -> std::string_view {
            using T = std::decay_t<decltype(registration)>;
            if constexpr (std::is_same_v<T, MsiUninstaller>) return registration.product_code;
            else if constexpr (std::is_same_v<T, AppxUninstaller>) return registration.package_full_name;
            else if constexpr (std::is_same_v<T, ScoopUninstaller>) return registration.app_name;
            else if constexpr (std::is_same_v<T, ChocolateyUninstaller>) return registration.package_id;
            else return registration.key_name;
        },
        component);
}

std::string native_component_id(std::string_view application_id, std::string_view identity) {
    shared::Blake3Hasher hasher;
    // The application id is part of the digest, so equal registration identities under two
    // applications get different component ids.
    hasher.update(component_id_domain).update(application_id).update(identity);
    return "component-" + shared::hex_lower(hasher.finalize()).substr(0, id_hex_digits);
}

std::uint64_t native_estimated_bytes(const NativeUninstaller& component) {
    return std::visit([](const auto& registration) { return registration.estimated_bytes; }, component);
}

ApplicationUninstallReadiness idle_capability(const std::optional<NativeUninstaller>& component) {
    if (!component) return ApplicationUninstallReadiness::ViewOnly;
    if (const auto* msi = std::get_if<MsiUninstaller>(&*component); msi && msi->machine)
        return ApplicationUninstallReadiness::RequiresElevation;
    if (std::holds_alternative<ChocolateyUninstaller>(*component)) return ApplicationUninstallReadiness::RequiresElevation;
    return ApplicationUninstallReadiness::Ready;
}

}  // namespace quillfern::core::applications::uninstall
