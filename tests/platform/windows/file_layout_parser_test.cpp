// The layout stream parser on pages built here: every reason code from one damaged field of a
// sound page, the name and stream rules, the limits (shrunk), and the read loop over a scripted
// volume device.
#include "platform/windows/file_layout.hpp"
#include "platform/windows/file_layout_parser.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/volume_record_writer.hpp"
#include "platform/win32/machine.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace file_layout_parser_test {

using namespace quillfern;
using namespace quillfern::platform::windows::file_layout;
using platform::win32::emulated::LayoutEntryOffsets;
using platform::win32::emulated::LayoutEntrySpec;
using platform::win32::emulated::LayoutPageWriter;
using platform::win32::emulated::LayoutStreamSpec;
namespace rec = platform::win32;

namespace {

// Records 5 and 11, added by a later test, are classed as system records. The sample starts at
// 1000 so that its entries are treated as ordinary files and directories.
constexpr std::uint64_t root = 1000, docs = 1001, small = 1002, big = 1003;
// Above the 52,428,800-byte threshold in analysis_options, so big.bin becomes a candidate while
// the 4096-byte a.txt does not.
constexpr std::int64_t mb60 = 60'000'000;
// Bits, not alternatives: the tests join them with |, and archive | offline or directory | reparse
// changes how an entry is classed.
constexpr std::uint32_t directory = 0x10, archive = 0x20, reparse = 0x400, offline = 0x1000;

// The order matters: tests reach entries by index, 1 for docs, 2 for a.txt and 3 for big.bin, so a
// new entry belongs at the end. In a stream the allocation comes before the length, whereas
// DirectoryTotals puts the length first: a.txt is written as 4096, 10 and counted as 10, 4096.
// Every call returns a new list, so a test may change its copy freely.
std::vector<LayoutEntrySpec> sound_entries() {
    return {
        {directory, root, {{u".", root, rec::layout_name::primary | rec::layout_name::dos}}, {}},
        {directory, docs, {{u"docs", root}}, {}},
        {archive, small, {{u"a.txt", docs}}, {{u"", 0x80, 4096, 10}}},
        {archive, big, {{u"big.bin", root}}, {{u"", 0x80, mb60, mb60}}},
    };
}

// Keeps the bytes together with the position of each record in them, so that a test can damage one
// field without working out the layout itself.
struct Page {
    std::vector<std::byte> bytes;
    // One element per entry, in the order given to build. The positions count from the start of
    // the page, so a field is reached by adding its own offset. The link values stored in the
    // fields are relative to the record that holds them.
    std::vector<LayoutEntryOffsets> at;

    // Overwrites in place and leaves the length of the page alone, so the recorded positions stay
    // valid after any number of writes.
    void put32(std::size_t offset, std::uint32_t value) { rec::write_le(bytes, offset, value, 4); }
    void put64(std::size_t offset, std::uint64_t value) { rec::write_le(bytes, offset, value, 8); }
};

// The writer works inside the vector's own storage, so the vector must not grow while entries are
// added; it gets its full 64 KiB first. Each result of add is dereferenced unchecked, so the
// entries must fit in that space. The final cut makes the page end at its last written byte, which
// the truncation cases rely on when they count back from the end.
Page build(const std::vector<LayoutEntrySpec>& entries) {
    Page page;
    page.bytes.resize(1 << 16);
    LayoutPageWriter writer(page.bytes);
    for (const auto& entry : entries) page.at.push_back(*writer.add(entry));
    page.bytes.resize(writer.size());
    return page;
}

// The threshold is 50 MiB, 50 * 1024 * 1024 = 52,428,800, and it is measured against the allocated
// size, not the length.
LayoutReadOptions analysis_options(LayoutLimits limits = {}) {
    return LayoutReadOptions{52'428'800, LayoutStreamMode::Analysis, SizeMetric::Allocated, limits};
}

// An empty result means success, which is why tests of sound pages use ASSERT_FALSE. The parser
// adds to the contents it is given, so a caller can pass in totals carried from earlier. The
// cancel callback refuses every time, so a failure here comes from the page or the limits.
std::optional<LayoutReadFailure> parse(const Page& page, LayoutStreamContents& contents, const LayoutReadOptions& options) {
    return parse_layout_page(page.bytes, options, [] { return false; }, contents);
}

}  // namespace

