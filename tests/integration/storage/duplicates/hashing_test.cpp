// Content hashing of the duplicate scan: sample windows, digests checked against b3sum over byte
// streams built here, the fully sparse shortcut, the equal-windows trap, files that change or are
// replaced while they are hashed, cancellation, and digests taken from a cache snapshot.
#include "core/storage/duplicates/hashing.hpp"

#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/integration/storage/duplicates/hashing_list.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace hashing_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using core::filesystem::WindowsPath;
using core::shared::Digest;
using platform::win32::emulated::FaultRule;
using tests::hashing_list;
using tests::SandboxMachine;

namespace {

// Runs the content hashing on files made in a sandbox machine and compares its digests, counters
// and error texts with values worked out here or by the b3sum program. The scan cases list files
// with hashing_list and pass the list to hash(), whose outcome refers to candidates by their index
// in that list. The fixture's stop source feeds the context, so a stop requested inside a read
// hook reaches the hashing. Changes that must fall between two reads are made by hooks counting
// read_file calls, so their numbers depend on how many windows a file size has.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(seed >> 56);
    }
    return bytes;
}

// Builds the length and offset fields of the expected streams by shifting, lowest byte first, so
// the byte order of the host does not matter: 16'385 (0x4001) gives 01 40 and six zero bytes.
std::string u64_le(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// b3sum over the bytes (kept in a file in `folder`), in hex; `arguments` go before the file name.
std::string b3sum(const std::filesystem::path& folder, const std::string& bytes, const std::string& arguments = "") {
    const auto file = folder / "b3sum-stream";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before b3sum opens it. A named stream could still hold some of them in its buffer.
    std::ofstream(file, std::ios::binary) << bytes;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("b3sum --no-names " + arguments + " " + file.string()).c_str(), "r"), pclose);
    // Zeroed so that a run that prints nothing returns an empty string after the failed
    // expectation, not stray bytes.
    char line[128] = {};
    EXPECT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr);
    // A 32-byte digest is 64 hex digits; the cut drops the line end that fgets keeps.
    return std::string(line).substr(0, 64);
}

// The order of the fields matters: context takes the token of stop and a reference to the progress
// emitter's state, and members are initialized in the order they are declared, so it has to come
// after them.
struct Hashing : ::testing::Test {
    SandboxMachine machine;
    std::stop_source stop;
    DuplicateProgressEmitter progress{{}, 7};
    service::HashingContext context{quillfern::tests::windows_ports().files, *core::filesystem::file_system(), 7, stop.get_token(), progress};

