/*
 * Computes the SHA-256 fingerprint of a clean-up request. execution_plan_hash feeds the fields one
 * after another through update_length_prefixed into a single hasher, then writes the digest as
 * hex. Lists are sorted on copies or through pointers before they are fed. The field order, the
 * prefix format and the mode words are all part of the message, so changing one changes the
 * hashes.
 */
#include "core/cleanup/plan_hash.hpp"

#include "core/shared/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

namespace quillfern::core::cleanup::models {

// Keeps the OpenSSL type out of the header. Freeing a null context does nothing, so the destructor
// also suits a failed allocation.
struct Sha256Hasher::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

// If this throws, the already built state_ is still destroyed and frees the context.
Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // Both fail only when memory runs out.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// Defined here because unique_ptr can only delete State where the type is complete.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

// Ends the computation: the context takes no further update or finish afterwards.
std::array<std::uint8_t, 32> Sha256Hasher::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    return digest;
}

// The prefix keeps field borders apart: "ab", "c" and "a", "bc" join to the same bytes but hash
// differently. A length of 300 is fed as 2C 01 and six zero bytes; an empty field still adds eight
// zero bytes.
void update_length_prefixed(Sha256Hasher& hasher, std::string_view bytes) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t size = bytes.size();
    for (auto& byte : length) {
        byte = static_cast<std::uint8_t>(size & 0xFF);
        size >>= 8;
    }
    hasher.update(length);
    hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string execution_plan_hash(std::string_view plan_id, const std::vector<std::string>& rule_ids,
                                const std::vector<std::string>& project_roots,
                                const std::vector<CleanupSourceSelection>& source_selections, bool dry_run) {
    // std::string compares its bytes as unsigned characters, a prefix first.
    auto sorted = [](std::vector<std::string> texts) {
        std::ranges::sort(texts);
        return texts;
    };
    Sha256Hasher hasher;
    update_length_prefixed(hasher, plan_id);
    update_length_prefixed(hasher, dry_run ? "dry-run" : "apply");
    for (const auto& id : sorted(rule_ids)) update_length_prefixed(hasher, id);
    for (const auto& root : sorted(project_roots)) update_length_prefixed(hasher, root);

    std::vector<const CleanupSourceSelection*> selections;
    selections.reserve(source_selections.size());
    for (const auto& selection : source_selections) selections.push_back(&selection);
    // Sorts pointers, so no selection is copied; selections with the same rule id keep their
    // relative order.
    std::ranges::stable_sort(selections, {}, [](const CleanupSourceSelection* selection) -> const std::string& {
        return selection->rule_id;
    });
    for (const auto* selection : selections) {
        update_length_prefixed(hasher, selection->rule_id);
        update_length_prefixed(hasher, shared::wire_name(selection->mode));
        for (const auto& path : sorted(selection->paths)) update_length_prefixed(hasher, path);
    }
    return shared::hex_lower(hasher.finish());
}

}  // namespace quillfern::core::cleanup::models