TEST(FileLayoutParser, SoundPageFillsRecordsTotalsAndCandidates) {
    LayoutStreamContents contents;
    const Page page = build(sound_entries());
    ASSERT_FALSE(parse(page, contents, analysis_options()));
    EXPECT_EQ(contents.pages, 1u);
    EXPECT_EQ(contents.returned_bytes, page.bytes.size());
    EXPECT_EQ(contents.entries, 4u);
    ASSERT_EQ(contents.directory_records.size(), 1u);  // the root's only name is "."
    EXPECT_EQ(contents.directory_records.at(docs).name, (LayoutName{"docs", root}));
    // Length 10, allocation 4096, one file, none skipped.
    EXPECT_EQ(contents.parent_totals.at(docs), (DirectoryTotals{10, 4096, 1, 0}));
    // Only big.bin counts here: the docs directory lies in the root too but adds nothing to the
    // file count.
    EXPECT_EQ(contents.parent_totals.at(root), (DirectoryTotals{mb60, mb60, 1, 0}));
    ASSERT_EQ(contents.candidates.size(), 1u);
    EXPECT_EQ(contents.candidates[0], (std::vector<LayoutName>{{"big.bin", root}}));
    EXPECT_EQ(contents.candidate_path_count, 1u);
}

TEST(FileLayoutParser, EachDamagedFieldFailsWithItsReason) {
    using Mutate = std::function<void(std::vector<LayoutEntrySpec>&, LayoutLimits&)>;
    using Damage = std::function<void(Page&)>;
    // A case can act at two moments. The first function changes the specs or limits before the
    // page is written, so the writer still lays out a consistent page; the second changes finished
    // bytes, for values the writer would not produce.
    struct Case {
        const char* reason;
        Mutate before = [](auto&, auto&) {};
        Damage after = [](Page&) {};
    };
    // Three more files of 2^63 - 1 bytes in docs, on top of a.txt, take the sum past both the
    // signed and the unsigned 64-bit range.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Many values sit one below the smallest legal one. The page header takes 16 bytes and an
    // entry header 40, hence 15 and 39. A name header takes 24 and a.txt ten more, so a next name
    // at 24 + 9 = 33 overlaps by one byte; a stream header takes 48 and alt six more, so 48 + 5 =
    // 53 does too. Lengths 7 and 3 are odd, which UTF-16 text cannot have. A next entry at 48
    // leaves 8 bytes after the entry header, so the name is truncated although the page goes on: a
    // name must end within its own entry.
    const std::vector<Case> cases{
        {"layout_header_truncated", {}, [](Page& p) { p.bytes.resize(8); }},
        {"layout_page_has_no_entries", {}, [](Page& p) { p.put32(rec::layout_page::file_entry_count, 0); }},
        {"layout_first_file_offset_overlaps_header", {}, [](Page& p) { p.put32(rec::layout_page::first_file_offset, 15); }},
        {"layout_entry_limit_exceeded", [](auto&, LayoutLimits& l) { l.entries = 2; }},
        {"layout_entry_truncated", {}, [](Page& p) { p.put32(rec::layout_page::first_file_offset, static_cast<std::uint32_t>(p.bytes.size() - 20)); }},
        {"unsupported_layout_version:2", {}, [](Page& p) { p.put32(p.at[1].entry + rec::layout_entry::version, 2); }},
        {"layout_last_entry_has_next_offset", {}, [](Page& p) { p.put32(p.at[3].entry + rec::layout_entry::next_file_offset, 40); }},
        {"layout_entry_chain_ended_early", {}, [](Page& p) { p.put32(p.at[1].entry + rec::layout_entry::next_file_offset, 0); }},
        {"layout_next_file_offset_overlaps_entry", {}, [](Page& p) { p.put32(p.at[1].entry + rec::layout_entry::next_file_offset, 39); }},
        {"layout_offset_out_of_bounds", {}, [](Page& p) { p.put32(p.at[2].entry + rec::layout_entry::next_file_offset, 1 << 20); }},
        {"layout_name_offset_overlaps_entry", {}, [](Page& p) { p.put32(p.at[1].entry + rec::layout_entry::first_name_offset, 39); }},
        {"layout_offset_out_of_bounds", {}, [](Page& p) { p.put32(p.at[1].entry + rec::layout_entry::first_name_offset, 4000); }},
        {"layout_name_chain_limit_exceeded", [](auto& e, LayoutLimits& l) { e[2].names.push_back({u"b.txt", docs}); l.names_per_entry = 1; }},
        {"layout_name_truncated", {}, [](Page& p) { p.put32(p.at[1].entry + rec::layout_entry::next_file_offset, 48); }},
        {"layout_name_invalid", {}, [](Page& p) { p.put32(p.at[1].names[0] + rec::layout_name::file_name_length, 7); }},
        {"layout_name_invalid", {}, [](Page& p) { p.put32(p.at[1].names[0] + rec::layout_name::file_name_length, 400); }},
        {"layout_name_invalid", [](auto& e, auto&) { e[1].names[0].name = std::u16string(u"do\0s", 4); }},
        {"layout_name_is_not_a_component", [](auto& e, auto&) { e[1].names[0].name = u"do\\cs"; }},
        {"layout_name_is_not_a_component", [](auto& e, auto&) { e[1].names[0].name = u"d:docs"; }},
        {"layout_next_name_offset_overlaps_entry", [](auto& e, auto&) { e[2].names.push_back({u"b.txt", docs}); },
         [](Page& p) { p.put32(p.at[2].names[0] + rec::layout_name::next_name_offset, 24 + 9); }},
        {"layout_offset_out_of_bounds", [](auto& e, auto&) { e[2].names.push_back({u"b.txt", docs}); },
         [](Page& p) { p.put32(p.at[2].names[0] + rec::layout_name::next_name_offset, 4000); }},
        {"layout_stream_offset_overlaps_entry", {}, [](Page& p) { p.put32(p.at[2].entry + rec::layout_entry::first_stream_offset, 39); }},
        {"layout_offset_out_of_bounds", {}, [](Page& p) { p.put32(p.at[2].entry + rec::layout_entry::first_stream_offset, 4000); }},
        {"layout_stream_truncated", {}, [](Page& p) { p.bytes.resize(p.at[3].streams[0] + 40); }},
        {"unsupported_stream_layout_version:3", {}, [](Page& p) { p.put32(p.at[2].streams[0] + rec::layout_stream::version, 3); }},
        {"layout_stream_identifier_invalid", {}, [](Page& p) { p.put32(p.at[2].streams[0] + rec::layout_stream::stream_identifier_length, 3); }},
        {"layout_stream_identifier_invalid", {}, [](Page& p) { p.put32(p.at[3].streams[0] + rec::layout_stream::stream_identifier_length, 64); }},
        {"layout_stream_negative_size", {}, [](Page& p) { p.put64(p.at[2].streams[0] + rec::layout_stream::end_of_file, static_cast<std::uint64_t>(-1)); }},
        {"layout_next_stream_offset_overlaps_entry", [](auto& e, auto&) { e[2].streams.insert(e[2].streams.begin(), LayoutStreamSpec{u"alt", 0x80, 1, 1}); },
         [](Page& p) { p.put32(p.at[2].streams[0] + rec::layout_stream::next_stream_offset, 48 + 5); }},
        {"layout_offset_out_of_bounds", [](auto& e, auto&) { e[2].streams.insert(e[2].streams.begin(), LayoutStreamSpec{u"alt", 0x80, 1, 1}); },
         [](Page& p) { p.put32(p.at[2].streams[0] + rec::layout_stream::next_stream_offset, 4000); }},
        {"layout_stream_chain_limit_exceeded",
         [](auto& e, LayoutLimits& l) { e[2].streams.insert(e[2].streams.begin(), LayoutStreamSpec{u"alt", 0x80, 1, 1}); l.streams_per_entry = 1; }},
        {"directory_record_limit_exceeded", [](auto& e, LayoutLimits& l) { e.push_back({directory, 1010, {{u"more", root}}, {}}); l.directory_records = 1; }},
        {"direct_parent_record_limit_exceeded", [](auto&, LayoutLimits& l) { l.parent_totals = 1; }},
        {"directory_bytes_overflow", [max](auto& e, auto&) { e.push_back({archive, 1011, {{u"c", docs}}, {{u"", 0x80, 0, max}}}); e.push_back({archive, 1012, {{u"d", docs}}, {{u"", 0x80, 0, max}}}); e.push_back({archive, 1013, {{u"e", docs}}, {{u"", 0x80, 0, max}}}); }},
        {"directory_allocation_overflow", [max](auto& e, auto&) { e.push_back({archive, 1011, {{u"c", docs}}, {{u"", 0x80, max, 0}}}); e.push_back({archive, 1012, {{u"d", docs}}, {{u"", 0x80, max, 0}}}); e.push_back({archive, 1013, {{u"e", docs}}, {{u"", 0x80, max, 0}}}); }},
        {"candidate_record_limit_exceeded", [](auto& e, LayoutLimits& l) { e.push_back({archive, 1011, {{u"c", root}}, {{u"", 0x80, mb60, mb60}}}); l.candidate_files = 1; }},
        {"candidate_path_limit_exceeded", [](auto& e, LayoutLimits& l) { e[3].names.push_back({u"big2.bin", docs}); l.candidate_names = 1; }},
        {"linked_file_limit_exceeded", [](auto& e, LayoutLimits& l) { e[2].names.push_back({u"b.txt", root}); l.linked_file_parents = 1; }},
    };
    // Specs, limits, page and contents are made anew for each case, so one case's damage or totals
    // cannot reach the next.
    for (const Case& c : cases) {
        auto entries = sound_entries();
        LayoutLimits limits;
        // A case written with {} holds an empty function in place of the default that does
        // nothing, and calling an empty std::function throws. The check after the build is there
        // for the same reason.
        if (c.before) c.before(entries, limits);
        Page page = build(entries);
        // Must follow the build, because the damage uses positions that exist only once the page
        // has been written.
        if (c.after) c.after(page);
        LayoutStreamContents contents;
        auto failure = parse(page, contents, analysis_options(limits));
        ASSERT_TRUE(failure) << c.reason;
        EXPECT_FALSE(failure->cancelled);
        // The exact reason is compared, so damage that trips an earlier check than the intended
        // one fails the case. With parent_totals at 1, for example, docs takes the only place
        // through a.txt and the root is refused when big.bin is reached.
        EXPECT_EQ(failure->reason, c.reason);
    }
}

