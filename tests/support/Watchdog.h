#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

// Runs `work` on a thread of its own and waits for it for at most `limit`. A deadlock ends the
// test binary with a message instead of hanging it: the stuck thread cannot be taken back.
inline void runWithWatchdog(const char* what, std::chrono::seconds limit, const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread runner([&] {
        work();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        doneChanged.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!doneChanged.wait_for(lock, limit, [&] { return done; })) {
        std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock)\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    lock.unlock();
    runner.join();
}

}  // namespace testsupport
