#pragma once

#include <sys/resource.h>

// CPU seconds (user + system) as the benchmarks count them: a finished child's from wait4, this
// process's own (every thread) from getrusage.
namespace benchsupport {

inline double cpuOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double selfCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuOf(usage);
}

}  // namespace benchsupport
