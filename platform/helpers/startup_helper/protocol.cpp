/*
 * Turns batches of startup changes into request and response messages and back, and derives the
 * names, digest and argument text that hold one batch together. A batch starts with make_nonce,
 * whose result names both files through message_paths; the encoded request goes into the first of
 * them, and request_digest identifies its bytes. On the way back, read_message yields raw bytes
 * and the parse functions turn them into records through the wire tables. The state and error
 * conversions sit between those records and the platform types, and map_response_items applies
 * them to a whole response. The nonce counter is the only mutable state shared between calls.
 */
#include "platform/helpers/startup_helper/protocol.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/unicode.hpp"
#include "platform/helpers/message_files.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/system_folders.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace quillfern::platform::windows::startup_helper {

namespace fs = core::filesystem;
namespace codec = core::shared::record_codec;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;
using core::startup::StartupConfiguredState;
using core::startup::StartupDesiredState;

// The record tables: keys in the written order, unknown keys refused, the array form accepted.
constexpr auto wire_table(std::type_identity<HelperRequestItem>) {
    using R = HelperRequestItem;
    using core::shared::field;
    // The order of the fields is part of the format: it sets the order of the written keys and the
    // positions in the array form, where an item reads as source id, provider item id, digest,
    // state. Reordering or inserting a field therefore changes what the other process understands.
    return core::shared::record("HelperRequestItem", field("sourceId", &R::source_id), field("providerItemId", &R::provider_item_id),
                                field("expectedArtifactDigest", &R::expected_artifact_digest), field("desiredState", &R::desired_state))
        .refusing_unknown();
}
constexpr auto wire_table(std::type_identity<HelperRequest>) {
    using R = HelperRequest;
    using core::shared::field;
    return core::shared::record("HelperRequest", field("protocol", &R::protocol), field("nonce", &R::nonce), field("items", &R::items))
        .refusing_unknown();
}
constexpr auto wire_table(std::type_identity<WireOutcome>) {
    using R = WireOutcome;
    using core::shared::field;
    return core::shared::record("WireOutcome", field("previousState", &R::previous_state), field("configuredState", &R::configured_state),
                                field("verified", &R::verified))
        .refusing_unknown();
}
constexpr auto wire_table(std::type_identity<HelperResponseItem>) {
    using R = HelperResponseItem;
    using core::shared::field;
    // Both fields are optional, so the table accepts an item with both, with one or with neither.
    // map_response_items settles what each combination means.
    return core::shared::record("HelperResponseItem", field("outcome", &R::outcome), field("errorCode", &R::error_code)).refusing_unknown();
}
constexpr auto wire_table(std::type_identity<HelperResponse>) {
    using R = HelperResponse;
    using core::shared::field;
    return core::shared::record("HelperResponse", field("protocol", &R::protocol), field("nonce", &R::nonce), field("items", &R::items))
        .refusing_unknown();
}

namespace {

// Enumerations by their exact names only.
constexpr codec::ReadContext wire_context{codec::EnumForm::Name, codec::Words::Documents};

PlatformError failure(PlatformErrorKind kind, std::string message) { return PlatformError::make(kind, std::move(message)); }

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::atomic<std::uint64_t> batch_counter{1};

}  // namespace

std::expected<std::string, std::string> encode_request(const HelperRequest& request) { return codec::to_text(request, codec::Layout::Compact); }
std::expected<std::string, std::string> encode_response(const HelperResponse& response) {
    return codec::to_text(response, codec::Layout::Compact);
}
// The protocol name and the nonce are plain strings to the wire table, so a request carrying
// another protocol name still parses. Comparing these values is left to the caller.
std::expected<HelperRequest, std::string> parse_request(std::string_view bytes) { return codec::from_text<HelperRequest>(bytes, wire_context); }
std::expected<HelperResponse, std::string> parse_response(std::string_view bytes) {
    return codec::from_text<HelperResponse>(bytes, wire_context);
}

