/*
 * Packs the newest log files of a folder into a ZIP archive held in memory. The folder is listed
 * once, the candidates are sorted by modification time and cut to the kept number, and each is
 * read through the same directory descriptor and handed to the writer. The writer grows two
 * buffers side by side, local records with their data and the matching central directory, and
 * joins them at the end. An unreadable file is logged and skipped, whereas a failed listing or
 * archive step fails the whole call.
 */
#include "app/services/feedback_archive.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/unique_fd.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::app::services::feedback {
namespace {

namespace qlog = core::log;
namespace host_files = core::shared::host_files;
using core::shared::UniqueFd;

constexpr std::uint16_t version_needed = 20;
// High byte 3 means Unix; low byte 0x2D is 45, for specification 4.5.
constexpr std::uint16_t version_made_by = 0x032D;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t dos_time = 0x0000;
// Day in bits 0 to 4, month in bits 5 to 8, years since 1980 above: 1 + (1 << 5) = 0x21 is 1
// January 1980.
constexpr std::uint16_t dos_date = 0x0021;
// The Unix mode sits in the upper 16 bits: 0x81A4 is octal 100644, a regular file.
constexpr std::uint32_t external_attributes = 0x81A40000;
constexpr std::uint16_t flag_utf8_name = 1u << 11;
constexpr int deflate_level = 6;
constexpr std::size_t kept_log_files = 3;

// Low byte first, as ZIP stores its numbers: 0x0314 becomes 14 03.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Compresses in a single call: the output is sized with deflateBound, so Z_FINISH can reach the
// end of the stream without a loop, and any other result is a failure. The sizes must fit zlib's
// 32-bit counters, which the limit in ZipWriter::add ensures.
std::expected<std::string, std::string> raw_deflate(std::string_view content) {
    z_stream stream{};
    // Negative window bits give a raw stream without zlib's header and checksum, the form a ZIP
    // entry holds.
    if (deflateInit2(&stream, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string("the compressor could not start"));
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::unexpected(std::string("the compressor failed"));
    out.resize(written);
    return out;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Candidate {
    std::string name;
    struct timespec modified {};
};

// Equal times fall back to the name, descending, so the order is fixed: of two files written at
// the same instant, app-2.log comes before app-1.log.
bool newer_first(const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.name > b.name;  // byte order: by code point for UTF-8, a prefix the smaller
}

// The last dot decides: "app.LOG" passes, "app.log.1" does not, and ".log" is refused because its
// only dot is at index 0.
bool has_log_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return core::shared::unicode::ascii_iequals(name.substr(dot + 1), "log");
}

std::expected<std::string, int> read_log_file(int directory_fd, const std::string& name) {
    // O_NOFOLLOW refuses a name that has become a link since the listing; O_NONBLOCK keeps the
    // open from waiting on a FIFO without a writer.
    UniqueFd fd(::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(errno);
    return host_files::read_regular_file(fd.get(), max_log_file_bytes);
}

}  // namespace

// Appends the local record and its central counterpart. Every limit is checked before the first
// byte is written, so a refused entry leaves both buffers and the count unchanged.
std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view content) {
    if (name.size() > std::numeric_limits<std::uint16_t>::max() || entries_ == std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(std::string("the archive cannot hold this entry"));
    // At most 2147483647 bytes, so both sizes fit their 32-bit fields even when Deflate makes the
    // data slightly larger.
    if (content.size() > std::numeric_limits<std::uint32_t>::max() / 2)
        return std::unexpected(std::string("the entry is too large for the archive"));
    auto compressed = raw_deflate(content);
    if (!compressed) return std::unexpected(compressed.error());
    // The 64 more than covers the 30 fixed bytes of a local header.
    if (out_.size() + compressed->size() + 64 + name.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("the archive is too large"));
    const auto crc = static_cast<std::uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));
    const std::uint16_t flags = is_ascii(name) ? 0 : flag_utf8_name;
    // Taken before the header is appended, since the central record must point at that header's
    // first byte.
    const auto offset = static_cast<std::uint32_t>(out_.size());
    const auto packed = static_cast<std::uint32_t>(compressed->size());
    const auto plain = static_cast<std::uint32_t>(content.size());

