/*
 * Checks how file metadata becomes times, identity digests, log labels and byte totals. File times
 * count 100 ns ticks, and identities hash the time as nanoseconds since 1970. An entry's digest
 * covers its name key, kind, size, time and an optional parent digest, and a directory's digest is
 * built from the identities of its children. The expected digests are assembled byte by byte in
 * the tests, so a change of layout shows up even if the code stays consistent with itself.
 */
#include "core/filesystem/metadata.hpp"

#include "core/shared/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

namespace metadata_test {

using namespace quillfern::core::filesystem;
using namespace quillfern::core::filesystem::metadata;
using quillfern::core::shared::blake3;
using quillfern::core::shared::hex_lower;

namespace {

constexpr std::uint64_t epoch = file_time_unix_epoch;
constexpr std::uint64_t day = 864'000'000'000ULL;  // one day in 100 ns ticks

// The entry digest's bytes written out by hand, as the layout defines them.
Digest reference_entry_digest(std::vector<std::uint8_t> key, std::uint8_t kind, std::uint64_t size,
                              unsigned __int128 nanoseconds, const std::optional<Digest>& parent) {
    // The domain bytes come first and separate entry digests from directory digests, which start
    // with bytes of their own.
    std::vector<std::uint8_t> bytes(entry_digest_domain.begin(), entry_digest_domain.end());
    // Writes the lowest byte first whatever the host's byte order: 7 becomes 07 followed by seven
    // zero bytes.
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The length in front of the key marks where the key ends, so key bytes cannot be read as part
    // of the fields after it.
    u64(key.size());
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.push_back(kind);
    u64(size);
    // The time takes sixteen bytes, wider than the size field, also when its value would fit in
    // eight.
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(nanoseconds >> (8 * i)));
    // The flag is written in both cases, so an absent parent is part of the hashed bytes too.
    bytes.push_back(parent ? 1 : 0);
    if (parent) bytes.insert(bytes.end(), parent->begin(), parent->end());
    return blake3(bytes);
}

// The time is 42 ticks, or 4,200 ns, after 1970. The result is dereferenced unchecked, which holds
// because an identity is refused for times before 1970 and this one is later.
EntryIdentity identity_of(const char* path, std::uint32_t attributes = 0, std::uint64_t size = 0) {
    return *entry_identity_digest(path, EntryMetadata{attributes, 0, size, epoch + 42}, std::nullopt);
}

}  // namespace

