/*
 * Moves bytes from an input stream into a fixed-size ring on the thread that calls run, while a
 * consumer drains the ring through take. One mutex guards the ring and the end, failure and close
 * flags. run waits on room_ while the ring is full, and take wakes it after freeing space in a
 * full ring. After each read the listener is called outside the lock, and close stops both sides.
 */
#include "platform/urlsession/BodyStreamPump.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::urlsession {

BodyStreamPump::BodyStreamPump(std::shared_ptr<InputStream> stream, size_t capacity)
    : stream_(std::move(stream)), ring_(std::max<size_t>(capacity, 1)) {}

void BodyStreamPump::run() {
    if (!stream_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            atEnd_ = true;
        }
        notifyListener();
        return;
    }
    stream_->open();
    std::vector<uint8_t> chunk(kReadSize);
    for (;;) {
        size_t want = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return closed_ || size_ < ring_.size(); });
            if (closed_) break;
            // Reads at most the free space, so the write below never overwrites unread bytes.
            want = std::min(kReadSize, ring_.size() - size_);
        }
        // The read runs without the lock so take and close can proceed meanwhile. A close during
        // the read is seen afterwards, and its bytes are dropped.
        const long got = stream_->read(chunk.data(), want);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) break;
            if (got > 0) {
                // A stream that answers more than it was asked for is taken at its word only
                // as far as the buffer it was given.
                const size_t count = std::min(static_cast<size_t>(got), want);
                // Tail is where free space starts. With capacity 8, head 6 and size 1, tail is 7:
                // a 3-byte count copies 1 byte there and wraps 2 bytes to index 0.
                size_t tail = (head_ + size_) % ring_.size();
                const size_t first = std::min(count, ring_.size() - tail);
                std::memcpy(ring_.data() + tail, chunk.data(), first);
                std::memcpy(ring_.data(), chunk.data() + first, count - first);
                size_ += count;
                bytesRead_ += count;
            } else if (got == 0) {
                atEnd_ = true;
            } else {
                failed_ = true;
            }
        }
        notifyListener();
        if (got <= 0) break;
    }
    stream_->close();
}

void BodyStreamPump::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        listener_ = nullptr;
    }
    room_.notify_all();
}

uint64_t BodyStreamPump::bytesRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesRead_;
}

cfnetwork::StreamedBody::Taken BodyStreamPump::take(uint8_t* buffer, size_t length) {
    Taken taken;
    bool wasFull = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || failed_) {
            taken.failed = true;
            return taken;
        }
        // Only a take from a full ring can unblock the pump, because it waits only while size
        // equals capacity.
        wasFull = size_ == ring_.size();
        const size_t count = std::min(length, size_);
        const size_t first = std::min(count, ring_.size() - head_);
        std::memcpy(buffer, ring_.data() + head_, first);
        std::memcpy(buffer + first, ring_.data(), count - first);
        head_ = (head_ + count) % ring_.size();
        size_ -= count;
        taken.count = count;
        // The end is reported only once every buffered byte has been taken.
        taken.atEnd = atEnd_ && size_ == 0;
    }
    if (wasFull && taken.count > 0) room_.notify_one();
    return taken;
}

void BodyStreamPump::setAvailabilityListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) listener_ = std::move(listener);
}

void BodyStreamPump::notifyListener() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listener_;
    }
    if (listener) listener();
}

}  // namespace platform::urlsession