    put32(out_, 0x04034b50);
    put16(out_, version_needed);
    put16(out_, flags);
    put16(out_, method_deflate);
    put16(out_, dos_time);
    put16(out_, dos_date);
    put32(out_, crc);
    put32(out_, packed);
    put32(out_, plain);
    put16(out_, static_cast<std::uint16_t>(name.size()));
    put16(out_, 0);
    out_.append(name);
    out_.append(*compressed);

    // Repeats the local fields, which must agree with it, and adds the attributes and the offset.
    put32(central_, 0x02014b50);
    put16(central_, version_made_by);
    put16(central_, version_needed);
    put16(central_, flags);
    put16(central_, method_deflate);
    put16(central_, dos_time);
    put16(central_, dos_date);
    put32(central_, crc);
    put32(central_, packed);
    put32(central_, plain);
    put16(central_, static_cast<std::uint16_t>(name.size()));
    put16(central_, 0);  // extra field
    put16(central_, 0);  // comment
    put16(central_, 0);  // disk
    put16(central_, 0);  // internal attributes
    put32(central_, external_attributes);
    put32(central_, offset);
    central_.append(name);
    ++entries_;
    return {};
}

// Joins local records, central directory and end record in that order, then leaves the writer
// empty and ready for a new archive.
std::expected<std::string, std::string> ZipWriter::finish() {
    if (out_.size() + central_.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("the archive is too large"));
    const auto central_offset = static_cast<std::uint32_t>(out_.size());
    const auto central_size = static_cast<std::uint32_t>(central_.size());
    std::string archive = std::move(out_);
    archive.append(central_);
    put32(archive, 0x06054b50);
    // This disk's number and the disk where the directory starts, both 0 in a single-part archive.
    put16(archive, 0);
    put16(archive, 0);
    // Entries on this disk, then in total; the same number with one disk.
    put16(archive, entries_);
    put16(archive, entries_);
    put32(archive, central_size);
    put32(archive, central_offset);
    put16(archive, 0);
    // A moved-from string has no specified content, so it is emptied explicitly.
    out_.clear();
    central_.clear();
    entries_ = 0;
    return archive;
}

std::expected<std::optional<DiagnosticLogArchive>, FeedbackError> write_log_archive(
    const std::filesystem::path& log_directory) {
    const auto failed = std::unexpected(FeedbackError::FeedbackLogArchiveFailed);
    UniqueFd directory(::open(log_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return failed;
    // closedir also closes the descriptor it works on, so the listing gets a duplicate and
    // `directory` stays open for fstatat and openat.
    const int listing_fd = ::dup(directory.get());
    if (listing_fd < 0) return failed;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return failed;
    }
    std::vector<Candidate> candidates;
    // readdir returns null at the end and on failure alike; only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        struct stat info{};
        if (has_log_extension(name) && ::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))
            candidates.push_back(Candidate{name, info.st_mtim});
        errno = 0;
    }
    // Saved before closedir can change it.
    const int listing_error = errno;
    ::closedir(listing);
    if (listing_error != 0) return failed;
    if (candidates.empty()) return std::optional<DiagnosticLogArchive>{};
    std::ranges::sort(candidates, newer_first);
    // The cut comes before reading, so a file skipped below is not replaced by an older one.
    if (candidates.size() > kept_log_files) candidates.resize(kept_log_files);

    ZipWriter writer;
    std::size_t count = 0;
    for (const auto& candidate : candidates) {
        if (!core::shared::unicode::is_valid_utf8(candidate.name)) continue;
        auto content = read_log_file(directory.get(), candidate.name);
        if (!content) {
            qlog::warn(log_target, "feedback_log_file_skipped reason=read_failed error={}",
                       host_files::errno_text(content.error()));
            continue;
        }
        if (!writer.add(candidate.name, *content)) return failed;
        ++count;
    }
    // Every kept file was skipped, which is reported like a folder without logs.
    if (count == 0) return std::optional<DiagnosticLogArchive>{};
    auto bytes = writer.finish();
    if (!bytes) return failed;
    return std::optional<DiagnosticLogArchive>(DiagnosticLogArchive{std::move(*bytes), count});
}

}  // namespace quillfern::app::services::feedback
