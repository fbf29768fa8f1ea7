// Build tool: compresses every file of the web UI's build output with Brotli and writes a C++ source
// holding the asset table (path, content type, compressed bytes, decoded size).
//
//   quillfern_assetgen <input folder> <output .cpp> <origin label>
//
// The output starts with a manifest digest of the inputs (paths, sizes, modification times); when it
// matches, nothing is compressed or written, so an unchanged UI costs neither time nor a recompile.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view generator_version = "quillfern-assetgen-2";

std::string content_type_for(const fs::path& path) {
    auto ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Entry { std::string_view ext, type; };
    static constexpr Entry table[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
        {".webmanifest", "application/manifest+json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".avif", "image/avif"},
        {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    for (const auto& entry : table)
        if (ext == entry.ext) return std::string(entry.type);
    return "application/octet-stream";
}

std::uint64_t fnv1a(std::string_view data, std::uint64_t hash = 1469598103934665603ull) {
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

// A C++ string literal of arbitrary bytes, split over lines.
void write_literal(std::ostream& out, const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::size_t column = 0;
    out << "    \"";
    for (unsigned char c : bytes) {
        out << "\\x" << hex[c >> 4] << hex[c & 15];
        if (++column == 40) {
            out << "\"\n    \"";
            column = 0;
        }
    }
    out << "\"";
}

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quillfern_assetgen <input folder> <output .cpp> <origin label>\n";
        return 2;
    }
    const fs::path input = argv[1];
    const fs::path output = argv[2];
    const std::string origin = argv[3];
    try {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(input)) {
            if (!entry.is_regular_file()) continue;
            const auto relative = fs::relative(entry.path(), input);
            const auto name = relative.generic_string();
            if (name.ends_with(".map")) continue;  // source maps stay out of the executable
            bool hidden = false;
            for (const auto& part : relative)
                if (part.string().starts_with('.')) hidden = true;
            if (!hidden) files.push_back(relative);
        }
        std::sort(files.begin(), files.end());

        std::uint64_t manifest = fnv1a(generator_version);
        manifest = fnv1a(origin, manifest);
        manifest = fnv1a(fs::absolute(input).string(), manifest);
        for (const auto& file : files) {
            const auto full = input / file;
            auto stamp = fs::last_write_time(full).time_since_epoch().count();
            manifest = fnv1a(file.generic_string() + "\n" + std::to_string(fs::file_size(full)) + "\n" +
                                 std::to_string(stamp) + "\n",
                             manifest);
        }
        char manifest_line[64];
        std::snprintf(manifest_line, sizeof manifest_line, "// asset manifest %016llx",
                      static_cast<unsigned long long>(manifest));
        {
            std::ifstream existing(output);
            std::string first;
            if (existing && std::getline(existing, first) && first == manifest_line) return 0;
        }

        std::ostringstream out;
        out << manifest_line << "\n// Generated by quillfern_assetgen from " << escape(origin) << "; do not edit.\n"
            << "#include \"app/shell/assets.hpp\"\n\nnamespace quillfern::app::shell {\nnamespace {\n\n";
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto data = read_all(input / files[i]);
            const auto packed = compress(data);
            out << "// " << escape(files[i].generic_string()) << "\nconstexpr char asset_" << i << "[] =\n";
            write_literal(out, packed);
            out << ";\n\n";
            rows.push_back("    {\"" + escape(files[i].generic_string()) + "\", \"" + content_type_for(files[i]) +
                           "\", std::string_view(asset_" + std::to_string(i) + ", " + std::to_string(packed.size()) +
                           "), " + std::to_string(data.size()) + "u},\n");
        }
        if (rows.empty()) {
            out << "const EmbeddedAsset* const table = nullptr;\nconstexpr std::size_t table_size = 0;\n";
        } else {
            out << "const EmbeddedAsset table_rows[] = {\n";
            for (const auto& row : rows) out << row;
            out << "};\nconst EmbeddedAsset* const table = table_rows;\nconstexpr std::size_t table_size = "
                << rows.size() << ";\n";
        }
        out << "\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return {table, table_size}; }\n"
            << "std::string_view embedded_assets_origin() { return \"" << escape(origin) << "\"; }\n\n"
            << "}  // namespace quillfern::app::shell\n";

        fs::create_directories(output.parent_path());
        const auto temporary = output.string() + ".tmp";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file << out.str();
            if (!file) throw std::runtime_error("cannot write " + temporary);
        }
        fs::rename(temporary, output);
        std::cout << "embedded " << files.size() << " UI assets from " << origin << "\n";
    } catch (const std::exception& error) {
        std::cerr << "quillfern_assetgen: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
