#pragma once
// Permanent deletion of one entry of a disk analysis.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/storage/analysis/service.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::app::commands::permanent_delete {

inline constexpr std::string_view log_target = "quillfern_lib::commands::permanent_delete";

struct DeleteAnalysisEntryArgs {
    std::uint64_t scan_id = 0;
    std::string selected_path;
};
constexpr auto wire_table(std::type_identity<DeleteAnalysisEntryArgs>) {
    using R = DeleteAnalysisEntryArgs;
    using core::shared::field;
    return core::shared::record("DeleteAnalysisEntryArgs", field("scanId", &R::scan_id), field("selectedPath", &R::selected_path));
}

// The blocking body: the deletion, and a warn record with the path's label when it fails.
core::shared::Result<core::storage::analysis::AnalysisEntryDeleteResult> delete_analysis_entry(const std::string& selected_path,
                                                                                                const std::string& label,
                                                                                                std::uint64_t scan_id);

void delete_analysis_entry_permanently(Invocation& invocation);

}  // namespace quillfern::app::commands::permanent_delete
