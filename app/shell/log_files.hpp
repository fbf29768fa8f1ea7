#pragma once
// The log outputs of the desktop application: standard output and a size-limited file in the
// application log folder that rotates into dated files. The file is only ever a regular file of its
// own: whatever else stands at its name is set aside, never written to or waited on.
#include "core/shared/log.hpp"
#include "core/shared/unique_fd.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace quillfern::app::shell {

struct LogFileOptions {
    std::filesystem::path folder;
    std::string base_name;                          // "Quillfern" gives "Quillfern.log"
    std::uint64_t max_bytes = 10'485'760;           // a record never takes the current file past this
    std::size_t keep_rotated = 4;                   // dated files kept beside the current one
    std::function<std::int64_t()> now_unix_ms;      // the clock that names dated files (UTC)
};

class RotatingLogFile final : public core::log::Sink {
public:
    explicit RotatingLogFile(LogFileOptions options);
    ~RotatingLogFile() override;
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    void write(const core::log::Record& record) override;
    std::filesystem::path current_path() const;

private:
    bool open_current();
    void rotate();

    LogFileOptions options_;
    std::mutex mutex_;
    core::shared::UniqueFd file_;
    std::uint64_t size_ = 0;
    bool set_aside_tried_ = false;  // what stood at the log's name was set aside once (or could not be)
};

class StdoutLog final : public core::log::Sink {
public:
    void write(const core::log::Record& record) override;
};

// The dated name a log file takes when rotated: base, "_", YYYY-MM-DD_HH-MM-SS (UTC), ".log".
std::string dated_log_name(std::string_view base_name, std::int64_t unix_ms);

}  // namespace quillfern::app::shell
