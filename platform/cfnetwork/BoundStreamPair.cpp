/*
 * Connects a write stream to a read stream through one shared, bounded buffer guarded by a mutex
 * and condition variable. Each end has a StreamClient whose run-loop source, when signalled, runs
 * that end's perform on its own loop to decide which events are due. Every state change signals
 * the other end's source, and sometimes its own. The armed flags let each HasBytesAvailable or
 * CanAcceptBytes go out once until a read or write re-arms it. The read end is also a
 * StreamedBody, so libcurl can pull the written bytes without blocking.
 */
#include "platform/cfnetwork/BoundStreamPair.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/cfnetwork/CurlMultiDriver.h"
#include "platform/cfnetwork/StreamClient.h"
#include "platform/cfnetwork/StreamedBody.h"

namespace platform::cfnetwork {

namespace {

constexpr long kBrokenPipe = 32;  // EPIPE, the same number on every platform we speak for

// The buffer between the two ends.
struct PairBuffer {
    // A zero capacity becomes 1, so a writer always has room for a byte once the reader drains the
    // buffer.
    explicit PairBuffer(size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

    const size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;  // guarded by mutex; bytes[offset..] are unread
    size_t offset = 0;
    bool writeClosed = false;
    bool readClosed = false;
    bool readArmed = true;   // a HasBytesAvailable may be delivered
    bool writeArmed = true;  // a CanAcceptBytes may be delivered
    std::function<void()> listener;
    std::shared_ptr<RunLoopSource> readerSource;
    std::shared_ptr<RunLoopSource> writerSource;

    size_t unreadLocked() const { return bytes.size() - offset; }
    size_t roomLocked() const { return capacity - std::min(capacity, unreadLocked()); }

    size_t takeLocked(uint8_t* out, size_t length) {
        size_t n = std::min(length, unreadLocked());
        std::memcpy(out, bytes.data() + offset, n);
        offset += n;
        // Consumed bytes are dropped lazily: all of them once drained, or the read prefix once
        // offset passes capacity. Trace with capacity 4: write "abcd", read 3 (offset 3), write
        // "efg" into the 3 free places, then read 2. The offset is now 5, which exceeds 4, so
        // "abcde" is erased and "fg" remains at offset 0.
        if (offset == bytes.size()) {
            bytes.clear();
            offset = 0;
        } else if (offset > capacity) {
            bytes.erase(0, offset);
            offset = 0;
        }
        return n;
    }
};

// What both ends share: the stream client with its run-loop source, scheduling, and the open
// handshake, whose OpenCompleted event is delivered by the end's own `perform` on its loop.
template <typename Stream>
class BoundEnd : public Stream {
public:
    bool setClient(unsigned events, typename Stream::Callback callback) override {
        // An empty callback clears the client. Any other callback is wrapped so it receives this
        // end along with the event.
        if (!callback) return client_->setClient(events, {});
        return client_->setClient(events, [this, callback](StreamEvent e) { callback(*this, e); });
    }
    void scheduleWithRunLoop(RunLoop& loop, const std::string& mode) override { client_->schedule(loop, mode); }
    void unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) override { client_->unschedule(loop, mode); }

    bool open() override {
        // Opens only once, from NotOpen. OpenCompleted is not delivered here; perform delivers it
        // after the signal, on the end's loop.
        if (status_ != StreamStatus::NotOpen) return false;
        status_ = StreamStatus::Open;
        openPending_ = true;
        client_->signal();
        return true;
    }

protected:
    explicit BoundEnd(std::shared_ptr<PairBuffer> buffer) : buffer_(std::move(buffer)) {}

    // Called once, right after the end is made. The client holds the end weakly, so a signal still
    // pending on a loop cannot keep a dropped end alive; `source` is where the other end finds it.
    void initClient(std::weak_ptr<BoundEnd> weak, std::shared_ptr<RunLoopSource> PairBuffer::*source) {
        client_ = std::make_unique<StreamClient>([weak] {
            if (auto self = weak.lock()) self->perform();
        });
        // The other end reads this slot under the mutex, so it is written under the mutex too.
        std::lock_guard lock(buffer_->mutex);
        (*buffer_).*source = client_->source();
    }

    // Decides on the owning loop which events are due and delivers them.
    virtual void perform() = 0;

