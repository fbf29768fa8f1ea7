#include "app/services/application_icon/cache.hpp"
#include "app/services/application_icon/decode.hpp"
#include "app/services/application_icon/icon_sources.hpp"
#include "app/services/application_icon/resolve.hpp"

#include "core/shared/base64.hpp"
#include "core/shared/log.hpp"
#include "platform/file_icon/png.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/powershell.hpp"
#include "tests/platform/file_icon/icon_test_support.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace application_icon_test {

using namespace quillfern;
using namespace quillfern::app::services::application_icon;
using quillfern::tests::SandboxMachine;
namespace icons = quillfern::tests::icons;
namespace qlog = quillfern::core::log;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view powershell_path = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

class ApplicationIcons : public ::testing::Test {
protected:
    FileSystem& files() { return *platform::win32::files(); }
    std::optional<ApplicationIconSource> select(std::string_view path) { return select_icon_source(files(), std::string(path)); }
    // Turns an empty result into readable text, so a failed expectation prints "(none)" and no
    // caller dereferences an empty optional.
    std::string chosen(std::string_view path) {
        auto source = select(path);
        return source ? source->path.text() : std::string("(none)");
    }
    // Only the length matters here: the tie-break on file size is tested with content that is no
    // real image.
    void write_sized(std::string_view path, std::size_t bytes) { machine.write_file(path, std::string(bytes, 'x')); }

    void install_powershell() { quillfern::tests::install_stand_in(machine, powershell_path); }
    // An answer of the stand-in that takes the place of the script.
    void script_behaviour(nlohmann::json behaviour) {
        quillfern::tests::set_stand_in_answers(machine, "powershell.exe", nlohmann::json::array({std::move(behaviour)}));
    }
    // Adds one for each recorded call whose program is powershell.exe; a call without that field
    // counts as zero. The count is a running total for the test, so expectations grow from step to
    // step.
    std::size_t script_runs() {
        std::size_t runs = 0;
        for (const auto& call : quillfern::tests::stand_in_calls(machine)) runs += call.value("program", "") == "powershell.exe";
        return runs;
    }
    // A path on the host, not inside the emulated drive, which is why it is built from the
    // machine's root. It is optional because the parameter of resolve_icons is.
    std::optional<stdfs::path> cache_directory() { return machine.root() / "cache" / "application-icons"; }

    SandboxMachine machine;
};

// Fills the first two fields with the same path and gives every entry the same key, so entries
// from here differ only in path and background.
PendingIconDecode pending_for(std::string source, std::optional<std::string> background = std::nullopt) {
    return {source, source, "k", std::move(background)};
}

}  // namespace

