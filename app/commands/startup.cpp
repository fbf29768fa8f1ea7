#include "app/commands/startup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "app/platform_ports.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/service.hpp"

namespace quillfern::app::commands::startup {

void scan_startup_catalog(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        const core::startup::ScanServices services{platform_ports().startup,
                                                   core::shared::operation::OperationCoordinator::instance(),
                                                   core::startup::process_session_slot(),
                                                   core::shared::storage_paths::process_storage_paths()};
        auto catalog = core::startup::scan_catalog(services);
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        return core::shared::record_codec::write(*catalog);
    });
}

void prepare_startup_change(Invocation& invocation) {
    if (!decode_arguments<PrepareStartupChangeArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void execute_startup_change(Invocation& invocation) {
    if (!decode_arguments<ExecuteStartupChangeArgs>(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::startup
