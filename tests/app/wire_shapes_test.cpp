// The wire shapes of the command results that have field tables, as the web UI's types must match
// them. The description is kept in ui/src/services/wireShapes.json, which a UI unit test checks the
// TypeScript types against; this test fails when a table and that file disagree. After changing a
// table, run it with QUILLFERN_UPDATE_WIRE_SHAPES=1 to rewrite the file, then update the UI types.
#include "core/applications/process_control.hpp"
#include "core/history/record_json.hpp"
#include "core/shared/record_codec.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/index/scan_results.hpp"
#include "core/storage/permanent_delete_result.hpp"
#include "core/startup/records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

namespace codec = quillfern::core::shared::record_codec;
using codec::Json;
namespace storage = quillfern::core::storage;
namespace history = quillfern::core::history;

// The history envelope is read and written by hand; its shape is described through the record.
Json command_shapes() {
    auto commands = Json::object();
    auto result = [&](std::string_view command, Json shape) {
        commands[std::string(command)] = Json{{"result", std::move(shape)}};
    };
    result("list_history", codec::wire_shape<std::vector<history::OperationRecord>>());
    result("analyze_path", codec::wire_shape<storage::index::AnalysisScanResult>());
    result("delete_analysis_entry_permanently", codec::wire_shape<storage::analysis::AnalysisEntryDeleteResult>());
    result("delete_files_permanently", codec::wire_shape<storage::permanent_delete::PermanentDeleteResult>());
    result("find_large_files", codec::wire_shape<storage::index::LargeFileScanResult>());
    result("find_duplicate_files", codec::wire_shape<storage::duplicates::DuplicateFileScanResult>());
    result("get_duplicate_file_groups", codec::wire_shape<storage::duplicates::DuplicateFileGroupPage>());
    result("delete_duplicate_files_permanently",
           codec::wire_shape<storage::permanent_delete::PermanentDeleteResult>());
    result("close_cleanup_applications",
           codec::wire_shape<quillfern::core::applications::process_control::ApplicationCloseResult>());
    result("scan_startup_catalog", codec::wire_shape<quillfern::core::startup::StartupCatalogSnapshot>());
    return commands;
}

}  // namespace

TEST(WireShapes, MatchTheDescriptionTheUiIsCheckedAgainst) {
    const std::string described = command_shapes().dump(2) + "\n";
    std::cout << described;
    const std::string path = std::string(QUILLFERN_TEST_DATA_DIR) + "/../../ui/src/services/wireShapes.json";
    if (std::getenv("QUILLFERN_UPDATE_WIRE_SHAPES")) {
        std::ofstream(path, std::ios::binary) << described;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), described) << "rewrite " << path << " with QUILLFERN_UPDATE_WIRE_SHAPES=1 and update the UI types";
}
