/*
 * Turns an I/O error into the text that messages show. io_error_text first looks for a Windows
 * code in the error; with one, it takes the sentence from windows_error_message and appends the
 * number. Without one, it falls back to the name of the error's category. The sentences are fixed
 * English literals, so the wording depends neither on the language of the system nor on a call to
 * it.
 */
#include "core/shared/io_error_text.hpp"

#include <fmt/format.h>

namespace quillfern::core::shared {

// The returned view points at a string literal, so callers may keep it for the life of the
// program. A code without a case, 0 included, gets the default sentence, so the result is never
// empty.
std::string_view windows_error_message(std::uint32_t code) {
    switch (code) {
        case 1: return "Incorrect function.";
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 6: return "The handle is invalid.";
        case 8: return "Not enough memory resources are available to process this command.";
        case 17: return "The system cannot move the file to a different disk drive.";
        case 19: return "The media is write protected.";
        case 21: return "The device is not ready.";
        case 31: return "A device attached to the system is not functioning.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        case 33: return "The process cannot access the file because another process has locked a portion of the file.";
        case 50: return "The request is not supported.";
        case 53: return "The network path was not found.";
        case 80: return "The file exists.";
        case 87: return "The parameter is incorrect.";
        case 112: return "There is not enough space on the disk.";
        case 122: return "The data area passed to a system call is too small.";
        case 123: return "The filename, directory name, or volume label syntax is incorrect.";
        case 144: return "The directory is not a subdirectory of the root directory.";
        case 145: return "The directory is not empty.";
        case 170: return "The requested resource is in use.";
        case 183: return "Cannot create a file when that file already exists.";
        case 203: return "The system could not find the environment option that was entered.";
        case 206: return "The filename or extension is too long.";
        case 234: return "More data is available.";
        case 259: return "No more data is available.";
        case 267: return "The directory name is invalid.";
        case 1113: return "No mapping for the Unicode character exists in the target multi-byte code page.";
        case 1223: return "The operation was canceled by the user.";
        case 1460: return "This operation returned because the timeout period expired.";
        case 1920: return "The file cannot be accessed by the system.";
        case 1921: return "The name of the file cannot be resolved by the system.";
        case 4390: return "The file or directory is not a reparse point.";
        case 4394: return "The tag present in the reparse point buffer is invalid.";
        default: return "The operation could not be completed.";
    }
}

std::string io_error_text(const IoError& error) {
    // The test is for a code being present, not for it being nonzero. The number stays visible
    // because many codes share the default sentence: 5 gives "Access is denied. (os error 5)", and
    // 9999 gives "The operation could not be completed. (os error 9999)".
    if (error.windows_code) return fmt::format("{} (os error {})", windows_error_message(*error.windows_code), *error.windows_code);
    return std::string(io_category_name(error.category()));
}

}  // namespace quillfern::core::shared
