#pragma once
// Groups of identical directories. After hashing has confirmed the duplicate-file groups of a
// scan, directories whose trees hold the same multiset of files (by size and content hash) and of
// subdirectories (recursively), whatever their names, are rolled up into directory groups; the
// file groups lose the copies those directory groups cover, except that a copy outside them that
// would be left alone keeps its group with one covered copy as its reference. Before a member
// directory is deleted, its tree and that of the member that stays are read and hashed again and
// must still give the group's description.
//
//   auto rolled = directory_aggregation::aggregate_directory_groups(files, file_system, roots, std::move(groups), sparse, cancel);
//   auto ok = directory_aggregation::verify_directory_before_delete(file_system, path, group.hash, bytes, count, cancel);
#include "core/filesystem/windows_path.hpp"
#include "core/shared/digest.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/scan_platform.hpp"

#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quillfern::core::storage::duplicates::directory_aggregation {

inline constexpr std::uint64_t depth_limit = 20;
inline constexpr std::string_view digest_domain = "quillfern-duplicate-directory-v1";
inline constexpr std::string_view hash_prefix = "directory:";
inline constexpr std::string_view contents_changed_message = "the directory contents changed after scanning";
inline constexpr std::string_view unsupported_item_message = "the directory contains an unsupported or inaccessible item";

struct DirectoryDescription {
    shared::Digest digest{};
    std::uint64_t total_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t file_count = 0;
};

struct NotEligible {};
// Eligible with a description, not eligible, or failed with a text.
using DescribeOutcome = std::expected<std::variant<DirectoryDescription, NotEligible>, std::string>;

struct DirectoryMember {
    filesystem::WindowsPath path;
    std::uint64_t allocated_bytes = 0;
};

struct DirectoryCandidate {
    DirectoryDescription description;
    std::vector<DirectoryMember> members;  // in the order they were found
};

struct DirectoryAggregationResult {
    std::vector<DuplicateFileGroup> groups;
    std::uint64_t candidate_directory_count = 0;
    std::uint64_t directory_group_count = 0;
    std::uint64_t aggregated_file_entry_count = 0;
};

struct IndexedFile {
    std::string hash;  // the group's hash text
    std::uint64_t bytes = 0;
    std::uint64_t allocated_bytes = 0;
};

// The copies of the file groups by path, compared component-wise.
class DuplicateFileIndex {
public:
    // The entries of every group whose hash is not fully sparse; a path met again replaces the
    // earlier values.
    static DuplicateFileIndex of_groups(const std::vector<DuplicateFileGroup>& groups,
                                        const std::unordered_set<std::string>& fully_sparse_hashes);
    void insert(filesystem::WindowsPath path, IndexedFile file);
    const IndexedFile* find(const filesystem::WindowsPath& path) const;
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [key, item] : files_) visit(item.first, item.second);
    }
    std::size_t size() const { return files_.size(); }

private:
    std::unordered_map<std::string, std::pair<filesystem::WindowsPath, IndexedFile>> files_;
};

// "f", the size (u64 LE) and the hash text.
std::string encode_file_entry(std::uint64_t size, std::string_view hash_text);
// Sorts the entries byte-wise and hashes them after the domain text, each with its length.
DirectoryDescription finish_directory_description(std::vector<std::string> entries, std::uint64_t total_bytes,
                                                  std::uint64_t allocated_bytes, std::uint64_t file_count);
// "d", the subdirectory's total bytes and file count (u64 LE each) and its digest.
std::string encode_directory_entry(const DirectoryDescription& child);
// The scan-time description of a tree from the index; an item the disk refuses, a link or
// placeholder, a file outside the index or of another size, an empty tree or one deeper than
// `depth_limit` make it not eligible. Fails only with "operation cancelled".
DescribeOutcome describe_directory(filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                   const DuplicateFileIndex& index,
                                   std::stop_token cancel, std::uint64_t depth);
std::uint64_t shallowest_member_depth(const std::vector<filesystem::WindowsPath>& members);
// Negative when `a` comes first.
int compare_directory_candidates(const DirectoryCandidate& a, const DirectoryCandidate& b);
std::vector<DuplicateFileEntry> build_directory_entries(const core::filesystem::FilesystemPort& files,
                                                        filesystem::FileSystem& file_system,
                                                        const std::vector<DirectoryMember>& members,
                                                        std::uint64_t total_bytes);

// The roll-up. Fails only with "operation cancelled". `fully_sparse_hashes` are hash texts.
std::expected<DirectoryAggregationResult, std::string> aggregate_directory_groups(
    const core::filesystem::FilesystemPort& files, filesystem::FileSystem& file_system,
    const std::vector<filesystem::WindowsPath>& roots, std::vector<DuplicateFileGroup> file_groups, const std::unordered_set<std::string>& fully_sparse_hashes,
    std::stop_token cancel);

struct DirectoryVerification {
    std::uint64_t logical_bytes = 0;
    std::uint64_t allocated_bytes = 0;
};

// Reads and hashes the tree again; fails with `contents_changed_message`,
// `unsupported_item_message`, "operation cancelled" or the platform's I/O text.
std::expected<DirectoryVerification, std::string> verify_directory_before_delete(
    filesystem::FileSystem& file_system, const filesystem::WindowsPath& directory, std::string_view expected_hash, std::uint64_t expected_bytes, std::uint64_t expected_file_count, std::stop_token cancel);
DescribeOutcome describe_directory_for_deletion(filesystem::FileSystem& file_system, const filesystem::WindowsPath& directory, std::stop_token cancel,
                                                std::uint64_t depth);
// The read buffer of `hash_file_contents`, left unfilled: one serves every file of a walk.
class ReadBuffer {
public:
    static constexpr std::size_t size = 1'048'576;
    ReadBuffer() : bytes_(std::make_unique_for_overwrite<std::byte[]>(size)) {}
    std::span<std::byte> bytes() { return {bytes_.get(), size}; }

private:
    std::unique_ptr<std::byte[]> bytes_;
};

// 64 lowercase hex digits of the BLAKE3 digest of the whole file, read in 1 MiB pieces into
// `buffer`.
std::expected<std::string, std::string> hash_file_contents(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                                           ReadBuffer& buffer, std::stop_token cancel);

}  // namespace quillfern::core::storage::duplicates::directory_aggregation
