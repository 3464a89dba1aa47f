/*
 * Builds the platform pool, dropping the minimum and maximum thread counts, fixing the timer
 * interval at one second and passing the owner through.
 */
#include "vesk/mac/ThreadPoolFactory.h"

#include "vesk/mac/MacThreadPool.h"

namespace vesk {

std::unique_ptr<ThreadPool> ThreadPoolFactory::create(const boost::function<void()>& workerFunction,
                                                      const boost::function<void()>& timerFunction, uint32_t, uint32_t,
                                                      const void* owner) {
    return std::make_unique<MacThreadPool>(workerFunction, timerFunction, std::chrono::seconds(1), owner);
}

}  // namespace vesk