// The requested Square44x44Logo.png is never written: selection has to succeed from its variants
// alone. With all four present the plain targetsize-256 file (tier 0) wins and carries the colour
// from the manifest one folder up.
TEST_F(ApplicationIcons, LogoVariantsRankByTierAndTakeTheManifestBackground) {
    machine.write_file(R"(C:\Apps\Pkg\AppxManifest.xml)", R"(<uap:VisualElements BackgroundColor="#0078D4" />)");
    const std::string assets = R"(C:\Apps\Pkg\Assets\)";
    for (std::string name : {"Square44x44Logo.targetsize-256.png", "Square44x44Logo.targetsize-256_altform-unplated.png",
                             "Square44x44Logo.targetsize-256_altform-lightunplated.png", "Square44x44Logo.scale-200.png"})
        machine.write_file(assets + name, "png");
    auto source = select(assets + "Square44x44Logo.png");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->path.text(), assets + "Square44x44Logo.targetsize-256.png");
    EXPECT_EQ(source->background, "#0078D4");

    // With tier 0 gone, the light unplated file (tier 1) must beat the unplated one (tier 2) and
    // scale-200 (tier 3). An unplated image is drawn without a backing plate, so the manifest
    // colour must not come with it.
    stdfs::remove(machine.host_path(assets + "Square44x44Logo.targetsize-256.png"));
    source = select(assets + "Square44x44Logo.png");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->path.text(), assets + "Square44x44Logo.targetsize-256_altform-lightunplated.png");
    EXPECT_EQ(source->background, std::nullopt);

    // Variants win over the requested file; a lone variant of the worst tier still wins.
    machine.write_file(R"(C:\Other\Logo.png)", "png");
    machine.write_file(R"(C:\Other\Logo.scale-100.png)", "png");
    EXPECT_EQ(chosen(R"(C:\Other\Logo.png)"), R"(C:\Other\Logo.scale-100.png)");
    machine.write_file(R"(C:\Lone\Square44x44Logo.targetsize-48.png)", "png");
    EXPECT_EQ(chosen(R"(C:\Lone\Square44x44Logo.png)"), R"(C:\Lone\Square44x44Logo.targetsize-48.png)");
    EXPECT_EQ(candidate_rank(files(), WindowsPath(R"(C:\Lone\Square44x44Logo.targetsize-48.png)")).tier, 8);
    // Other extensions and other stems are no variants.
    machine.write_file(R"(C:\Only\Logo.png)", "png");
    // Neither file may count as a variant of Logo.png: one differs in extension, the other in
    // stem. The requested file itself is then the answer.
    machine.write_file(R"(C:\Only\Logo.scale-200.jpg)", "jpg");
    machine.write_file(R"(C:\Only\LogoWide.scale-200.png)", "png");
    EXPECT_EQ(chosen(R"(C:\Only\Logo.png)"), R"(C:\Only\Logo.png)");
    EXPECT_EQ(chosen(R"(C:\Nothing\Logo.png)"), "(none)");
}

// A lower tier is the better one. The spellings with an underscore and with a capital S check that
// the match is not bound to one exact form.
TEST_F(ApplicationIcons, CandidateTiersFollowTheirNames) {
    const std::vector<std::pair<std::string, int>> cases{
        {"a.targetsize-256.png", 0},          {"a.targetsize_256.png", 0},
        {"a.targetsize-256_altform-lightunplated.png", 1}, {"a.targetsize-256_altform-unplated.png", 2},
        {"a.scale-400.png", 3},               {"a.Scale-200.png", 3},
        {"app.ico", 4},                       {"Square44x44Logo.png", 8},
        {"StoreLogo.png", 5},                 {"tray-icon.png", 5},
        {"tool.exe", 6},                      {"readme.png", 7},
    };
    // Nothing is written under C:\x in this test, so the tier has to come from the name alone.
    for (const auto& [name, tier] : cases) EXPECT_EQ(candidate_rank(files(), WindowsPath(R"(C:\x\)" + name)).tier, tier) << name;
}

TEST_F(ApplicationIcons, FoldersYieldTheirBestIconFileWithinTwoLevelsAnd512Entries) {
    machine.write_file(R"(C:\A\app.exe)", "MZ");
    machine.write_file(R"(C:\A\app.ico)", "ico");
    // The .ico file is tier 4 and the .exe tier 6, so the icon file wins.
    EXPECT_EQ(chosen(R"(C:\A)"), R"(C:\A\app.ico)");
    machine.write_file(R"(C:\B\a.png)", "png");
    machine.write_file(R"(C:\B\logo.png)", "png");
    EXPECT_EQ(chosen(R"(C:\B)"), R"(C:\B\logo.png)");
    // Equal tiers: the larger file, then the shorter name, then the smaller name.
    write_sized(R"(C:\C\zz.png)", 10);
    write_sized(R"(C:\C\aa.png)", 5);
    // Both names are tier 7, so size decides: 10 bytes beat 5, although aa.png sorts first.
    EXPECT_EQ(chosen(R"(C:\C)"), R"(C:\C\zz.png)");
    write_sized(R"(C:\D\bbb.png)", 5);
    write_sized(R"(C:\D\cc.png)", 5);
    write_sized(R"(C:\D\bb.png)", 5);
    // All three are 5 bytes. bbb.png drops out for its longer name, then bb.png sorts before
    // cc.png.
    EXPECT_EQ(chosen(R"(C:\D)"), R"(C:\D\bb.png)");
    // Two levels below are searched, three are not.
    machine.write_file(R"(C:\E\one\two\three\deep.ico)", "ico");
    // The folder itself is level zero, so deep.ico lies at level three and is out of reach;
    // near.ico, written next, lies at level two.
    EXPECT_EQ(chosen(R"(C:\E)"), "(none)");
    machine.write_file(R"(C:\E\one\two\near.ico)", "ico");
    EXPECT_EQ(chosen(R"(C:\E)"), R"(C:\E\one\two\near.ico)");
    // Past 512 entries in all the walk stops.
    for (int i = 0; i < 600; ++i) machine.write_file(R"(C:\F\filler)" + std::to_string(i) + ".txt", "");
    machine.write_file(R"(C:\F\sub\app.ico)", "ico");
    // The folder holds 601 entries, 600 fillers and sub. Whether sub falls within the first 512
    // depends on the host's listing order, so both no result and one result are accepted.
    EXPECT_EQ(find_icon_in_directory(files(), WindowsPath(R"(C:\F)")).size() <= 1u, true);
    EXPECT_EQ(chosen(R"(C:\Missing)"), "(none)");
}

