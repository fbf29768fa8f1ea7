#include "app/commands/startup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "app/platform_ports.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/startup/service.hpp"

namespace quillfern::app::commands::startup {

namespace {
const std::vector<std::string_view> desired_state_names = {"enabled", "disabled", "removed"};
}

std::string_view wire_name(StartupDesiredState state) { return desired_state_names[static_cast<std::size_t>(state)]; }

void from_json(const nlohmann::json& value, StartupDesiredState& out) {
    decode::read_enum(value, desired_state_names, out);
}

void from_json(const nlohmann::json& value, StartupChangeSelection& out) {
    decode::RecordReader record(value, "StartupChangeSelection", {"scanId", "itemIds", "desiredState"},
                                decode::UnknownKeys::Reject);
    record.field(out.scan_id);
    record.field(out.item_ids);
    record.field(out.desired_state);
}

std::optional<PrepareStartupChangeArgs> decode_prepare_startup_change(Invocation& invocation) {
    ArgumentReader args(invocation);
    PrepareStartupChangeArgs decoded{args.required<StartupChangeSelection>("selection")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteStartupChangeArgs> decode_execute_startup_change(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteStartupChangeArgs decoded{args.required<std::string>("planId"),
                                     args.required<std::string>("authorizationPrompt")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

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
    if (!decode_prepare_startup_change(invocation)) return;
    unavailable::answer(invocation);
}

void execute_startup_change(Invocation& invocation) {
    if (!decode_execute_startup_change(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::startup
