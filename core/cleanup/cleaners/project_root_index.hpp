#pragma once
// The project-root index: the project roots earlier scans found, kept in "project-roots.json" in
// the application's data directory so that later scans re-check known projects first. The file
// is replaced atomically through a temporary sibling; a damaged one is reset by the next merge. One
// process-wide lock guards every read and write.
#include "core/filesystem/windows_path.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

inline constexpr std::string_view root_index_file = "project-roots.json";
// The fixed temporary name earlier versions wrote through; a leftover one is removed on the next write.
inline constexpr std::string_view root_index_former_temporary_file = "project-roots.json.tmp";
inline constexpr std::uint64_t root_index_max_bytes = 4'194'304;
inline constexpr std::size_t root_index_max_roots = 10'000;

// The document: {"schema_version": 1, "roots": [...]} in this key order.
struct ProjectRootIndexDocument {
    std::uint32_t schema_version = 1;
    std::vector<std::string> roots;
};

// The document as written: two-space indentation, one root per line, no final newline.
std::expected<std::string, std::string> write_root_index_document(const ProjectRootIndexDocument& document);
// Exactly the two keys, each once; the error is the reader's text.
std::expected<ProjectRootIndexDocument, std::string> read_root_index_document(std::string_view text);

// The full path of the index (creating the data directory), from the process's storage paths.
std::expected<std::filesystem::path, std::string> root_index_path();

// The stored roots in file order (at most 10,000); none when there is no index or its version is
// not 1. Never changes the file.
std::expected<std::vector<filesystem::WindowsPath>, std::string> read_root_index();
std::expected<std::vector<filesystem::WindowsPath>, std::string> read_root_index(const std::filesystem::path& data_directory);
// Replaces the index with the roots sorted by comparison key, each key once, the first 10,000.
std::expected<void, std::string> write_root_index(const std::vector<filesystem::WindowsPath>& roots);
std::expected<void, std::string> write_root_index(const std::filesystem::path& data_directory,
                                                  const std::vector<filesystem::WindowsPath>& roots);
// Adds the roots a scan found; an unreadable index is started afresh. Every outcome is logged.
void merge_root_index(const std::vector<filesystem::WindowsPath>& discovered);
void merge_root_index(const std::filesystem::path& data_directory, const std::vector<filesystem::WindowsPath>& discovered);

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
