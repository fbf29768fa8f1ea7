/*
 * Checks how failures are translated between layers: system codes into platform errors, platform
 * errors into core errors, and faulty selections into refusals. The tests share no state, and
 * mostly walk tables whose rows pair an input with the exact result expected.
 */
#include "core/shared/error.hpp"
#include "core/shared/selection.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace error_test {

using namespace quillfern::core::shared;

TEST(PlatformErrorFromIo, ClassifiesWindowsCodes) {
    struct Case {
        std::uint32_t code;
        PlatformErrorKind kind;
        const char* message;
    };
    // The kind is coarse and the message keeps the finer category: 10060 is plain Io as a kind,
    // but its text says TimedOut. A code with no category of its own, such as 999999, still gives
    // a usable error, with Uncategorized in the message.
    const Case cases[] = {
        {5, PlatformErrorKind::AccessDenied, "open: PermissionDenied"},
        {87, PlatformErrorKind::InvalidData, "open: InvalidInput"},
        {2, PlatformErrorKind::Io, "open: NotFound"},
        {32, PlatformErrorKind::Io, "open: Uncategorized"},
        {33, PlatformErrorKind::Io, "open: Uncategorized"},
        {10060, PlatformErrorKind::Io, "open: TimedOut"},
        {206, PlatformErrorKind::Io, "open: InvalidFilename"},
        {999999, PlatformErrorKind::Io, "open: Uncategorized"},
    };
    for (const auto& c : cases) {
        auto error = PlatformError::from_io("open", IoError::from_windows(c.code));
        EXPECT_EQ(error.kind, c.kind) << c.code;
        EXPECT_EQ(error.message, c.message) << c.code;
        EXPECT_FALSE(error.mutation_possible);
    }
    // This error starts from a category instead of a system code, and still gets both its kind and
    // its message.
    auto built = PlatformError::from_io("parse", IoError::built(IoCategory::InvalidData));
    EXPECT_EQ(built.kind, PlatformErrorKind::InvalidData);
    EXPECT_EQ(built.message, "parse: InvalidData");
}

TEST(PlatformErrorFromIo, ErrnoTravelsThroughTheWindowsCode) {
    EXPECT_EQ(PlatformError::from_io("x", IoError::from_errno(EACCES)).kind, PlatformErrorKind::AccessDenied);
    EXPECT_EQ(PlatformError::from_io("x", IoError::from_errno(ENOENT)).message, "x: NotFound");
    EXPECT_EQ(PlatformError::from_io("x", IoError::from_errno(ENOTEMPTY)).message, "x: DirectoryNotEmpty");
    EXPECT_EQ(PlatformError::from_io("x", IoError::from_errno(ELOOP)).message, "x: FilesystemLoop");
}

TEST(PlatformErrorKindWire, ReadsExactlyTheEightNames) {
    // The cast relies on the enumerators running from 0 to 7 without gaps; a kind added after them
    // is not covered until the bound is raised. Each name must read back to the kind it was
    // written from.
    for (int i = 0; i <= 7; ++i) {
        auto kind = static_cast<PlatformErrorKind>(i);
        EXPECT_EQ(parse_platform_error_kind(platform_error_kind_wire(kind)), kind);
    }
    // The enumerator's own spelling, a trailing space and empty text are all refused, so names are
    // neither trimmed nor matched loosely.
    EXPECT_FALSE(parse_platform_error_kind("AccessDenied"));
    EXPECT_FALSE(parse_platform_error_kind("io "));
    EXPECT_FALSE(parse_platform_error_kind(""));
}

TEST(CoreErrorFromPlatform, MapsKinds) {
    using operation::core_error_from_platform;
    // A changed item becomes the general OperationFailed, and the reason field is what still tells
    // it apart. Access denial has a code of its own and needs no reason.
    auto changed = core_error_from_platform(PlatformError::make(PlatformErrorKind::ItemChanged, "moved", true));
    EXPECT_EQ(changed.code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(changed.reason, CoreErrorReason::ItemChanged);
    EXPECT_EQ(changed.diagnostic, "moved");
    auto denied = core_error_from_platform(PlatformError::make(PlatformErrorKind::AccessDenied, "no"));
    EXPECT_EQ(denied.code, CoreErrorCode::PermissionDenied);
    EXPECT_FALSE(denied.reason);
    auto cancelled = core_error_from_platform(PlatformError::make(PlatformErrorKind::UserCancelled, "user"));
    // A cancel reported by the platform maps to Platform, not to OperationCancelled.
    EXPECT_EQ(cancelled.code, CoreErrorCode::Platform);
    EXPECT_EQ(operation::operation_cancelled_error().diagnostic, "operation cancelled");
}

// A selection is sound when it names at least one item and none twice, by exact text: names that
// differ only in case are two items. Its refusal is for good, with the reason the screens explain.
TEST(Selection, NamesAtLeastOneItemAndNoneTwice) {
    struct Pick {
        std::string path;
        int size = 0;
    };
    const struct {
        const char* name;
        std::vector<std::string> items;
        std::optional<SelectionFault> fault;
    } cases[] = {
        {"nothing", {}, SelectionFault::Empty},
        {"one", {R"(C:\a)"}, std::nullopt},
        {"the same text twice, apart", {R"(C:\a)", R"(C:\b)", R"(C:\a)"}, SelectionFault::Repeated},
        {"names differing in case", {R"(C:\a)", R"(C:\A)"}, std::nullopt},
        {"an empty name once", {""}, std::nullopt},
        {"an empty name twice", {"", ""}, SelectionFault::Repeated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selection_fault(c.items), c.fault);
        std::vector<Pick> picks;
        // The size is the item's position, so two picks with the same path differ elsewhere: in
        // the third case `C:\a` appears with sizes 0 and 2 and still counts as repeated.
        for (const auto& item : c.items) picks.push_back({item, static_cast<int>(picks.size())});
        EXPECT_EQ(selection_fault(picks, &Pick::path), c.fault);  // by the item's name, whatever else differs
    }

    // The first text is for an empty selection and the second for a repeated one.
    const SelectionTexts texts{"choose one", "chosen twice"};
    const std::vector<std::string> twice{"x", "x"};
    const auto refused = check_selection(twice, texts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().diagnostic, "chosen twice");
    EXPECT_EQ(refused.error().reason, CoreErrorReason::RepeatedSelection);
    EXPECT_TRUE(core_error_reason_is_final(CoreErrorReason::RepeatedSelection));
    // Works backwards from a diagnostic text to the refusal it belongs to; a text that is neither
    // of the two gives no refusal.
    const auto empty = selection_refusal_for("choose one", texts);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->reason, CoreErrorReason::EmptySelection);
    EXPECT_FALSE(selection_refusal_for("something else", texts));
}

}  // namespace error_test
