#pragma once
// What an uninstall batch whose process ended before it completed its record (killed, crashed)
// did to the applications whose uninstallers it had started without storing their results,
// read from the machine when the application next starts. The batch marked each application
// started, with the actions it would complete, before its uninstaller ran:
// - an application the inventory no longer lists (read completely) was uninstalled: its actions
//   are those it was started for;
// - an application still listed was not: its actions fail with "executionAborted";
// - with an incomplete inventory, an application not listed stays as it is: not confirmed;
// - so does one whose uninstaller still runs (it may yet do its work): a later start settles it.
// The applications it had not started stay without actions.
#include "core/applications/uninstall/catalog.hpp"
#include "core/applications/uninstall/execution.hpp"
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/history/settling.hpp"

#include <optional>

namespace quillfern::core::applications::uninstall {

// The interrupted record with its started applications settled from `catalog` and its counts
// recomputed; none when none could be settled (or the record is not an interrupted uninstall).
std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const ApplicationUninstallCatalog& catalog,
                                                                  const RunningUninstallers* running = nullptr);

// Settles every interrupted uninstall batch of `settling` that has started applications, reading
// the inventory once (only when there is such a record), as the settling's operation reads
// (catalogue scans and preparations go on beside it; an uninstall asked for meanwhile waits for it).
// Answers how many records were settled; failures are logged and leave the records as they are.
std::size_t settle_interrupted_batches(const history::HistoryStore& history, const history::InterruptedSettling& settling,
                                       const CatalogRescan& rescan, const RunningUninstallers* running = nullptr);

}  // namespace quillfern::core::applications::uninstall
