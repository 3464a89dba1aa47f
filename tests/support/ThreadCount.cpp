/*
 * Counts this process's threads from the Linux /proc task list and waits until that count stops
 * changing.
 */
#include "tests/support/ThreadCount.h"

#include <filesystem>
#include <thread>

namespace testsupport {

size_t threadCount() {
    size_t count = 0;
    // Each entry of /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::optional<size_t> settledThreadCount(std::chrono::milliseconds still, std::chrono::milliseconds limit) {
    constexpr auto kStep = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t count = threadCount();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kStep);
        const size_t now = threadCount();
        if (now != count) {
            count = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= still) {
            return count;
        }
    }
    // Reached when the count kept changing until the limit ran out.
    return std::nullopt;
}

}  // namespace testsupport
