#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cfnetwork/StreamedBody.h"
#include "platform/urlsession/InputStream.h"

namespace platform::urlsession {

// Carries a streamed request body from its InputStream to the exchange that sends it: a reader
// thread reads the stream into a bounded buffer, and the network thread takes from the buffer
// without ever waiting. So a slow body (a disk, a throttled source) never stalls the session's
// network thread, and the memory a body holds stays bounded.
//
// Threads: run() is the reader thread's whole life (open, reads, close); the session starts that
//   thread as it starts all of its own (SessionConfiguration::startThread), since the stream's
//   reads run its owner's code; take() runs on the network thread; close() and
//   setAvailabilityListener() from any thread.
// Locks: mutex_ guards the buffer and the flags; the stream is read and the listener called
//   without it.
// Lifetime: shared by the task and its reader thread; the thread ends soon after close() (once
//   the read in progress returns).
class BodyStreamPump : public cfnetwork::StreamedBody {
public:
    // The reader's reads ask for at most this much.
    static constexpr size_t kReadSize = 32768;
    static constexpr size_t kCapacity = 256 * 1024;

    explicit BodyStreamPump(std::shared_ptr<InputStream> stream, size_t capacity = kCapacity);

    // The reader thread's body: returns once the stream ended, failed, or the pump was closed.
    void run();
    // No more reads: the reader ends after the read in progress; takes give nothing more.
    void close();
    // Bytes the reader has taken from the stream so far.
    uint64_t bytesRead() const;

    // StreamedBody
    Taken take(uint8_t* buffer, size_t length) override;
    void setAvailabilityListener(std::function<void()> listener) override;

private:
    void notifyListener();

    const std::shared_ptr<InputStream> stream_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::vector<uint8_t> ring_;  // guarded by mutex_, as are the fields below
    size_t head_ = 0;
    size_t size_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool closed_ = false;
    uint64_t bytesRead_ = 0;
    std::function<void()> listener_;
};

}  // namespace platform::urlsession
