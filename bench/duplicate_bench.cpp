// The duplicate-file engine end to end, and the corpus of its peer comparison
// (duplicates_vs_peers.sh):
//
//   duplicate_bench generate DIR [--files N] [--bytes B]   a deterministic corpus in DIR
//   duplicate_bench scan DIR [--layout]                    one scan of DIR; the duplicate sets on
//                                                         standard output, stage figures on error
//
// The corpus: N files (default 30,000, about B = 1.4 GB in all) in N / 20 folders of varying
// depth; about 30 % are copies of other files (some with several copies), 3 % are same-size
// traps that equal another file except for one byte at a quarter of its length (outside every
// sample window once the file is larger than 64 KiB), a few large files, fully sparse files of
// 32 MiB (three alike, one with data), hard links, and a folder tree copied twice below other
// folders. No empty file, no link, no hidden folder. The same arguments always give the same corpus.
//
// `scan` maps the drive D: of an emulated machine onto DIR (a solid-state drive; `--layout`
// lets the volume open so that the layout scan is tried first) and runs the stages of a scan:
// roots, worker schedule, enumeration, identity filtering, sample and full hashes. Each set is
// printed as its paths relative to DIR with "/" separators, one a line, sets separated by a blank line.
#include "core/filesystem/operation_scope.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/shared/host_files.hpp"
#include "core/storage/duplicates/hashing.hpp"
#include "core/storage/duplicates/identity.hpp"
#include "core/storage/duplicates/schedule.hpp"
#include "app/platform_ports.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "split_mix.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace quillfern;
namespace fs = std::filesystem;
namespace duplicates = core::storage::duplicates;

namespace {

using bench::SplitMix64;

std::optional<std::uint64_t> option(int argc, char** argv, std::string_view name) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::stoull(argv[i + 1]);
    }
    return std::nullopt;
}

bool flag(int argc, char** argv, std::string_view name) {
    for (int i = 2; i < argc; ++i) {
        if (argv[i] == name) return true;
    }
    return false;
}

// ---- the corpus ---------------------------------------------------------------------------------

// What a file holds: `size` bytes drawn from `seed`, with the byte at `flip` inverted when set.
struct Content {
    std::uint64_t seed = 0;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> flip;
};

void write_content(const fs::path& path, const Content& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    SplitMix64 random{content.seed};
    std::uint64_t offset = 0;
    while (offset < content.size) {
        for (auto& word : block) word = random.next();
        const std::uint64_t length = std::min<std::uint64_t>(content.size - offset, block.size() * 8);
        auto* bytes = reinterpret_cast<unsigned char*>(block.data());
        if (content.flip && *content.flip >= offset && *content.flip < offset + length) bytes[*content.flip - offset] ^= 0xFF;
        for (std::uint64_t written = 0; written < length;) {
            auto n = ::write(fd, bytes + written, length - written);
            if (n <= 0) throw std::runtime_error("cannot write " + path.string());
            written += static_cast<std::uint64_t>(n);
        }
        offset += length;
    }
    ::close(fd);
}

void write_sparse(const fs::path& path, std::uint64_t size, std::uint64_t data_bytes) {
    if (data_bytes > 0) {
        write_content(path, Content{0xDA7A, data_bytes, std::nullopt});
    } else {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path.string());
        ::close(fd);
    }
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path.string());
}

