/*
 * Splits command lines in one forward pass. Both entry points share split_arguments;
 * command_line_to_argv first reads the program name by its own rule and passes on the position
 * where it stopped.
 */
#include "platform/win32/command_line.hpp"

namespace quillfern::platform::win32 {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && blank(text[at])) ++at;
}

// The arguments from `at` on, by the rules of the arguments after the program name.
void split_arguments(std::string_view text, std::size_t at, std::vector<std::string>& out) {
    skip_blanks(text, at);
    while (at < text.size()) {
        std::string argument;
        unsigned quotes = 0;  // odd: inside a quoted run
        std::size_t backslashes = 0;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (blank(c) && quotes == 0) break;
            if (c == '\\') {
                argument.push_back(c);
                ++backslashes;
                continue;
            }
            if (c != '"') {
                argument.push_back(c);
                backslashes = 0;
                continue;
            }
            // The backslashes are already in the argument, so the surplus is cut off again: four
            // before a quote shrink to two and the quote toggles, while three shrink to one
            // followed by a literal quote.
            if (backslashes % 2 == 0) {
                argument.resize(argument.size() - backslashes / 2);  // half of them stay; the quote toggles
                ++quotes;
            } else {
                argument.resize(argument.size() - backslashes / 2 - 1);
                argument.push_back('"');
            }
            backslashes = 0;
            // A run of quotes: every third one (counting an opening quote) is a literal quote.
            while (at + 1 < text.size() && text[at + 1] == '"') {
                ++at;
                // The third quote also ends the quoted run: "a""b c" gives a"b and then c, because
                // the count is back at 0 when the space is reached.
                if (++quotes == 3) {
                    argument.push_back('"');
                    quotes = 0;
                }
            }
            if (quotes == 2) quotes = 0;
        }
        // Pushed even when empty, so "" yields an empty argument; an unclosed quote runs to the
        // end of the text.
        out.push_back(std::move(argument));
        skip_blanks(text, at);
    }
}

}  // namespace

std::vector<std::string> split_command_line_arguments(std::string_view parameters) {
    std::vector<std::string> out;
    split_arguments(parameters, 0, out);
    return out;
}

std::vector<std::string> command_line_to_argv(std::string_view command_line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    std::string program;
    if (at < command_line.size() && command_line[at] == '"') {
        ++at;
        while (at < command_line.size() && command_line[at] != '"') program.push_back(command_line[at++]);
        if (at < command_line.size()) ++at;
    } else {
        while (at < command_line.size() && !blank(command_line[at])) program.push_back(command_line[at++]);
    }
    // There is always a first element, an empty one for empty text.
    out.push_back(std::move(program));
    split_arguments(command_line, at, out);
    return out;
}

}  // namespace quillfern::platform::win32
