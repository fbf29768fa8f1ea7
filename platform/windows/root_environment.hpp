#pragma once
// The environment rule templates resolve against on this machine: the process environment
// (names compared ignoring case, values in Windows form) and the user's temporary folder.
#include "core/cleanup/rules/declarative_catalog.hpp"

namespace quillfern::platform::windows {

class ProcessRootEnvironment final : public core::cleanup::rules::RootEnvironment {
public:
    // GetEnvironmentVariableW; a value that is absent or not valid Unicode counts as unset.
    std::optional<std::string> variable(std::string_view name) const override;
    // GetTempPath2W. Should the system not answer, the path is empty, which no root check accepts.
    core::filesystem::WindowsPath temp_directory() const override;
};

}  // namespace quillfern::platform::windows
