#pragma once
// A parsed section of the machine document, parsed again whenever the document file changed:
// what another process (a test, a helper, a stand-in) wrote is seen by the next call, and calls
// in between reuse the parsed form. A machine whose document lives in memory parses on every
// call.
#include "platform/win32/emulated/machine_document.hpp"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace quillfern::platform::win32::emulated {

template <typename Parsed>
class DocumentSectionCache {
public:
    using Parser = std::function<PlatformResult<Parsed>(const nlohmann::json& section)>;

    DocumentSectionCache(MachineDocument& document, std::string section, Parser parse)
        : document_(document), section_(std::move(section)), parse_(std::move(parse)) {}

    // The section as it is in the document now; an error when the document cannot be read or
    // the section is malformed.
    PlatformResult<std::shared_ptr<const Parsed>> current() {
        std::lock_guard lock(mutex_);
        std::optional<Stamp> stamp = stamp_of_file();
        if (stamp && parsed_ && stamp == stamp_) return parsed_;
        auto section = document_.section(section_);
        if (!section) return std::unexpected(section.error());
        auto parsed = parse_(*section);
        if (!parsed) return std::unexpected(parsed.error());
        parsed_ = std::make_shared<const Parsed>(std::move(*parsed));
        stamp_ = stamp;
        return parsed_;
    }

private:
    // Identity and change times of the document file: a replaced or rewritten file differs.
    using Stamp = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

    std::optional<Stamp> stamp_of_file() const {
        if (!document_.path()) return std::nullopt;
        struct stat st {};
        if (::stat(document_.path()->c_str(), &st) != 0) return std::nullopt;
        return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    }

    MachineDocument& document_;
    std::string section_;
    Parser parse_;
    std::mutex mutex_;
    std::shared_ptr<const Parsed> parsed_;
    std::optional<Stamp> stamp_;
};

}  // namespace quillfern::platform::win32::emulated