TEST_F(ApplicationIcons, AVariantBeyondThe512thEntryIsNotSeen) {
    // Names sort after the fillers in the host's listing order is not promised: count what is read.
    for (int i = 0; i < 600; ++i) machine.write_file(R"(C:\G\f)" + std::to_string(i) + ".txt", "");
    machine.write_file(R"(C:\G\Logo.png)", "png");
    machine.write_file(R"(C:\G\Logo.scale-200.png)", "png");
    auto variants = find_asset_variants(files(), WindowsPath(R"(C:\G\Logo.png)"));
    // Lists the same folder directly to learn which names the first batch of 512 holds. The
    // expectations below follow from that instead of assuming an order.
    auto listed = platform::win32::files()->create_file(WindowsPath(R"(C:\G)"), core::filesystem::OpenRequest::following_links());
    ASSERT_TRUE(listed);
    auto first = platform::win32::files()->list_directory_batch(*listed, 512);
    ASSERT_TRUE(first);
    const bool within = std::ranges::any_of(*first, [](const auto& entry) { return entry.name == "Logo.scale-200.png"; });
    // Logo.png is the requested file and is not counted as its own variant, so one is the most
    // that can be found.
    EXPECT_EQ(variants.size(), within ? 1u : 0u);
    // When the variant is out of reach the requested file is still returned, even if it too lies
    // beyond the batch.
    EXPECT_EQ(chosen(R"(C:\G\Logo.png)"), within ? R"(C:\G\Logo.scale-200.png)" : R"(C:\G\Logo.png)");
}

