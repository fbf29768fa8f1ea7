#pragma once
// Exit codes wider than 8 bits for programs started through the emulated process facility.
//
// A Windows process ends with a 32-bit exit code (1603, 3010, 0xC0000005 ...); a host process
// can hand back only 8 bits. So every child the emulated backend starts gets, in its
// environment, QUILLFERN_EXIT_CODE_FILE naming a fresh file in a private temporary folder of its
// own. A stand-in program that must end with a wide code writes that code there, in decimal
// (signed or unsigned 32-bit: "3010", "-1073741819", "3221225477"), and then exits as usual
// (any 8-bit status). When the child has exited by itself and the file holds such a number, the
// backend reports that number, as a 32-bit value, in place of the 8-bit status; a missing, empty
// or malformed file leaves the 8-bit status. The folder is removed when the child is reaped.
//
// Stand-ins (tests/tools) write it with `write_wide_exit_code`, which needs nothing but the C
// library:
//
//   #include "platform/win32/emulated/wide_exit_code.hpp"
//   int main() { return quillfern::platform::win32::emulated::exit_with_wide_code(3010); }
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::win32::emulated {

inline constexpr const char* exit_code_file_variable = "QUILLFERN_EXIT_CODE_FILE";

// Writes the code to the file QUILLFERN_EXIT_CODE_FILE names; false when it is unset or the
// write fails.
inline bool write_wide_exit_code(std::int64_t code) {
    const char* path = std::getenv(exit_code_file_variable);
    if (!path || !*path) return false;
    std::FILE* file = std::fopen(path, "w");
    if (!file) return false;
    bool written = std::fprintf(file, "%lld", static_cast<long long>(code)) > 0;
    return std::fclose(file) == 0 && written;
}

// Writes the code and returns the 8-bit status to exit with (its low byte), for `return` from main.
inline int exit_with_wide_code(std::int64_t code) {
    write_wide_exit_code(code);
    return static_cast<int>(static_cast<std::uint64_t>(code) & 0xFF);
}

// The backend's side: one private folder per child, removed when the channel goes away.
class WideExitCodeChannel {
public:
    // Creates the folder under the host's temporary folder (TMPDIR, else /tmp); none when it
    // cannot be created (the child then reports 8-bit codes only).
    static std::optional<WideExitCodeChannel> create();

    WideExitCodeChannel(WideExitCodeChannel&& other) noexcept;
    WideExitCodeChannel& operator=(WideExitCodeChannel&& other) noexcept;
    WideExitCodeChannel(const WideExitCodeChannel&) = delete;
    WideExitCodeChannel& operator=(const WideExitCodeChannel&) = delete;
    ~WideExitCodeChannel();

    // The value of QUILLFERN_EXIT_CODE_FILE for the child.
    const std::string& file_path() const { return file_; }
    // The code the child wrote, if any; the file is removed either way.
    std::optional<std::uint32_t> take();

private:
    WideExitCodeChannel(std::string folder, std::string file);
    void remove();

    std::string folder_;
    std::string file_;
};

// "3010" -> 3010, "-1073741819" -> 0xC0000005, "3221225477" -> 0xC0000005; anything that is not
// a decimal number within the signed or unsigned 32-bit range (surrounding white space aside)
// gives none.
std::optional<std::uint32_t> parse_wide_exit_code(std::string_view text);

}  // namespace quillfern::platform::win32::emulated
