#pragma once

// The records a thread-count strategy hands to the client's monitor callback. Their layouts cross
// the flat interface, so they are fixed to the byte.

#include <cstddef>
#include <cstdint>

// Which record, if any, a strategy has ready.
enum vesk_monitor_callback_selector : int32_t {
    VESK_MONITOR_NONE = 0,
    VESK_MONITOR_ADAPTIVE_STRATEGY = 1,
    VESK_MONITOR_FIXED_THREADS_STRATEGY = 2,
};

// Selector 1, 56 bytes. Speeds in bytes per second, memory in bytes, CPU in percent of one core.
struct vesk_monitor_adaptive_strategy {
    uint64_t totalSpeed;
    uint64_t uploadSpeed;
    uint64_t downloadSpeed;
    uint32_t workProviderCount;   // transfers in the scheduler's queues
    uint32_t workerCount;         // running workers
    uint32_t currentThreadCount;  // the strategy's current thread count
    int32_t cpuUsage;
    uint64_t memoryUsage;
    uint32_t lastReason;          // 1 refused at the minimum, 2 probe, 3 speed comparison, 6 unstable, 7 too soon
    int32_t decisionDirection;    // -1 after a decrease, 1 after an increase, else 0
};

// Selector 2, 48 bytes.
struct vesk_monitor_fixed_threads_strategy {
    uint64_t totalSpeed;
    uint64_t uploadSpeed;
    uint64_t downloadSpeed;
    uint32_t workProviderCount;
    uint32_t workerCount;
    uint32_t targetThreadCount;
    int32_t cpuUsage;
    uint64_t memoryUsage;
};

static_assert(sizeof(vesk_monitor_adaptive_strategy) == 56, "adaptive monitor record is 56 bytes");
static_assert(offsetof(vesk_monitor_adaptive_strategy, uploadSpeed) == 8);
static_assert(offsetof(vesk_monitor_adaptive_strategy, downloadSpeed) == 16);
static_assert(offsetof(vesk_monitor_adaptive_strategy, workProviderCount) == 24);
static_assert(offsetof(vesk_monitor_adaptive_strategy, workerCount) == 28);
static_assert(offsetof(vesk_monitor_adaptive_strategy, currentThreadCount) == 32);
static_assert(offsetof(vesk_monitor_adaptive_strategy, cpuUsage) == 36);
static_assert(offsetof(vesk_monitor_adaptive_strategy, memoryUsage) == 40);
static_assert(offsetof(vesk_monitor_adaptive_strategy, lastReason) == 48);
static_assert(offsetof(vesk_monitor_adaptive_strategy, decisionDirection) == 52);

static_assert(sizeof(vesk_monitor_fixed_threads_strategy) == 48, "fixed-threads monitor record is 48 bytes");
static_assert(offsetof(vesk_monitor_fixed_threads_strategy, workProviderCount) == 24);
static_assert(offsetof(vesk_monitor_fixed_threads_strategy, workerCount) == 28);
static_assert(offsetof(vesk_monitor_fixed_threads_strategy, targetThreadCount) == 32);
static_assert(offsetof(vesk_monitor_fixed_threads_strategy, cpuUsage) == 36);
static_assert(offsetof(vesk_monitor_fixed_threads_strategy, memoryUsage) == 40);
