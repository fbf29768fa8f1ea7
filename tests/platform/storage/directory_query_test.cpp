/*
 * Checks the emulated directory query against the Windows behaviour callers depend on: pattern
 * searches that return one entry at a time, and bulk listings that pack many records into a
 * caller's buffer. Both keep their position in the handle, so the tests call repeatedly until
 * error 18 marks the end. The helpers decode filled buffers independently of the production
 * parser, walking the chain of next-entry offsets and reading fields byte by byte. Each test
 * builds its SandboxMachine before asking for the query.
 */
#include "platform/win32/directory_query.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "platform/win32/file_id_both_dir_info.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace directory_query_test {

namespace win32 = quillfern::platform::win32;
namespace record = quillfern::platform::win32::file_id_both_dir_info;
using quillfern::core::filesystem::FindData;
using quillfern::core::filesystem::OpenRequest;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::EmulatedDirectoryQuery;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::platform::win32::emulated::matches_find_pattern;
using quillfern::tests::SandboxMachine;

namespace {

// Reduces a result to its Windows error code, with nullopt for success, so one comparison can
// check either outcome.
std::optional<std::uint32_t> code_of(const auto& result) {
    if (result) return std::nullopt;
    return result.error().windows_code;
}

// Reads up to eight bytes, lowest first: 88 13 followed by zeros gives 0x1388, which is 5000. The
// caller must keep offset + bytes inside the storage.
std::uint64_t read_le(const std::vector<std::uint64_t>& storage, std::size_t offset, std::size_t bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(storage.data());
    std::uint64_t value = 0;
    // The cast comes before the shift because a byte would otherwise be promoted to int, too
    // narrow for shifts up to 56.
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(data[offset + i]) << (8 * i);
    return value;
}

std::string name_at(const std::vector<std::uint64_t>& storage, std::size_t offset) {
    // The stored length is in bytes and the name is read by that length, not up to a terminator,
    // so it is halved to get UTF-16 units.
    std::u16string units(read_le(storage, offset + record::file_name_length, 4) / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(read_le(storage, offset + record::file_name + 2 * i, 2));
    return quillfern::core::shared::unicode::from_utf16(units);
}

// Every record of a filled buffer: (offset, name).
std::vector<std::pair<std::size_t, std::string>> records_of(const std::vector<std::uint64_t>& storage) {
    // The buffer must hold at least one record, since the first is read before any check. Bytes
    // left over from an earlier, longer fill are not visited, because the walk stops at the zero
    // offset of the last record.
    std::vector<std::pair<std::size_t, std::string>> found;
    std::size_t offset = 0;
    for (;;) {
        found.emplace_back(offset, name_at(storage, offset));
        std::size_t next = read_le(storage, offset + record::next_entry_offset, 4);
        if (next == 0) return found;
        // The offset is relative to the current record, not to the start of the buffer.
        offset += next;
    }
}

// The read_data right is what permits listing; the last test shows a handle without it being
// refused. On Windows backup_semantics is needed to open a folder at all, and open_reparse_point
// opens a link rather than its target.
OpenRequest listing_request() {
    return OpenRequest{quillfern::core::filesystem::access_right::read_data, quillfern::core::filesystem::share_mode::all,
                       quillfern::core::filesystem::CreationDisposition::OpenExisting,
                       quillfern::core::filesystem::file_flag::backup_semantics |
                           quillfern::core::filesystem::file_flag::open_reparse_point};
}

// The size may be smaller than the storage, which lets a test offer a short buffer, but must not
// exceed it. Storage made of 64-bit words gives the start the alignment the records need.
std::span<std::byte> bytes_of(std::vector<std::uint64_t>& storage, std::size_t size) {
    return {reinterpret_cast<std::byte*>(storage.data()), size};
}

}  // namespace

// "*.*" matches a name without a dot, as Windows searches do. For "x*y*z" on "xaayzz" the second
// star must take the first "z" so that the last one ends the name; a matcher that settled for the
// first "z" would fail.
TEST(FindPattern, StarsAndQuestionMarksWithoutRegardToCase) {
    struct Case {
        std::string_view pattern, name;
        bool matches;
    };
    for (const auto& c : std::vector<Case>{{"*", ".", true},           {"*.*", "noext", true}, {"*.TXT", "a.txt", true},
                                           {"*.txt", "a.txt.bak", false}, {"a?c", "ABC", true},   {"a?c", "ac", false},
                                           {"*b*", "abc", true},          {"x*y*z", "xaayzz", true}, {"report", "Report", true}})
        EXPECT_EQ(matches_find_pattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// The files are created out of order, so the expected list shows sorting and not creation order.
// The first entry arrives with the handle, and the later ones come from find_next_file.
TEST(DirectoryQuery, FindsEntriesOneByOneInNameOrder) {
    SandboxMachine machine;
    for (const char* name : {"b.txt", "A.log", "c.txt"}) machine.write_file(fmt::format(R"(C:\dir\{})", name), "x");
    machine.make_directory(R"(C:\dir\sub)");
    auto query = win32::directory_query();

    auto first = query->find_first_file_ex(R"(C:\dir\*)", win32::FindInfoLevel::Basic, win32::find_first_flag::large_fetch);
    ASSERT_TRUE(first);
    std::vector<std::string> names{first->first.name};
    for (;;) {
        auto next = query->find_next_file(first->handle);
        if (!next) {
            // Running out of entries is reported as error 18, not as an empty success.
            EXPECT_EQ(code_of(next), 18u);
            break;
        }
        names.push_back(next->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.log", "b.txt", "c.txt", "sub"}));

    auto texts = query->find_first_file_ex(R"(C:\dir\*.TXT)", win32::FindInfoLevel::Standard, 0);
    ASSERT_TRUE(texts);
    // The dot entries and A.log do not match the pattern, so the first result is already a file,
    // found despite the different case.
    EXPECT_EQ(texts->first.name, "b.txt");

    // A volume root lists no "." or ".."; an empty root finds nothing.
    SandboxMachine empty_root(SandboxMachine::Options{.user_folders = false});
    // A search that matches nothing fails at once with 2, unlike a started search that runs out
    // with 18. The next check expects 87, invalid parameter, for the flag value 0x100.
    auto nothing = win32::directory_query()->find_first_file_ex(R"(C:\*)", win32::FindInfoLevel::Basic, 0);
    EXPECT_EQ(code_of(nothing), 2u);
    EXPECT_EQ(code_of(win32::directory_query()->find_first_file_ex(R"(C:\*)", win32::FindInfoLevel::Basic, 0x100)), 87u);
}

TEST(DirectoryQuery, FaultsAreInjectedPerCallAndDirectory) {
    SandboxMachine machine;
    machine.write_file(R"(C:\dir\a.txt)", "x");
    auto query = EmulatedDirectoryQuery::current();
    ASSERT_TRUE(query);
    // The rule names the folder, not the search pattern, and only(1) limits it to the first
    // matching call, so the identical second search succeeds.
    query->faults().add(FaultRule::fail("find_first_file_ex", R"(C:\dir)", 50).only(1));
    EXPECT_EQ(code_of(query->find_first_file_ex(R"(C:\dir\*)", win32::FindInfoLevel::Basic, 2)), 50u);
    EXPECT_TRUE(query->find_first_file_ex(R"(C:\dir\*)", win32::FindInfoLevel::Basic, 2));
}

TEST(DirectoryQuery, FillsIdBothDirectoryRecordsAcrossCalls) {
    SandboxMachine machine;
    constexpr int count = 10'000;
    for (int i = 0; i < count; ++i) machine.write_file(fmt::format(R"(C:\big\entry-{:05}.dat)", i), "");
    auto query = win32::directory_query();

    // Callers' buffers of two sizes: every name comes exactly once, over several calls.
    for (std::size_t size : {std::size_t{65'536}, std::size_t{1'000}}) {
        SCOPED_TRACE(size);
        // A fresh handle for each size, because the listing position belongs to the handle and the
        // previous one has been read to its end.
        auto directory = query->open_directory_listing(R"(C:\big)", listing_request());
        ASSERT_TRUE(directory);
        // One extra word covers sizes that are not a multiple of eight; 1,000 bytes get 126 words,
        // or 1,008 bytes.
        std::vector<std::uint64_t> storage(size / 8 + 1);
        std::set<std::string> names;
        int calls = 0;
        for (;;) {
            auto filled = query->file_id_both_directory_info(*directory, win32::DirectoryInfoClass::IdBothDirectoryInfo,
                                                             bytes_of(storage, size));
            if (!filled) {
                EXPECT_EQ(code_of(filled), 18u);
                break;
            }
            ++calls;
            for (const auto& [offset, name] : records_of(storage)) {
                EXPECT_EQ(offset % 8, 0u);
                // name.size() counts UTF-8 bytes, which equals the number of UTF-16 units here
                // because these names are plain ASCII.
                EXPECT_LE(offset + record::file_name + 2 * name.size(), size);
                // insert reports false for a name seen before, so an entry repeated across two
                // calls fails here; an entry skipped between calls shows up in the total below.
                EXPECT_TRUE(names.insert(name).second) << name;
            }
        }
        // The two extra names are "." and "..", making 10,002.
        EXPECT_EQ(names.size(), static_cast<std::size_t>(count) + 2);
        EXPECT_TRUE(names.contains(".") && names.contains(".."));
        EXPECT_GT(calls, 2);
        // The restart class starts over.
        ASSERT_TRUE(query->file_id_both_directory_info(*directory, win32::DirectoryInfoClass::IdBothDirectoryRestartInfo,
                                                       bytes_of(storage, size)));
        // The handle had just reported its end, so seeing "." again proves that the position was
        // reset.
        EXPECT_EQ(records_of(storage).front().second, ".");
    }
}

TEST(DirectoryQuery, RecordFieldsComeFromTheFileSystem) {
    SandboxMachine machine;
    machine.write_file(R"(C:\dir\data.bin)", std::string(5000, 'd'));
    machine.make_symlink(R"(C:\dir\link)", "data.bin");
    auto query = win32::directory_query();
    auto directory = query->open_directory_listing(R"(C:\dir)", listing_request());
    ASSERT_TRUE(directory);
    std::vector<std::uint64_t> storage(8192);
    ASSERT_TRUE(query->file_id_both_directory_info(*directory, win32::DirectoryInfoClass::IdBothDirectoryInfo,
                                                   bytes_of(storage, 65'536)));
    auto records = records_of(storage);
    // The order is ".", "..", "data.bin", "link", which is why the file is index 2 and the link
    // index 3 below. The count must hold before those are indexed.
    ASSERT_EQ(records.size(), 4u);
    auto info = quillfern::core::filesystem::link_metadata(*win32::files(), R"(C:\dir\data.bin)");
    ASSERT_TRUE(info);
    const std::size_t data = records[2].first;
    EXPECT_EQ(records[2].second, "data.bin");
    EXPECT_EQ(read_le(storage, data + record::end_of_file, 8), 5000u);
    // Only the length is a literal, since the test wrote those 5,000 bytes. The other fields are
    // compared with metadata read by path, so the test does not fix values the file system
    // chooses.
    EXPECT_EQ(read_le(storage, data + record::allocation_size, 8), info->allocation_size);
    EXPECT_EQ(read_le(storage, data + record::file_id, 8), info->file_index);
    EXPECT_EQ(read_le(storage, data + record::last_write_time, 8), info->last_write_time);
    EXPECT_EQ(read_le(storage, data + record::file_attributes, 4), info->attributes);
    const std::size_t link = records[3].first;
    EXPECT_EQ(read_le(storage, link + record::file_attributes, 4) & 0x400, 0x400u);
    // For an entry with the reparse attribute 0x400, Windows puts the reparse tag in this field
    // instead of a size; 0xA000000C is the symbolic link tag.
    EXPECT_EQ(read_le(storage, link + record::ea_size, 4), 0xA000000Cu);
}

// The two refused calls at the start must not advance the listing: the names collected afterwards
// still begin with ".".
TEST(DirectoryQuery, RefusesBuffersWindowsWouldRefuse) {
    SandboxMachine machine;
    const std::string long_name(60, 'n');
    machine.write_file(R"(C:\only\a)", "");
    machine.make_directory(R"(C:\only\)" + long_name);
    auto query = win32::directory_query();
    auto directory = query->open_directory_listing(R"(C:\only)", listing_request());
    ASSERT_TRUE(directory);
    std::vector<std::uint64_t> storage(8192);
    auto call = [&](std::span<std::byte> buffer) {
        return code_of(query->file_id_both_directory_info(*directory, win32::DirectoryInfoClass::IdBothDirectoryInfo, buffer));
    };
    EXPECT_EQ(call(bytes_of(storage, 100)), 122u);  // not even the fixed part
    // 4,000 bytes would be ample, so only the start address, four bytes past an eight-byte
    // boundary, can cause this refusal.
    EXPECT_EQ(call(std::span(reinterpret_cast<std::byte*>(storage.data()) + 4, 4000)), 998u);  // misaligned

    // A buffer that holds short names but not the long one's: 234 for it, and it comes again.
    std::vector<std::string> seen;
    int more_data = 0;
    for (;;) {
        // The long name alone takes 2 * 60 = 120 bytes, the whole buffer, leaving no room for the
        // fixed part before it. The short names fit.
        auto code = call(bytes_of(storage, 120));
        if (code == 18u) break;
        if (code == 234u) {
            ++more_data;
            // Even when the name does not fit, the length field holds its full size, 120, so a
            // caller can tell how much room is needed.
            EXPECT_EQ(read_le(storage, record::file_name_length, 4), 2 * long_name.size());
            // The retry with a large buffer moves the listing past the long name; with 120 bytes
            // again the loop would keep getting 234. The refilled buffer then goes through the
            // same collection step as a normal one.
            ASSERT_EQ(call(bytes_of(storage, 65'536)), std::nullopt);
        } else {
            ASSERT_EQ(code, std::nullopt);
        }
        for (const auto& [offset, name] : records_of(storage)) seen.push_back(name);
    }
    EXPECT_EQ(more_data, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "a", long_name}));

    // Opening succeeds without the right to list; the refusal, access denied, comes only when
    // records are requested.
    auto no_rights = query->open_directory_listing(R"(C:\only)", OpenRequest::entry_itself());
    ASSERT_TRUE(no_rights);
    EXPECT_EQ(code_of(query->file_id_both_directory_info(*no_rights, win32::DirectoryInfoClass::IdBothDirectoryInfo,
                                                         bytes_of(storage, 65'536))),
              5u);
}

}  // namespace directory_query_test
