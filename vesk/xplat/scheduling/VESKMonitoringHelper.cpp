/*
 * Measures this process's CPU use as a percentage of one core from CPU and wall time samples, and
 * its resident memory from /proc/self/statm. The constructor takes the first sample, so a later
 * getCPUUsage has a baseline. Two samples are kept. The latest is replaced only once more than 100
 * ms of wall time has passed since it was taken. The percentage is always measured from the
 * previous one, so the interval is not a tiny one.
 */
#include "vesk/xplat/scheduling/VESKMonitoringHelper.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace vesk {

namespace {
// 100000 µs is 100 ms, the least wall time between the samples that are kept.
constexpr uint64_t kSampleRollover = 100000;  // microseconds

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

uint64_t toMicros(const timeval& value) {
    // For example, 2 s and 500 µs give 2000500 µs.
    return static_cast<uint64_t>(value.tv_sec) * 1000000u + static_cast<uint64_t>(value.tv_usec);
}
}  // namespace

VESKMonitoringHelper::VESKMonitoringHelper() { getCPUUsage(); }

bool VESKMonitoringHelper::readTimes(uint64_t& cpuMicros, uint64_t& wallMicros) {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return false;
    }
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return false;
    }
    cpuMicros = toMicros(usage.ru_utime) + toMicros(usage.ru_stime);
    wallMicros = toMicros(now);
    return true;
}

double VESKMonitoringHelper::getCPUUsage() {
    uint64_t cpu = 0;
    uint64_t wall = 0;
    if (!readTimes(cpu, wall)) {
        return 0.0;
    }
    // A latest wall time of zero means no sample has been kept yet. This one becomes both samples
    // and reports 0.0.
    if (latestWallTime_ == 0) {
        latestWallTime_ = previousWallTime_ = wall;
        latestCpuTime_ = previousCpuTime_ = cpu;
        return 0.0;
    }
    // Example: previous at 0, latest at 1000000 and now 1200000 µs. The latest becomes the
    // previous, and 100000 µs of CPU over the 200000 µs gives 50%.
    if (wall > latestWallTime_ && wall - latestWallTime_ > kSampleRollover) {
        previousWallTime_ = latestWallTime_;
        previousCpuTime_ = latestCpuTime_;
        latestWallTime_ = wall;
        latestCpuTime_ = cpu;
        return static_cast<double>(cpu - previousCpuTime_) * 100.0 / static_cast<double>(wall - previousWallTime_);
    }
    // A wall clock that stepped back gives no meaningful interval either.
    if (wall <= previousWallTime_) {
        return 0.0;
    }
    // Within 100 ms of the latest sample, the rate is still taken from the previous one. Previous
    // 1000000 and now 1050000 give a 50000 µs interval.
    return static_cast<double>(cpu - previousCpuTime_) * 100.0 / static_cast<double>(wall - previousWallTime_);
}

uint64_t VESKMonitoringHelper::getMemoryUsage() {
    const std::unique_ptr<FILE, FileCloser> statm(std::fopen("/proc/self/statm", "re"));
    if (!statm) {
        // The largest value stands for a reading that could not be made.
        return std::numeric_limits<uint64_t>::max();
    }
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    const int read = std::fscanf(statm.get(), "%llu %llu", &sizePages, &residentPages);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (read != 2 || pageSize <= 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    // For example, 1000 resident pages of 4096 bytes give 4096000 bytes.
    return residentPages * static_cast<uint64_t>(pageSize);
}

}  // namespace vesk