TEST(FileLayoutParser, TotalsThatWouldPassTheLargestValueFail) {
    // A count that is already at the largest value cannot be reached with real pages; the totals
    // carried from an earlier page stand in for it.
    for (auto [attributes, reason] : {std::pair{archive, "directory_file_count_overflow"}, std::pair{archive | offline, "directory_skipped_count_overflow"}}) {
        LayoutStreamContents contents;
        // Both counts start at the largest value, so one more file in docs overflows whichever
        // count its attributes select: the file count for a plain file, the skipped count for an
        // offline one.
        contents.parent_totals[docs] = DirectoryTotals{0, 0, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
        auto entries = sound_entries();
        // Entry 2 is a.txt, the only sample file whose parent is docs, so it is the one that meets
        // the prefilled totals.
        entries[2].attributes = attributes;
        auto failure = parse(build(entries), contents, analysis_options());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason, reason);
    }
}

TEST(FileLayoutParser, NamesStreamsAndRecordClasses) {
    auto entries = sound_entries();
    // The alias comes first on purpose: taking simply the first name would pick the wrong one, and
    // counting both would make this a file of several names.
    entries[2].names = {{u"ALONGN~1.TXT", docs, rec::layout_name::dos}, {u"a long name.txt", docs, rec::layout_name::primary}};
    // One name carrying both flags is no alias and has to be kept; only a name with the DOS flag
    // alone is passed over.
    entries[3].names = {{u"BIG.BIN", root, rec::layout_name::primary | rec::layout_name::dos}};
    // The unnamed stream stands between two named ones, so the parser must walk the whole chain
    // and cannot take the first stream for the file's size. Its length is five bytes below its
    // allocation, which shows up if the two are swapped.
    entries[3].streams = {{u"Zone.Identifier", 0x80, 100, 100}, {u"", 0x80, mb60, mb60 - 5}, {u"late", 0x80, 1, 1}};
    // Half of a surrogate pair is not valid UTF-16, yet such a name must not fail the page. The
    // expected text comes from the same conversion helper.
    const std::u16string lone_surrogate{u'x', char16_t(0xD800)};
    entries.push_back({directory, 2002, {{lone_surrogate, root}}, {}});
    // A file without an unnamed stream still counts as a file, with zero bytes. Its
    // 60,000,000-byte named stream must not make it a candidate.
    entries.push_back({archive, 1020, {{u"named-only", root}}, {{u"ads", 0x80, mb60, mb60}}});
    entries.push_back({archive, 5, {{u"$Secure", root}}, {{u"", 0x80, mb60, mb60}}});            // a system record
    entries.push_back({directory, 11, {{u"$Extend", root}}, {}});                                // a system record
    entries.push_back({directory | reparse, 1021, {{u"junction", root}}, {}});
    entries.push_back({directory | offline, 1022, {{u"cloud", root}}, {}});
    entries.push_back({directory, docs, {{u"docs-again", root}}, {}});                            // the first record stays
    entries.push_back({archive | reparse, 1023, {{u"link.txt", docs}}, {{u"", 0x80, 0, 0}}});
    LayoutStreamContents contents;
    ASSERT_FALSE(parse(build(entries), contents, analysis_options()));

    const std::string surrogate_name = core::shared::unicode::from_utf16(lone_surrogate);
    EXPECT_EQ(contents.directory_records.at(2002).name.name, surrogate_name);  // kept unchanged
    EXPECT_EQ(contents.directory_records.at(11).directory_class, LayoutDirectoryClass::SystemRecord);
    EXPECT_EQ(contents.directory_records.at(1021).directory_class, LayoutDirectoryClass::ReparsePoint);
    EXPECT_EQ(contents.directory_records.at(1022).directory_class, LayoutDirectoryClass::Placeholder);
    EXPECT_EQ(contents.directory_records.at(docs).name.name, "docs");
    EXPECT_EQ(contents.placeholder_directories, 1u);
    // The DOS alias is passed over; a reparse-point file counts as skipped; named streams count nowhere.
    EXPECT_EQ(contents.parent_totals.at(docs), (DirectoryTotals{10, 4096, 1, 1}));
    // The two files are BIG.BIN and named-only, and all the bytes come from BIG.BIN. The system
    // record $Secure is left out; counting it would give three files and twice the allocation. The
    // junction and cloud directories do not raise the skipped count.
    EXPECT_EQ(contents.parent_totals.at(root), (DirectoryTotals{mb60 - 5, mb60, 2, 0}));
    ASSERT_EQ(contents.candidates.size(), 1u);
    EXPECT_EQ(contents.candidates[0], (std::vector<LayoutName>{{"BIG.BIN", root}}));
}