void generate(const fs::path& root, std::uint64_t files, std::uint64_t target_bytes) {
    SplitMix64 random{0xD0B1E5};
    fs::create_directories(root);
    const std::uint64_t directories = std::max<std::uint64_t>(files / 20, 1);
    std::vector<fs::path> folders{root};
    for (std::uint64_t i = 1; i < directories; ++i) {
        const fs::path& parent = folders[random.below(folders.size())];
        folders.push_back(parent / fmt::format("d-{:04}", i));
        fs::create_directory(folders.back());
    }
    // Sizes first, then scaled to the target.
    std::vector<std::uint64_t> sizes(files);
    std::uint64_t planned = 0;
    for (auto& size : sizes) {
        const std::uint64_t kind = random.below(100);
        size = kind < 75 ? 1024 + random.below(23 * 1024) : kind < 97 ? 24 * 1024 + random.below(136 * 1024)
                                                                       : 160 * 1024 + random.below(1400 * 1024);
        planned += size;
    }
    const double scale = static_cast<double>(target_bytes) / static_cast<double>(std::max<std::uint64_t>(planned, 1));
    std::vector<Content> contents;  // the distinct contents written so far, as copy sources
    for (std::uint64_t i = 0; i < files; ++i) {
        const fs::path path = folders[random.below(folders.size())] / fmt::format("f-{:06}.dat", i);
        const std::uint64_t kind = random.below(100);
        Content content{0x5EED0000 + i, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sizes[i] * scale)), std::nullopt};
        if (kind < 30 && !contents.empty()) {
            content = contents[random.below(contents.size())];  // a copy
        } else if (kind < 33 && !contents.empty()) {
            content = contents[random.below(contents.size())];  // a trap: one byte differs
            content.flip = content.size / 4;
        } else {
            contents.push_back(content);
        }
        write_content(path, content);
        if (i % 2000 == 17) fs::create_hard_link(path, folders[random.below(folders.size())] / fmt::format("h-{:06}.dat", i));
    }
    // A few large files, two of them copied.
    for (std::uint64_t i = 0; i < 6; ++i) {
        Content large{0x1A26E000 + i, (8 + 4 * i) << 20, std::nullopt};
        write_content(folders[random.below(folders.size())] / fmt::format("large-{}.bin", i), large);
        if (i < 2) write_content(folders[random.below(folders.size())] / fmt::format("large-{}-copy.bin", i), large);
    }
    // Fully sparse files of one size, and one of that size with data.
    for (int i = 0; i < 3; ++i) write_sparse(folders[random.below(folders.size())] / fmt::format("sparse-{}.img", i), 32 << 20, 0);
    write_sparse(folders[random.below(folders.size())] / "sparse-data.img", 32 << 20, 4096);
    // A folder tree copied twice below other folders.
    const fs::path album = root / "album";
    for (int level = 0; level < 3; ++level) {
        const fs::path folder = album / fmt::format("part-{}", level);
        fs::create_directories(folder);
        for (int j = 0; j < 12; ++j) {
            write_content(folder / fmt::format("photo-{:02}.jpg", j), Content{static_cast<std::uint64_t>(0xA1B0 + level * 100 + j), static_cast<std::uint64_t>(20'000 + 3'001 * j), std::nullopt});
        }
    }
    for (const fs::path& target : {root / "backup-1" / "album", root / "backup-2" / "old" / "album"}) {
        fs::create_directories(target.parent_path());
        fs::copy(album, target, fs::copy_options::recursive);
    }
}

// ---- one scan -----------------------------------------------------------------------------------

class CorpusMachine {
public:
    CorpusMachine(const fs::path& corpus, bool layout) {
        std::string pattern = (fs::temp_directory_path() / "quillfern-duplicate-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        nlohmann::json drive{{"root", fs::absolute(corpus).string()}, {"type", "fixed"}, {"fileSystem", "NTFS"},
                             {"seekPenalty", false}};
        if (layout) drive["volumeOpenable"] = true;
        (void)core::shared::host_files::write_file_atomically(folder_ / "machine.json", nlohmann::json{{"drives", {{"D", drive}}}}.dump(), platform::win32::emulated::machine_document_mode);
        auto machine = platform::win32::emulated::EmulatedMachine::load(folder_ / "machine.json");
        if (!machine) throw std::runtime_error(machine.error().message);
        machine_ = *machine;
        machine_->install();
    }
    ~CorpusMachine() { fs::remove_all(folder_); }

private:
    fs::path folder_;
    std::shared_ptr<platform::win32::emulated::EmulatedMachine> machine_;
};

std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

