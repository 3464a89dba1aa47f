/*
 * Records each transferred block into the upload or download sample and publishes that sample's
 * average speed to an atomic, so speeds are read without the mutex. It then sleeps the calling
 * thread for the throttle delay the sample returned. The sleep begins after the recording section
 * has released the mutex, and waits on a condition variable that onDestroy wakes. Targets are read
 * and set under the same mutex as the samples.
 */
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"

#include <chrono>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/DeferredDiagnostics.h"

namespace vesk {

VESKStatsAggregatorImpl::VESKStatsAggregatorImpl(MillisecondClock clock) : upload(clock), download(clock) {}

void VESKStatsAggregatorImpl::recordChunk(uint64_t bytes, bool isUpload) {
    // The delay is decided inside the section but served outside it, so other threads can record
    // and read targets meanwhile.
    int64_t sleep = 0;
    {
        // The samples log under this std::mutex: the section holds their lines until it is released.
        DeferredDiagnostics diagnostics;
        std::lock_guard<std::mutex> lock(mutex_);
        StatsSample& sample = isUpload ? upload : download;
        sleep = sample.recordChunk(bytes);
        (isUpload ? uploadSpeed_ : downloadSpeed_).store(static_cast<uint64_t>(sample.getAverageSpeed()));
    }
    // Delays under 1 ms are not slept or logged.
    if (sleep >= 1) {
        VESK_LOG(VESK_LOG_LEVEL_INFO, "StatsAggregator sleeping for %lld", static_cast<long long>(sleep));
        safeSleep(sleep);
    }
}

uint64_t VESKStatsAggregatorImpl::getUploadSpeed() { return uploadSpeed_.load(); }

uint64_t VESKStatsAggregatorImpl::getDownloadSpeed() { return downloadSpeed_.load(); }

uint64_t VESKStatsAggregatorImpl::getTargetUploadSpeed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return upload.getTargetSpeed();
}

uint64_t VESKStatsAggregatorImpl::getTargetDownloadSpeed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return download.getTargetSpeed();
}

void VESKStatsAggregatorImpl::setTargetSpeeds(uint64_t uploadTarget, uint64_t downloadTarget) {
    // Under the mutex: workers update the same samples while recording.
    std::lock_guard<std::mutex> lock(mutex_);
    upload.setTargetSpeed(uploadTarget);
    download.setTargetSpeed(downloadTarget);
}

void VESKStatsAggregatorImpl::safeSleep(int64_t milliseconds) {
    // The deadline is fixed before the mutex is taken, so time spent waiting for the mutex counts
    // toward the sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(mutex_);
    // A wake that is neither the deadline nor a shutdown waits again for the same deadline. A
    // sleep that starts after onDestroy returns at once.
    while (!destroyed) {
        if (wakeUp_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
}

void VESKStatsAggregatorImpl::onDestroy() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // It is set under the mutex, so a sleeper between its check and its wait cannot miss the
        // notification below.
        destroyed = true;
    }
    wakeUp_.notify_all();
}

}  // namespace vesk
