#pragma once
// A registry value read as text, the way the package sources read installation paths
// (internal to package_sources/).
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::package_sources {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The value of `name` under root\sub_key (KEY_READ, the default view) when it is REG_SZ,
// REG_EXPAND_SZ or REG_MULTI_SZ: its UTF-16 content decoded (invalid units replaced), trailing
// NULs dropped, a multi-string's inner NULs turned into line feeds, references not expanded.
// None when the key or value is missing, unreadable or of another type.
std::optional<std::string> registry_text(RegistryRoot root, std::string_view sub_key, std::string_view name);

}  // namespace quillfern::platform::windows::package_sources
