#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Waits, bounded, until `condition` holds, polling every `poll`; false when `limit` ran out first.
// For outcomes that come from threads the test does not own (engine workers, servers, children).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace testsupport
