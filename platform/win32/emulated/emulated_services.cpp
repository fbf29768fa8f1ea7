/*
 * Answers service control manager calls from the Services key of the registry, while the state
 * document adds only which services run and under which process ids. open_sc_manager must come
 * first: its handle carries the access asked for, and both enumeration and open_service need it.
 * open_service then yields a second kind of handle, holding the name that the two configuration
 * queries use to find the key again. Handles keep no configuration, so each query reads the
 * registry as it stands at that moment.
 */
#include "platform/win32/emulated/emulated_services.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/failure.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace quillfern::platform::win32::emulated {

namespace {

namespace code = core::shared::win32_error;
namespace unicode = core::shared::unicode;

// Marks a handle as one to the manager; the dynamic_casts below rely on this being a different
// type from ServiceState, so a handle of the wrong kind is refused.
struct ManagerState final : ServiceHandleState {
    std::uint32_t access = 0;
};

struct ServiceState final : ServiceHandleState {
    std::string name;  // as the registry spells it
    std::uint32_t access = 0;
};

constexpr std::uint32_t value_capacity = 64 * 1024;

// Reads the bytes as little-endian by starting at byte 3 and shifting: 10 01 00 00 gives 0x110,
// that is 272. A missing value, another type and data shorter than four bytes all give none, so
// callers cannot tell them apart.
std::optional<std::uint32_t> dword_value(Registry& registry, const RegistryKey& key, std::string_view name) {
    auto value = registry.query_value(key, name, 8);
    if (!value || value->status != 0 || value->type != registry_type::dword || value->data.size() < 4) return std::nullopt;
    std::uint32_t out = 0;
    for (int i = 3; i >= 0; --i) out = (out << 8) | std::to_integer<std::uint32_t>(value->data[static_cast<std::size_t>(i)]);
    return out;
}

std::optional<std::string> text_value(Registry& registry, const RegistryKey& key, std::string_view name) {
    auto value = registry.query_value(key, name, value_capacity);
    // A value larger than the first buffer is asked for once more with the size the registry
    // reported. There is no third try, so a value that grows in between ends as none.
    if (value && value->status == registry_error::more_data) value = registry.query_value(key, name, value->size);
    if (!value || value->status != 0) return std::nullopt;
    if (value->type != registry_type::sz && value->type != registry_type::expand_sz) return std::nullopt;
    std::u16string units;
    // Each byte pair is one UTF-16 unit, low byte first: 41 00 becomes u'A'. The `i + 1` bound
    // drops an odd last byte instead of reading past the end.
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2)
        units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(value->data[i]) |
                                              (std::to_integer<unsigned>(value->data[i + 1]) << 8)));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // Text ends at the first embedded nul, so "a\0b" is read as "a".
    if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    return unicode::from_utf16(units);
}

}  // namespace

// The registry is dereferenced unchecked and must not be null. A null state is accepted: no faults
// are injected and every service counts as stopped.
EmulatedServices::EmulatedServices(std::shared_ptr<MachineState> state, std::shared_ptr<Registry> registry)
    : state_(std::move(state)), registry_(std::move(registry)) {}

std::optional<core::shared::IoError> EmulatedServices::fault(std::string_view operation, std::string_view subject) {
    if (!state_) return std::nullopt;
    if (auto code = state_->faults.check(operation, subject)) return core::shared::IoError::from_windows(*code);
    return std::nullopt;
}

IoResult<ServiceHandle> EmulatedServices::open_sc_manager(std::uint32_t access) {
    if (auto error = fault("open_sc_manager")) return std::unexpected(*error);
    auto manager = std::make_unique<ManagerState>();
    manager->access = access;
    return ServiceHandle(std::move(manager));
}

