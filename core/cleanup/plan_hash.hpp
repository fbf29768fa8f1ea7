#pragma once
// The digest of what one clean-up run was asked to do: its plan id, dry run or not, the selected
// rules, the project roots and the source selections. Lists are hashed sorted, so equal requests
// under one plan id hash alike whatever the order they were sent in. SHA-256, unlike the BLAKE3
// digests used elsewhere.
#include "core/cleanup/requests.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::models {

// Incremental SHA-256 (OpenSSL).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, 32> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One field of the message: its byte length as an 8-byte little-endian integer, then the bytes.
void update_length_prefixed(Sha256Hasher& hasher, std::string_view bytes);

// 64 lower-case hex digits. Never fails; the inputs are left as they are.
std::string execution_plan_hash(std::string_view plan_id, const std::vector<std::string>& rule_ids,
                                const std::vector<std::string>& project_roots,
                                const std::vector<CleanupSourceSelection>& source_selections, bool dry_run);

}  // namespace quillfern::core::cleanup::models
