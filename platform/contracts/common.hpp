#pragma once
// What every platform contract shares: paths, error values, cancellation checks, progress sinks.
//
// The contracts are the interfaces through which the platform-neutral core reaches the Windows
// layer. They use core types only, so core services can be written against them; the one
// implementation is WindowsPlatform (windows_platform.hpp).
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <expected>
#include <functional>
#include <string>

namespace quillfern::platform::contracts {

using core::filesystem::WindowsPath;
using core::shared::PlatformError;
using core::shared::PlatformResult;

// Answers true once the caller's operation is being cancelled; may be asked from any thread.
using CancellationCheck = std::function<bool()>;
// Receives progress values defined by the domain that asks; may be called from worker threads.
template <typename Progress>
using ProgressSink = std::function<void(const Progress&)>;

// A result whose failure is a plain text (the Windows functions that report failures so).
template <typename T>
using TextResult = std::expected<T, std::string>;

}  // namespace quillfern::platform::contracts
