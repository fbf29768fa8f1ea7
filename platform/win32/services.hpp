#pragma once
// The service control manager of the seam: OpenSCManagerW, EnumServicesStatusExW
// (SC_ENUM_PROCESS_INFO), OpenServiceW, QueryServiceConfigW, QueryServiceConfig2W
// (SERVICE_CONFIG_DESCRIPTION) and CloseServiceHandle (when a handle goes). The buffer sizing of
// the enumeration and of both queries (a first call for the size, a second into a buffer of that
// size) happens inside the calls: each answers the decoded records or the Windows error code of
// the call that failed (5 access denied, 1060 no such service, ...).
//
// On this machine (platform/win32/emulated/emulated_services.hpp) the services are the keys under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services of the emulated registry (Type, Start,
// ImagePath, DisplayName, Description), so that every reader of those keys sees one truth; the
// machine document's "services" section holds only which services run.
#include "platform/win32/files.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32 {

namespace service_access {
inline constexpr std::uint32_t sc_manager_enumerate_service = 0x0004;  // SC_MANAGER_ENUMERATE_SERVICE
inline constexpr std::uint32_t query_config = 0x0001;                  // SERVICE_QUERY_CONFIG
inline constexpr std::uint32_t query_status = 0x0004;                  // SERVICE_QUERY_STATUS
}  // namespace service_access

namespace service_type {
inline constexpr std::uint32_t kernel_driver = 0x01;
inline constexpr std::uint32_t file_system_driver = 0x02;
inline constexpr std::uint32_t win32_own_process = 0x10;
inline constexpr std::uint32_t win32_share_process = 0x20;
inline constexpr std::uint32_t win32 = 0x30;  // SERVICE_WIN32
}  // namespace service_type

namespace service_start {
inline constexpr std::uint32_t boot = 0;
inline constexpr std::uint32_t system = 1;
inline constexpr std::uint32_t auto_start = 2;
inline constexpr std::uint32_t demand = 3;
inline constexpr std::uint32_t disabled = 4;
}  // namespace service_start

namespace service_state {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t all = 3;  // SERVICE_STATE_ALL (the enumeration filter)
}  // namespace service_state

inline constexpr std::uint32_t error_service_does_not_exist = 1060;

// One record of ENUM_SERVICE_STATUS_PROCESSW.
struct ServiceStatusProcess {
    std::string service_name;  // WTF-8
    std::string display_name;
    std::uint32_t service_type = 0;
    std::uint32_t current_state = service_state::stopped;
    std::uint32_t process_id = 0;
};

// QUERY_SERVICE_CONFIGW: texts as stored (the binary path unexpanded).
struct ServiceConfig {
    std::uint32_t service_type = 0;
    std::uint32_t start_type = service_start::demand;
    std::uint32_t error_control = 1;
    std::optional<std::string> binary_path_name;
    std::optional<std::string> display_name;
};

class ServiceHandleState {
public:
    virtual ~ServiceHandleState() = default;
};

// SC_HANDLE of the manager or of one service; CloseServiceHandle when destroyed.
class ServiceHandle {
public:
    ServiceHandle() = default;
    explicit ServiceHandle(std::unique_ptr<ServiceHandleState> state) : state_(std::move(state)) {}
    ServiceHandle(ServiceHandle&&) noexcept = default;
    ServiceHandle& operator=(ServiceHandle&&) noexcept = default;
    explicit operator bool() const { return state_ != nullptr; }
    ServiceHandleState* state() const { return state_.get(); }

private:
    std::unique_ptr<ServiceHandleState> state_;
};

class ServiceControlManager {
public:
    virtual ~ServiceControlManager() = default;
    // OpenSCManagerW(null, null, access): the local machine's manager.
    virtual IoResult<ServiceHandle> open_sc_manager(std::uint32_t access) = 0;
    // EnumServicesStatusExW(SC_ENUM_PROCESS_INFO, type, state, null group): the records in the
    // manager's order (by service name).
    virtual IoResult<std::vector<ServiceStatusProcess>> enum_services_status_ex(const ServiceHandle& manager,
                                                                               std::uint32_t service_type,
                                                                               std::uint32_t state) = 0;
    // OpenServiceW.
    virtual IoResult<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name,
                                                 std::uint32_t access) = 0;
    // QueryServiceConfigW.
    virtual IoResult<ServiceConfig> query_service_config(const ServiceHandle& service) = 0;
    // QueryServiceConfig2W(SERVICE_CONFIG_DESCRIPTION): none when the service has no description.
    virtual IoResult<std::optional<std::string>> query_service_description(const ServiceHandle& service) = 0;
};

// The current machine's service control manager (created for the installed machine on first use).
std::shared_ptr<ServiceControlManager> services();

}  // namespace quillfern::platform::win32
