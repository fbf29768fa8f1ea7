#pragma once
// Settles as the application's start does: the interrupted-record settling begun first, then the
// history read once under it, handed to `settle`; the operation ends when `settle` returns.
#include "core/history/service.hpp"
#include "core/history/settling.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace quillfern::test {

template <typename Settle>
std::size_t settle_as_the_start_does(const core::history::HistoryStore& store, core::shared::operation::OperationCoordinator& coordinator,
                                     Settle&& settle) {
    auto operation = coordinator.begin(core::shared::operation::OperationKind::InterruptedRecordSettling);
    if (!operation) {
        ADD_FAILURE() << operation.error().diagnostic;
        return 0;
    }
    auto records = store.list_records();
    if (!records) {
        ADD_FAILURE() << records.error().diagnostic;
        return 0;
    }
    const std::size_t settled = settle(core::history::InterruptedSettling{*operation, *records});
    operation->mark_completed();
    return settled;
}

}  // namespace quillfern::test
