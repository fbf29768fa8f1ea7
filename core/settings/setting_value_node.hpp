#pragma once
// Reading a setting value out of an already parsed JSON tree (documents that hold values).
#include "core/settings/setting_value.hpp"
#include "core/settings/settings_json.hpp"

namespace quillfern::core::settings {

std::expected<PlatformSystemSettingValue, std::string> read_setting_value(const json::Node& node);
void write_setting_value(json::Writer& writer, const PlatformSystemSettingValue& value);

}  // namespace quillfern::core::settings