    std::expected<service::DuplicateHashOutcome, std::string> hash(const std::vector<DuplicateCandidate>& list,
                                                                   const hash_cache::DuplicateHashCacheSnapshot* snapshot = nullptr) {
        // Asks for four workers. The counts the tests expect follow from this number and from how
        // many candidates reach a stage.
        return service::hash_candidates(list, 4, snapshot, context);
    }
    // The candidate lists of each class of two or more, as sorted file names.
    static std::vector<std::vector<std::string>> classes(const service::DuplicateHashOutcome& outcome,
                                                         const std::vector<DuplicateCandidate>& list) {
        std::vector<std::vector<std::string>> out;
        // Nothing is filtered by length here: a file split off by the full stage shows up as a
        // list of one name, as trap.bin does below.
        for (const auto& [key, members] : outcome.classes) {
            std::vector<std::string> names;
            for (std::size_t i : members) names.emplace_back(*list[i].path.file_name());
            std::sort(names.begin(), names.end());
            out.push_back(std::move(names));
        }
        // Classes are keyed by size and digest, so their own order follows the digests. Sorting
        // the names and then the lists gives the expectations a fixed order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(DuplicateSampleWindows, SitAtHeadMiddleAndTailWithoutRepeats) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> offsets;
    };
    // The tail window starts at size - 16'384 and the middle one at half of that, rounded down.
    // For 16'385 the tail is at 1 and the middle at 0, which repeats the head and is dropped;
    // 16'386 is the first size with three windows (0, 1, 2). For 40'000 the tail is at 23'616 and
    // the middle at 11'808.
    for (const Case& c : {Case{1, {0}}, Case{10'000, {0}}, Case{16'384, {0}}, Case{16'385, {0, 1}}, Case{16'386, {0, 1, 2}},
                          Case{40'000, {0, 11'808, 23'616}}}) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(service::sample_window_offsets(c.size), c.offsets);
    }
}

TEST_F(Hashing, SampleAndFullDigestsEqualB3sumOverTheSameBytes) {
    // One size for each shape: a file shorter than a window, two windows that overlap almost
    // wholly, three that overlap in part, and a large file whose middle parts the sample leaves
    // out. The odd 17 bytes keep the last from being a whole number of mebibytes.
    for (std::size_t size : {std::size_t{10'000}, std::size_t{16'385}, std::size_t{40'000}, std::size_t{3 * 1'048'576 + 17}}) {
        SCOPED_TRACE(size);
        const std::string content = random_bytes(size, size);
        const std::string path = R"(C:\Data\)" + std::to_string(size) + ".bin";
        machine.write_file(path, content);
        auto list = hashing_list(R"(C:\Data)");
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.bytes == size; });
        if (found == list.end()) {  // a lone size is not hashed by a scan; hash it directly
            DuplicateCandidate candidate;
            candidate.path = WindowsPath(path);
            candidate.bytes = size;
            auto information = core::filesystem::link_metadata(*core::filesystem::file_system(), candidate.path);
            ASSERT_TRUE(information);
            candidate.last_write_time = information->last_write_time;
            list = {candidate};
            found = list.begin();
        }
        // The sample digest covers the file size, then for each window its offset and its bytes.
        // Two files of different size therefore feed different streams even where their windows
        // hold the same bytes.
        std::string stream = u64_le(size);
        for (std::uint64_t offset : service::sample_window_offsets(size)) {
            stream += u64_le(offset) + content.substr(offset, std::min<std::size_t>(size, 16'384));
        }
        std::vector<std::byte> buffer;
        std::uint64_t read = 0;
        auto sample = service::sample_hash(*core::filesystem::file_system(), *found, stop.get_token(), buffer, read);
        ASSERT_TRUE(sample) << sample.error();
        EXPECT_EQ(core::shared::hex_lower(*sample), b3sum(machine.root(), stream));
        // Counts bytes read, not distinct bytes: 16'385 bytes have two windows of 16'384, so
        // 32'768 bytes are read from a file half as long.
        EXPECT_EQ(read, std::min<std::size_t>(size, 16'384) * service::sample_window_offsets(size).size());
        read = 0;
        auto full = service::full_hash(*core::filesystem::file_system(), *found, stop.get_token(), buffer, read);
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(core::shared::hex_lower(*full), b3sum(machine.root(), content));
        EXPECT_EQ(read, size);
    }
}

TEST_F(Hashing, FullySparseFilesFormOneClassWithoutAReadOfTheirContent) {
    constexpr std::uint64_t gib = 1'073'741'824;
    // The digest depends on the size alone, so fully sparse files of equal size share it. Deriving
    // it under a context string of its own keeps it apart from a plain hash of the same eight
    // bytes.
    EXPECT_EQ(core::shared::hex_lower(service::fully_sparse_digest(gib)),
              b3sum(machine.root(), u64_le(gib), "--derive-key quillfern.duplicates.fully-sparse-group.v1"));
    for (const char* path : {R"(C:\Images\a.img)", R"(C:\Images\b.img)"}) {
        machine.write_file(path);
        // Stretches the file without writing to it, which leaves a hole of 1 GiB and no allocated
        // data.
        ASSERT_EQ(::truncate(machine.host_path(path).c_str(), static_cast<off_t>(gib)), 0);
    }
    auto list = hashing_list(R"(C:\Images)");
    ASSERT_EQ(list.size(), 2u);
    auto outcome = hash(list);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->classes.size(), 1u);
    const auto& [key, members] = *outcome->classes.begin();
    EXPECT_EQ(key, (service::ClassKey{gib, service::fully_sparse_digest(gib)}));
    EXPECT_EQ(members, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(outcome->full_read_bytes, 0u);
    EXPECT_EQ(outcome->full_workers, 0u);
    // The class key carries the sparse digest, but no full digest is recorded, since the content
    // was not read.
    EXPECT_FALSE(outcome->full_hashes[0]);
    EXPECT_EQ(outcome->fully_sparse_candidates, 2u);
    EXPECT_EQ(outcome->fully_sparse_groups, 1u);
    EXPECT_EQ(outcome->fully_sparse_logical_bytes_skipped, 2 * gib);
    EXPECT_EQ(outcome->fully_sparse_digests.size(), 1u);

    // One member with allocated zeros between its windows sends the whole class to the full stage.
    constexpr off_t mib = 1'048'576;
    for (const char* path : {R"(C:\Small\a.img)", R"(C:\Small\b.img)", R"(C:\Small\c.img)"}) {
        machine.write_file(path);
        ASSERT_EQ(::truncate(machine.host_path(path).c_str(), mib), 0);
    }
    // Opening for input and output keeps the existing length; output alone would cut the file to
    // nothing. The write covers bytes 200'000 to 204'095, while the head window ends at 16'383 and
    // the middle one starts at 516'096, so the samples do not touch it.
    std::fstream(machine.host_path(R"(C:\Small\c.img)"), std::ios::in | std::ios::out | std::ios::binary)
        .seekp(200'000)
        .write(std::string(4096, '\0').data(), 4096);
    list = hashing_list(R"(C:\Small)");
    ASSERT_EQ(list.size(), 3u);
    outcome = hash(list);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->fully_sparse_groups, 0u);
    // The two files that are still pure holes are read as well: 3 x 1'048'576 bytes. All three
    // hold only zeros, so they stay one class.
    EXPECT_EQ(outcome->full_read_bytes, 3u * mib);
    ASSERT_EQ(outcome->classes.size(), 1u);
    EXPECT_EQ(outcome->classes.begin()->second.size(), 3u);
}

TEST_F(Hashing, EqualWindowsSplitAtTheFullStage) {
    const std::string content = random_bytes(200'000, 3);
    std::string trap = content;
    // XOR with a non-zero value is certain to change the byte. For 200'000 bytes the windows start
    // at 0, 91'808 and 183'616, so byte 50'000 lies in none of them and the sample digests stay
    // equal.
    trap[50'000] ^= 0x5A;  // between the head and middle windows
    machine.write_file(R"(C:\Data\a.bin)", content);
    machine.write_file(R"(C:\Data\b.bin)", content);
    machine.write_file(R"(C:\Data\trap.bin)", trap);
    machine.write_file(R"(C:\Data\other.bin)", random_bytes(200'000, 4));
    auto list = hashing_list(R"(C:\Data)");
    ASSERT_EQ(list.size(), 4u);
    auto outcome = hash(list);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->sample_candidates, 4u);
    EXPECT_EQ(outcome->full_candidates, 3u);  // other.bin differs in its samples
    // The name must be in the list: a miss yields list.size(), which is out of range for the
    // digest vectors it indexes.
    auto index_of = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.path.file_name() == name; }) -
                                        list.begin());
    };
    EXPECT_EQ(outcome->sample_hashes[index_of("a.bin")], outcome->sample_hashes[index_of("trap.bin")]);
    EXPECT_NE(outcome->full_hashes[index_of("a.bin")], outcome->full_hashes[index_of("trap.bin")]);
    EXPECT_EQ(classes(*outcome, list), (std::vector<std::vector<std::string>>{{"a.bin", "b.bin"}, {"trap.bin"}}));
    // The three files with equal samples are read from start to end, 3 x 200'000 bytes; what the
    // sample stage read is counted elsewhere.
    EXPECT_EQ(outcome->full_read_bytes, 600'000u);
    EXPECT_EQ(outcome->failure_count, 0u);
    EXPECT_EQ(outcome->sample_workers, 4u);
    // Three candidates are left for the full stage, so one of the four workers asked for is not
    // used.
    EXPECT_EQ(outcome->full_workers, 3u);
    EXPECT_EQ(outcome->hash_queue_capacity, 8u);
}

TEST_F(Hashing, FilesChangedOrReplacedWhileHashedAreDroppedWithTheirTexts) {
    const std::string content = random_bytes(100'000, 5);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) machine.write_file(std::string(R"(C:\Data\)") + name, content);
    auto list = hashing_list(R"(C:\Data)");
    ASSERT_EQ(list.size(), 3u);
    // c.bin grows while the full stage reads it.
    const auto host_c = machine.host_path(R"(C:\Data\c.bin)");
    int full_reads = 0;
    // The rule matches c.bin alone, so workers reading the other files do not move the count. At
    // 100'000 bytes the sample takes three separate reads, which makes the fourth the first of the
    // full stage.
    machine.faults().add(FaultRule::run("read_file", R"(C:\Data\c.bin)", [&] {
        if (++full_reads == 4) std::ofstream(host_c, std::ios::app) << "more";  // past the three sample windows
    }));
    auto outcome = hash(list);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(classes(*outcome, list), (std::vector<std::vector<std::string>>{{"a.bin", "b.bin"}}));
    EXPECT_EQ(outcome->full_failures.failure_count, 1u);
    // The sample joins the log label of the path to a digest of the error text, so this one
    // comparison checks both which file failed and why.
    EXPECT_EQ(outcome->full_failures.samples,
              (std::vector<std::string>{core::filesystem::metadata::path_log_label(list[2].path) + "#" +
                                        core::log::error_digest("the file changed during duplicate-content verification", 12)}));
    EXPECT_EQ(outcome->failure_count, 1u);

    // The path checks after a read.
    const DuplicateCandidate& a = list[0];
    // The untouched file passes first, which shows that the failure below comes from the changed
    // time.
    EXPECT_TRUE(service::verify_path_identity(*core::filesystem::file_system(), a));
    std::filesystem::last_write_time(machine.host_path(R"(C:\Data\a.bin)"),
                                     std::filesystem::last_write_time(machine.host_path(R"(C:\Data\a.bin)")) + std::chrono::seconds(5));
    EXPECT_EQ(service::verify_path_identity(*core::filesystem::file_system(), a),
              std::unexpected(std::string("the file path changed during duplicate-content verification")));
    const DuplicateCandidate& b = list[1];
    const auto host_b = machine.host_path(R"(C:\Data\b.bin)");
    const auto written = std::filesystem::last_write_time(host_b);
    std::filesystem::rename(host_b, machine.host_path(R"(C:\Data\b.old)"));  // kept, so its identity is not reused
    machine.write_file(R"(C:\Data\b.bin)", content);                          // another file, same size and time
    // With size, content and time all equal to the listed file, its identity is the one thing left
    // to tell the two apart.
    std::filesystem::last_write_time(host_b, written);
    EXPECT_EQ(service::verify_path_identity(*core::filesystem::file_system(), b),
              std::unexpected(std::string("the file path now refers to a different object during duplicate-content verification")));
    std::vector<std::byte> buffer;
    std::uint64_t read = 0;
    // Hashing the replaced file fails as well, with the text for a changed file and not the one
    // the path check gives.
    EXPECT_EQ(service::sample_hash(*core::filesystem::file_system(), b, stop.get_token(), buffer, read),
              std::unexpected(std::string("the file changed during duplicate-content verification")));
}

TEST_F(Hashing, AFileTheSampleReadWholeGetsItsFullDigestFromThatReadAndIsStillCheckedAfterward) {
    // Small files: the sample window is the whole file. Their full digest is b3sum of the file,
    // nothing is read twice, and a file replaced between the stages is still caught.
    const std::string small = random_bytes(9'000, 11);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) machine.write_file(std::string(R"(C:\Data\)") + name, small);
    auto list = hashing_list(R"(C:\Data)");
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::byte> buffer;
    std::uint64_t read = 0;
    std::optional<Digest> whole;
    // The last argument asks for the full digest too. It is filled here because 9'000 bytes fit in
    // one window, so the sample read has seen the whole file.
    ASSERT_TRUE(service::sample_hash(*core::filesystem::file_system(), list[0], stop.get_token(), buffer, read, &whole));
    ASSERT_TRUE(whole);
    EXPECT_EQ(core::shared::hex_lower(*whole), b3sum(machine.root(), small));
    EXPECT_EQ(read, small.size());

    // c.bin is replaced by another file of the same size and time once the sample stage read it.
    const auto host_c = machine.host_path(R"(C:\Data\c.bin)");
    int reads = 0;
    machine.faults().add(FaultRule::run("read_file", R"(C:\Data\c.bin)", [&] {
        // The swap must happen once: on a later read it would rename the replacement over c.old
        // and free the original file's identity for reuse.
        if (++reads != 1) return;
        const auto written = std::filesystem::last_write_time(host_c);
        std::filesystem::rename(host_c, machine.host_path(R"(C:\Data\c.old)"));
        std::ofstream(host_c, std::ios::binary) << small;
        std::filesystem::last_write_time(host_c, written);
    }));
    auto outcome = hash(list);
    ASSERT_TRUE(outcome) << outcome.error();
    // The replacement has the same bytes, size and time, so comparing digests would keep c.bin in
    // the class. It drops out because its path now leads to another file.
    EXPECT_EQ(classes(*outcome, list), (std::vector<std::vector<std::string>>{{"a.bin", "b.bin"}}));
    EXPECT_EQ(outcome->full_failures.failure_count, 1u);
    EXPECT_EQ(outcome->full_read_bytes, 0u);  // every full digest came from the sample reads
    ASSERT_TRUE(outcome->full_hashes[0]);
    EXPECT_EQ(core::shared::hex_lower(*outcome->full_hashes[0]), b3sum(machine.root(), small));
}

TEST_F(Hashing, AFileTheSampleWindowsCoverIsReadOnceForItsSampleAndFullDigests) {
    // Up to three windows' bytes the windows cover the whole file: one read from the start gives
    // the same sample digest as the windowed reads, and the full digest; above that, no full digest.
    for (std::size_t size : {std::size_t{16'385}, std::size_t{40'000}, std::size_t{49'152}, std::size_t{49'153}}) {
        SCOPED_TRACE(size);
        const std::string content = random_bytes(size, size + 3);
        const std::string path = R"(C:\Data\w)" + std::to_string(size) + ".bin";
        machine.write_file(path, content);
        DuplicateCandidate candidate;
        candidate.path = WindowsPath(path);
        candidate.bytes = size;
        auto information = core::filesystem::link_metadata(*core::filesystem::file_system(), candidate.path);
        ASSERT_TRUE(information);
        candidate.last_write_time = information->last_write_time;

        std::vector<std::byte> buffer;
        std::uint64_t windowed_read = 0, whole_read = 0;
        auto windowed = service::sample_hash(*core::filesystem::file_system(), candidate, stop.get_token(), buffer, windowed_read);
        std::optional<Digest> whole;
        auto once = service::sample_hash(*core::filesystem::file_system(), candidate, stop.get_token(), buffer, whole_read, &whole);
        ASSERT_TRUE(windowed) << windowed.error();
        ASSERT_TRUE(once) << once.error();
        // Both ways of reading must give the same sample digest, or equal files sampled
        // differently would land in different classes.
        EXPECT_EQ(*once, *windowed);
        if (size <= 3 * service::sample_window_bytes) {
            ASSERT_TRUE(whole);
            EXPECT_EQ(core::shared::hex_lower(*whole), b3sum(machine.root(), content));
            // Overlaps are not read twice: 40'000 bytes here, against 3 x 16'384 = 49'152 for the
            // windowed reads.
            EXPECT_EQ(whole_read, size);
        } else {
            EXPECT_FALSE(whole);
            EXPECT_EQ(whole_read, windowed_read);
        }
    }
}

TEST_F(Hashing, CancellationEndsTheRoutineWithItsText) {
    const std::string content = random_bytes(3'000'000, 6);
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) machine.write_file(std::string(R"(C:\Data\)") + name, content);
    auto list = hashing_list(R"(C:\Data)");
    ASSERT_EQ(list.size(), 4u);
    int reads = 0;
    machine.faults().add(FaultRule::run("read_file", R"(C:\Data)", [&] {
        // Four files with three windows each make 12 sample reads, so read 14 is past that stage.
        // The rule covers the folder and what is below it, so one counter sees the reads of all
        // four files.
        if (++reads == 14) stop.request_stop();  // inside the full stage
    }).and_below());
    // A cancelled run returns an error and no partial outcome.
    EXPECT_EQ(hash(list), std::unexpected(std::string("operation cancelled")));
    // The stop is still in force here, so a call that starts after it ends with the same text,
    // even with a worker count of 0.
    EXPECT_EQ(service::hash_candidates(list, 0, nullptr, context), std::unexpected(std::string("operation cancelled")));
}

TEST_F(Hashing, ValidatedCacheEntriesReplaceReadsOnlyWhenTheyMatch) {
    const std::string content = random_bytes(50'000, 7);
    for (const char* name : {"a.bin", "b.bin"}) machine.write_file(std::string(R"(C:\Data\)") + name, content);
    auto list = hashing_list(R"(C:\Data)");
    ASSERT_EQ(list.size(), 2u);
    auto first = hash(list);
    ASSERT_TRUE(first) << first.error();

    hash_cache::DuplicateHashCache cache;
    auto published = service::publish_hash_cache(cache, {}, 1, 0, list, *first, 7, {});
    // Two layers are checked: the call may fail, or succeed without publishing anything.
    ASSERT_TRUE(published && *published);
    EXPECT_EQ((*published)->entries, 2u);
    auto snapshot = cache.snapshot_for_scan({}, 0, hash_cache::sample_plan);
    ASSERT_TRUE(snapshot && snapshot->snapshot);

    auto second = hash(list, &*snapshot->snapshot);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->cache_candidate_matches, 2u);
    EXPECT_EQ(second->sample_cache_hits, 2u);
    EXPECT_EQ(second->full_cache_hits, 2u);
    // Both counters are unsigned, so a sum of zero means that neither stage read a byte.
    EXPECT_EQ(second->sample_read_bytes + second->full_read_bytes, 0u);
    EXPECT_EQ(second->sample_workers, 0u);
    // Keys and member indices must match the first run, so digests from the cache group the files
    // just as fresh reads do.
    EXPECT_EQ(second->classes, first->classes);

    // Another root position, another size or time, or no identity: read again.
    struct Case {
        const char* what;
        void (*change)(DuplicateCandidate&);
    };
    for (const Case& c : {Case{"root", [](DuplicateCandidate& x) { x.root_index = 1; }},
                          Case{"time", [](DuplicateCandidate& x) { *x.last_write_time += 1; }},
                          Case{"identity", [](DuplicateCandidate& x) { x.identity.reset(); }},
                          Case{"other file", [](DuplicateCandidate& x) { x.identity->file_index += 1; }}}) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so exactly one field differs from what was
        // published.
        auto changed = list;
        c.change(changed[0]);
        // The entry is found by the path text, which no case changes. The rejection therefore
        // comes from the altered field, not from a failed lookup by path.
        EXPECT_FALSE(service::entry_matches_candidate(changed[0], snapshot->snapshot->entries->at(list[0].path.text())));
        // The result runs parallel to the candidates; a null pointer marks one without a usable
        // entry.
        EXPECT_EQ(service::lookup_cached_hashes(changed, &*snapshot->snapshot)[0], nullptr);
    }
}

}  // namespace hashing_test
