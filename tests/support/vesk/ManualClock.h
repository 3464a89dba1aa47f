#pragma once

#include <atomic>
#include <cstdint>

#include "vesk/xplat/scheduling/MillisecondClock.h"

namespace vesktest {

// A clock the test advances by hand, for the classes that read the time through a MillisecondClock.
class ManualClock {
public:
    explicit ManualClock(int64_t start = 1'000'000'000) : now_(start) {}
    vesk::MillisecondClock clock() {
        return [this] { return now_.load(); };
    }
    void advance(int64_t milliseconds) { now_ += milliseconds; }
    int64_t now() const { return now_.load(); }

private:
    std::atomic<int64_t> now_;
};

}  // namespace vesktest
