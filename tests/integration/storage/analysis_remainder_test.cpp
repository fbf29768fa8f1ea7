// What a stopped analysis deletion left is measured through the folders held: the folder is
// opened by its path once, every folder below it through the one holding it.
#include "core/storage/analysis/remainder.hpp"

#include "core/filesystem/file_system.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <string>

namespace analysis_remainder_test {

using namespace quillfern;
using core::filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using tests::SandboxMachine;

TEST(AnalysisRemainder, DeepTreesAreMeasuredThroughTheFoldersHeld) {
    SandboxMachine machine;
    for (const std::uint64_t levels : {4u, 16u, 48u}) {
        SCOPED_TRACE(levels);
        const std::string top = R"(C:\left)" + std::to_string(levels);
        std::string folder = top;
        for (std::uint64_t level = 1; level <= levels; ++level) {
            machine.write_file(folder + R"(\f.bin)", "1234");
            folder += R"(\d)";
        }
        std::uint64_t opened_by_path = 0;
        machine.faults().add(FaultRule::run("create_file", top, [&] { ++opened_by_path; }).and_below());
        auto left = core::storage::analysis::measure_remaining_tree(quillfern::tests::windows_ports().files,
                                                                    *core::filesystem::file_system(), WindowsPath(top));
        machine.faults().clear();
        ASSERT_TRUE(left) << left.error();
        EXPECT_EQ(left->totals.file_count, levels);
        EXPECT_EQ(left->totals.logical_bytes, 4 * levels);
        EXPECT_EQ(left->directories.size(), levels);
        EXPECT_LE(opened_by_path, 2u);
    }
}

}  // namespace analysis_remainder_test
