#pragma once
// Disk analysis command: measures a folder or a whole volume and lists its direct children.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"

#include <optional>
#include <string>

namespace quillfern::app::commands::analysis {

struct AnalyzePathArgs {
    std::optional<std::string> path;  // absent or null: no root given
    bool refresh = false;
};
constexpr auto wire_table(std::type_identity<AnalyzePathArgs>) {
    using R = AnalyzePathArgs;
    using core::shared::field;
    return core::shared::record("AnalyzePathArgs", field("path", &R::path), field("refresh", &R::refresh));
}

void analyze_path(Invocation& invocation);

}  // namespace quillfern::app::commands::analysis
