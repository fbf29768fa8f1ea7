#pragma once
// Reading a setting value or a change record out of an already parsed JSON tree (documents that
// hold them).
#include "core/settings/setting_value.hpp"
#include "core/settings/settings_json.hpp"

namespace quillfern::core::settings {

std::expected<PlatformSystemSettingValue, std::string> read_setting_value(const json::Node& node);
void write_setting_value(json::Writer& writer, const PlatformSystemSettingValue& value);
// The change records of the helper messages, read out of their place in a larger document.
std::expected<PlatformSystemSettingChangeRequest, std::string> read_change_request(const json::Node& node);
std::expected<PlatformSystemSettingChangeResult, std::string> read_change_result(const json::Node& node);

}  // namespace quillfern::core::settings
