/*
 * Checks how a shell icon becomes a PNG, first in pieces and then as a whole: recovering alpha
 * from two rasters, deriving the query from an icon source, rendering, and the structural check on
 * the bytes. The rendering tests set up a SandboxMachine first and then fetch the current shell,
 * seen as its emulated type. That type counts the icon handles still open, which shows whether
 * each rendering gave back what it obtained.
 */
#include "platform/file_icon/shell_icon.hpp"

#include "platform/file_icon/png.hpp"
#include "platform/win32/emulated/emulated_shell.hpp"
#include "platform/win32/machine.hpp"
#include "tests/platform/file_icon/icon_test_support.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace shell_icon_test {

using namespace quillfern;
using namespace quillfern::platform::file_icon;
using quillfern::tests::SandboxMachine;
namespace icons = quillfern::tests::icons;

namespace {

// Fills a whole raster with one pixel, so that the first pixel of a result stands for all of them.
Raster raster_of(std::array<std::uint8_t, 4> bgrx) {
    Raster raster;
    for (std::size_t i = 0; i < raster_bytes / 4; ++i) raster.insert(raster.end(), bgrx.begin(), bgrx.end());
    return raster;
}

// Gives null when the current shell is not the emulated one, so a test creates its machine before
// calling this.
std::shared_ptr<platform::win32::emulated::EmulatedShell> emulated_shell() {
    return std::dynamic_pointer_cast<platform::win32::emulated::EmulatedShell>(platform::win32::shell());
}

SandboxMachine::Options with_icons(nlohmann::json icons_section) {
    SandboxMachine::Options options;
    options.extra_sections["icons"] = std::move(icons_section);
    return options;
}

}  // namespace

// The expected values follow from alpha = 255 - (white - black) and colour = black * 255 / alpha.
// For half-covered red, 255 - 128 = 127 gives alpha 128, and 128 * 255 / 128 gives red 255. With
// alpha 0 there is nothing to divide by, and the colour is 0. Input is ordered blue first, output
// red first.
TEST(ShellIconAlpha, RecoversStraightColourAndAlphaFromTwoDrawings) {
    struct Case {
        std::array<std::uint8_t, 4> on_black, on_white;  // blue, green, red, unused
        std::array<std::uint8_t, 4> expected;            // red, green, blue, alpha
    };
    // The 99 in the first case sits in the unused fourth byte and must not reach the result.
    const std::vector<Case> cases{
        {{10, 20, 30, 0}, {10, 20, 30, 99}, {30, 20, 10, 255}},      // opaque: unchanged
        {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}},            // d = 255: transparent
        {{0, 0, 128, 0}, {127, 127, 255, 0}, {255, 0, 0, 128}},      // half-covered red
        {{200, 0, 0, 0}, {100, 0, 0, 0}, {0, 0, 200, 255}},          // brighter on black: difference 0
        {{0, 0, 1, 0}, {254, 254, 255, 0}, {255, 0, 0, 1}},          // nearly transparent, clamped at 255
    };
    for (const auto& c : cases) {
        const Raster out = windows::recover_alpha(raster_of(c.on_black), raster_of(c.on_white));
        ASSERT_EQ(out.size(), raster_bytes);
        EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.expected)
            << int(c.on_black[2]) << "/" << int(c.on_white[2]);
    }
    // Over the smaller raster only.
    Raster half = raster_of({0, 0, 0, 0});
    // Cutting one input to half its length must halve the output, rather than read past the end of
    // the shorter raster.
    half.resize(raster_bytes / 2);
    EXPECT_EQ(windows::recover_alpha(half, raster_of({0, 0, 0, 0})).size(), raster_bytes / 2);
}

// A path source is asked for under its own path, while a generic source gets a made-up name and
// the extra flag bit 0x10. An extension is appended to "file" after a dot, so "txt" gives
// "file.txt" and an empty one still leaves "file.". A key that matches no known kind is treated as
// a file.
TEST(ShellIconQuery, NamesAttributesAndFlagsPerSource) {
    struct Case {
        IconSource source;
        std::string name;
        std::uint32_t attributes, flags;
    };
    const std::vector<Case> cases{
        {IconSource::of_path("path:x", R"(C:\Tools\app.exe)"), R"(C:\Tools\app.exe)", 0x80, 0x100},
        {IconSource::generic("kind:folder"), "folder", 0x10, 0x110},
        {IconSource::generic("kind:folder", "txt"), "folder", 0x10, 0x110},  // the extension is not consulted
        {IconSource::generic("Kind:Folder"), "file", 0x80, 0x110},           // keys compare exactly
        {IconSource::generic("kind:file"), "file", 0x80, 0x110},
        {IconSource::generic("ext:txt", "txt"), "file.txt", 0x80, 0x110},
        {IconSource::generic("ext:", ""), "file.", 0x80, 0x110},
    };
    for (const auto& c : cases) {
        const auto query = windows::shell_query(c.source);
        EXPECT_EQ(query.name, c.name) << c.source.icon_key;
        EXPECT_EQ(query.attributes, c.attributes) << c.source.icon_key;
        EXPECT_EQ(query.flags, c.flags) << c.source.icon_key;
    }
}