int scan(const fs::path& corpus, bool layout) {
    CorpusMachine machine(corpus, layout);
    const auto& ports = app::platform_ports();
    const core::storage::ScanPlatform scan_platform = ports.scan_platform();
    std::stop_source cancel;
    duplicates::DuplicateProgressEmitter progress({}, 1);
    // As the command does: the folders on the way are validated once for the whole scan.
    const auto files = core::filesystem::file_system();
    const core::filesystem::OperationScope file_operation(*files);
    const auto started = std::chrono::steady_clock::now();

    auto roots = duplicates::candidates::normalize_scan_roots(*files, {"D:\\"});
    if (!roots) throw std::runtime_error(roots.error());
    const auto schedule = duplicates::service::schedule_hash_workers(ports.files, *roots);

    auto stage = std::chrono::steady_clock::now();
    duplicates::SizeMap sizes;
    std::uint64_t skipped = 0, scanned = 0;
    std::string strategy;
    for (std::size_t i = 0; i < roots->size(); ++i) {
        duplicates::candidates::EnumerationContext context{scan_platform, *files, 1, i, 1, sizes, skipped, scanned, cancel.get_token(), progress,
                                                           duplicates::candidates::is_broad_scan_root(ports.files, (*roots)[i]),
                                                           static_cast<std::size_t>(schedule.identity_workers)};
        auto enumerated = duplicates::candidates::enumerate_root(context, (*roots)[i]);
        if (!enumerated) throw std::runtime_error(enumerated.error());
        strategy = *enumerated;
    }
    auto size_candidates = duplicates::candidates::group_by_size(std::move(sizes));
    const std::uint64_t enumeration_ms = ms_since(stage);
    const std::size_t size_candidate_count = size_candidates.size();

    stage = std::chrono::steady_clock::now();
    auto filtered = duplicates::candidates::filter_identity_aliases(ports.scans, *files, std::move(size_candidates), schedule.identity_workers,
                                                                   cancel.get_token(), progress);
    if (!filtered) throw std::runtime_error(filtered.error());
    auto hashing_list = duplicates::candidates::keep_shared_sizes(std::move(filtered->kept));
    const std::uint64_t identity_ms = ms_since(stage);

    const duplicates::service::HashingContext hashing{ports.files, *files, 1, cancel.get_token(), progress};
    auto outcome = duplicates::service::hash_candidates(hashing_list, schedule.hash_workers, nullptr, hashing);
    if (!outcome) throw std::runtime_error(outcome.error());
    const std::uint64_t total_ms = ms_since(started);

    const std::string prefix = (*roots)[0].text();
    std::vector<std::vector<std::string>> sets;
    for (const auto& [key, members] : outcome->classes) {
        if (members.size() < 2) continue;
        std::vector<std::string> paths;
        for (std::size_t index : members) {
            std::string relative = hashing_list[index].path.text().substr(prefix.size());
            std::replace(relative.begin(), relative.end(), '\\', '/');
            paths.push_back(std::move(relative));
        }
        std::sort(paths.begin(), paths.end());
        sets.push_back(std::move(paths));
    }
    std::sort(sets.begin(), sets.end());
    std::string out;
    for (const auto& set : sets) {
        for (const auto& path : set) out += path + "\n";
        out += "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    fmt::print(stderr,
               "strategy={} hash_workers={} identity_workers={} device_classes={} scanned_files={} skipped={} size_candidates={} "
               "aliases_filtered={} identity_hints={} hashed_candidates={} sample_read_bytes={} full_candidates={} full_read_bytes={} "
               "fully_sparse_groups={} sets={} enumeration_ms={} identity_ms={} sample_hash_ms={} full_hash_ms={} total_ms={}\n",
               strategy, schedule.hash_workers, schedule.identity_workers, schedule.device_classes, scanned, skipped,
               size_candidate_count, filtered->aliases_filtered, filtered->hinted, hashing_list.size(), outcome->sample_read_bytes,
               outcome->full_candidates, outcome->full_read_bytes, outcome->fully_sparse_groups, sets.size(), enumeration_ms,
               identity_ms, outcome->sample_hash_ms, outcome->full_hash_ms, total_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "generate" && argc > 2) {
            generate(argv[2], option(argc, argv, "--files").value_or(30'000), option(argc, argv, "--bytes").value_or(1'400'000'000));
            return 0;
        }
        if (mode == "scan" && argc > 2) return scan(argv[2], flag(argc, argv, "--layout"));
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", error.what());
        return 1;
    }
    fmt::print(stderr, "usage: duplicate_bench generate DIR [--files N] [--bytes B] | scan DIR [--layout]\n");
    return 2;
}
