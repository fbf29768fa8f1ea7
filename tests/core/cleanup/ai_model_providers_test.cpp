// The AI model provider table agrees with the registry's fixed rules: the same thirteen ids in the
// same order, and a rule asks for applications to be closed exactly when its provider names some.
#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/cleaners/registry.hpp"

#include <gtest/gtest.h>

namespace ai_model_providers_test {

using namespace quillfern::core::cleanup::cleaners;

TEST(AiModelProviders, TableMatchesTheRegistryRules) {
    std::vector<const FixedCleanerRule*> rules;
    for (const auto& rule : fixed_cleaner_rules)
        if (rule.kind == FixedCleanerKind::AiModel) rules.push_back(&rule);
    const auto& providers = ai_model_storage::providers();
    ASSERT_EQ(providers.size(), 13u);
    ASSERT_EQ(rules.size(), providers.size());
    for (std::size_t i = 0; i < providers.size(); ++i) {
        SCOPED_TRACE(providers[i].rule_id);
        EXPECT_EQ(providers[i].rule_id, rules[i]->id);
        EXPECT_EQ(rules[i]->requires_app_close, !providers[i].process_names.empty());
        EXPECT_TRUE(ai_model_storage::is_rule(rules[i]->id));
    }
    for (const char* id : {"special.ai-model-Jan", "special.ai-model-jan ", "special.codex-archived-sessions", ""})
        EXPECT_FALSE(ai_model_storage::is_rule(id)) << id;
}

// When the scan could not preview the cleaners, the placeholders it reports also forget what an
// earlier preview found, so that no AI model rule executes on it.
TEST(AiModelProviders, PlaceholdersForgetEarlierPreviews) {
    const std::string rule = "special.ai-model-whisper";
    ai_model_storage::store_preview(rule, std::vector<ai_model_storage::AiModelCandidate>{{R"(C:\Users\a\.cache\whisper\x.pt)", {}}});
    ASSERT_TRUE(ai_model_storage::stored_preview(rule));
    const auto placeholders = unmeasured_cleaner_candidates();
    EXPECT_EQ(ai_model_storage::stored_preview(rule), std::nullopt);
    ASSERT_GE(placeholders.size(), 26u);
    EXPECT_EQ(placeholders[3].rule_id, rule);
    EXPECT_EQ(placeholders[3].status, quillfern::core::cleanup::CleanupCandidateStatus::Limited);
}

}  // namespace ai_model_providers_test
