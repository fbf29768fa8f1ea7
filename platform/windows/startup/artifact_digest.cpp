/*
 * Feeds chosen fields of a startup item, one after another, into a single BLAKE3 hash and returns
 * it as hex text. No field names are hashed, so the order of the calls is part of the format: both
 * sides of a comparison must run the same sequence, and adding, dropping or moving a field changes
 * the digests.
 */
#include "platform/windows/startup/artifact_digest.hpp"

#include "core/shared/digest.hpp"

namespace quillfern::platform::windows::startup_helper {

namespace {

// Hashed first, which keeps these digests apart from other uses of the same hash.
constexpr std::string_view domain = "quillfern startup helper artifact v1";

// Each text after its length, each optional after a presence byte, each list after its count: no
// two different items render the same bytes.
struct Canonical {
    core::shared::Blake3Hasher hasher;
    void text(std::string_view value) { hasher.update_label(value); }
    void optional_text(const std::optional<std::string>& value) {
        hasher.update_u8(value ? 1 : 0);
        if (value) text(*value);
    }
    // Hashes the enumerator's number, so renumbering an enum changes digests.
    template <typename Enum>
    void enumeration(Enum value) { hasher.update_u8(static_cast<std::uint8_t>(value)); }
    template <typename Enum>
    void enumerations(const std::vector<Enum>& values) {
        hasher.update_u64_le(values.size());
        for (auto value : values) enumeration(value);
    }
};

}  // namespace

std::string artifact_digest(const core::startup::PlatformStartupItem& item) {
    Canonical out;
    out.text(domain);
    out.text(item.provider_item_id);
    out.enumeration(item.source_kind);
    out.enumeration(item.scope);
    out.enumerations(item.triggers);
    out.optional_text(item.configuration_path);
    out.enumeration(item.target.kind);
    out.text(item.target.identity_key);
    out.optional_text(item.target.path);
    out.optional_text(item.target.executable_name);
    out.hasher.update_u64_le(item.target.arguments.size());
    for (const auto& argument : item.target.arguments) out.text(argument);
    out.enumeration(item.configured_state);
    out.enumeration(item.control_capability);
    // Keeps a missing time apart from time 0: missing gives the byte 0, while 0 gives the byte 1
    // and then eight zero bytes.
    out.hasher.update_u8(item.modified_at_ms ? 1 : 0);
    if (item.modified_at_ms) out.hasher.update_u64_le(*item.modified_at_ms);
    out.enumerations(item.issues);
    return core::shared::hex_lower(out.hasher.finalize());
}

}  // namespace quillfern::platform::windows::startup_helper
