#include "app/commands/analysis.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::analysis {

std::optional<AnalyzePathArgs> decode_analyze_path(Invocation& invocation) {
    ArgumentReader args(invocation);
    AnalyzePathArgs decoded{args.optional<std::string>("path"), args.required<bool>("refresh")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void analyze_path(Invocation& invocation) {
    if (!decode_analyze_path(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::analysis