// An entry dated before 1970 has neither a millisecond time nor an identity, while the epoch
// itself is valid and gives 0. Callers must handle the empty result.
TEST(FileMetadata, TimesAroundTheEpoch) {
    EntryMetadata before{0, 0, 1, epoch - day};
    EXPECT_FALSE(modified_at_ms(before));
    EXPECT_FALSE(entry_identity_digest(R"(C:\old.txt)", before, std::nullopt));
    EXPECT_FALSE(modified_at_ms(EntryMetadata{0, 0, 0, 0x8000'0000'0000'0000ULL}));  // negative as signed

    EntryMetadata at_epoch{0, 0, 1, epoch};
    EXPECT_EQ(modified_at_ms(at_epoch), 0u);
    EXPECT_TRUE(entry_identity_digest(R"(C:\new.txt)", at_epoch, std::nullopt));

    // 12,345,678 ticks are 1,234.5678 ms, and the fraction is cut off. The next check converts the
    // same moment, 1,234,567,800 ns, back to ticks.
    EXPECT_EQ(modified_at_ms(EntryMetadata{0, 0, 0, epoch + 12'345'678}), 1234u);
    EXPECT_EQ(file_time_of_unix_ns(1'234'567'800), epoch + 12'345'678);
    EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

// A file system may hold times long after 2262-04-11, where nanoseconds since 1970 no longer fit
// 64 bits: each becomes the file time of that very moment (up to the year 30828, the last a file
// time holds) and stays after every time before it; a time past what a file time holds stays the
// latest one, a time before 1601 the earliest.
TEST(FileMetadata, FileTimesOfDistantUnixTimes) {
    constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max();
    // The largest signed value is the upper bound, in line with the check above that a file time
    // with the top bit set has no modification time.
    constexpr std::uint64_t latest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    struct Case {
        const char* moment;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::uint64_t file_time;
    };
    // The two moments in 2262 differ by 1 ns and lie on either side of the signed 64-bit
    // nanosecond limit, yet share a tick, since 854,775,807 and 854,775,808 ns both hold 8,547,758
    // whole ticks. At the lower end, -11,644,473,600 seconds is exactly tick 0, and one second
    // earlier stays at 0.
    const Case cases[] = {
        {"1970-01-01", 0, 0, epoch},
        {"1960-01-01", -315'619'200, 0, epoch - 3'156'192'000'000'000ULL},
        {"2262-04-11 23:47:16.854775807", 9'223'372'036, 854'775'807, epoch + 92'233'720'368'547'758ULL},
        {"2262-04-11 23:47:16.854775808", 9'223'372'036, 854'775'808, epoch + 92'233'720'368'547'758ULL},
        {"2263-01-01", 9'246'182'400, 0, epoch + 92'461'824'000'000'000ULL},
        {"3000-01-01", 32'503'680'000, 0, epoch + 325'036'800'000'000'000ULL},
        {"30000-01-01", 884'541'340'800, 0, epoch + 8'845'413'408'000'000'000ULL},
        {"30828-09-14 02:48:05.4775807", 910'692'730'085, 477'580'700, latest},
        {"past 30828", 910'692'730'086, 0, latest},
        {"the last Unix second", max_seconds, 999'999'999, latest},
        {"1601-01-01", -11'644'473'600, 0, 0},
        {"before 1601", -11'644'473'601, 0, 0},
        {"the first Unix second", std::numeric_limits<std::int64_t>::min(), 0, 0},
    };
    const std::uint64_t now = file_time_of_unix_ns(1'800'000'000'000'000'000);  // 2027
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const std::uint64_t file_time = file_time_of_unix_time(c.seconds, c.nanoseconds);
        EXPECT_EQ(file_time, c.file_time);
        // Order has to survive the clamping too: a moment after the reference must not come out as
        // an earlier file time.
        EXPECT_EQ(c.seconds > 1'800'000'000, file_time > now);
        // The way back is checked from 1970 up to just below the latest file time. Earlier times
        // have no millisecond value, and the latest one also stands for moments it cannot express.
        if (c.file_time >= epoch && c.file_time < latest)
            EXPECT_EQ(modified_at_ms(EntryMetadata{0, 0, 0, file_time}),
                      static_cast<std::uint64_t>(c.seconds) * 1000 + c.nanoseconds / 1'000'000);
    }
    // Times before 1970 round down to the earlier tick. Both -1 and -100 ns give one tick before
    // the epoch and -101 gives two; rounding toward zero would turn -1 into the epoch itself.
    EXPECT_EQ(file_time_of_unix_ns(-1), epoch - 1);
    EXPECT_EQ(file_time_of_unix_ns(-100), epoch - 1);
    EXPECT_EQ(file_time_of_unix_ns(-101), epoch - 2);
}

TEST(FileMetadata, EntryDigestLayout) {
    Digest parent = blake3("parent");
    // 15,000,000,017 ticks of 100 ns make the 1,500,000,001,700 ns on the next line.
    std::uint64_t time = epoch + 15'000'000'017ULL;  // 1500.0000017 s
    unsigned __int128 ns = static_cast<unsigned __int128>(1'500'000'001'700ULL);
    // The key is the last path component, "a.t", in UTF-16LE; the folder name is not part of it.
    std::vector<std::uint8_t> key{'a', 0, '.', 0, 't', 0};

    // The archive attribute leaves no trace in the digest: the reference gets just kind 1, as it
    // does for the entry with no attributes below.
    auto plain = entry_identity_digest(R"(C:\dir\a.t)", EntryMetadata{file_attribute::archive, 0, 7, time}, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name_key, key);
    EXPECT_EQ(plain->digest, reference_entry_digest(key, 1, 7, ns, std::nullopt));

    auto with_parent = entry_identity_digest(R"(C:\dir\a.t)", EntryMetadata{0, 0, 7, time}, parent);
    EXPECT_EQ(with_parent->digest, reference_entry_digest(key, 1, 7, ns, parent));

    // A directory hashes kind 2; a link or junction to one kind 1; another reparse point on a
    // directory (no name-surrogate bit) is still a directory.
    auto directory = entry_identity_digest(R"(C:\dir\a.t)", EntryMetadata{file_attribute::directory, 0, 7, time}, std::nullopt);
    EXPECT_EQ(directory->digest, reference_entry_digest(key, 2, 7, ns, std::nullopt));
    for (std::uint32_t tag : {reparse_tag::symlink, reparse_tag::mount_point}) {
        EntryMetadata link{file_attribute::directory | file_attribute::reparse_point, tag, 7, time};
        EXPECT_EQ(entry_identity_digest(R"(C:\dir\a.t)", link, std::nullopt)->digest,
                  reference_entry_digest(key, 1, 7, ns, std::nullopt));
    }
    EntryMetadata other{file_attribute::directory | file_attribute::reparse_point, 0x9000001A, 7, time};
    EXPECT_EQ(entry_identity_digest(R"(C:\dir\a.t)", other, std::nullopt)->digest,
              reference_entry_digest(key, 2, 7, ns, std::nullopt));
}

// Name keys keep letter case, unlike the comparison keys of paths, so renaming Report.txt to
// report.txt changes the identity.
TEST(FileMetadata, NameKeys) {
    EXPECT_NE(identity_of(R"(C:\Report.txt)").name_key, identity_of(R"(C:\report.txt)").name_key);
    EXPECT_NE(identity_of(R"(C:\Report.txt)").digest, identity_of(R"(C:\report.txt)").digest);
    // A volume root has an empty key (length field 0).
    EXPECT_TRUE(identity_of(R"(C:\)").name_key.empty());
    EXPECT_EQ(identity_of(R"(C:\)").digest, reference_entry_digest({}, 1, 0, 4200, std::nullopt));
    // Code units are written as stored, an unpaired surrogate included.
    std::u16string units{u'C', u':', u'\\', char16_t(0xD800), u'\U00000100'};
    // Low byte first, the unpaired D800 becomes 00 D8 and U+0100 becomes 00 01.
    EXPECT_EQ(name_key(WindowsPath::from_utf16(units)), (std::vector<std::uint8_t>{0x00, 0xD8, 0x00, 0x01}));
}

TEST(FileMetadata, DirectoryDigest) {
    std::vector<std::uint8_t> empty_bytes(directory_digest_domain.begin(), directory_digest_domain.end());
    // The eight zero bytes are the child count, so an empty directory hashes its domain plus a
    // count of 0.
    empty_bytes.resize(empty_bytes.size() + 8, 0);
    EXPECT_EQ(directory_identity_digest({}), blake3(empty_bytes));

    // Keys compare as UTF-16LE bytes: Z (5A 00) before a (61 00), U+0100 (00 01) before A (41 00).
    EntryIdentity z = identity_of(R"(C:\Z)"), a = identity_of(R"(C:\a)"), big_a = identity_of(R"(C:\A)");
    EntryIdentity u100 = identity_of("C:\\\xC4\x80");
    // Expects its children in the right order already and does not sort, so the argument order at
    // the calls below states the expected order.
    auto expected_for = [](std::vector<EntryIdentity> sorted) {
        std::vector<std::uint8_t> bytes(directory_digest_domain.begin(), directory_digest_domain.end());
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(sorted.size() >> (8 * i)));
        for (const auto& child : sorted) bytes.insert(bytes.end(), child.digest.begin(), child.digest.end());
        return blake3(bytes);
    };
    EXPECT_EQ(directory_identity_digest({a, z}), expected_for({z, a}));
    // By code point U+0100 would follow A, but its low byte 00 is compared first and sorts before
    // 41.
    EXPECT_EQ(directory_identity_digest({big_a, u100}), expected_for({u100, big_a}));

    // Equal keys are ordered by digest; any input order gives the same digest.
    std::vector<EntryIdentity> children{a, z, big_a, u100, identity_of(R"(C:\a)", 0, 9), identity_of(R"(C:\ab)")};
    // Two of the children are named a and differ in size, so their keys tie and their digests
    // decide. Without that tie-break the result could depend on the input order.
    Digest reference = directory_identity_digest(children);
    // A fixed seed keeps the sequence of random numbers the same from run to run.
    std::mt19937 shuffle_source(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(children.begin(), children.end(), shuffle_source);
        EXPECT_EQ(directory_identity_digest(children), reference);
    }
}

TEST(FileMetadata, PathLogLabels) {
    // The label ends in the first 12 hex digits, or 6 bytes, of the hash of the path text.
    auto digits = [](std::string_view text) { return hex_lower(blake3(text)).substr(0, 12); };
    EXPECT_EQ(path_log_label(R"(C:\)"), "volume-root#" + digits(R"(C:\)"));
    EXPECT_EQ(path_log_label(R"(C:\Data\report.txt)"), "report.txt#" + digits(R"(C:\Data\report.txt)"));
    EXPECT_EQ(path_log_label(R"(c:\data\report.txt)"), "report.txt#" + digits(R"(c:\data\report.txt)"));
    // The hash is taken over the text as written, so two spellings of one path share the name part
    // but get different labels. A label therefore cannot be used to tell whether two paths are the
    // same place.
    EXPECT_NE(path_log_label(R"(C:\Data\report.txt)"), path_log_label(R"(c:\data\report.txt)"));
    // A trailing separator or dot is skipped when the name is picked but still counts in the hash.
    EXPECT_EQ(path_log_label(R"(C:\Data\)"), "Data#" + digits(R"(C:\Data\)"));
    EXPECT_EQ(path_log_label(R"(C:\Data\.)"), "Data#" + digits(R"(C:\Data\.)"));
    EXPECT_EQ(path_log_label(R"(C:\Data\..)"), "volume-root#" + digits(R"(C:\Data\..)"));
    EXPECT_EQ(path_log_label(R"(\\server\share)"), "volume-root#" + digits(R"(\\server\share)"));
    std::u16string units{u'C', u':', u'\\', u'x', char16_t(0xD800)};
    // The unpaired surrogate is replaced by U+FFFD both in the visible name and in the text that
    // is hashed.
    EXPECT_EQ(path_log_label(WindowsPath::from_utf16(units)), "x\xEF\xBF\xBD#" + digits("C:\\x\xEF\xBF\xBD"));
    EXPECT_EQ(display_path(R"(\\?\C:\x)"), R"(C:\x)");
}

TEST(FileMetadata, SaturatingTotals) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The total takes whatever has entries with allocated_bytes, so these local types are enough
    // to call it; the last check passes plain numbers instead.
    struct Entry {
        std::uint64_t allocated_bytes;
    };
    struct Group {
        std::vector<Entry> entries;
    };
    // The sum reaches max - 2 after the second entry and passes the limit with the third. The
    // fourth entry checks that it then stays there instead of starting again from 0.
    EXPECT_EQ(saturating_total_bytes(Group{{{max - 5}, {3}, {10}, {1}}}), max);
    EXPECT_EQ(saturating_total_bytes(Group{{{1}, {2}}}), 3u);
    std::vector<std::uint64_t> values{max, max};
    EXPECT_EQ(saturating_total_bytes(values), max);
}

}  // namespace metadata_test
