/*
 * Carries one clean-up handler from its registry class to a typed result. activate_handler reads
 * and checks the class id, creates and initialises the object, and hands it with a fresh progress
 * callback to an ActiveHandler. measure_handler and purge_handler then borrow both and turn the
 * handler's HRESULT into a variant, so that callers tell an abort from a failure. The callback
 * answers from the shared cancellation check, and its purge observer is guarded by a mutex.
 * Destroying the ActiveHandler ends the sequence.
 */
#include "platform/windows/disk_cleanup/handler_session.hpp"

#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>

#include <cctype>

namespace quillfern::platform::windows::disk_cleanup {

namespace log = core::log;
namespace hresult = win32::hresult;

SharedCancellation share_cancellation(core::shared::CancellationCheck check) {
    return std::make_shared<const core::shared::CancellationCheck>(std::move(check));
}

// A null pointer and an empty check both count as not cancelled; both are tested before the check
// is called.
bool cancelled(const SharedCancellation& cancellation) { return cancellation && *cancellation && (*cancellation)(); }

// The unsigned cast and the eight upper-case digits fix the form that classify_handler_failure
// searches for.
std::string hresult_text(win32::HResult value) { return fmt::format("HRESULT(0x{:08X})", static_cast<std::uint32_t>(value)); }

win32::HResult HandlerProgressCallback::scan_progress(std::uint64_t, std::uint32_t) {
    return stop_requested() ? hresult::e_abort : hresult::s_ok;
}

win32::HResult HandlerProgressCallback::purge_progress(std::uint64_t space_freed, std::uint64_t, std::uint32_t) {
    {
        // The lock is held while the observer runs, so once observe_purge returns, the previous
        // observer is neither running nor called again. An observer must therefore not call
        // observe_purge itself: the mutex is not recursive.
        std::lock_guard lock(observer_mutex_);
        if (observer_) observer_(space_freed);
    }
    // Asked after the report, so the bytes freed so far reach the observer even when the answer is
    // E_ABORT.
    return stop_requested() ? hresult::e_abort : hresult::s_ok;
}

void HandlerProgressCallback::observe_purge(PurgeObserver observer) {
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(observer);
}

ActiveHandler::ActiveHandler(std::string name, std::unique_ptr<win32::EmptyVolumeCache> cache,
                             std::shared_ptr<HandlerProgressCallback> callback)
    : name_(std::move(name)), cache_(std::move(cache)), callback_(std::move(callback)) {}

ActiveHandler::~ActiveHandler() {
    if (!cache_) return;  // moved from
    // Deactivate needs the live object, so it precedes the release; a destructor has no result to
    // return, so a failure is only logged.
    if (auto result = cache_->deactivate(); hresult::failed(result))
        log::warn(log_target, "windows_disk_cleanup_handler_deactivate_failed handler={} error_digest={}", name_,
                  log::error_digest(hresult_text(result)));
    // Members are destroyed in reverse order of declaration, which would drop the callback first;
    // the explicit resets release the handler before it.
    cache_.reset();
    callback_.reset();
}

namespace {

// The default value of the handler key as text: a string type, trailing NULs removed.
core::shared::TextResult<std::string> class_text(win32::Registry& registry, const win32::RegistryKey& key) {
    auto unavailable = [](std::uint32_t code) {
        return std::unexpected(fmt::format("cleanup handler class is unavailable: {} (os error {})",
                                           core::shared::windows_error_message(code), code));
    };
    auto value = registry.query_value(key, "", 65536);
    // The call itself can fail, or it can succeed and carry a non-zero status; both end in the
    // same text, with code 1 when no Windows code is known.
    if (!value) return unavailable(value.error().windows_code.value_or(1));
    if (value->status != 0) return unavailable(value->status);
    if (value->type != win32::registry_type::sz && value->type != win32::registry_type::expand_sz) return unavailable(1630);  // ERROR_UNSUPPORTED_TYPE
    std::u16string units;
    // Joins little-endian byte pairs into UTF-16 units: 7B 00 becomes 0x007B, an opening brace. An
    // odd last byte has no partner and is dropped.
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2)
        units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(value->data[i]) | (std::to_integer<unsigned>(value->data[i + 1]) << 8)));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return core::filesystem::WindowsPath::from_utf16(units).text();
}

