/*
 * Checks the reader that turns raw directory records into a map from entry name to volume serial
 * and file id, first on hand-built buffers and then through the emulated directory query. The
 * record tests give parse_identity_records bytes laid out by Buffer and look at both the map and
 * the RecordError. The later tests build a SandboxMachine first, then read whole folders through
 * read_entry_identities or its for_platform form. The two forms report the same failures
 * differently: one by category and text, the other by platform error kind and message.
 */
#include "platform/windows/directory_identity.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "platform/win32/file_id_both_dir_info.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace directory_identity_test {

namespace identity = quillfern::platform::windows::directory_identity;
namespace record = quillfern::platform::win32::file_id_both_dir_info;
using quillfern::core::shared::IoCategory;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::core::storage::DirectoryEntryIdentities;
using quillfern::core::storage::DirectoryEntryIdentity;
using quillfern::platform::win32::emulated::EmulatedDirectoryQuery;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

// A listing buffer assembled record by record.
class Buffer {
public:
    // The bytes start as zero, so a record's unset fields read as zero and a buffer without any
    // add is a run of zeros.
    explicit Buffer(std::size_t size) : bytes_(size) {}

    // A record at `offset` with the given name, file id and next-entry offset.
    Buffer& add(std::size_t offset, std::u16string_view name, std::int64_t file_id, std::uint32_t next,
                std::optional<std::uint32_t> name_length = std::nullopt) {
        // The fixed fields are written with no range check, so a caller must pick an offset that
        // leaves room for them. Only the name loop below stops at the end of the buffer.
        put(offset + record::next_entry_offset, next, 4);
        // The length field counts bytes, two per UTF-16 unit, so "report.txt" stores 20. Passing
        // name_length makes the field disagree with the name really written, as the malformed
        // cases need.
        put(offset + record::file_name_length, name_length.value_or(static_cast<std::uint32_t>(name.size() * 2)), 4);
        put(offset + record::file_id, static_cast<std::uint64_t>(file_id), 8);
        for (std::size_t i = 0; i < name.size() && offset + record::file_name + 2 * i + 1 < bytes_.size(); ++i)
            put(offset + record::file_name + 2 * i, name[i], 2);
        return *this;
    }
    std::span<const std::byte> span() const { return bytes_; }

private:
    void put(std::size_t offset, std::uint64_t value, std::size_t width) {
        // Lowest byte first, whatever the host's byte order: file id -5 becomes 0xFFFFFFFFFFFFFFFB
        // and is stored as FB followed by seven FF bytes.
        for (std::size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<std::byte>(value >> (8 * i));
    }
    std::vector<std::byte> bytes_;
};

}  // namespace

