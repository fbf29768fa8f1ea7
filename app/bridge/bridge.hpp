#pragma once
// The seam between the hosts (loopback HTTP, GTK window) and the command bridge.
// Hosts turn their transport's requests into BridgeRequests and deliver BridgeResponses back;
// the bridge owns the command registry, decoding, encoding and the event hub.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillfern::app::bridge {

// The largest JSON request body decoded on the thread that delivers it (a synchronous command's,
// within Bridge::invoke): decoding it takes well under a millisecond, less than handing it to another
// thread and back. A larger one is decoded on a worker of its own, never on the caller's thread nor
// on the threads that run the commands' tasks.
inline constexpr std::size_t max_inline_body_bytes = 16 * 1024;

struct BridgeRequest {
    std::string command;                        // "list_disks", ... (application commands only)
    std::string body;                           // JSON arguments, or raw bytes for the raw-byte command
    std::map<std::string, std::string> headers; // lower-case names; a "content-type" of
                                                // application/octet-stream marks a raw-byte body
};

struct BridgeResponse {
    enum class Kind {
        Ok,            // body: compact JSON result
        CommandError,  // body: CommandError JSON
        Rejected,      // body: the shell's own rejection text (plain)
    };
    Kind kind = Kind::Ok;
    std::string body;
};

// One event as delivered to the hosts: name and compact JSON payload.
struct BridgeEvent {
    std::string name;
    std::string payload;
};

// An event-stream subscription; dropping it unsubscribes.
class EventSubscription {
public:
    virtual ~EventSubscription() = default;
};

class Bridge {
public:
    virtual ~Bridge() = default;
    // Never blocks the caller for long: synchronous commands with a raw-byte body or a JSON body of at
    // most max_inline_body_bytes answer before returning, the rest call `done` later from a worker thread.
    virtual void invoke(BridgeRequest request, std::function<void(BridgeResponse)> done) = 0;
    // `deliver` is called from any thread and must not block; each subscriber has its own bounded queue.
    virtual std::unique_ptr<EventSubscription> subscribe(std::function<void(const BridgeEvent&)> deliver) = 0;
    // Emits an event of the shell's own (e.g. "updater-progress") to every subscriber; never blocks.
    // A failure is logged, never reported. (Not pure, so that stand-ins of the bridge need not define it.)
    virtual void emit(const BridgeEvent& /*event*/) {}
};

}  // namespace quillfern::app::bridge
