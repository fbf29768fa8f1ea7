#pragma once
// What a startup change whose process ended before it completed its record (killed, crashed) has
// done, read from the machine when the application next starts. The change's record holds each
// item's state before the change and the state it was asked for; the items it had stored no result
// for are "pending". Its process, and the elevated helper that ended with it, changes nothing any
// more, so what the sources show now is what it did:
// - an item that shows the state asked for, and did not before, was changed ("changed");
// - an item that shows the state it had before was not ("unchanged");
// - anything else (the item unreadable, or in a third state) stays "pending": not confirmed.
// A removal shows as the item being gone from sources that were read completely.
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/history/settling.hpp"
#include "core/startup/records.hpp"
#include "core/startup/startup_port.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::startup {

// The startup items as the machine shows them now.
struct StartupStateReading {
    std::map<std::string, StartupConfiguredState> states;  // by item id
    bool complete = false;                                 // every source was read completely
};

StartupStateReading read_startup_states(const std::vector<PlatformStartupSourceReport>& reports);

// The interrupted record with its pending items settled from `reading` and its counts recomputed;
// none when no pending item could be settled (or the record is not an interrupted startup change).
std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const StartupStateReading& reading);

// Settles every interrupted startup change of `settling` that has pending items, reading the
// startup sources once (only when there is such a record). Answers how many records were settled;
// failures are logged and leave the records as they are.
std::size_t settle_interrupted_changes(const StartupPort& platform, const history::HistoryStore& history,
                                       const history::InterruptedSettling& settling);

}  // namespace quillfern::core::startup
