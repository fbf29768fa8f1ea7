#pragma once
// The command-line tools on the search path that clean-up rules and cleaners depend on, found the
// way a command shell finds them (PATH, then PATHEXT for a name without an extension); each
// accepted file has passed the controlled runner's executable check.
#include "core/applications/inventory.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::inventory {

struct ToolSearch {
    std::vector<core::applications::ToolRecord> tools;
    bool complete = false;  // PATH was set and no tool is left with only refused candidates
};

// The names the inventory capture searches for, in this order.
const std::vector<std::string>& inventory_tool_names();

// PATH split on semicolons; a double-quoted part may hold semicolons and loses its quotes; an
// empty part is an empty directory.
std::vector<std::string> split_search_path(std::string_view path);

ToolSearch collect_tools(const std::vector<std::string>& names);

}  // namespace quillfern::platform::windows::inventory
