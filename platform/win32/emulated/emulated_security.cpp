/*
 * Answers token and access-check calls from the emulated machine's state. A token opened for the
 * current process is a primary one; it must go through duplicate to gain an impersonation level
 * before access_check accepts it. The check then weighs a descriptor, such as one converted from
 * SDDL text, against the SIDs the token lists. The tokens share the machine state with the object
 * that opened them, and the interface calls ask it for a planned fault before they look at their
 * arguments. Without a state there are no faults and the defaults apply.
 */
#include "platform/win32/emulated/emulated_security.hpp"

#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/sddl.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::platform::win32::emulated {

namespace {

class EmulatedToken final : public SecurityToken {
public:
    EmulatedToken(std::shared_ptr<MachineState> state, TokenElevationType type, bool elevated, std::string user,
                  std::optional<ImpersonationLevel> level)
        : state_(std::move(state)), type_(type), elevated_(elevated), user_(std::move(user)), level_(level) {}

    IoResult<TokenElevationType> elevation_type() override {
        if (auto error = fault("token_elevation_type")) return std::unexpected(*error);
        return type_;
    }
    IoResult<std::unique_ptr<SecurityToken>> linked_token() override {
        if (auto error = fault("token_linked_token")) return std::unexpected(*error);
        // A default token has no counterpart. The other two types are each other's link: full
        // leads to limited without elevation, limited to full with it. The linked token keeps the
        // user but is primary, so it too needs duplicate before an access check.
        if (type_ == TokenElevationType::default_type) return fail(1312);  // ERROR_NO_SUCH_LOGON_SESSION
        const bool full = type_ == TokenElevationType::full;
        return std::make_unique<EmulatedToken>(state_, full ? TokenElevationType::limited : TokenElevationType::full, !full,
                                               user_, std::nullopt);
    }
    IoResult<std::unique_ptr<SecurityToken>> duplicate(ImpersonationLevel level) override {
        if (auto error = fault("duplicate_token")) return std::unexpected(*error);
        return std::make_unique<EmulatedToken>(state_, type_, elevated_, user_, level);
    }

    std::optional<ImpersonationLevel> level() const { return level_; }
    // These SIDs are all that access_check learns about the token: the user, Everyone,
    // Authenticated Users, Interactive and Users. Administrators is added only under elevation, so
    // a limited token does not count as a member.
    std::vector<std::string> sids() const {
        std::vector<std::string> out{user_, "S-1-1-0", "S-1-5-11", "S-1-5-4", "S-1-5-32-545"};
        if (elevated_) out.emplace_back("S-1-5-32-544");
        return out;
    }

private:
    std::optional<core::shared::IoError> fault(std::string_view operation) {
        if (!state_) return std::nullopt;
        return state_->fault(operation);
    }
    std::shared_ptr<MachineState> state_;
    TokenElevationType type_;
    bool elevated_;
    std::string user_;
    std::optional<ImpersonationLevel> level_;  // none: a primary token
};

}  // namespace

EmulatedSecurity::EmulatedSecurity(std::shared_ptr<MachineState> state) : state_(std::move(state)) {}

std::optional<core::shared::IoError> EmulatedSecurity::fault(std::string_view operation, std::string_view subject) {
    if (!state_) return std::nullopt;
    return state_->fault(operation, subject);
}

// The requested access is ignored. The user stays the default one unless the elevation section is
// an object with a text "userSid"; any other shape is passed over without an error.
IoResult<std::unique_ptr<SecurityToken>> EmulatedSecurity::open_current_process_token(std::uint32_t) {
    if (auto error = fault("open_process_token_current")) return std::unexpected(*error);
    std::string user(default_user_sid);
    bool elevated = false;
    if (state_) {
        elevated = state_->session.elevated;
        auto section = state_->document.section(section::elevation);
        if (section && section->is_object())
            if (auto sid = section->find("userSid"); sid != section->end() && sid->is_string()) user = sid->get<std::string>();
    }
    // A session that is not elevated gets the default type, not limited, so its linked_token fails
    // with 1312.
    const auto type = elevated ? TokenElevationType::full : TokenElevationType::default_type;
    return std::make_unique<EmulatedToken>(state_, type, elevated, std::move(user), std::nullopt);
}

IoResult<SecurityDescriptor> EmulatedSecurity::convert_string_security_descriptor(std::string_view sddl, std::uint32_t revision) {
    if (auto error = fault("convert_string_security_descriptor", sddl)) return std::unexpected(*error);
    // The revision is checked before the text is parsed, so a wrong one gives 87 even for
    // malformed SDDL; parse errors carry the parser's own code.
    if (revision != sddl_revision_1) return fail(87);
    auto reading = parse_sddl(sddl);
    if (!reading.descriptor) return fail(reading.error);
    return std::move(*reading.descriptor);
}

IoResult<AccessCheckResult> EmulatedSecurity::access_check(const SecurityDescriptor& descriptor, SecurityToken& token,
                                                           std::uint32_t desired_access, const GenericMapping& mapping) {
    if (auto error = fault("access_check")) return std::unexpected(*error);
    // Only tokens created here can list their SIDs; another implementation of SecurityToken is
    // refused with 6, ERROR_INVALID_HANDLE.
    auto* emulated = dynamic_cast<EmulatedToken*>(&token);
    if (!emulated) return fail(6);
    // A primary token has no level and fails here, as does an impersonation token below
    // identification.
    if (!emulated->level() || *emulated->level() < ImpersonationLevel::identification) return fail(error_no_impersonation_token);
    // Both owner and group must be present, even if the access list alone would settle the answer.
    if (!descriptor.owner || !descriptor.group) return fail(error_invalid_security_descr);
    return evaluate_access(descriptor, emulated->sids(), desired_access, mapping);
}

}  // namespace quillfern::platform::win32::emulated
