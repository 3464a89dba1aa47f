#pragma once

#include <cstdint>

#include "vesk/xplat/scheduling/MillisecondClock.h"

namespace vesk {

// The speed of one direction (upload or download) and the throttling sleep that holds it to a
// target rate.
// Threads: none of its own; its aggregator calls it under the aggregator's mutex.
class StatsSample {
public:
    explicit StatsSample(MillisecondClock clock);

    // Records `bytes` just transferred and answers how long, in milliseconds, the recording thread
    // should sleep to hold the target (0 without a target).
    int64_t recordChunk(uint64_t bytes);
    // Bytes per second, as a moving average over about 1.5 seconds.
    double getAverageSpeed() const;
    // Bytes per second; 0 means no target.
    uint64_t getTargetSpeed() const;
    // `value` in units of 1024 bytes per second. Restarts the controller; 0 also ends throttling.
    void setTargetSpeed(uint64_t value);
    int64_t getSleepMillis() const { return sleepMillis; }

private:
    MillisecondClock clock_;
    uint64_t bytesSinceLastSample = 0;
    int64_t lastSampleTime;
    uint64_t targetSpeed = 0;
    double averageSpeed = 0.0;
    int64_t sleepMillis = 0;
    int64_t integral = 0;
};

}  // namespace vesk
