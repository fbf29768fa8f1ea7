#pragma once
// The standard clean-up rule files compiled into the program: one entry per file under rules/,
// ordered by path in byte order.
#include <span>
#include <string_view>

namespace quillfern::core::cleanup::rules {

struct EmbeddedRuleFile {
    std::string_view path;  // "platform/category/id.toml"
    std::string_view text;
};

std::span<const EmbeddedRuleFile> embedded_rule_files();

}  // namespace quillfern::core::cleanup::rules
