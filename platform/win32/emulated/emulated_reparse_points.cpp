// Reparse data as FSCTL_GET_REPARSE_POINT hands it over, and reparse points the host has no form
// of: an application execution alias is a plain host file marked in the attribute overlay.
#include "platform/win32/emulated/reparse_points.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_file_internals.hpp"

namespace quillfern::platform::win32::emulated {

using namespace files_detail;
namespace tag = core::filesystem::reparse_tag;

namespace {

constexpr std::uint32_t invalid_parameter = 87;

// Appends the low `bytes` bytes of `value`, least significant first, as the Windows structures are
// laid out: put(out, 0x0102, 2) appends 02 01. Higher bytes are dropped without notice, so the
// caller must know that the value fits the field.
void put(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

// The result is counted in bytes, not in UTF-16 units: "ab" gives 61 00 62 00, and `terminate`
// adds two zero bytes, also after an empty text. name_buffer relies on this when it turns sizes
// into offsets.
std::vector<std::byte> utf16_bytes(std::string_view text, bool terminate) {
    std::vector<std::byte> out;
    for (char16_t unit : core::shared::unicode::to_utf16(text)) put(out, unit, 2);
    if (terminate) put(out, 0, 2);
    return out;
}

// REPARSE_DATA_BUFFER: the tag, the data length, two reserved bytes, the data.
std::vector<std::byte> with_header(std::uint32_t reparse_tag, const std::vector<std::byte>& data) {
    std::vector<std::byte> out;
    put(out, reparse_tag, 4);
    // The length leaves out the eight header bytes. The field holds 16 bits, so the data must stay
    // below 65536 bytes; mark_reparse_point keeps stored data within its limit.
    put(out, data.size(), 2);
    put(out, 0, 2);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The symbolic-link and mount-point layouts: offsets and lengths of the substitute and print
// names, the link's flags (1: relative), the names.
std::vector<std::byte> name_buffer(const ReparseTarget& target) {
    const bool link = target.tag == tag::symlink;
    // Names of a mount point end in a zero unit, those of a symbolic link do not. The length
    // fields never count that terminator, but the offset of the print name must step over it. For
    // a mount point with the substitute name "ab", the buffer is 6 bytes, the length written is 4
    // and the print name starts at offset 6; for a link the last two are both 4.
    auto substitute = utf16_bytes(target.substitute_name.text(), !link);
    auto print = utf16_bytes(target.print_name.text(), !link);
    std::size_t substitute_length = substitute.size() - (link ? 0 : 2);
    std::size_t print_length = print.size() - (link ? 0 : 2);
    std::vector<std::byte> data;
    put(data, 0, 2);
    put(data, substitute_length, 2);
    put(data, substitute.size(), 2);
    put(data, print_length, 2);
    // Mount points have no flags field. The offsets count from the start of the names, so these
    // four bytes do not shift them.
    if (link) put(data, target.relative ? 1 : 0, 4);
    data.insert(data.end(), substitute.begin(), substitute.end());
    data.insert(data.end(), print.begin(), print.end());
    return with_header(target.tag, data);
}

}  // namespace

// Picks the source of the data by the kind of host file: a regular file has only what the overlay
// holds for it, a special file gets a bare tag, and whatever remains is described by
// reparse_target. The handle is checked before the planned fault, so a bad handle reports
// invalid_handle in either case.
IoResult<std::vector<std::byte>> EmulatedFileSystem::get_reparse_point(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "reparse_data", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    if (st->is_regular()) {
        auto marked = state_->attributes.reparse(*st);
        if (!marked) return fail(error_not_a_reparse_point);
        return with_header(marked->tag, marked->data);
    }
    if (is_special(*st)) {  // the host's FIFOs, sockets and devices carry a tag and no data
        auto info = file_information(handle);
        if (!info) return std::unexpected(info.error());
        return with_header(info->reparse_tag, {});
    }
    auto target = reparse_target(handle);
    if (!target) return std::unexpected(target.error());
    return name_buffer(*target);
}

// Turns an existing regular file into a reparse point without touching its content. The mark is
// stored under the file's stat, and get_reparse_point finds it again through the stat of the open
// handle, not through the path.
IoStatus EmulatedFileSystem::mark_reparse_point(const WindowsPath& path, std::uint32_t reparse_tag, std::vector<std::byte> data) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    // The 8 bytes are the header that with_header adds on reading; with the Windows maximum of
    // 16384 bytes, 16376 remain for the data.
    if (!located->stat->is_regular() || data.size() > maximum_reparse_data_buffer_size - 8) return fail(invalid_parameter);
    state_->attributes.set_reparse(*located->stat, {reparse_tag, std::move(data)});
    return {};
}

// Each text is terminated, even an empty one, because the terminators are all that separates the
// four; their order is therefore part of the format. The texts "a", "b", "c" and "0" take 4 bytes
// each, 20 in all with the leading number.
std::vector<std::byte> app_execution_link_data(std::string_view package_id, std::string_view application_id,
                                               std::string_view target, std::string_view application_type) {
    std::vector<std::byte> data;
    put(data, 3, 4);
    for (std::string_view text : {package_id, application_id, target, application_type}) {
        auto units = utf16_bytes(text, true);
        data.insert(data.end(), units.begin(), units.end());
    }
    return data;
}

// Entries are applied one by one, so when a malformed one ends the call with an error, the marks
// of those before it stay in place.
PlatformStatus apply_reparse_points(EmulatedFileSystem& files, const nlohmann::json& section) {
    using core::shared::PlatformErrorKind;
    if (section.is_null()) return {};
    auto malformed = [](const std::string& what) {
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "emulated machine document: \"reparsePoints\": " + what));
    };
    if (!section.is_array()) return malformed("must be a list");
    for (const auto& item : section) {
        if (!item.is_object() || !item.contains("path") || !item.at("path").is_string()) return malformed("each entry needs a \"path\"");
        std::uint32_t reparse_tag = 0;
        std::vector<std::byte> data;
        // The JSON accessors throw on a missing member or a wrong type, and std::stoul throws when
        // it finds no digit; the handler turns all of these into one InvalidData error.
        try {
            // An entry that has both forms is read as an execution link; its "tag" and "dataHex"
            // are then ignored.
            if (auto link = item.find("appExecutionLink"); link != item.end()) {
                reparse_tag = io_reparse_tag_app_exec_link;
                data = app_execution_link_data(link->at("packageId").get<std::string>(), link->at("applicationId").get<std::string>(),
                                               link->at("target").get<std::string>(), link->value("applicationType", std::string("0")));
            } else {
                reparse_tag = item.at("tag").get<std::uint32_t>();
                std::string hex = item.value("dataHex", std::string());
                if (hex.size() % 2 != 0) return malformed("\"dataHex\" must be hexadecimal digits in pairs");
                for (std::size_t i = 0; i < hex.size(); i += 2) {
                    std::size_t used = 0;
                    unsigned value = std::stoul(hex.substr(i, 2), &used, 16);
                    // std::stoul stops quietly at the first character that is no digit: for "1g"
                    // it returns 1 with `used` at 1, and the pair is refused here.
                    if (used != 2) return malformed("\"dataHex\" must be hexadecimal digits in pairs");
                    data.push_back(static_cast<std::byte>(value));
                }
            }
        } catch (const std::exception&) {
            return malformed("an entry needs \"appExecutionLink\" {packageId, applicationId, target} or \"tag\" and \"dataHex\"");
        }
        // A file that can't be marked, for instance because it does not exist, costs only a
        // warning, and the remaining entries are still applied.
        if (auto marked = files.mark_reparse_point(WindowsPath(item.at("path").get<std::string>()), reparse_tag, std::move(data)); !marked)
            core::log::warn("quillfern_platform::win32::emulated::machine", "reparse_point_skipped code={}",
                            marked.error().windows_code.value_or(0));
    }
    return {};
}

}  // namespace quillfern::platform::win32::emulated