TEST(FileLayoutParser, CandidateThresholdAndModes) {
    // The limit is inclusive: an allocation of exactly 52,428,800 qualifies and one byte less does
    // not.
    for (auto [allocation, candidate] : {std::pair{std::int64_t{52'428'800}, true}, std::pair{std::int64_t{52'428'799}, false}}) {
        auto entries = sound_entries();
        // The length stays at 60,000,000, above the threshold in both rounds, so the outcome
        // depends on the allocation alone.
        entries[3].streams[0].allocation_size = allocation;
        LayoutStreamContents contents;
        ASSERT_FALSE(parse(build(entries), contents, analysis_options()));
        EXPECT_EQ(contents.candidates.size(), candidate ? 1u : 0u) << allocation;
    }
    // A reparse-point file with a broken name chain: never read in mode candidates, fatal in analysis.
    auto entries = sound_entries();
    entries[3].attributes |= reparse;
    Page page = build(entries);
    page.put32(page.at[3].names[0] + rec::layout_name::file_name_length, 7);
    LayoutStreamContents candidates;
    auto options = analysis_options();
    options.mode = LayoutStreamMode::Candidates;
    EXPECT_FALSE(parse(page, candidates, options));
    // Mode candidates gathers no directory totals, even for the sound a.txt in docs.
    EXPECT_TRUE(candidates.parent_totals.empty());
    LayoutStreamContents analysis;
    EXPECT_EQ(parse(page, analysis, analysis_options())->reason, "layout_name_invalid");
}

