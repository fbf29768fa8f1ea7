/*
 * Parses minisign public keys and checks a file on disk against a minisign signature, with
 * libsodium doing the Base64, hashing and Ed25519 work. Both entry points reduce their text to
 * lines through unwrap_document and lines_of, decode the Base64 line, and read fields at fixed
 * offsets of the decoded record. verify_minisign_file goes from cheap to costly: shape, algorithm
 * and key id are settled before the file is opened, then its content is verified, and last the
 * trusted comment. The first step that fails returns its error, so success means that the whole
 * chain held.
 */
#include "app/shell/minisign.hpp"

#include "core/shared/host_files.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quillfern::app::shell {
namespace {

// A legacy signature covers the message itself, which has to sit in one buffer, so this limit is
// half of max_verified_file_bytes (512 MiB against 1 GiB).
constexpr std::size_t max_legacy_message_bytes = 512u * 1024u * 1024u;

// The static runs sodium_init() once, even with several threads calling, and keeps its result for
// the process. sodium_init() returns 1 when the library was already started, hence the test for >=
// 0.
bool init_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The views point into `text`, so callers keep the unwrapped document in a local for as long as
// they use the lines. Blank lines at the end are dropped, those in between stay and count:
// "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    return lines;
}

// The minisign document itself, or the document wrapped in one more layer of Base64.
std::string unwrap_document(std::string_view text) {
    text = trim(text);
    if (text.starts_with("untrusted comment:")) return std::string(text);
    // A bare key line may also decode as Base64, but its bytes do not begin with the comment
    // prefix, so it falls through and is returned as it came. Text that spans several lines is not
    // tried as Base64.
    if (text.find('\n') == std::string_view::npos) {
        if (auto decoded = base64_decode(text); decoded && trim(*decoded).starts_with("untrusted comment:"))
            return *decoded;
    }
    return std::string(text);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    init_sodium();
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length from libsodium includes the terminating NUL; cutting at strlen drops it.
    // Three input bytes reserve 5 characters and leave 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    init_sodium();
    // An upper bound, cut to the real length below: four characters carry three bytes, and the
    // extra 3 cover a partial last group. 56 characters reserve 45 bytes, of which a public key
    // fills 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // With no set of characters to ignore and no end pointer, libsodium fails unless the whole
    // text is Base64, so one stray space or line break is an error. That is why callers trim their
    // lines first.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(std::string("invalid Base64 text"));
    out.resize(length);
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto document = unwrap_document(text);
    auto lines = lines_of(document);
    if (lines.empty()) return std::unexpected(std::string("the update public key is empty"));
    auto key_line = trim(lines.size() >= 2 && lines[0].starts_with("untrusted comment:") ? lines[1] : lines[0]);
    auto raw = base64_decode(key_line);
    // The record is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in total; the copies below
    // rely on this size check.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the update public key is not a minisign Ed25519 key"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature,
                                                      const std::filesystem::path& file) {
    if (!init_sodium()) return std::unexpected(std::string("the signature library could not start"));
    auto document = unwrap_document(signature);
    auto lines = lines_of(document);
    // The four lines in order: untrusted comment, file signature, trusted comment, global
    // signature. The indexes used below depend on this count.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("the update signature is malformed"));
    auto sig = base64_decode(trim(lines[1]));
    // 2 bytes of algorithm, 8 of key id and 64 of Ed25519 signature make 74.
    if (!sig || sig->size() != 74) return std::unexpected(std::string("the update signature is malformed"));
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return std::unexpected(std::string("the update signature uses an unknown algorithm"));
    // Comparing the key id before the file is read gives a mismatch its own message and saves
    // hashing a large download.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("the update signature was made with another key"));
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    // The file is opened as it stands (never through a link at its name, never waiting on a FIFO
    // or reading on from a device) and read no further than a download may reach.
    namespace host_files = core::shared::host_files;
    const auto unreadable = [] { return std::unexpected(std::string("the downloaded update cannot be read")); };
    auto in = host_files::open_regular_file(file);
    if (!in) return unreadable();
    int verified = -1;
    // The pre-hashed form signs the 64-byte BLAKE2b digest of the file, so the content can be
    // hashed piece by piece without holding it whole. The digest length must stay at
    // crypto_generichash_BYTES_MAX, or valid signatures stop matching.
    if (prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        auto read = host_files::read_in_pieces(in->get(), max_verified_file_bytes, [&](std::string_view piece) {
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        });
        if (!read) return unreadable();
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data());
    } else {
        auto message = host_files::read_regular_file(in->get(), max_legacy_message_bytes);
        if (!message) return unreadable();
        verified = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message->data()),
                                               message->size(), key.key.data());
    }
    if (verified != 0) return std::unexpected(std::string("the update signature does not match the download"));

    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the update signature is malformed"));
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix, so a comment taken from another signature does not pass. The comment is not
    // trimmed, because spaces at its end are part of what was signed.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment += lines[2].substr(std::string_view("trusted comment: ").size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment does not match"));
    return {};
}

}  // namespace quillfern::app::shell