// Process id, time and counter are joined with dashes, such as "4120-1700-3", then hashed and cut
// to the first 32 of 64 digits. The counter keeps two calls apart when the clock gives both the
// same time, and the process id does so between processes running at once. Relaxed ordering is
// enough because only the distinct value matters; no other data is published through the counter.
std::string make_nonce() {
    const auto counter = batch_counter.fetch_add(1, std::memory_order_relaxed);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which is written as 0 so that no extra minus
    // sign enters the text.
    const std::string text = std::to_string(win32::processes()->current_process_id()) + "-" +
                             std::to_string(nanoseconds < 0 ? 0 : nanoseconds) + "-" + std::to_string(counter);
    return core::shared::hex_lower(core::shared::blake3(text)).substr(0, nonce_length);
}

PlatformResult<MessagePaths> message_paths(std::string_view nonce, const fs::WindowsPath& directory) {
    if (!directory.is_absolute())
        return std::unexpected(failure(PlatformErrorKind::InvalidPath, "startup helper temporary directory is not absolute"));
    const std::string stem = "quillfern-startup-" + std::string(nonce);
    return MessagePaths{directory.join(fs::WindowsPath(stem + ".request.json")), directory.join(fs::WindowsPath(stem + ".response.json"))};
}

PlatformResult<fs::WindowsPath> temporary_directory() {
    auto temp = win32::system_folders()->temp_path();
    // The failed query must be tested first, since the path may be dereferenced only when there is
    // one. Both cases give the same error.
    if (!temp || !temp->is_absolute())
        return std::unexpected(failure(PlatformErrorKind::InvalidPath, "startup helper temporary directory is not absolute"));
    return std::move(*temp);
}

PlatformResult<MessagePaths> message_paths(std::string_view nonce) {
    auto directory = temporary_directory();
    if (!directory) return std::unexpected(directory.error());
    return message_paths(nonce, *directory);
}

PlatformResult<std::vector<std::byte>> read_message(const fs::WindowsPath& path) {
    using message_files::MessageFileStep;
    auto read = message_files::read_message_file(path, message_limit);
    if (read) return std::move(*read);
    // The first three steps carry an I/O error that is kept under its own context. The size limit
    // and the remaining steps are verdicts on the file itself, so they become InvalidData without
    // an I/O cause.
    switch (read.error().step) {
        case MessageFileStep::Open: return std::unexpected(PlatformError::from_io("open startup helper message", read.error().io));
        case MessageFileStep::Inspect: return std::unexpected(PlatformError::from_io("inspect startup helper message", read.error().io));
        case MessageFileStep::Read: return std::unexpected(PlatformError::from_io("read startup helper message", read.error().io));
        case MessageFileStep::TooLarge:
            return std::unexpected(failure(PlatformErrorKind::InvalidData, "startup helper message exceeds its size limit"));
        default: return std::unexpected(failure(PlatformErrorKind::InvalidData, "startup helper message is invalid"));
    }
}

