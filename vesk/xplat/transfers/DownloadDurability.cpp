#include "vesk/xplat/transfers/DownloadDurability.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/OwnThreadMark.h"
#include "vesk/xplat/core/VeskError.h"

namespace vesk {

DownloadDurability::StartThread DownloadDurability::plainThread() { return OwnThreadMark::starterFor(nullptr); }

DownloadDurability::DownloadDurability(Synchronise synchronise, Store store, Failed failed, Token token,
                                       uint64_t byteBound, std::chrono::milliseconds delay, MillisecondClock clock,
                                       StartThread startThread)
    : synchronise_(std::move(synchronise)),
      store_(std::move(store)),
      failed_(std::move(failed)),
      token_(std::move(token)),
      clock_(std::move(clock)),
      startThread_(std::move(startThread)),
      waitingChunks_(byteBound, delay) {}

DownloadDurability::~DownloadDurability() { stop(); }

ChunkRecordBatch::Clock::time_point DownloadDurability::now() const {
    // The batch compares only ages, so the injected clock's epoch does not matter.
    return ChunkRecordBatch::Clock::time_point(std::chrono::milliseconds(clock_()));
}

void DownloadDurability::noteWritten() {
    MutexGuard guard(batchMutex_);
    unsynchronised_ = true;
}

void DownloadDurability::noteChunk(uint64_t firstByte, uint64_t length) {
    bool due = false;
    bool firstOfGroup = false;
    bool flushHere = false;
    {
        MutexGuard guard(batchMutex_);
        // Also without records the file is synchronised in groups as its chunks finish: the disk
        // writes the file while it downloads, and the synchronisation the end needs finds at most
        // one group's bytes still to write.
        unsynchronised_ = true;
        const auto at = now();
        firstOfGroup = waitingChunks_.empty();
        waitingChunks_.add(firstByte, length, at);
        due = waitingChunks_.isDue(at);
        if (!flusher_.joinable() && !flusherStopping_ && !flusherMissing_) {
            try {
                flusher_ = startThread_([this] { flusherLoop(); });
            } catch (const std::system_error& e) {
                VESK_LOG_ERROR("ChunkedDownload %lu: no flusher thread (%s); chunks are recorded by their workers",
                               token_(), e.what());
                flusherMissing_ = true;
            }
        }
        flushHere = due && flusherMissing_;
    }
    if (flushHere) {
        flush();
    } else if (due || firstOfGroup) {
        // A flusher with no group waits without a deadline: the first chunk of the next one gives
        // it that group's, or the group would wait for a later chunk to find it due (none may
        // come while the other chunks are slow).
        flushDue_.notify_one();
    }
}

void DownloadDurability::flush(bool reportFailure) {
    std::optional<Synchronisation> failure;
    {
        MutexGuard flushing(flushMutex_);
        std::vector<uint64_t> firstBytes;
        bool written = false;
        {
            MutexGuard guard(batchMutex_);
            // Taken before the synchronisation begins: only bytes written before it are sure to
            // be on the disk after it.
            firstBytes = waitingChunks_.take();
            written = unsynchronised_;
            unsynchronised_ = false;
        }
        if (!failure_ && (written || !firstBytes.empty())) {
            Synchronisation synchronised = synchronise_();
            if (synchronised.abandoned) {
                return;
            }
            if (synchronised.error == VESK_ERROR_NONE) {
                store_(firstBytes);
            } else {
                // Kept before the lock goes: a flush that takes it next finds nothing left to
                // write, and must not take that for a file that is safe on the disk.
                failure_ = std::move(synchronised);
            }
        }
        failure = failure_;
    }
    if (failure && reportFailure) {
        failed_(VeskError::MakeShared(failure->error, failure->errorText));
    }
}

void DownloadDurability::flushSoon() {
    bool here = false;
    {
        MutexGuard guard(batchMutex_);
        here = !flusher_.joinable() || flusherStopping_;
        flushAsked_ = !here;
    }
    if (here) {
        flush();
        return;
    }
    flushDue_.notify_one();
}

void DownloadDurability::flusherLoop() {
    std::unique_lock<Mutex> lock(batchMutex_);
    while (!flusherStopping_) {
        const auto at = now();
        if (flushAsked_ || waitingChunks_.isDue(at)) {
            flushAsked_ = false;
            lock.unlock();
            flush();
            lock.lock();
            continue;
        }
        if (waitingChunks_.empty()) {
            flushDue_.wait(lock);
        } else {
            // Measured on the injected clock, waited for on the real one.
            flushDue_.wait_for(lock, waitingChunks_.deadline() - at);
        }
    }
}

void DownloadDurability::stop() {
    {
        MutexGuard guard(batchMutex_);
        flusherStopping_ = true;
    }
    flushDue_.notify_all();
    if (flusher_.joinable()) {
        flusher_.join();
    }
}

void DownloadDurability::replaceFile(const std::function<void()>& replace) {
    // Not while a flush is between its synchronisation and its records: those would name bytes
    // that are no longer in the file.
    MutexGuard flushing(flushMutex_);
    replace();
    MutexGuard guard(batchMutex_);
    waitingChunks_.clear();
    unsynchronised_ = false;
}

}  // namespace vesk
