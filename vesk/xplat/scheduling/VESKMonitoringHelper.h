#pragma once

#include <cstdint>

namespace vesk {

// Measures the process's CPU use (percent of one core) and resident memory for the strategies'
// monitor records.
// Threads: none of its own; its strategy calls it under the strategy's mutex.
class VESKMonitoringHelper {
public:
    // Takes the first sample.
    VESKMonitoringHelper();

    // CPU time used per wall time since an earlier sample, in percent of one core; 0.0 on the
    // first call and when a reading fails.
    double getCPUUsage();
    // Resident memory in bytes; the largest 64-bit value when it cannot be read.
    static uint64_t getMemoryUsage();

    // Process CPU time (user plus system, all threads, live and ended) and wall time, both in
    // microseconds; false when either cannot be read.
    static bool readTimes(uint64_t& cpuMicros, uint64_t& wallMicros);

private:
    uint64_t latestWallTime_ = 0;
    uint64_t latestCpuTime_ = 0;
    uint64_t previousWallTime_ = 0;
    uint64_t previousCpuTime_ = 0;
};

}  // namespace vesk
