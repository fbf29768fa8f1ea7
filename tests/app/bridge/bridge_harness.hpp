#pragma once
// Test helpers: invoke a Bridge and wait for its single answer; a recording stand-in for the
// operation coordinator behind the OperationControl seam.
#include "app/bridge/bridge.hpp"
#include "app/commands/operation_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillfern::test {

struct Answer {
    app::bridge::BridgeResponse response;
    std::thread::id thread;
    bool before_return = false;  // answered inside invoke (a synchronous command)
    int count = 0;               // how many answers arrived (must be 1)
};

// Invokes `command` and waits (generously; CI machines may be loaded) for its answer.
inline Answer call(app::bridge::Bridge& bridge, std::string command, std::string body = {},
                   std::map<std::string, std::string> headers = {}) {
    struct Shared {
        std::mutex mutex;
        int count = 0;
        bool returned = false;
        std::promise<Answer> promise;
    };
    auto shared = std::make_shared<Shared>();
    auto future = shared->promise.get_future();
    bridge.invoke(app::bridge::BridgeRequest{std::move(command), std::move(body), std::move(headers)},
                  [shared](app::bridge::BridgeResponse response) {
                      std::lock_guard lock(shared->mutex);
                      if (++shared->count > 1) {
                          ADD_FAILURE() << "answered more than once";
                          return;
                      }
                      shared->promise.set_value(
                          Answer{std::move(response), std::this_thread::get_id(), !shared->returned, 1});
                  });
    {
        std::lock_guard lock(shared->mutex);
        shared->returned = true;
    }
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return Answer{};
    }
    return future.get();
}

// Records cancels and dispatch holds, and models the coordinator's contract for held tickets: a
// cancel that finds no running operation of its kind while a ticket of that kind is held is kept
// for the holder's next begin; without a ticket it is forgotten.
class RecordingControl final : public app::commands::operations::OperationControl {
public:
    using Kind = app::commands::operations::CancellableKind;

    void cancel(Kind kind) override {
        std::lock_guard lock(mutex_);
        cancels_.push_back(kind);
        if (running_[kind]) {
            cancelled_[kind] = true;
        } else if (holds_[kind] > 0) {
            pending_[kind] = true;
        }
    }

    app::commands::operations::DispatchHold hold_dispatch(Kind kind) override {
        std::lock_guard lock(mutex_);
        ++holds_[kind];
        ++holds_taken_;
        return app::commands::operations::DispatchHold(std::make_unique<Hold>(this, kind));
    }

    // The operation's begin: false when a cancel is waiting for it.
    bool begin(Kind kind) {
        std::lock_guard lock(mutex_);
        if (std::exchange(pending_[kind], false)) return false;
        running_[kind] = true;
        return true;
    }

    std::vector<Kind> cancels() const {
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    int holds(Kind kind) const {
        std::lock_guard lock(mutex_);
        auto found = holds_.find(kind);
        return found == holds_.end() ? 0 : found->second;
    }
    int holds_taken() const {
        std::lock_guard lock(mutex_);
        return holds_taken_;
    }

private:
    struct Hold final : app::commands::operations::DispatchHold::Held {
        Hold(RecordingControl* owner, Kind kind) : owner(owner), kind(kind) {}
        ~Hold() override {
            std::lock_guard lock(owner->mutex_);
            if (--owner->holds_[kind] == 0) owner->pending_[kind] = false;
        }
        RecordingControl* owner;
        Kind kind;
    };

    mutable std::mutex mutex_;
    std::vector<Kind> cancels_;
    std::map<Kind, int> holds_;
    std::map<Kind, bool> pending_;
    std::map<Kind, bool> running_;
    std::map<Kind, bool> cancelled_;
    int holds_taken_ = 0;
};

}  // namespace quillfern::test
