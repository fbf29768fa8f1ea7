#include "app/commands/permanent_delete.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::permanent_delete {

std::optional<DeleteAnalysisEntryArgs> decode_delete_analysis_entry(Invocation& invocation) {
    ArgumentReader args(invocation);
    DeleteAnalysisEntryArgs decoded{args.required<std::uint64_t>("scanId"), args.required<std::string>("selectedPath")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void delete_analysis_entry_permanently(Invocation& invocation) {
    if (!decode_delete_analysis_entry(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::permanent_delete
