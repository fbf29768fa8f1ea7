#pragma once
// Permanent deletion of one entry of a disk analysis.
#include "app/commands/invocation.hpp"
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
std::optional<DeleteAnalysisEntryArgs> decode_delete_analysis_entry(Invocation& invocation);

// The blocking body: the deletion, and a warn record with the path's label when it fails.
core::shared::Result<core::storage::analysis::AnalysisEntryDeleteResult> delete_analysis_entry(const std::string& selected_path,
                                                                                                const std::string& label,
                                                                                                std::uint64_t scan_id);

void delete_analysis_entry_permanently(Invocation& invocation);

}  // namespace quillfern::app::commands::permanent_delete
