#pragma once
// The check of a rule root right before anything under it is deleted, against the file system as
// it is now: a real directory reached without links, a canonical path the platform accepts as a
// clean-up root, and a path the rule's kind of owner may own under the protected-root policy. The
// custom-root check is also what turns a user's root into a custom rule's root. Both only read and
// log nothing; the caller reports the message.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/filesystem/filesystem_port.hpp"

#include <expected>
#include <string>

namespace quillfern::core::cleanup::rule_execution {

// The canonical root of a custom rule, or why it may not be one ("the custom cleanup root must be
// a directory", a link on the way, the platform's whole-root refusal, "custom cleanup cannot own
// ..."). The whole-root target check is used, never the user-content one.
std::expected<filesystem::WindowsPath, std::string> validate_custom_root(const core::filesystem::FilesystemPort& platform,
                                                                        const filesystem::WindowsPath& path);

// The canonical root of a catalogue rule, or why it may not be one. The platform's clean-up-root
// refusal of the user's Downloads folder itself is waived for a matcher of the stale partial
// downloads shape (see `is_stale_partial_download_matcher`).
std::expected<filesystem::WindowsPath, std::string> validate_catalog_root(const core::filesystem::FilesystemPort& platform,
                                                                         const filesystem::WindowsPath& path,
                                                                         const rules::CleanupMatcher& matcher);

// An all-of (at the top) with an older-than item of at least 7 days and an extension-in item whose
// values, without leading dots and ignoring ASCII case, are all among crdownload, download,
// partial and part.
bool is_stale_partial_download_matcher(const rules::CleanupMatcher& matcher);

}  // namespace quillfern::core::cleanup::rule_execution
