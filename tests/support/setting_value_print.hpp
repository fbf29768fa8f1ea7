#pragma once
// GoogleTest prints setting values as their compact JSON.
#include "core/settings/setting_value.hpp"

#include <ostream>

namespace quillfern::core::settings {

inline void PrintTo(const PlatformSystemSettingValue& value, std::ostream* out) { *out << to_json_text(value); }

}  // namespace quillfern::core::settings