IoResult<std::vector<ServiceStatusProcess>> EmulatedServices::enum_services_status_ex(const ServiceHandle& manager,
                                                                                     std::uint32_t service_type,
                                                                                     std::uint32_t wanted_state) {
    auto* opened = dynamic_cast<ManagerState*>(manager.state());
    if (!opened) return fail(code::invalid_handle);
    if ((opened->access & service_access::sc_manager_enumerate_service) == 0) return fail(code::access_denied);
    // Handle and access are judged before the injected fault, so a fault cannot hide a wrong
    // handle or a missing right.
    if (auto error = fault("enum_services_status_ex")) return std::unexpected(*error);

    // Names are lower-cased on both sides, since registry key names ignore case: "WSearch" in the
    // document matches a key spelled "wsearch".
    std::set<std::string, std::less<>> running;
    std::map<std::string, std::uint32_t, std::less<>> process_ids;
    if (state_) {
        auto section = state_->document.section(section::services);
        if (section && section->is_object()) {
            if (auto list = section->find("running"); list != section->end() && list->is_array())
                for (const auto& name : *list)
                    if (name.is_string()) running.insert(unicode::ascii_lower(name.get<std::string>()));
            if (auto ids = section->find("processIds"); ids != section->end() && ids->is_object())
                for (const auto& [name, id] : ids->items())
                    if (id.is_number_unsigned()) process_ids.emplace(unicode::ascii_lower(name), id.get<std::uint32_t>());
        }
    }

    std::vector<ServiceStatusProcess> out;
    auto root = registry_->open_key(PredefinedKey::LocalMachine, services_key_path, key_access::read);
    if (!root) {
        // A machine without a Services key simply has no services, which is an empty list and no
        // error.
        if (root.error().windows_code == registry_error::file_not_found) return out;
        return std::unexpected(root.error());
    }
    for (std::uint32_t index = 0;; ++index) {
        auto subkey = registry_->enum_key(*root, index, 257);
        if (!subkey) {
            // Running out of subkeys is the normal end of the loop; another error fails the whole
            // call and drops the records gathered so far.
            if (subkey.error().windows_code == registry_error::no_more_items) break;
            return std::unexpected(subkey.error());
        }
        auto key = registry_->open_key(*root, subkey->name, key_access::read);
        // A subkey that cannot be opened, for instance because it was deleted since it was listed,
        // is left out without ending the enumeration.
        if (!key) continue;
        auto type = dword_value(*registry_, *key, "Type");
        // The type is matched as a mask: 0x20 passes a filter of 0x30, while 0x1 does not.
        if (!type || (*type & service_type) == 0) continue;
        ServiceStatusProcess record;
        record.service_name = subkey->name;
        record.display_name = text_value(*registry_, *key, "DisplayName").value_or(subkey->name);
        record.service_type = *type;
        const auto lowered = unicode::ascii_lower(subkey->name);
        const bool is_running = running.contains(lowered);
        record.current_state = is_running ? service_state::running : service_state::stopped;
        // A process id listed for a stopped service is ignored.
        if (is_running)
            if (auto id = process_ids.find(lowered); id != process_ids.end()) record.process_id = id->second;
        // The two bits are independent: 3 returns services in both states, 0 returns none.
        const bool want_running = (wanted_state & 1u) != 0;  // SERVICE_ACTIVE
        const bool want_stopped = (wanted_state & 2u) != 0;  // SERVICE_INACTIVE
        if ((is_running && !want_running) || (!is_running && !want_stopped)) continue;
        out.push_back(std::move(record));
    }
    return out;
}

IoResult<ServiceHandle> EmulatedServices::open_service(const ServiceHandle& manager, std::string_view name, std::uint32_t access) {
    if (!dynamic_cast<ManagerState*>(manager.state())) return fail(code::invalid_handle);
    if (auto error = fault("open_service", name)) return std::unexpected(*error);
    auto root = registry_->open_key(PredefinedKey::LocalMachine, services_key_path, key_access::read);
    // Enumeration passes such a registry error on, but here each failure to open a key is reported
    // as a missing service.
    if (!root) return fail(error_service_does_not_exist);
    auto key = registry_->open_key(*root, name, key_access::read);
    // A subkey without a numeric Type is no service, the same rule by which enumeration skips it.
    if (!key || !dword_value(*registry_, *key, "Type")) return fail(error_service_does_not_exist);
    auto service = std::make_unique<ServiceState>();
    service->name = std::string(name);
    service->access = access;
    return ServiceHandle(std::move(service));
}

IoResult<ServiceConfig> EmulatedServices::query_service_config(const ServiceHandle& service) {
    auto* opened = dynamic_cast<ServiceState*>(service.state());
    if (!opened) return fail(code::invalid_handle);
    if ((opened->access & service_access::query_config) == 0) return fail(code::access_denied);
    if (auto error = fault("query_service_config", opened->name)) return std::unexpected(*error);
    auto key = registry_->open_key(PredefinedKey::LocalMachine, std::string(services_key_path) + "\\" + opened->name,
                                   key_access::read);
    // The service may have been deleted from the registry after the handle was opened.
    if (!key) return fail(error_service_does_not_exist);
    ServiceConfig config;
    // Missing or malformed numbers get defaults so that a sparse key still yields a configuration,
    // whereas the two texts stay empty optionals.
    config.service_type = dword_value(*registry_, *key, "Type").value_or(0);
    config.start_type = dword_value(*registry_, *key, "Start").value_or(service_start::demand);
    config.error_control = dword_value(*registry_, *key, "ErrorControl").value_or(1);
    config.binary_path_name = text_value(*registry_, *key, "ImagePath");
    config.display_name = text_value(*registry_, *key, "DisplayName");
    return config;
}

IoResult<std::optional<std::string>> EmulatedServices::query_service_description(const ServiceHandle& service) {
    auto* opened = dynamic_cast<ServiceState*>(service.state());
    if (!opened) return fail(code::invalid_handle);
    if ((opened->access & service_access::query_config) == 0) return fail(code::access_denied);
    if (auto error = fault("query_service_description", opened->name)) return std::unexpected(*error);
    auto key = registry_->open_key(PredefinedKey::LocalMachine, std::string(services_key_path) + "\\" + opened->name,
                                   key_access::read);
    if (!key) return fail(error_service_does_not_exist);
    // A service without a description is a success holding an empty optional, not an error.
    return text_value(*registry_, *key, "Description");
}

}  // namespace quillfern::platform::win32::emulated
