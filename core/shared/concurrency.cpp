/*
 * Counts the processors open to the process and runs a batch of worker threads that have all ended
 * before the call returns.
 */
#include "core/shared/concurrency.hpp"

#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace quillfern::core::shared::concurrency {

std::size_t available_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    const unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown.
    return count == 0 ? 1 : count;
}

std::size_t run_scoped_workers(std::size_t count, const std::function<void(std::size_t index)>& work,
                               const std::function<void(std::size_t started)>& meanwhile) {
    std::vector<std::jthread> threads;  // joined on every way out
    // With the room reserved, emplace_back never has to move running threads to new storage.
    threads.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        try {
            threads.emplace_back(work, index);
        } catch (...) {
            break;  // the system refused a thread
        }
    }
    if (meanwhile) meanwhile(threads.size());
    // The count is taken before the vector's destructor joins the threads.
    return threads.size();
}

}  // namespace quillfern::core::shared::concurrency