    std::shared_ptr<PairBuffer> buffer_;
    std::unique_ptr<StreamClient> client_;
    StreamStatus status_ = StreamStatus::NotOpen;  // owning thread only
    bool openPending_ = false;
};

class BoundReadEnd : public BoundEnd<ReadStream>,
                     public StreamedBody,
                     public std::enable_shared_from_this<BoundReadEnd> {
public:
    explicit BoundReadEnd(std::shared_ptr<PairBuffer> buffer) : BoundEnd(std::move(buffer)) {}
    ~BoundReadEnd() override { close(); }

    void init() { initClient(weak_from_this(), &PairBuffer::readerSource); }

    long read(uint8_t* out, size_t length) override {
        if (status_ == StreamStatus::NotOpen || status_ == StreamStatus::Closed) return -1;
        std::shared_ptr<RunLoopSource> writer;
        long n;
        {
            std::unique_lock lock(buffer_->mutex);
            // Blocks the calling thread until bytes arrive or the writer closes. If the writer has
            // closed and nothing is left, read returns 0 and the stream is at its end.
            buffer_->changed.wait(lock, [&] { return buffer_->unreadLocked() > 0 || buffer_->writeClosed; });
            if (buffer_->unreadLocked() == 0) {
                status_ = StreamStatus::AtEnd;
                return 0;
            }
            n = static_cast<long>(buffer_->takeLocked(out, length));
            // Both flags are re-armed. The reader may then be told of any remaining bytes, and the
            // writer of the room this read made.
            buffer_->readArmed = true;
            buffer_->writeArmed = true;
            writer = buffer_->writerSource;
            buffer_->changed.notify_all();
        }
        // Signals go out after the lock is released. The signal to this end's own client lets
        // perform announce remaining bytes or the end.
        if (writer) writer->signal();
        client_->signal();
        return n;
    }

    bool hasBytesAvailable() override {
        std::lock_guard lock(buffer_->mutex);
        return buffer_->unreadLocked() > 0 || buffer_->writeClosed;
    }
    StreamStatus status() override { return status_; }
    std::optional<Error> copyError() override { return std::nullopt; }

    void close() override {
        if (status_ == StreamStatus::Closed) return;
        status_ = StreamStatus::Closed;
        if (client_) client_->invalidate();
        std::shared_ptr<RunLoopSource> writer;
        {
            std::lock_guard lock(buffer_->mutex);
            // With readClosed set, a writer waiting in write wakes and fails with a broken pipe,
            // take reports failure, and the write end's perform reports the error. The listener is
            // dropped so the writer calls nothing more for this end.
            buffer_->readClosed = true;
            buffer_->listener = nullptr;
            writer = buffer_->writerSource;
            buffer_->changed.notify_all();
        }
        if (writer) writer->signal();
    }

    // StreamedBody: libcurl takes what the writer put in, on the thread that runs the HTTP stream.
    Taken take(uint8_t* out, size_t length) override {
        // Unlike read, take never waits. A count of 0 without atEnd means nothing has been written
        // yet; the writer's next listener call is the cue to try again.
        Taken taken;
        std::shared_ptr<RunLoopSource> writer;
        {
            std::lock_guard lock(buffer_->mutex);
            if (buffer_->readClosed) {
                taken.failed = true;
                return taken;
            }
            taken.count = buffer_->takeLocked(out, length);
            taken.atEnd = taken.count == 0 && buffer_->writeClosed;
            // Only a take that removed bytes re-arms and wakes the writer. It leaves readArmed
            // alone, so this path raises no HasBytesAvailable.
            if (taken.count > 0) {
                buffer_->writeArmed = true;
                writer = buffer_->writerSource;
                buffer_->changed.notify_all();
            }
        }
        if (writer) writer->signal();
        return taken;
    }

    void setAvailabilityListener(std::function<void()> listener) override {
        std::lock_guard lock(buffer_->mutex);
        buffer_->listener = std::move(listener);
    }

private:
    void perform() override {
        if (status_ == StreamStatus::Closed) return;
        // OpenCompleted goes out first. Its callback may close the stream, hence the status check
        // after it.
        if (openPending_) {
            openPending_ = false;
            client_->notify(kStreamEventOpenCompleted);
            if (status_ == StreamStatus::Closed) return;
        }
        bool bytes = false;
        bool end = false;
        {
            std::lock_guard lock(buffer_->mutex);
            if (buffer_->readArmed && buffer_->unreadLocked() > 0) {
                bytes = true;
                // Disarming allows one HasBytesAvailable per arming. The next read, write or
                // write-end close arms it again.
                buffer_->readArmed = false;
            }
            if (buffer_->unreadLocked() == 0 && buffer_->writeClosed && !endDelivered_) {
                end = true;
                endDelivered_ = true;
            }
        }
        // Events are delivered after the lock is released, because callbacks may call read or
        // hasBytesAvailable, which take the same non-recursive mutex.
        if (bytes) client_->notify(kStreamEventHasBytesAvailable);
        if (end && status_ != StreamStatus::Closed) {
            status_ = StreamStatus::AtEnd;
            client_->notify(kStreamEventEndEncountered);
        }
    }

    bool endDelivered_ = false;
};

class BoundWriteEnd : public BoundEnd<WriteStream>, public std::enable_shared_from_this<BoundWriteEnd> {
public:
    explicit BoundWriteEnd(std::shared_ptr<PairBuffer> buffer) : BoundEnd(std::move(buffer)) {}
    ~BoundWriteEnd() override { close(); }

