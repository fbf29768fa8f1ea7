/*
 * Turns request paths into embedded assets and their Brotli data into bytes. The catalog indexes
 * the table by path when built; a caller passes a request path to find, then hands the asset it
 * got to decoded, which keeps the result for later calls. The index is not changed after
 * construction, so just the decoded cache needs the mutex.
 */
#include "app/shell/assets.hpp"

#include <brotli/decode.h>

namespace quillfern::app::shell {

std::expected<std::string, std::string> brotli_decode(std::string_view compressed, std::uint64_t expected_size) {
    // Room for one byte more than announced, so that a longer stream is detected, not truncated.
    std::string out(static_cast<std::size_t>(expected_size) + 1, '\0');
    std::size_t decoded_size = out.size();
    auto result = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                          &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
    // With an announced size of 10 the buffer holds 11: an 11-byte stream decodes but fails the
    // size comparison, and a longer one does not fit.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != expected_size)
        return std::unexpected(std::string("embedded asset could not be decoded"));
    out.resize(decoded_size);
    return out;
}

AssetCatalog::AssetCatalog(std::span<const EmbeddedAsset> assets) {
    // Keys and pointers refer into the caller's table, which must outlive the catalog. For a
    // duplicate path the first entry stays.
    for (const auto& asset : assets) by_path_.emplace(asset.path, &asset);
}

const EmbeddedAsset* AssetCatalog::find(std::string_view request_path) const {
    std::string_view path = request_path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    // The loop below would miss a trailing slash, since it stops once nothing follows it.
    if (path.ends_with('/') || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return nullptr;
    std::string_view rest = path;
    std::string_view last;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        last = rest.substr(0, slash);
        if (last.empty() || last == "." || last == "..") return nullptr;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
    // A missing "settings/general" gets the index page, while a missing "assets/x.js" finds
    // nothing.
    if (last.find('.') == std::string_view::npos) {
        if (auto it = by_path_.find(std::string_view("index.html")); it != by_path_.end()) return it->second;
    }
    return nullptr;
}

std::expected<std::shared_ptr<const std::string>, std::string> AssetCatalog::decoded(const EmbeddedAsset& asset) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = decoded_.find(asset.path); it != decoded_.end()) return it->second;
    }
    auto bytes = brotli_decode(asset.brotli, asset.size);
    if (!bytes) return std::unexpected(bytes.error());
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    std::lock_guard lock(mutex_);
    // Decoding ran unlocked, so another thread may have stored this asset already; emplace then
    // keeps that entry.
    decoded_.emplace(asset.path, shared);
    return shared;
}

}  // namespace quillfern::app::shell
