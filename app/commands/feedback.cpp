#include "app/commands/feedback.hpp"

#include "core/shared/unicode.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

#include <algorithm>
#include <cstdint>

namespace quillfern::app::commands::feedback {

namespace {

bool visible_ascii_or_tab(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Base64 with the URL-safe alphabet and no padding; unused trailing bits must be zero.
std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base64url_value(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}


}  // namespace

std::string attachment_file_name(std::optional<std::string_view> header) {
    if (!header || !visible_ascii_or_tab(*header)) return std::string(default_attachment_name);
    auto decoded = decode_base64url_unpadded(*header);
    if (!decoded || !core::shared::unicode::is_valid_utf8(*decoded)) return std::string(default_attachment_name);
    return std::move(*decoded);
}

std::string attachment_mime_type(std::optional<std::string_view> header) {
    if (!header || !visible_ascii_or_tab(*header)) return {};
    std::string lowered(*header);
    std::ranges::transform(lowered, lowered.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lowered;
}

std::optional<AttachmentUpload> attachment_upload(const Invocation& invocation) {
    const Arguments& arguments = invocation.arguments();
    if (!arguments.is_bytes()) return std::nullopt;
    return AttachmentUpload{arguments.bytes(), attachment_file_name(arguments.header(file_name_header)),
                            attachment_mime_type(arguments.header(mime_type_header))};
}

void stage_feedback_attachment(Invocation& invocation) {
    auto upload = attachment_upload(invocation);
    if (!upload) {
        // A JSON body is the feedback service's "invalid_feedback_attachment" failure.
        return invocation.fail(error::app_error_to_command_error(invocation.command(), "invalid_feedback_attachment"));
    }
    unavailable::answer(invocation);
}

void discard_feedback_attachments(Invocation& invocation) {
    if (!decode_arguments<DiscardAttachmentsArgs>(invocation)) return;
    unavailable::answer(invocation);
}

void submit_feedback(Invocation& invocation) {
    if (!decode_arguments<SubmitFeedbackArgs>(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::feedback