std::string request_digest(std::span<const std::byte> bytes) {
    // The cast only changes the element type to the one the hash takes; nothing is copied, and the
    // bytes must stay alive for the call.
    return core::shared::hex_lower(core::shared::blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Checks the form only, not whether the digest belongs to a message. Upper-case digits are refused
// because request_digest writes lower case, so one digest has a single spelling and can be
// compared as text.
bool is_request_digest(std::string_view text) {
    if (text.size() != digest_length) return false;
    for (char c : text)
        if (!is_hex_lower(c)) return false;
    return true;
}

PlatformResult<std::string> quote_path_argument(std::string_view path) {
    if (!core::shared::unicode::is_valid_utf8(path))
        return std::unexpected(failure(PlatformErrorKind::InvalidPath, "startup helper message path is not valid UTF-8"));
    // A double quote inside the path would end the quoted argument early and shift the ones after
    // it, so it is refused instead of escaped. Spaces are fine: C:\My Temp\a.json stays one
    // argument once quoted.
    if (path.find_first_of("\n\r\"") != std::string_view::npos)
        return std::unexpected(failure(PlatformErrorKind::InvalidPath, "startup helper message path contains unsupported characters"));
    return "\"" + std::string(path) + "\"";
}

WireState wire_desired_state(StartupDesiredState state) {
    switch (state) {
        case StartupDesiredState::Enabled: return WireState::Enabled;
        case StartupDesiredState::Disabled: return WireState::Disabled;
        case StartupDesiredState::Removed: return WireState::Removed;
    }
    // Reached only for a value outside the enumeration. Unknown has no counterpart in
    // desired_state_of, so such a value cannot come back as a real request to change something.
    return WireState::Unknown;
}

std::optional<StartupDesiredState> desired_state_of(WireState state) {
    switch (state) {
        case WireState::Enabled: return StartupDesiredState::Enabled;
        case WireState::Disabled: return StartupDesiredState::Disabled;
        case WireState::Removed: return StartupDesiredState::Removed;
        // Unknown and NotApplicable describe what was found and cannot be asked for, so the caller
        // gets no value and has to handle that case.
        default: return std::nullopt;
    }
}

WireState wire_configured_state(StartupConfiguredState state) {
    switch (state) {
        case StartupConfiguredState::Enabled: return WireState::Enabled;
        case StartupConfiguredState::Disabled: return WireState::Disabled;
        case StartupConfiguredState::Unknown: return WireState::Unknown;
        case StartupConfiguredState::NotApplicable: return WireState::NotApplicable;
    }
    return WireState::Unknown;
}

StartupConfiguredState configured_state_of(WireState state) {
    switch (state) {
        case WireState::Enabled: return StartupConfiguredState::Enabled;
        case WireState::Disabled: return StartupConfiguredState::Disabled;
        case WireState::Unknown: return StartupConfiguredState::Unknown;
        // Two wire states fold into one here, so the conversion does not round-trip: Removed
        // becomes NotApplicable, and wire_configured_state would send that as NotApplicable.
        case WireState::Removed:
        case WireState::NotApplicable: return StartupConfiguredState::NotApplicable;
    }
    return StartupConfiguredState::Unknown;
}

// Converts by position, so both enumerations must list the same kinds in the same order.
// InvalidData, for example, is number 3 on the wire side and must be number 3 in PlatformErrorKind
// too; a kind added in the middle of one list alone would silently rename those after it.
HelperErrorCode error_code_of(PlatformErrorKind kind) { return static_cast<HelperErrorCode>(static_cast<std::uint8_t>(kind)); }
PlatformErrorKind error_kind_of(HelperErrorCode code) { return static_cast<PlatformErrorKind>(static_cast<std::uint8_t>(code)); }

std::vector<core::startup::PlatformStartupChangeResult> map_response_items(const std::vector<HelperResponseItem>& items) {
    // The response does not say whether a failed change touched anything: after the helper ran,
    // every failure may have changed its item.
    const auto after_launch = [](PlatformErrorKind kind, std::string message) {
        // The last argument marks the failure as one that may have changed the item.
        return std::unexpected(PlatformError::make(kind, std::move(message), true));
    };
    std::vector<core::startup::PlatformStartupChangeResult> results;
    results.reserve(items.size());
    for (const auto& item : items) {
        // The error code is tested first, so an item that carries both a code and an outcome
        // counts as failed. Results keep the order of the items, which is how a caller matches
        // them to its changes.
        if (item.error_code) {
            results.emplace_back(after_launch(error_kind_of(*item.error_code), "startup helper rejected the requested change"));
        } else if (!item.outcome) {
            results.emplace_back(after_launch(PlatformErrorKind::InvalidData, "startup helper returned no change outcome"));
        } else {
            results.emplace_back(core::startup::PlatformStartupChangeOutcome{configured_state_of(item.outcome->previous_state),
                                                                             configured_state_of(item.outcome->configured_state),
                                                                             item.outcome->verified});
        }
    }
    return results;
}

}  // namespace quillfern::platform::windows::startup_helper
