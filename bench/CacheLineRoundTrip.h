#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// How long one cache line takes to go from a processor to another and back, for the processors a
// run may use: an engine that hands each request between threads pays it many times a request, so
// a run on few processors of a virtual machine is read against it (bench/README.md).
namespace benchsupport {

struct RoundTrips {
    int pairs = 0;         // 0 when the run may use a single processor
    double fastestNs = 0;  // per round trip
    double medianNs = 0;
    double slowestNs = 0;
    std::string fastestPair;
    std::string slowestPair;
};

namespace detail {

inline bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Nanoseconds per round trip of one line between `a` and `b`, each side on a thread of its own
// (the caller's own affinity stays as it was); 0 when a thread cannot be placed or the trips
// outlast a second (a processor busy with something else: no figure rather than a wait).
inline double roundTrip(int a, int b, int trips) {
    struct alignas(64) Line {
        std::atomic<int64_t> value{0};
        std::atomic<bool> failed{false};
    } line;
    double nanoseconds = 0;
    std::thread answerer([&] {
        if (!pinTo(b)) {
            line.failed = true;
            return;
        }
        for (int64_t i = 0; i < trips; ++i) {
            while (line.value.load(std::memory_order_acquire) != 2 * i + 1) {
                if (line.failed.load(std::memory_order_relaxed)) return;
            }
            line.value.store(2 * i + 2, std::memory_order_release);
        }
    });
    std::thread asker([&] {
        if (!pinTo(a)) {
            line.failed = true;
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto giveUp = start + std::chrono::seconds(1);
        for (int64_t i = 0; i < trips; ++i) {
            if (i % 256 == 255 && std::chrono::steady_clock::now() > giveUp) {
                line.failed = true;
                return;
            }
            line.value.store(2 * i + 1, std::memory_order_release);
            // An answerer that has lost its processor is waited for only until the second is up.
            for (uint32_t spins = 1; line.value.load(std::memory_order_acquire) != 2 * i + 2; ++spins) {
                if (line.failed.load(std::memory_order_relaxed)) return;
                if (spins % 4096 == 0 && std::chrono::steady_clock::now() > giveUp) {
                    line.failed = true;
                    return;
                }
            }
        }
        nanoseconds = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    });
    asker.join();
    answerer.join();
    return line.failed ? 0 : nanoseconds / trips;
}

// The fastest of a few batches: a thread that loses its processor for a moment (to nginx, say)
// stalls one batch, not the figure.
inline double fastestBatch(int a, int b, int trips) {
    constexpr int kBatches = 5;
    double fastest = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        const double ns = roundTrip(a, b, std::max(1, trips / kBatches));
        if (ns > 0 && (fastest == 0 || ns < fastest)) fastest = ns;
    }
    return fastest;
}

}  // namespace detail

// Every pair of the processors this process may run on, `trips` round trips each.
inline RoundTrips cacheLineRoundTrips(int trips) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    RoundTrips result;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return result;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    struct Pair {
        double ns;
        std::string name;
    };
    std::vector<Pair> measured;
    for (size_t i = 0; i < cpus.size(); ++i) {
        for (size_t j = i + 1; j < cpus.size(); ++j) {
            const double ns = detail::fastestBatch(cpus[i], cpus[j], trips);
            if (ns > 0) measured.push_back({ns, std::to_string(cpus[i]) + "-" + std::to_string(cpus[j])});
        }
    }
    if (measured.empty()) return result;
    std::sort(measured.begin(), measured.end(), [](const Pair& x, const Pair& y) { return x.ns < y.ns; });
    result.pairs = static_cast<int>(measured.size());
    result.fastestNs = measured.front().ns;
    result.fastestPair = measured.front().name;
    result.medianNs = measured[measured.size() / 2].ns;
    result.slowestNs = measured.back().ns;
    result.slowestPair = measured.back().name;
    return result;
}

}  // namespace benchsupport
