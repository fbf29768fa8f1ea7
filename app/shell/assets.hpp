#pragma once
// The embedded web UI: a table of assets (path, content type, Brotli-compressed bytes) generated
// at build time from the UI's build output, and the lookup both hosts serve it through.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

struct EmbeddedAsset {
    std::string_view path;          // "index.html", "assets/index-abc.js" (no leading "/")
    std::string_view content_type;  // "text/html; charset=utf-8", ...
    std::string_view brotli;        // the compressed bytes (RFC 7932)
    std::uint64_t size = 0;         // length once decoded
};

// The table compiled into the executable (generated source).
std::span<const EmbeddedAsset> embedded_assets();
// What the table was built from: "ui/dist" or "placeholder".
std::string_view embedded_assets_origin();

std::expected<std::string, std::string> brotli_decode(std::string_view compressed, std::uint64_t expected_size);

class AssetCatalog {
public:
    explicit AssetCatalog(std::span<const EmbeddedAsset> assets);

    // Finds the asset for a request path ("/", "/index.html", "/assets/x.js"); query and fragment must
    // already be removed. An extension-less path that names no asset is the UI's own route and gets
    // "index.html". Paths with "." or ".." segments or back-slashes find nothing.
    const EmbeddedAsset* find(std::string_view request_path) const;
    // The decoded bytes (decoded once, then kept).
    std::expected<std::shared_ptr<const std::string>, std::string> decoded(const EmbeddedAsset& asset) const;

private:
    std::map<std::string_view, const EmbeddedAsset*, std::less<>> by_path_;
    mutable std::mutex mutex_;
    mutable std::map<std::string_view, std::shared_ptr<const std::string>, std::less<>> decoded_;
};

}  // namespace quillfern::app::shell