// Accepts only the bare form of 8-4-4-4-12 hexadecimal digits, which puts the hyphens at 8, 13, 18
// and 23.
bool is_guid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string class_parse_rendering(std::string_view text) {
    // CLSIDFromString's failure for text that is no class id.
    return fmt::format("invalid class id \"{}\" ({})", text, hresult_text(static_cast<win32::HResult>(0x800401F3u)));  // CO_E_CLASSSTRING
}

}  // namespace

core::shared::TextResult<ActiveHandler> activate_handler(win32::VolumeCaches& caches, win32::Registry& registry,
                                                         const win32::RegistryKey& handler_key, const std::string& handler_name,
                                                         const std::string& volume_root, SharedCancellation cancellation) {
    auto text = class_text(registry, handler_key);
    if (!text) return std::unexpected(text.error());
    std::string_view class_id = *text;
    // Braces come off only as a pair; a single one stays and makes is_guid refuse the text.
    if (class_id.size() >= 2 && class_id.front() == '{' && class_id.back() == '}') class_id = class_id.substr(1, class_id.size() - 2);
    if (!is_guid(class_id)) return std::unexpected("cleanup handler class is invalid: " + class_parse_rendering(class_id));
    // Rebuilt with braces and in upper case, so that the class id has one form however the
    // registry spells it.
    std::string braced = "{";
    for (char c : class_id) braced.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    braced.push_back('}');

    auto created = caches.create_instance(win32::ClassId{braced});
    if (!created) return std::unexpected("cleanup handler activation failed: " + hresult_text(created.error()));
    // A success without an object is reported as E_POINTER, because the steps below dereference
    // it.
    if (!*created) return std::unexpected("cleanup handler activation failed: " + hresult_text(hresult::e_pointer));
    auto cache = std::move(*created);

    const win32::HResult initialized = cache->has_initialize_ex() ? cache->initialize_ex(handler_key, volume_root, handler_name)
                                                                  : cache->initialize(handler_key, volume_root);
    if (hresult::failed(initialized))  // the object is released without Deactivate: it never started
        return std::unexpected("cleanup handler initialization failed: " + hresult_text(initialized));

    auto callback = std::make_shared<HandlerProgressCallback>(std::move(cancellation));
    return ActiveHandler(handler_name, std::move(cache), std::move(callback));
}

HandlerMeasurement measure_handler(const ActiveHandler& active) {
    std::uint64_t size = 0;
    const std::shared_ptr<win32::EmptyVolumeCacheCallBack> callback = active.callback();
    const win32::HResult result = active.cache().get_space_used(size, callback);
    // Nothing to clean is a measurement of zero, not an error; this must come before the general
    // failure test.
    if (result == hresult::file_not_found || result == hresult::path_not_found) return MeasuredBytes{0};
    if (result == hresult::e_abort) return HandlerAborted{};
    // S_FALSE is a success code, so the failure test below would let it pass as a real size.
    if (result == hresult::s_false) return HandlerFailed{"cleanup handler measurement is unavailable"};
    if (hresult::failed(result)) return HandlerFailed{"cleanup handler measurement failed: " + hresult_text(result)};
    if (size == UINT64_MAX) return HandlerFailed{"cleanup handler returned an unknown size"};
    return MeasuredBytes{size};
}

HandlerPurge purge_handler(const ActiveHandler& active, std::uint64_t bytes) {
    const std::shared_ptr<win32::EmptyVolumeCacheCallBack> callback = active.callback();
    const win32::HResult result = active.cache().purge(bytes, callback);
    // Only S_OK counts as purged. S_FALSE ends as a failure with the text HRESULT(0x00000001).
    if (result == hresult::s_ok) return HandlerPurged{};
    if (result == hresult::e_abort) return HandlerAborted{};
    return HandlerFailed{"cleanup handler execution failed: " + hresult_text(result)};
}

std::string_view classify_handler_failure(std::string_view text) {
    if (text.find("0x80070005") != std::string_view::npos) return "access_denied";
    if (text.find("E_ACCESSDENIED") != std::string_view::npos) return "access_denied";
    return "native_failure";
}

void log_handler_failure(core::cleanup::DiskCleanupKind kind, std::string_view stage, std::string_view text) {
    log::warn(log_target, "windows_disk_cleanup_handler_failed kind={} stage={} code={} error_digest={}",
              core::cleanup::disk_cleanup_kind_log_name(kind), stage, classify_handler_failure(text), log::error_digest(text));
}

}  // namespace quillfern::platform::windows::disk_cleanup
