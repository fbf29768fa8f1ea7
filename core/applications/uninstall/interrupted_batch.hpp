#pragma once
// What an uninstall batch did to the applications whose uninstallers it started and saw no end of,
// read from the machine once that end can be known:
// - a batch whose process ended before it completed its record (killed, crashed) marked each
//   application started, with the actions it would complete, before its uninstaller ran; the
//   application is settled at the next start;
// - a batch the user cancelled while an uninstaller ran left that uninstaller running: its record
//   keeps the actions the uninstaller was started for beside the application's cancelled ones, and
//   the application is settled once the uninstaller has ended (in this run or, when the
//   application ended first, in a later one).
// Settling from the inventory:
// - an application the inventory no longer lists (read completely) was uninstalled: its actions
//   are those it was started for;
// - an application still listed was not: a started one's actions fail with "executionAborted", a
//   cancelled one stays cancelled;
// - with an incomplete inventory, an application not listed stays as it is: not confirmed;
// - so does one whose uninstaller still runs (it may yet do its work): it is settled later;
// - and a started one still listed whose uninstaller's first instants the killed batch did not
//   watch through (RunningUninstallers::unconfirmed): settled again when the list is next read.
// The applications it had not started stay without actions.
#include "core/applications/uninstall/catalog.hpp"
#include "core/applications/uninstall/execution.hpp"
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/history/settling.hpp"

#include <optional>

namespace quillfern::core::applications::uninstall {

// The record with its started and left-running applications settled from `catalog` and its counts
// recomputed (an ended record's outcome too); none when none could be settled (or the record has no
// such application, or its batch still runs).
std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const ApplicationUninstallCatalog& catalog,
                                                                  const RunningUninstallers* running = nullptr);

// Settles every uninstall batch of `settling` that has such applications, reading the inventory
// once (only when there is such a record), as the settling's operation reads (catalogue scans and
// preparations go on beside it; an uninstall asked for meanwhile waits for it). Answers how many
// records were settled; failures are logged and leave the records as they are.
std::size_t settle_interrupted_batches(const history::HistoryStore& history, const history::InterruptedSettling& settling,
                                       const CatalogRescan& rescan, const RunningUninstallers* running = nullptr);

// The same while the application runs (an uninstaller a batch left running has ended): the
// interrupted-record settling of `coordinator` is begun before the history is read and held until
// the settled records are stored, so a batch under way is waited for and read as it ended.
// Answers how many records were settled, or why nothing could be read (the coordinator's refusal:
// another settling runs; the history).
shared::Result<std::size_t> settle_interrupted_batches(const history::HistoryStore& history,
                                                       shared::operation::OperationCoordinator& coordinator, const CatalogRescan& rescan,
                                                       const RunningUninstallers* running = nullptr);

}  // namespace quillfern::core::applications::uninstall
