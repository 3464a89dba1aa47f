/* The records a thread-count strategy hands to the client's monitor callback. Their layouts cross
 * the flat interface, so they are fixed to the byte. Usable from C.
 *
 * A record is due at most once per the configuration's monitorInterval (never when it is 0), and
 * goes to the monitor callback of the transfer whose request is being handed to a worker at that
 * moment. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Which record, if any, a strategy has ready. */
#ifdef __cplusplus
enum vesk_monitor_callback_selector : int32_t {
#else
typedef int32_t vesk_monitor_callback_selector;
enum {
#endif
    VESK_MONITOR_NONE = 0,
    VESK_MONITOR_ADAPTIVE_STRATEGY = 1,
    VESK_MONITOR_FIXED_THREADS_STRATEGY = 2
};

/* Selector 1, 56 bytes. Speeds in bytes per second (moving averages), memory in bytes, CPU in
 * percent of one core. The adaptive strategy measures CPU and memory once, when the engine is
 * created, so those two fields keep the figures of that moment. */
typedef struct vesk_monitor_adaptive_strategy {
    uint64_t totalSpeed; /* upload plus download */
    uint64_t uploadSpeed;
    uint64_t downloadSpeed;
    uint32_t workProviderCount;  /* transfers in the engine's queues */
    uint32_t workerCount;        /* running workers */
    uint32_t currentThreadCount; /* the strategy's current thread count */
    int32_t cpuUsage;
    uint64_t memoryUsage;      /* resident size */
    uint32_t lastReason;       /* 1 refused at the minimum, 2 probe, 3 speed comparison, 6 unstable,
                                  7 too soon */
    int32_t decisionDirection; /* -1 after a decrease, 1 after an increase, else 0 */
} vesk_monitor_adaptive_strategy;

/* Selector 2, 48 bytes; CPU and memory are measured for each record. */
typedef struct vesk_monitor_fixed_threads_strategy {
    uint64_t totalSpeed;
    uint64_t uploadSpeed;
    uint64_t downloadSpeed;
    uint32_t workProviderCount;
    uint32_t workerCount;
    uint32_t targetThreadCount;
    int32_t cpuUsage;
    uint64_t memoryUsage;
} vesk_monitor_fixed_threads_strategy;

#ifdef __cplusplus
#define VESK_MONITOR_STATIC_ASSERT static_assert
#else
#define VESK_MONITOR_STATIC_ASSERT _Static_assert
#endif

VESK_MONITOR_STATIC_ASSERT(sizeof(vesk_monitor_adaptive_strategy) == 56, "adaptive monitor record is 56 bytes");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, uploadSpeed) == 8, "uploadSpeed");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, downloadSpeed) == 16, "downloadSpeed");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, workProviderCount) == 24, "workProviderCount");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, workerCount) == 28, "workerCount");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, currentThreadCount) == 32, "currentThreadCount");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, cpuUsage) == 36, "cpuUsage");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, memoryUsage) == 40, "memoryUsage");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, lastReason) == 48, "lastReason");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_adaptive_strategy, decisionDirection) == 52, "decisionDirection");

VESK_MONITOR_STATIC_ASSERT(sizeof(vesk_monitor_fixed_threads_strategy) == 48,
                           "fixed-threads monitor record is 48 bytes");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_fixed_threads_strategy, workProviderCount) == 24, "workProviderCount");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_fixed_threads_strategy, workerCount) == 28, "workerCount");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_fixed_threads_strategy, targetThreadCount) == 32, "targetThreadCount");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_fixed_threads_strategy, cpuUsage) == 36, "cpuUsage");
VESK_MONITOR_STATIC_ASSERT(offsetof(vesk_monitor_fixed_threads_strategy, memoryUsage) == 40, "memoryUsage");

#undef VESK_MONITOR_STATIC_ASSERT
