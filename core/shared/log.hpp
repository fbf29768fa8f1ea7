#pragma once
// Process-wide logger: single-line records "event key=value ..." under a module-path target.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

struct Record {
    std::int64_t unix_ms = 0;
    Level level = Level::Info;
    std::string target;
    std::string message;
};

// One line as written to files: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC).
std::string format_line(const Record& record);

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Records below the threshold are not written (default: info).
void set_threshold(Level level);
Level threshold();
bool enabled(Level level);

// Adds a sink; the returned handle removes it again when destroyed.
class SinkRegistration {
public:
    explicit SinkRegistration(std::shared_ptr<Sink> sink);
    ~SinkRegistration();
    SinkRegistration(const SinkRegistration&) = delete;
    SinkRegistration& operator=(const SinkRegistration&) = delete;

private:
    std::shared_ptr<Sink> sink_;
};

void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Lower-case hex BLAKE3 digest of an error text that may carry paths or user data;
// `digits` limits the length (64 = whole digest).
std::string error_digest(std::string_view text, std::size_t digits = 64);

// ["a", "b"]: the texts as a bracketed list of quoted strings ('"' and '\\' escaped).
std::string quoted_list(const std::vector<std::string>& texts);

// Captures records for tests; registers itself on construction.
class CaptureSink : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    // Messages whose text begins with `prefix`.
    std::vector<std::string> matching(std::string_view prefix) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// RAII helper for tests: a capture sink registered for the lifetime of this object.
class ScopedCapture {
public:
    ScopedCapture();
    CaptureSink& sink() { return *sink_; }
    const CaptureSink* operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
    SinkRegistration registration_;
};

}  // namespace quillfern::core::log