// The icons are 16, 32 and 48 pixels in size, yet each image must come out 64 by 64. Types and
// item paths are described in a different letter case from the one they are asked for in, so the
// lookup has to ignore case.
TEST(ShellIconRender, DrawsTheShellsIconsAsCheckedPngsAndReleasesEveryHandle) {
    SandboxMachine machine(with_icons({
        {"folder", icons::fill_icon("#FFCC00FF")},
        {"file", icons::fill_icon("#808080FF")},
        {"types", {{".TXT", icons::png_icon(icons::solid_png(16, {255, 0, 0, 128}))}, {".bad", {{"fail", "draw"}}}, {".none", {{"fail", "noIcon"}}}}},
        {"items", {{R"(C:\Tools\App.exe)", icons::fill_icon("#0000FFFF", 48)}}},
    }));
    // The files have to exist: missing.txt yields no image although its type has an icon.
    // notes.txt has no entry of its own and falls back to the one for its type.
    machine.write_file(R"(C:\Tools\app.exe)", "MZ");
    machine.write_file(R"(C:\Docs\notes.txt)", "x");
    auto shell = emulated_shell();
    ASSERT_TRUE(shell);

    struct Case {
        IconSource source;
        std::optional<std::array<std::uint8_t, 4>> centre;  // red, green, blue, alpha; none: no image
    };
    // "KIND:FOLDER" comes out grey, the colour of "file", because kinds are matched by exact case.
    // The "bad" type fails while drawing and "none" while the icon is being fetched, so both ways
    // of failing are covered.
    const std::vector<Case> cases{
        {IconSource::generic("kind:folder", "txt"), std::array<std::uint8_t, 4>{255, 204, 0, 255}},
        {IconSource::generic("KIND:FOLDER"), std::array<std::uint8_t, 4>{128, 128, 128, 255}},
        {IconSource::generic("ext:txt", "txt"), std::array<std::uint8_t, 4>{255, 0, 0, 128}},
        {IconSource::generic("ext:zip", "zip"), std::array<std::uint8_t, 4>{128, 128, 128, 255}},
        {IconSource::of_path("path:a", R"(C:\tools\APP.EXE)"), std::array<std::uint8_t, 4>{0, 0, 255, 255}},
        {IconSource::of_path("path:n", R"(C:\Docs\notes.txt)"), std::array<std::uint8_t, 4>{255, 0, 0, 128}},
        {IconSource::of_path("path:m", R"(C:\Docs\missing.txt)"), std::nullopt},
        {IconSource::of_path("path:u", std::string("C:\\Docs\\\xff.txt")), std::nullopt},
        {IconSource::generic("ext:bad", "bad"), std::nullopt},
        {IconSource::generic("ext:none", "none"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.icon_key);
        auto png = windows::render_shell_icon_png(*shell, c.source);
        // Checked before the branch, so that it also holds for sources that give no image.
        EXPECT_EQ(shell->live_icon_count(), 0u);
        if (!c.centre) {
            EXPECT_FALSE(png);
            continue;
        }
        ASSERT_TRUE(png);
        EXPECT_TRUE(passes_structural_check(*png));
        // Exactly these three chunks: a text, time or colour chunk added by the encoder would fail
        // here.
        EXPECT_EQ(icons::chunk_types(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        auto pixels = icons::decode(*png);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, 64);
        EXPECT_EQ(pixels->height, 64);
        const std::uint8_t* centre = pixels->at(32, 32);
        EXPECT_EQ((std::array<std::uint8_t, 4>{centre[0], centre[1], centre[2], centre[3]}), *c.centre);
    }

    // A failure in the drawing after the icon was obtained still releases it.
    machine.faults().add(platform::win32::emulated::FaultRule::fail("draw_icon", std::nullopt, 8));
    // The same source rendered in the loop above, so the missing image comes from the injected
    // fault.
    EXPECT_FALSE(windows::render_shell_icon_png(*shell, IconSource::generic("kind:folder")));
    EXPECT_EQ(shell->live_icon_count(), 0u);
}

// A machine without an "icons" section has no default icon to fall back on, and the failed request
// must leave no handle open.
TEST(ShellIconRender, WithoutDescribedIconsTheShellHasNone) {
    SandboxMachine machine;
    auto shell = emulated_shell();
    EXPECT_FALSE(windows::render_shell_icon_png(*shell, IconSource::generic("kind:folder")));
    EXPECT_EQ(shell->live_icon_count(), 0u);
}

TEST(StructuralPngCheck, AcceptsWholeFilesAndRefusesDamagedOnes) {
    const auto good = icons::solid_png(4, {1, 2, 3, 255});
    // Changes a copy, so each case carries exactly one kind of damage.
    auto with = [&](auto change) {
        auto bytes = good;
        change(bytes);
        return bytes;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool passes;
    };
    // The offsets follow from the PNG layout. After the 8-byte signature, bytes 8 to 11 hold the
    // IHDR length, normally 13, and bytes 12 to 15 its type. The file ends with the 12 bytes of
    // IEND, so size - 9 is the last byte of its length and size - 1 the last byte of its CRC.
    // Nineteen bytes stop inside the IHDR data.
    const std::vector<Case> cases{
        {"whole", good, true},
        {"truncated last chunk", with([](auto& b) { b.pop_back(); }), false},
        {"bytes after IEND", with([](auto& b) { b.push_back(0); }), false},
        {"bad signature", with([](auto& b) { b[1] = 'p'; }), false},
        {"IHDR not first", with([](auto& b) { b[12] = 'X'; }), false},
        {"IHDR length 12", with([](auto& b) { b[11] = 12; }), false},
        {"IEND with data", with([](auto& b) { b[b.size() - 9] = 1; }), false},
        {"bad CRC is not examined", with([](auto& b) { b[b.size() - 1] ^= 0xFF; }), true},
        {"too short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), false},
        {"signature only", std::vector<std::uint8_t>(png_signature.begin(), png_signature.end()), false},
    };
    for (const auto& c : cases) EXPECT_EQ(passes_structural_check(c.bytes), c.passes) << c.name;
}

}  // namespace shell_icon_test