// Each next-entry offset counts from its own record, so the chain runs 0, 112, 224, 352, 472 and
// ends at the zero. Ids 1 and 2 belong to the dot entries and must not appear in the map. A false
// result from the parser means success.
TEST(DirectoryIdentityRecords, ReadsNamesAndIdsAndSkipsDotEntries) {
    Buffer buffer(65'536);
    buffer.add(0, u".", 1, 112).add(112, u"..", 2, 112).add(224, u"report.txt", 77, 128).add(352, u"r\u00e9sum\u00e9", -5, 120);
    buffer.add(472, u"report.txt", 78, 0);  // a repeated name replaces the earlier one
    DirectoryEntryIdentities identities;
    EXPECT_FALSE(identity::parse_identity_records(buffer.span(), 0xABCD, identities));
    EXPECT_EQ(identities, (DirectoryEntryIdentities{{"report.txt", {0xABCD, 78}}, {"r\u00e9sum\u00e9", {0xABCD, -5}}}));

    // An unpaired surrogate converts without loss.
    Buffer odd(4096);
    // A high surrogate with no partner has no valid UTF-8 form, so the test converts the stored
    // key back to UTF-16 and compares units instead of spelling the key out.
    const char16_t lone[] = {u'a', static_cast<char16_t>(0xD800)};
    odd.add(0, std::u16string_view(lone, 2), 9, 0);
    DirectoryEntryIdentities odd_identities;
    EXPECT_FALSE(identity::parse_identity_records(odd.span(), 1, odd_identities));
    // Has to stop the test on failure, because the next line dereferences begin().
    ASSERT_EQ(odd_identities.size(), 1u);
    EXPECT_EQ(quillfern::core::shared::unicode::to_utf16(odd_identities.begin()->first), std::u16string(lone, 2));
}

TEST(DirectoryIdentityRecords, RefusesMalformedOffsetsAndLengths) {
    using identity::RecordError;
    struct Case {
        const char* what;
        // add returns a reference to the temporary Buffer, so each builder's return copies it into
        // the result before the temporary is destroyed.
        std::function<Buffer()> build;
        RecordError error;
    };
    // The offsets sit on both sides of the limits: 65,536 is the end of the buffer itself and is
    // an invalid offset, while 65,432 is inside but leaves just 104 bytes, too few for a header.
    // NameExceedsBuffer also covers odd lengths and odd record positions, even where the bytes
    // themselves would fit.
    const std::vector<Case> cases{
        {"next-entry offset below a record", [] { return Buffer(65'536).add(0, u"a", 1, 8); }, RecordError::InvalidOffset},
        {"next-entry offset past the end", [] { return Buffer(65'536).add(0, u"a", 1, 65'536); }, RecordError::InvalidOffset},
        {"next record's header past the end", [] { return Buffer(65'536).add(0, u"a", 1, 65'432); }, RecordError::HeaderExceedsBuffer},
        {"buffer smaller than a record", [] { return Buffer(100); }, RecordError::HeaderExceedsBuffer},
        {"name past the end", [] { return Buffer(65'536).add(0, u"a", 1, 0, 65'536); }, RecordError::NameExceedsBuffer},
        {"odd name length", [] { return Buffer(65'536).add(0, u"a", 1, 0, 3); }, RecordError::NameExceedsBuffer},
        {"odd record offset", [] { return Buffer(65'536).add(0, u"a", 1, 113).add(113, u"b", 2, 0); }, RecordError::NameExceedsBuffer},
        {"next-entry offset far past the end", [] { return Buffer(65'536).add(0, u"a", 1, 0xFFFFFFFF); }, RecordError::InvalidOffset},
    };
    for (const auto& c : cases) {
        Buffer buffer = c.build();
        DirectoryEntryIdentities identities;
        EXPECT_EQ(identity::parse_identity_records(buffer.span(), 1, identities), c.error) << c.what;
    }
    EXPECT_EQ(identity::record_error_message(RecordError::InvalidOffset), "directory identity record offset is invalid");
    EXPECT_EQ(identity::record_error_message(RecordError::HeaderExceedsBuffer),
              "directory identity record header exceeds the native buffer");
    EXPECT_EQ(identity::record_error_message(RecordError::NameExceedsBuffer),
              "directory identity record name exceeds the native buffer");
}

// Each name has 14 UTF-16 units, so the names alone take 280,000 bytes and cannot fit in one
// 65,536-byte buffer. The exact count of 10,000 also shows that neither dot entry was kept and
// that no entry was lost between batches.
TEST(DirectoryIdentity, ReadsTenThousandEntriesOverSeveralBatches) {
    SandboxMachine machine;
    for (int i = 0; i < 10'000; ++i) machine.write_file(fmt::format(R"(C:\many\file-{:05}.txt)", i), "");
    auto query = EmulatedDirectoryQuery::current();
    auto identities = identity::read_entry_identities(R"(C:\many)", {});
    ASSERT_TRUE(identities) << identities.error().text();
    EXPECT_EQ(identities->size(), 10'000u);
    EXPECT_FALSE(identities->contains("."));
    EXPECT_GT(query->faults().calls("file_id_both_directory_info"), 3u);

    auto files = quillfern::platform::win32::files();
    // The first, a middle and the last entry are compared with metadata read by path, an
    // independent source. The unsigned file index is cast because identities hold the id as a
    // signed 64-bit value.
    for (int i : {0, 4321, 9999}) {
        std::string name = fmt::format("file-{:05}.txt", i);
        auto info = quillfern::core::filesystem::link_metadata(*files, fmt::format(R"(C:\many\{})", name));
        ASSERT_TRUE(info);
        EXPECT_EQ(identities->at(name), (DirectoryEntryIdentity{info->volume_serial, static_cast<std::int64_t>(info->file_index)}));
    }
}

// The link leads to a real folder, so following it would succeed and list inside.txt.
// NotADirectory shows that the link itself was opened.
TEST(DirectoryIdentity, AJunctionIsOpenedItselfNeverFollowed) {
    SandboxMachine machine;
    machine.write_file(R"(C:\real\inside.txt)", "x");
    machine.make_symlink(R"(C:\link)", "real");
    auto result = identity::read_entry_identities_for_platform(R"(C:\link)", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read directory entry identities: NotADirectory");
    EXPECT_EQ(result.error().kind, PlatformErrorKind::Io);

    auto missing = identity::read_entry_identities_for_platform(R"(C:\missing)", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "read directory entry identities: NotFound");
}

TEST(DirectoryIdentity, FailuresMapToPlatformErrors) {
    SandboxMachine machine;
    machine.write_file(R"(C:\dir\a.txt)", "x");
    auto query = EmulatedDirectoryQuery::current();

    // Denied access.
    auto denied_rule = query->faults().add(FaultRule::fail("file_id_both_directory_info", R"(C:\dir)", 5));
    auto denied = identity::read_entry_identities_for_platform(R"(C:\dir)", {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "read directory entry identities: PermissionDenied");
    EXPECT_EQ(denied.error().kind, PlatformErrorKind::AccessDenied);
    // Without this, the rule for code 5 would still match the same call and folder in the next
    // step.
    query->faults().remove(denied_rule);

    // A cancellation noticed after another failure wins over it.
    bool cancelled = false;
    auto rule = FaultRule::fail("file_id_both_directory_info", R"(C:\dir)", 31);
    // The action runs when the fault fires, so the callback answers false until the call has
    // failed with 31 and true afterwards. That order is what lets the test tell a late
    // cancellation from one present at the start.
    rule.action = [&] { cancelled = true; };
    query->faults().add(rule);
    auto result = identity::read_entry_identities_for_platform(R"(C:\dir)", [&] { return cancelled; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PlatformErrorKind::UserCancelled);
    EXPECT_EQ(result.error().message, "directory identity enumeration cancelled");

    // Here the callback answers true from the start. The rule for 31 was never removed, yet the
    // result is still the cancellation, now seen as category Interrupted.
    auto before = identity::read_entry_identities(R"(C:\dir)", [] { return true; });
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().category(), IoCategory::Interrupted);
    EXPECT_EQ(before.error().text(), "directory identity enumeration cancelled");
}

}  // namespace directory_identity_test
