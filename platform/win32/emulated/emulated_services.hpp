#pragma once
// The emulated service control manager: a view over HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services
// of the machine's registry. Each subkey with a numeric "Type" is a service of that type; its
// "Start", "ImagePath", "DisplayName" and "Description" values are its configuration. Which
// services run is the document's "services" section:
//   {"services": {"running": ["WSearch"], "processIds": {"WSearch": 1234}}}
// Faults by call name (open_sc_manager, enum_services_status_ex, open_service,
// query_service_config, query_service_description) with the service name as subject.
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/services.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

inline constexpr std::string_view services_key_path = R"(SYSTEM\CurrentControlSet\Services)";

class EmulatedServices final : public ServiceControlManager {
public:
    EmulatedServices(std::shared_ptr<MachineState> state, std::shared_ptr<Registry> registry);
    IoResult<ServiceHandle> open_sc_manager(std::uint32_t access) override;
    IoResult<std::vector<ServiceStatusProcess>> enum_services_status_ex(const ServiceHandle& manager, std::uint32_t service_type,
                                                                       std::uint32_t state) override;
    IoResult<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name, std::uint32_t access) override;
    IoResult<ServiceConfig> query_service_config(const ServiceHandle& service) override;
    IoResult<std::optional<std::string>> query_service_description(const ServiceHandle& service) override;

private:
    std::optional<core::shared::IoError> fault(std::string_view operation, std::string_view subject = {});
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<Registry> registry_;
};

}  // namespace quillfern::platform::win32::emulated
