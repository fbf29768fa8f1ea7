#pragma once
// The fixed special cleaner rules: the rules served by a dedicated cleaner that exist whatever
// the catalogues hold. Their order is the order of their candidates in every scan result; the
// project-artifact rules follow them.
#include "core/cleanup/models.hpp"
#include "core/cleanup/execution_models.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace quillfern::core::cleanup::cleaners {

// Which cleaner serves a fixed rule.
enum class FixedCleanerKind : std::uint8_t {
    ExternalCommand,        // conda, docker: a tool found in the application inventory
    AiModel,                // the local AI model stores
    CodexArchivedSessions,  // archived assistant sessions
    RustToolchains,         // installed Rust toolchains
    UniversalBinary,        // a macOS optimisation this platform does not have
    DropboxCache,           // the cloud-sync cache
    WindowsSystem,          // the Windows disk clean-up items
};

struct FixedCleanerRule {
    std::string_view id;
    FixedCleanerKind kind;
    RuleCategory category;
    bool recommended_selected;
    bool requires_app_close;
    shared::operation::CleanupActionKind action_kind;
};

inline constexpr std::string_view conda_cache_rule_id = "special.conda-cache";
inline constexpr std::string_view docker_build_cache_rule_id = "special.docker-build-cache";
inline constexpr std::string_view dropbox_cache_rule_id = "special.dropbox-cache";
inline constexpr std::string_view rust_toolchains_rule_id = "special.rust-toolchains";
inline constexpr std::string_view codex_archived_sessions_rule_id = "special.codex-archived-sessions";

namespace fixed_rules_detail {
using K = FixedCleanerKind;
using C = RuleCategory;
using A = shared::operation::CleanupActionKind;
}  // namespace fixed_rules_detail

// All fixed rules, in scan order. Every one is "recoverable" and not selected by default.
inline constexpr std::array<FixedCleanerRule, 26> fixed_cleaner_rules{{
    {conda_cache_rule_id, fixed_rules_detail::K::ExternalCommand, fixed_rules_detail::C::Development, false, false, fixed_rules_detail::A::Command},
    {docker_build_cache_rule_id, fixed_rules_detail::K::ExternalCommand, fixed_rules_detail::C::Container, false, false, fixed_rules_detail::A::Command},
    {"special.ai-model-hugging-face", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-whisper", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-pytorch", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-cache-pytorch-hub-repositories", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-modelscope", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-keras", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-openai-clip", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-tensorflow-hub", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-lm-studio", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, true, fixed_rules_detail::A::Delete},
    {"special.ai-model-ollama", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, true, fixed_rules_detail::A::Delete},
    {"special.ai-model-coqui-tts", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, false, fixed_rules_detail::A::Delete},
    {"special.ai-model-gpt4all", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, true, fixed_rules_detail::A::Delete},
    {"special.ai-model-jan", fixed_rules_detail::K::AiModel, fixed_rules_detail::C::Ai, false, true, fixed_rules_detail::A::Delete},
    {codex_archived_sessions_rule_id, fixed_rules_detail::K::CodexArchivedSessions, fixed_rules_detail::C::Development, false, false, fixed_rules_detail::A::Delete},
    {rust_toolchains_rule_id, fixed_rules_detail::K::RustToolchains, fixed_rules_detail::C::Development, false, false, fixed_rules_detail::A::Command},
    {"special.macos-universal-binaries", fixed_rules_detail::K::UniversalBinary, fixed_rules_detail::C::ApplicationOptimization, false, false, fixed_rules_detail::A::Optimize},
    {dropbox_cache_rule_id, fixed_rules_detail::K::DropboxCache, fixed_rules_detail::C::Application, true, true, fixed_rules_detail::A::Delete},
    {"special.windows-recycle-bin", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, false, false, fixed_rules_detail::A::Delete},
    {"special.windows-system-logs", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, true, false, fixed_rules_detail::A::Command},
    {"special.windows-internet-cache", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, true, false, fixed_rules_detail::A::Command},
    {"special.windows-delivery-optimization", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, true, false, fixed_rules_detail::A::Command},
    {"special.windows-defender-cache", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, true, false, fixed_rules_detail::A::Command},
    {"special.windows-update-cleanup", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, false, false, fixed_rules_detail::A::Command},
    {"special.windows-previous-installations", fixed_rules_detail::K::WindowsSystem, fixed_rules_detail::C::System, false, false, fixed_rules_detail::A::Command},
}};

// The fixed rule with exactly this id (case-sensitive), or null.
const FixedCleanerRule* find_fixed_rule(std::string_view rule_id);
// True for exactly the seven Windows system item ids.
bool is_windows_item_rule(std::string_view rule_id);

// A candidate before any measurement: the rule's fixed attributes, status "limited", available,
// nothing selectable, all counts 0.
CleanupCandidate placeholder_candidate(const FixedCleanerRule& rule);

// A result of the rule with no work done: the status and reason, failedItemCount 1, all other
// counts 0, the rule's action kind.
CleanupActionResult failed_fixed_result(const FixedCleanerRule& rule, shared::operation::CleanupActionStatus status,
                                        shared::operation::CleanupReasonCode reason);

}  // namespace quillfern::core::cleanup::cleaners
