/*
 * Deletes one analysed entry for good on behalf of a command. The handler decodes the request and
 * prepares a log label, then hands the deletion to blocking work, whose result becomes the answer;
 * a failure is logged under the label and still returned to the caller.
 */
#include "app/commands/permanent_delete.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "core/storage/analysis/service_json.hpp"

namespace quillfern::app::commands::permanent_delete {

core::shared::Result<core::storage::analysis::AnalysisEntryDeleteResult> delete_analysis_entry(const std::string& selected_path,
                                                                                                const std::string& label,
                                                                                                std::uint64_t scan_id) {
    // Kept in a local until the function ends, because services is built from the object it points
    // to.
    const auto files = core::filesystem::file_system();
    auto services = core::storage::analysis::process_entry_services(platform_ports().files, *files);
    auto deleted = core::storage::analysis::delete_entry_permanently(services, scan_id, selected_path);
    if (!deleted) {
        core::log::warn(log_target, "analysis_permanent_delete_failed path={} error={}", label, deleted.error().diagnostic);
    }
    return deleted;
}

void delete_analysis_entry_permanently(Invocation& invocation) {
    auto args = decode_arguments<DeleteAnalysisEntryArgs>(invocation);
    if (!args) return;
    // Made before args is moved into the closure below, which would leave selected_path emptied.
    // The log then carries this label and not the path argument itself.
    std::string label = core::filesystem::metadata::path_log_label(core::filesystem::WindowsPath(args->selected_path));
    answer_blocking(invocation, [args = std::move(*args), label = std::move(label)] {
        return delete_analysis_entry(args.selected_path, label, args.scan_id);
    });
}

}  // namespace quillfern::app::commands::permanent_delete
