#pragma once
// Trees deeper than any path the host takes in one call, and threads with a stack of a chosen size,
// for the tests that show a walk's depth never deepens the stack of the thread running it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quillfern::tests {

// Writes `levels` folders named `folder_name` below the existing host folder `parent`, each inside
// the one before and each holding a file `file_name` with `content`: built relative to the folder
// held open one level up, as the whole path passes what the host takes. False (with a test failure
// added) when a step fails.
bool write_chain(const std::filesystem::path& parent, std::size_t levels, std::string_view folder_name, std::string_view file_name,
                 std::string_view content);

// Runs `work` on a thread of its own whose stack holds `bytes`, and waits for it.
void on_a_stack_of(std::size_t bytes, const std::function<void()>& work);

}  // namespace quillfern::tests
