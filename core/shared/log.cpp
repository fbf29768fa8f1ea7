/*
 * Filters log records for the whole process and hands them to the registered sinks. write drops
 * what is below the threshold, forces the message onto one line, adds the time and calls the sinks
 * in the order they were registered. The sink list is shared under one mutex, and SinkRegistration
 * ties a sink's place in it to the life of a handle. CaptureSink keeps records in memory under a
 * mutex of its own, and ScopedCapture registers one for a scope.
 */
#include "core/shared/log.hpp"

#include "core/shared/digest.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

namespace quillfern::core::log {
namespace {

// Relaxed access is enough, as the level guards no other data; a thread may merely notice a change
// a little late.
std::atomic<int> g_threshold{static_cast<int>(Level::Info)};

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
    static auto* instance = new Registry;  // never destroyed: logging may run during exit
    return *instance;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

// Milliseconds are cut off: 1700000000999 is shown as [2023-11-14][22:13:20]. gmtime_r fills the
// local struct, so concurrent calls share no buffer.
std::string format_line(const Record& record) {
    std::time_t seconds = static_cast<std::time_t>(record.unix_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, record.target, level_name(record.level),
                       record.message);
}

void set_threshold(Level level) { g_threshold.store(static_cast<int>(level), std::memory_order_relaxed); }
Level threshold() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }
bool enabled(Level level) { return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed); }

SinkRegistration::SinkRegistration(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks.push_back(sink_);
}

SinkRegistration::~SinkRegistration() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::erase(reg.sinks, sink_);
}

void write(Level level, std::string_view target, std::string message) {
    if (!enabled(level)) return;
    // A record is one line: embedded line breaks are escaped.
    if (message.find_first_of("\r\n") != std::string::npos) {
        std::string escaped;
        for (char c : message) {
            if (c == '\n') escaped += "\\n";
            else if (c == '\r') escaped += "\\r";
            else escaped += c;
        }
        message = std::move(escaped);
    }
    Record record{now_ms(), level, std::string(target), std::move(message)};
    // The list is copied and the lock released before any sink runs, so a sink may itself log or
    // register another without blocking on this mutex. The copied pointers keep each sink alive;
    // one whose registration has just ended may still receive this record. An exception from a
    // sink reaches the caller and skips the sinks after it.
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        sinks = reg.sinks;
    }
    for (auto& sink : sinks) sink->write(record);
}

std::string error_digest(std::string_view text, std::size_t digits) {
    auto hex = shared::hex_lower(shared::blake3(text));
    // Asking for more digits than the digest has yields the whole digest.
    if (digits < hex.size()) hex.resize(digits);
    return hex;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) list += ", ";
        list += '"';
        for (char c : texts[i]) {
            // Line breaks are left as they are here; write() escapes them once the list is part of
            // a message. An empty input gives "[]".
            if (c == '"' || c == '\\') list += '\\';
            list += c;
        }
        list += '"';
    }
    return list + "]";
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

std::vector<std::string> CaptureSink::matching(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.message.starts_with(prefix)) out.push_back(r.message);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// sink_ is declared before registration_ and so is built first; on destruction the registration
// ends before this object lets go of the sink.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), registration_(sink_) {}

}  // namespace quillfern::core::log
