#pragma once
// What every port shares: cancellation checks, progress sinks and text failures.
//
// A port is an interface the core declares beside its domain and calls to reach the operating
// system; the Windows layer implements it (one adapter per domain, platform/windows/), and tests
// script it (tests/support/). Ports use core types only.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <expected>
#include <functional>
#include <string>

namespace quillfern::core::shared {

// Answers true once the caller's operation is being cancelled; may be asked from any thread.
using CancellationCheck = std::function<bool()>;
// True when a check is given and answers true; no check means the operation cannot be cancelled.
inline bool cancellation_requested(const CancellationCheck& cancelled) { return cancelled && cancelled(); }
// Receives progress values defined by the domain that asks; may be called from worker threads.
template <typename Progress>
using ProgressSink = std::function<void(const Progress&)>;

// A result whose failure is a plain text (the Windows functions that report failures so).
template <typename T>
using TextResult = std::expected<T, std::string>;

}  // namespace quillfern::core::shared
