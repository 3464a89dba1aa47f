/*
 * Makes the two clocks as stateless lambdas, so every copy reads the same source.
 */
#include "vesk/xplat/scheduling/MillisecondClock.h"

#include <chrono>

#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {

MillisecondClock wallClockMilliseconds() {
    return [] { return VESKUtils::getTime(); };
}

MillisecondClock steadyClockMilliseconds() {
    return [] {
        // The cast truncates, dropping any part below a millisecond.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

}  // namespace vesk
