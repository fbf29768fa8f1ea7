#include "app/commands/analysis.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/index/scan_results_json.hpp"
#include "core/storage/traversal/analysis.hpp"

namespace quillfern::app::commands::analysis {

std::optional<AnalyzePathArgs> decode_analyze_path(Invocation& invocation) {
    ArgumentReader args(invocation);
    AnalyzePathArgs decoded{args.optional<std::string>("path"), args.required<bool>("refresh")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void analyze_path(Invocation& invocation) {
    auto args = decode_analyze_path(invocation);
    if (!args) return;
    events::ScanProgressCallback progress(invocation.context().events, events::name::analysis_progress);
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress)]() mutable {
        auto services = core::storage::traversal::process_services(platform_ports().scan_platform());
        // The callback (and the application handle it holds) lives as long as the analysis.
        return core::storage::traversal::analyze(services, args.path, args.refresh,
                                                 [&progress](const core::shared::progress::OperationProgress& payload) {
                                                     progress(payload);
                                                 });
    });
}

}  // namespace quillfern::app::commands::analysis
