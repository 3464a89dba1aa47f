#pragma once

#include <chrono>
#include <ctime>

namespace platform {

// A non-negative span as the kernel's timespec: a ppoll time-out, or a futex deadline given as the
// time since the monotonic clock's start (the steady clock's epoch).
inline timespec toTimespec(std::chrono::nanoseconds span) {
    const auto count = span.count();
    return timespec{static_cast<time_t>(count / 1000000000), static_cast<long>(count % 1000000000)};
}

}  // namespace platform