    void init() { initClient(weak_from_this(), &PairBuffer::writerSource); }

    long write(const uint8_t* data, size_t length) override {
        // Only an open stream writes: a stream in error, at its end or closed returns -1. An empty
        // write returns 0 without touching the buffer.
        if (status_ != StreamStatus::Open) return -1;
        if (length == 0) return 0;
        std::shared_ptr<RunLoopSource> reader;
        std::function<void()> listener;
        long n;
        {
            std::unique_lock lock(buffer_->mutex);
            while (buffer_->roomLocked() == 0 && !buffer_->readClosed) {
                // The reader may be an HTTP stream of this very thread: then only running its
                // network here makes room.
                lock.unlock();
                const bool drove = CurlMultiDriver::driveCurrentThreadFor(std::chrono::milliseconds(10));
                lock.lock();
                // When nothing can be driven on this thread, the reader runs elsewhere, and its
                // read, take or close wakes the condition variable.
                if (!drove) {
                    buffer_->changed.wait(lock, [&] { return buffer_->roomLocked() > 0 || buffer_->readClosed; });
                }
            }
            if (buffer_->readClosed) {
                status_ = StreamStatus::Error;
                error_ = Error(kPOSIXErrorDomain, kBrokenPipe);
                return -1;
            }
            // Writes are partial when room is short. With capacity 4 and 3 unread bytes, a 10-byte
            // write stores 1 byte and returns 1.
            size_t take = std::min(length, buffer_->roomLocked());
            buffer_->bytes.append(reinterpret_cast<const char*>(data), take);
            n = static_cast<long>(take);
            buffer_->readArmed = true;
            // writeArmed stays set only if room remains, so a full buffer is never announced as
            // CanAcceptBytes.
            buffer_->writeArmed = buffer_->roomLocked() > 0;
            reader = buffer_->readerSource;
            // The listener is copied under the lock and called outside it, so it may call back
            // into take.
            listener = buffer_->listener;
            buffer_->changed.notify_all();
        }
        if (reader) reader->signal();
        if (listener) listener();
        client_->signal();
        return n;
    }

    bool canAcceptBytes() override {
        if (status_ != StreamStatus::Open) return false;
        std::lock_guard lock(buffer_->mutex);
        return buffer_->roomLocked() > 0 && !buffer_->readClosed;
    }
    StreamStatus status() override { return status_; }
    std::optional<Error> copyError() override { return error_; }

    void close() override {
        if (status_ == StreamStatus::Closed) return;
        status_ = StreamStatus::Closed;
        if (client_) client_->invalidate();
        std::shared_ptr<RunLoopSource> reader;
        std::function<void()> listener;
        {
            std::lock_guard lock(buffer_->mutex);
            buffer_->writeClosed = true;
            // Re-arming lets the reader be told of bytes still unread. The end itself is reported
            // only once those bytes are gone.
            buffer_->readArmed = true;
            reader = buffer_->readerSource;
            listener = buffer_->listener;
            buffer_->changed.notify_all();
        }
        if (reader) reader->signal();
        if (listener) listener();
    }

private:
    void perform() override {
        if (status_ == StreamStatus::Closed || status_ == StreamStatus::NotOpen) return;
        if (openPending_) {
            openPending_ = false;
            client_->notify(kStreamEventOpenCompleted);
            // The OpenCompleted callback may have closed the stream, so nothing more is sent
            // unless it is still open.
            if (status_ != StreamStatus::Open) return;
        }
        bool room = false;
        bool broken = false;
        {
            std::lock_guard lock(buffer_->mutex);
            if (buffer_->readClosed) {
                // A closed reader takes precedence over room and is reported once, as
                // ErrorOccurred with a broken pipe. After that, perform sends no further events.
                broken = !errorDelivered_;
                errorDelivered_ = true;
            } else if (buffer_->writeArmed && buffer_->roomLocked() > 0) {
                room = true;
                buffer_->writeArmed = false;
            }
        }
        if (broken) {
            status_ = StreamStatus::Error;
            error_ = Error(kPOSIXErrorDomain, kBrokenPipe);
            client_->notify(kStreamEventErrorOccurred);
        } else if (room) {
            client_->notify(kStreamEventCanAcceptBytes);
        }
    }

    std::optional<Error> error_;
    bool errorDelivered_ = false;
};

}  // namespace

BoundStreamPair BoundStreamPair::create(size_t bufferSize) {
    // init runs after make_shared because weak_from_this is empty inside a constructor. Both ends
    // hold the buffer, which lives until the last of them is gone.
    auto buffer = std::make_shared<PairBuffer>(bufferSize);
    auto readEnd = std::make_shared<BoundReadEnd>(buffer);
    readEnd->init();
    auto writeEnd = std::make_shared<BoundWriteEnd>(buffer);
    writeEnd->init();
    return BoundStreamPair{readEnd, writeEnd};
}

}  // namespace platform::cfnetwork
