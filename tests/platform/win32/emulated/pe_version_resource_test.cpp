// Version resources read from PE images: the strings of the translation's block, a resource
// without a translation table, images without resources, and damaged tables.
#include "platform/win32/emulated/pe_version_resource.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "tests/support/pe_image.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace pe_version_resource_test {

using namespace quillfern::platform::win32::emulated;
using quillfern::tests::PeVersionStrings;
using quillfern::tests::pe_image_with_version;

namespace {

// Builds PE images in memory and checks the two steps that read their version data:
// pe_version_block finds the resource inside the image, and parse_version_block turns that block
// into translations and strings, which query_string answers by path. The last test goes through
// the start-up probe instead, which takes the path of a file on the emulated machine. bytes_of
// copies nothing, so the text behind a span has to live for as long as the span is used.
std::span<const std::byte> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

TEST(PeVersionResource, ReadsTheTranslationAndTheStringsOfItsBlock) {
    // The block's name is the translation pair written as eight hex digits: 0x0407 and 0x04E4 give
    // "040704e4".
    const std::string image = pe_image_with_version(
        {{{"ProductName", "Tray App"}, {"CompanyName", "Vendor"}, {"FileDescription", "   "}}, "040704e4", std::pair<std::uint16_t, std::uint16_t>{0x0407, 0x04E4}});
    auto block = pe_version_block(bytes_of(image));
    ASSERT_TRUE(block);
    auto resource = parse_version_block(*block);
    ASSERT_TRUE(resource);
    ASSERT_EQ(resource->translations.size(), 1u);
    EXPECT_EQ(resource->translations[0], (std::pair<std::uint16_t, std::uint16_t>{0x0407, 0x04E4}));
    EXPECT_EQ(resource->query_string(R"(\StringFileInfo\040704e4\ProductName)"), u"Tray App");
    EXPECT_EQ(resource->query_string(R"(\StringFileInfo\040704e4\CompanyName)"), u"Vendor");
    // Only the block 040704e4 is in the image. Asking for another one finds nothing, and the
    // lookup does not fall back to the block that is there.
    EXPECT_FALSE(resource->query_string(R"(\StringFileInfo\040904b0\ProductName)").has_value());
}

TEST(PeVersionResource, RefusesWhatIsNoImageAndDamagedTables) {
    EXPECT_FALSE(pe_version_block(bytes_of(std::string(200, 'x'))));
    std::string image = pe_image_with_version({{{"ProductName", "A"}}});
    // The start of the image stays intact, so the refusal has to come from noticing that the data
    // ends 40 bytes too early.
    std::string truncated = image.substr(0, image.size() - 40);
    EXPECT_FALSE(pe_version_block(bytes_of(truncated)));
    // A block whose first node claims more than it holds.
    auto block = pe_version_block(bytes_of(image));
    ASSERT_TRUE(block);
    // A copy is damaged, so the image itself keeps its bytes.
    std::vector<std::byte> damaged(block->begin(), block->end());
    // The block opens with its own length as a little-endian 16-bit number, so FF FF claims 65535
    // bytes.
    damaged[0] = std::byte{0xFF};
    damaged[1] = std::byte{0xFF};
    EXPECT_FALSE(parse_version_block(damaged));
}

TEST(PeVersionResource, TheStartupProbeReadsTheFileAndFallsBackToTheDefaultBlock) {
    quillfern::tests::SandboxMachine machine;
    machine.write_file(R"(C:\Apps\pe.exe)", pe_image_with_version({{{"ProductName", " Product "}, {"ProductVersion", "3.1"}}}));
    // Without a translation the image names no block to read, so the probe has to settle on one
    // itself.
    PeVersionStrings untranslated{{{"ProductName", "Default block"}}};
    untranslated.translation.reset();
    machine.write_file(R"(C:\Apps\plain.exe)", pe_image_with_version(untranslated));
    namespace startup = quillfern::platform::windows::startup;
    auto info = startup::version_info(R"(C:\Apps\pe.exe)");
    ASSERT_TRUE(info);
    // The image holds " Product " and the probe hands it over trimmed.
    EXPECT_EQ(info->product_name, "Product");
    EXPECT_EQ(info->product_version, "3.1");
    // A string the image does not carry comes back as no value, not as an empty text.
    EXPECT_FALSE(info->company_name.has_value());
    auto plain = startup::version_info(R"(C:\Apps\plain.exe)");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->product_name, "Default block");
}

}  // namespace

}  // namespace pe_version_resource_test
