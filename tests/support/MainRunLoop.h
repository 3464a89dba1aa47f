#pragma once

#include <chrono>
#include <functional>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopSource.h"

namespace testsupport {

// Runs the main run loop (on the test's thread, the main one) until `condition` holds after a turn,
// at most `limit`; false when the limit ran out first. Between turns the loop sleeps until work is
// posted to it (or a short slice passes), so nothing is polled in a busy loop.
inline bool runMainLoopUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    platform::RunLoop& loop = platform::RunLoop::main();
    // Keeps the loop waiting for posts instead of returning at once when it has nothing to do.
    auto keepAlive = platform::RunLoopSource::create([] {});
    loop.addSource(keepAlive, platform::RunLoop::kDefaultMode);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool met = condition();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        loop.runInMode(platform::RunLoop::kDefaultMode, 0.05, true);
        met = condition();
    }
    loop.removeSource(keepAlive, platform::RunLoop::kDefaultMode);
    keepAlive->invalidate();
    return met;
}

}  // namespace testsupport
