#include "core/shared/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace error_test {

using namespace quillfern::core::shared;

TEST(PlatformErrorFromIo, ClassifiesWindowsCodes) {
    struct Case {
        std::uint32_t code;
        PlatformErrorKind kind;
        const char* message;
    };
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
    for (int i = 0; i <= 7; ++i) {
        auto kind = static_cast<PlatformErrorKind>(i);
        EXPECT_EQ(parse_platform_error_kind(platform_error_kind_wire(kind)), kind);
    }
    EXPECT_FALSE(parse_platform_error_kind("AccessDenied"));
    EXPECT_FALSE(parse_platform_error_kind("io "));
    EXPECT_FALSE(parse_platform_error_kind(""));
}

TEST(CoreErrorFromPlatform, MapsKinds) {
    using operation::core_error_from_platform;
    auto changed = core_error_from_platform(PlatformError::make(PlatformErrorKind::ItemChanged, "moved", true));
    EXPECT_EQ(changed.code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(changed.reason, CoreErrorReason::ItemChanged);
    EXPECT_EQ(changed.diagnostic, "moved");
    auto denied = core_error_from_platform(PlatformError::make(PlatformErrorKind::AccessDenied, "no"));
    EXPECT_EQ(denied.code, CoreErrorCode::PermissionDenied);
    EXPECT_FALSE(denied.reason);
    auto cancelled = core_error_from_platform(PlatformError::make(PlatformErrorKind::UserCancelled, "user"));
    EXPECT_EQ(cancelled.code, CoreErrorCode::Platform);
    EXPECT_EQ(operation::operation_cancelled_error().diagnostic, "operation cancelled");
}

}  // namespace error_test
