#pragma once

#include <cstdint>
#include <memory>

#include <boost/function.hpp>

#include "vesk/mac/ThreadPool.h"

namespace vesk {

class ThreadPoolFactory {
public:
    // The platform's pool, owned by the caller. Every `addWorker` runs `workerFunction` once on a
    // thread of its own; `timerFunction` runs about once a second from the first `addWorker` on,
    // so that work queued while no worker runs is always picked up. The thread counts are the
    // scheduler's business and are not used here. Every thread of the pool carries the mark of
    // `owner` (OwnThreadMark; null: none) for its whole life.
    static std::unique_ptr<ThreadPool> create(const boost::function<void()>& workerFunction,
                                              const boost::function<void()>& timerFunction, uint32_t minimumThreadCount,
                                              uint32_t maximumThreadCount, const void* owner = nullptr);
};

}  // namespace vesk