// The attribute name matches in any case, either quote works, and spaces around the equals sign or
// inside the value are dropped. Accepted values are Transparent or a hash with six or eight
// digits, so #FFF and white give nothing. A first mention with no equals sign after it, as in the
// XML comment, ends the search, while an unquoted value still leads on to the next quoted one.
TEST(ManifestBackground, TheFirstBackgroundColorAttributeDecides) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"(<x BackgroundColor="#0078D4"/>)", "#0078D4"},
        {"<x backgroundcolor = 'Transparent' />", "Transparent"},
        {R"(<x BackgroundColor="  #11223344 "/>)", "#11223344"},
        {R"(<x BackgroundColor="white"/>)", std::nullopt},
        {R"(<x BackgroundColor="#FFF"/>)", std::nullopt},
        {R"(<x BackgroundColor=""/>)", std::nullopt},
        {R"(<!-- BackgroundColor --> <x BackgroundColor="#000000"/>)", std::nullopt},
        {R"(<x BackgroundColor=#123456 y BackgroundColor="#654321"/>)", "#654321"},
        {R"(<x BackgroundColor="#123456)", std::nullopt},
        {"<x BackgroundColor=", std::nullopt},
        {"<x/>", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(background_of_manifest_text(text), expected) << text;
}

TEST_F(ApplicationIcons, ManifestsAreSearchedInFourFoldersAndLimitedInSize) {
    machine.write_file(R"(C:\P\AppxManifest.xml)", R"(<x BackgroundColor="#0078D4"/>)");
    machine.write_file(R"(C:\P\a\b\c\Logo.png)", "png");
    // The folders c, b, a and P make four, so the manifest in P is just reached. From folder d it
    // would be the fifth.
    EXPECT_EQ(manifest_background(files(), WindowsPath(R"(C:\P\a\b\c\Logo.png)")), "#0078D4");
    machine.write_file(R"(C:\P\a\b\c\d\Logo.png)", "png");
    EXPECT_EQ(manifest_background(files(), WindowsPath(R"(C:\P\a\b\c\d\Logo.png)")), std::nullopt);
    // The manifest text is 30 characters long, so the padding brings the file to 1,048,577 bytes,
    // one more than 1 MiB.
    machine.write_file(R"(C:\Q\AppxManifest.xml)", R"(<x BackgroundColor="#0078D4"/>)" + std::string(1'048'577 - 30, ' '));
    machine.write_file(R"(C:\Q\Logo.png)", "png");
    EXPECT_EQ(manifest_background(files(), WindowsPath(R"(C:\Q\Logo.png)")), std::nullopt);
    // This file does not exist, yet a manifest lies beside its path: the unplated name alone rules
    // the background out.
    EXPECT_EQ(manifest_background(files(), WindowsPath(R"(C:\P\Logo.targetsize-256_altform-unplated.png)")), std::nullopt);
}

TEST(DecodedIcons, OnlyCanonicalPngDataOfAcceptableSizeIsKept) {
    const auto png = icons::solid_png(2, {1, 2, 3, 255});
    auto data_of = [](std::vector<std::uint8_t> bytes) { return core::shared::base64::encode(bytes); };
    std::vector<std::uint8_t> seven(png.begin(), png.begin() + 7);
    // Eight bytes are exactly the PNG signature, the shortest data that is kept; seven cut it
    // short.
    std::vector<std::uint8_t> eight(png.begin(), png.begin() + 8);
    std::vector<std::uint8_t> largest = png;
    // Zeros pad the image to exactly 2 MiB and it is still kept, so the check covers signature and
    // size, not the structure of the whole PNG. One byte more is refused.
    largest.resize(2'097'152);
    std::vector<std::uint8_t> too_large = png;
    too_large.resize(2'097'153);
    std::vector<std::uint8_t> unsigned_bytes(64, 'x');
    // "bad" has 11 characters, so its padding is missing. "not canonical" has the right length,
    // but eight bytes fill only 64 of the 66 bits in 11 characters, and the final x sets a bit
    // among the two left over.
    const std::vector<IconDecodeResult> results{
        {"a", data_of(png)},        {"seven", data_of(seven)},     {"eight", data_of(eight)},
        {"largest", data_of(largest)}, {"too large", data_of(too_large)}, {"no signature", data_of(unsigned_bytes)},
        {"bad", "iVBORw0KGgo"},     {"not canonical", data_of(eight).substr(0, 10) + "x="},
        {"a", data_of(eight)},  // a later result of one source replaces the earlier one
    };
    const DecodedIcons decoded = collect_decoded_icons(results);
    // What remains is "a", "eight" and "largest"; the two results for "a" share one entry.
    EXPECT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded.at("a"), eight);
    EXPECT_EQ(decoded.at("eight"), eight);
    EXPECT_EQ(decoded.at("largest").size(), 2'097'152u);
}

// Unknown members of any depth are let through, but source and data must each appear once and be
// strings. An empty array is a valid answer, while empty text or anything after the array is not.
TEST(DecodeOutput, IsAnArrayOfSourceAndDataStrings) {
    const std::vector<std::pair<std::string, bool>> cases{
        {R"( [{"source":"a","data":"b","extra":[1,{"x":null}]}] )", true},
        {"[]\r\n", true},
        {R"([{"source":"a"}])", false},
        {R"([{"source":"a","data":"b","data":"c"}])", false},
        {R"([{"source":"a","data":1}])", false},
        {R"([{"source":"a","data":["b"]}])", false},
        {R"({"source":"a","data":"b"})", false},
        {R"([{"source":"a","data":"b"}] x)", false},
        {"", false},
        {"[1]", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(parse_decode_output(text).has_value(), valid) << text;
    // Only source and background reach the script. A missing background is written as null rather
    // than left out, and the order of the entries is kept.
    EXPECT_EQ(decode_request_json({pending_for(R"(C:\a.exe)"), pending_for("b.png", "#FFFFFF")}),
              R"([{"source":"C:\\a.exe","background":null},{"source":"b.png","background":"#FFFFFF"}])");
}

TEST_F(ApplicationIcons, PowerShellIsFoundInTheSystemFolderOnly) {
    EXPECT_EQ(platform::windows::powershell_executable_path().error().kind, core::applications::NativeUninstallFailureKind::unsupported);
    machine.make_directory(powershell_path);
    EXPECT_FALSE(platform::windows::powershell_executable_path());
    stdfs::remove(machine.host_path(powershell_path));
    install_powershell();
    EXPECT_EQ(platform::windows::powershell_executable_path().value().text(), powershell_path);
    // A failing system call must come back with its own code, 1450, and not as the "unsupported"
    // that stands for a missing program.
    machine.faults().add(platform::win32::emulated::FaultRule::fail("system_directory", std::nullopt, 1450));
    auto failed = platform::windows::powershell_executable_path();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), core::applications::NativeUninstallFailure::native(1450));
}

TEST_F(ApplicationIcons, CachedIconsComeFirstAndTheScriptRunsOnceForTheRest) {
    install_powershell();
    machine.update_document([](nlohmann::json& document) {
        document["icons"] = {{"types", {{".exe", icons::fill_icon("#00AA00FF")}}}};
    });
    machine.write_file(R"(C:\Apps\A\a.exe)", "MZ-a");
    machine.write_file(R"(C:\Apps\B\b.exe)", "MZ-b");
    // Pointer and length come from two separate calls with equal results; both temporaries live
    // until the end of the full expression, so the bytes are still there when the string copies
    // them.
    machine.write_file(R"(C:\Apps\C\logo.png)", std::string(reinterpret_cast<const char*>(icons::solid_png(8, {0, 0, 255, 255}).data()), icons::solid_png(8, {0, 0, 255, 255}).size()));
    const std::vector<std::string> a_b_c{R"(C:\Apps\A\a.exe)", R"(C:\Apps\B)", R"(C:\Apps\C\logo.png)", R"(C:\Apps\Missing.exe)"};

    // Resolving the folder alone first puts one icon in the cache, so the next call has a mix of
    // cached and new paths.
    auto only_b = resolve_icons(files(), {a_b_c[1]}, cache_directory());
    ASSERT_EQ(only_b.icons.size(), 1u);
    EXPECT_EQ(only_b.decoded, 1u);
    EXPECT_EQ(script_runs(), 1u);

    qlog::ScopedCapture capture;
    auto all = resolve_icons(files(), a_b_c, cache_directory());
    ASSERT_EQ(all.icons.size(), 3u);
    // The cached folder moves to the front, the two new icons follow in the order requested, and
    // the missing program is left out.
    EXPECT_EQ(all.icons[0].path, a_b_c[1]);
    EXPECT_EQ(all.icons[1].path, a_b_c[0]);
    EXPECT_EQ(all.icons[2].path, a_b_c[2]);
    EXPECT_EQ(all.cache_hits, 1u);
    EXPECT_EQ(all.decoded, 2u);
    // The total rises from one to two: both new icons were decoded in a single run.
    EXPECT_EQ(script_runs(), 2u);
    for (const auto& icon : all.icons) {
        ASSERT_TRUE(icon.data_url.starts_with("data:image/png;base64,"));
        // The prefix "data:image/png;base64," is 22 characters long; the rest is the base64 text.
        auto png = core::shared::base64::decode(std::string_view(icon.data_url).substr(22));
        ASSERT_TRUE(png);
        auto pixels = icons::decode(*png);
        ASSERT_TRUE(pixels);
        // Even the logo, written at 8 pixels, comes out 128 wide.
        EXPECT_EQ(pixels->width, 128);
    }

    auto again = resolve_icons(files(), a_b_c, cache_directory());
    EXPECT_EQ(again.cache_hits, 3u);
    EXPECT_EQ(again.decoded, 0u);
    EXPECT_EQ(script_runs(), 2u);  // everything cached: no process

    // The same path twice yields two equal items; past 32 paths nothing is examined.
    std::vector<std::string> many(40, a_b_c[0]);
    // Of the 40 equal paths the first 32 are answered, each with its own item.
    auto repeated = resolve_icons(files(), many, cache_directory());
    EXPECT_EQ(repeated.icons.size(), 32u);
    EXPECT_EQ(repeated.icons[0], repeated.icons[31]);
}

TEST_F(ApplicationIcons, ScriptFailuresLeaveOnlyCachedIconsAndAreLogged) {
    install_powershell();
    machine.write_file(R"(C:\Apps\logo.png)", std::string(reinterpret_cast<const char*>(icons::solid_png(4, {9, 9, 9, 255}).data()), icons::solid_png(4, {9, 9, 9, 255}).size()));
    const std::vector<PendingIconDecode> pending{pending_for(R"(C:\Apps\logo.png)")};
    // One scripted answer with what must follow from it. An empty log text means that the log is
    // not checked for that case.
    struct Case {
        std::string name;
        nlohmann::json behaviour;
        std::size_t decoded;  // of the requested source
        std::string log;
        // Room for the stand-in to start and answer on a busy machine; only the case that hangs
        // gives it less than it takes.
        std::chrono::milliseconds budget{30'000};
    };
    // The byte counts in the log texts follow from the answers: "boom" is 4 bytes and "warning"
    // with its line break is 8. Output on stderr alone does not discard the results. The last case
    // waits 20,000 ms against a limit of 500 ms, so it must time out.
    const std::vector<Case> cases{
        {"exit 1", {{"exitCode", 1}, {"stderr", "boom"}}, 0,
         "application_icon_decode_failed reason=process_exit requested=1 status=Some(1) stdout_bytes=0 stderr_bytes=4"},
        {"no output", {{"stdout", ""}}, 0, "application_icon_decode_failed reason=invalid_output requested=1 stdout_bytes=0 stderr_bytes=0 error="},
        {"warnings beside results",
         {{"stderr", "warning\n"},
          {"stdout", R"([{"source":"C:\\Apps\\logo.png","data":")" + core::shared::base64::encode(icons::solid_png(2, {1, 2, 3, 255})) + R"("}])"}},
         1,
         "application_icon_decode_limited reason=script_stderr requested=1 resolved=1 stderr_bytes=8"},
        {"foreign source", {{"stdout", R"([{"source":"C:\\other.png","data":"iVBORw0KGgo="}])"}}, 0, ""},
        {"hangs", {{"delayMs", 20000}}, 0, "application_icon_decode_failed reason=timedOut requested=1", std::chrono::milliseconds(500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before decode_icons, since it sets the answer that this round's run will
        // give.
        script_behaviour(c.behaviour);
        // Created anew in each round, so a record from an earlier case cannot satisfy the count of
        // exactly one below.
        qlog::ScopedCapture capture;
        DecodeLimits limits;
        limits.timeout = c.budget;
        auto decoded = decode_icons(pending, limits);
        EXPECT_EQ(decoded.count(R"(C:\Apps\logo.png)"), c.decoded);
        if (!c.log.empty()) EXPECT_EQ(capture->matching(c.log).size(), 1u);
    }
}

}  // namespace application_icon_test
