#pragma once
// Disk analysis command: measures a folder or a whole volume and lists its direct children.
#include "app/commands/invocation.hpp"

#include <optional>
#include <string>

namespace quillfern::app::commands::analysis {

struct AnalyzePathArgs {
    std::optional<std::string> path;  // absent or null: no root given
    bool refresh = false;
};
std::optional<AnalyzePathArgs> decode_analyze_path(Invocation& invocation);

void analyze_path(Invocation& invocation);

}  // namespace quillfern::app::commands::analysis