// A file of several names counts once: in its directory when all its names are there, else it is
// left for the aggregation with each of its directories once. A skipped file is skipped per name.
TEST(FileLayoutParser, AFileOfSeveralNamesCountsOnce) {
    // An empty docs value means that the directory must have no totals at all, which differs from
    // totals of zero.
    struct Case {
        std::vector<platform::win32::emulated::LayoutNameSpec> names;
        std::uint32_t attributes;
        std::optional<DirectoryTotals> docs;
        std::vector<LayoutLinkedFile> linked;
        std::uint64_t several_names;
    };
    // In the third case two names lie in docs and one in the root, so neither directory gets the
    // 10 bytes; one linked record lists docs and root once each. In the fourth the file is
    // offline, so its two names give two skips, and it is not counted among the files of several
    // names.
    const std::vector<Case> cases{
        {{{u"a.txt", docs}}, archive, DirectoryTotals{10, 4096, 1, 0}, {}, 0},
        {{{u"a.txt", docs}, {u"b.txt", docs}}, archive, DirectoryTotals{10, 4096, 1, 0}, {}, 1},
        {{{u"a.txt", docs}, {u"b.txt", docs}, {u"c.txt", root}}, archive, std::nullopt, {{{docs, root}, 10, 4096}}, 1},
        {{{u"a.txt", docs}, {u"b.txt", docs}}, archive | offline, DirectoryTotals{0, 0, 0, 2}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        auto entries = sound_entries();
        entries[2].names = c.names;
        entries[2].attributes = c.attributes;
        LayoutStreamContents contents;
        ASSERT_FALSE(parse(build(entries), contents, analysis_options()));
        if (c.docs) {
            EXPECT_EQ(contents.parent_totals.at(docs), *c.docs);
        } else {
            EXPECT_FALSE(contents.parent_totals.contains(docs));
        }
        // Still big.bin alone, also in the case where c.txt lies in the root: a linked file is not
        // added to its directories here.
        EXPECT_EQ(contents.parent_totals.at(root), (DirectoryTotals{mb60, mb60, 1, 0}));
        // Has to stop the test on a mismatch, because the loop below indexes both lists by the
        // same count.
        ASSERT_EQ(contents.linked_files.size(), c.linked.size());
        for (std::size_t i = 0; i < c.linked.size(); ++i) {
            EXPECT_EQ(contents.linked_files[i].parents, c.linked[i].parents);
            EXPECT_EQ(contents.linked_files[i].logical_bytes, c.linked[i].logical_bytes);
            EXPECT_EQ(contents.linked_files[i].allocated_bytes, c.linked[i].allocated_bytes);
        }
        EXPECT_EQ(contents.files_with_several_names, c.several_names);
    }
}

// ---- the read loop over a scripted volume device ----------------------------------------------

namespace {

// Answers each layout query with the next scripted page or error code.
class ScriptedDevice final : public rec::VolumeDevices {
public:
    // The type of an answer selects what the device does, so the scripts spell out
    // std::uint32_t{5} or std::size_t{0}; a bare number would not say which is meant.
    std::deque<std::variant<std::vector<std::byte>, std::uint32_t, std::size_t>> answers;  // page, error, claimed size
    int queries = 0;
    std::vector<std::uint32_t> flags;

    core::filesystem::IoResult<rec::VolumeHandle> open_volume(const core::filesystem::WindowsPath&) override {
        return rec::VolumeHandle(std::make_unique<rec::VolumeDeviceState>());
    }
    core::filesystem::IoResult<std::size_t> device_io_control(rec::VolumeHandle&, std::uint32_t, std::span<const std::byte> input,
                                                              std::span<std::byte> output) override {
        ++queries;
        // Recorded before the answer is chosen, so the query that ends in an error or at the end
        // of the stream is included.
        flags.push_back(rec::read_u32(input, rec::layout_input::flags));
        // Windows error 38 is end of file. A script that runs out therefore ends the stream
        // normally and needs no closing answer.
        if (answers.empty()) return core::filesystem::win32_failure(38);
        auto answer = std::move(answers.front());
        answers.pop_front();
        if (auto* code = std::get_if<std::uint32_t>(&answer)) return core::filesystem::win32_failure(*code);
        // Reports a size without writing anything to output, which lets a test claim zero bytes or
        // more than the buffer holds.
        if (auto* claimed = std::get_if<std::size_t>(&answer)) return *claimed;
        auto& page = std::get<std::vector<std::byte>>(answer);
        // The page must fit in output, so a test's buffer limit has to be at least as large as its
        // scripted pages.
        std::copy(page.begin(), page.end(), output.begin());
        return page.size();
    }
    core::filesystem::IoResult<core::filesystem::FileHandle> open_file_by_id(const rec::VolumeHandle&, std::uint64_t,
                                                                             const core::filesystem::OpenRequest&) override {
        return core::filesystem::win32_failure(2);
    }
    core::filesystem::IoResult<std::u16string> volume_name_for_mount_point(const core::filesystem::WindowsPath&) override {
        return core::filesystem::win32_failure(2);
    }
};

// Installs a machine whose volume queries go to the scripted device, for as long as the object
// lives. Create it before the read under test. The device is shared, so the test can fill in
// answers and read the recorded queries while the machine uses it.
struct ScriptedMachine {
    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    ScriptedMachine() {
        auto machine = std::make_shared<rec::Machine>();
        machine->volume_devices = device;
        rec::install_machine(machine);
    }
    // Takes the machine out again even when an ASSERT leaves the test early, so the script does
    // not reach later tests.
    ~ScriptedMachine() { rec::install_machine(nullptr); }
};

}  // namespace

TEST(FileLayoutStream, ReadLoopCountsPagesAndEndsOnItsReasons) {
    const auto page = build(sound_entries()).bytes;
    struct Case {
        std::vector<std::variant<std::vector<std::byte>, std::uint32_t, std::size_t>> answers;
        const char* reason;  // nullptr: the stream completes
        // Compared only when the stream completes, since a failed read returns a reason instead of
        // contents.
        std::uint64_t pages;
    };
    std::vector<Case> cases{
        {{}, nullptr, 0},                                                    // EOF on the first query
        {{page, page}, nullptr, 2},                                          // two pages, then EOF
        {{std::uint32_t{5}}, "query_file_layout:5", 0},
        {{std::size_t{0}}, "query_file_layout_empty_page", 0},
        {{std::size_t{(1u << 16) + 1}}, "query_file_layout_output_out_of_bounds", 0},
        {{std::vector<std::byte>(8)}, "layout_header_truncated", 1},         // counted, then refused
    };
    for (const Case& c : cases) {
        ScriptedMachine machine;
        machine.device->answers.assign(c.answers.begin(), c.answers.end());
        rec::VolumeHandle volume(std::make_unique<rec::VolumeDeviceState>());
        auto options = analysis_options();
        // Makes the buffer 65,536 bytes, so the scripted claim of (1 << 16) + 1 is exactly one
        // byte too many.
        options.limits.output_buffer_bytes = 1 << 16;
        std::uint64_t pages_seen = 0;
        auto contents = read_layout_stream(volume, options, [] { return false; });
        if (c.reason) {
            ASSERT_FALSE(contents) << c.reason;
            EXPECT_EQ(contents.error().reason, c.reason);
        } else {
            ASSERT_TRUE(contents) << contents.error().reason;
            pages_seen = contents->pages;
            EXPECT_EQ(pages_seen, c.pages);
        }
        ASSERT_FALSE(machine.device->flags.empty());
        // The two values differ only in the lowest bit, which must be set on the first query and
        // clear on each later one. The two-page case makes three queries: 0x27, 0x26, 0x26.
        EXPECT_EQ(machine.device->flags.front(), 0x27u);
        for (std::size_t i = 1; i < machine.device->flags.size(); ++i) EXPECT_EQ(machine.device->flags[i], 0x26u);
    }
    ScriptedMachine machine;
    rec::VolumeHandle volume(std::make_unique<rec::VolumeDeviceState>());
    // The script is empty, so without the cancel this read would succeed with no pages. Zero
    // queries shows that the callback is asked before the device is.
    auto cancelled = read_layout_stream(volume, analysis_options(), [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().cancelled);
    EXPECT_EQ(machine.device->queries, 0);
}

TEST(FileLayoutStream, PlaceholdersAreLoggedOnceAtTheEnd) {
    auto entries = sound_entries();
    // One offline file and two directories, each directory marked by a different attribute bit and
    // neither by the offline bit. Both bits must be recognised to reach directory_count=2.
    entries.push_back({archive | offline, 1030, {{u"p.txt", root}}, {{u"", 0x80, 0, 0}}});
    entries.push_back({directory | 0x40000, 1031, {{u"c1", root}}, {}});
    entries.push_back({directory | 0x400000, 1032, {{u"c2", root}}, {}});
    for (bool with_placeholders : {true, false}) {
        ScriptedMachine machine;
        machine.device->answers.push_back(build(with_placeholders ? entries : sound_entries()).bytes);
        // Has to be in place before the read, as the record is written while the stream is being
        // read.
        core::log::ScopedCapture capture;
        rec::VolumeHandle volume(std::make_unique<rec::VolumeDeviceState>());
        ASSERT_TRUE(read_layout_stream(volume, analysis_options(), [] { return false; }));
        auto records = capture.sink().matching("windows_file_layout_remote_placeholders_skipped");
        if (!with_placeholders) {
            // Without placeholders nothing is logged, not even a record with zero counts.
            EXPECT_TRUE(records.empty());
            continue;
        }
        // Three placeholders give one record with their sums, not one record each.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("mode=analysis file_count=1 directory_count=2 total_count=3"), std::string::npos) << records[0];
    }
}

}  // namespace file_layout_parser_test
