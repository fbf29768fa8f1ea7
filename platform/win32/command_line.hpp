#pragma once
// Windows command lines: a program receives one text and splits it itself. CommandLineToArgvW's
// rules are the common ones: arguments are separated by spaces and tabs; a double quote opens or
// closes a quoted run in which spaces belong to the argument; 2n backslashes before a double quote
// give n backslashes (the quote then opens or closes), 2n+1 give n backslashes and a literal
// quote; other backslashes stand for themselves; inside a quoted run "" gives a literal quote.
// The program name (the first piece of a whole command line) is read differently: a quoted one
// ends at the next quote, an unquoted one at the first space or tab, and backslashes are plain.
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32 {

// The arguments of a parameter text (lpParameters: what follows the program).
std::vector<std::string> split_command_line_arguments(std::string_view parameters);

// A whole command line (lpCommandLine): the program name, then its arguments.
std::vector<std::string> command_line_to_argv(std::string_view command_line);

}  // namespace quillfern::platform::win32
