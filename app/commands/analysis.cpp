#include "app/commands/analysis.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/folder_path.hpp"
#include "app/platform_ports.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/index/scan_results_json.hpp"
#include "core/storage/traversal/analysis.hpp"

namespace quillfern::app::commands::analysis {

void analyze_path(Invocation& invocation) {
    auto args = decode_arguments<AnalyzePathArgs>(invocation);
    if (!args || refuse_forbidden_folder_path(invocation, "analyze_path", args->path)) return;
    events::ScanProgressCallback progress(invocation.context().events, events::name::analysis_progress);
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress)]() mutable {
        const auto files = core::filesystem::file_system();
        auto services = core::storage::traversal::process_services(platform_ports().scan_platform(), *files);
        // The callback (and the application handle it holds) lives as long as the analysis.
        auto result = core::storage::traversal::analyze(services, args.path, args.refresh,
                                                        [&progress](const core::shared::progress::OperationProgress& payload) {
                                                            progress(payload);
                                                        });
        // What may be deleted of the listing is told with it, as the guards will answer.
        if (result) core::storage::analysis::mark_protected_entries(platform_ports().files, *result);
        return result;
    });
}

}  // namespace quillfern::app::commands::analysis
