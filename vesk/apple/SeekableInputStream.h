#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/urlsession/InputStream.h"

namespace vesk {
class DataSource;
}

// The body stream of a streamed upload: the platform's URL loading reads the request body from
// it, and it takes the bytes from the request's body source. It offers no inner buffer and sends
// no events; the platform reads it on a thread of its own.
//
// Threads: read by the platform's body-reading thread while the request's worker waits; the
// status is atomic because the request may close the stream from its own thread.
// Lifetime: holds the request weakly: once the request is gone, reads give 0 bytes and the
// stream reports no more bytes.
class SeekableInputStream : public platform::urlsession::InputStream {
public:
    // The platform's stream states; the values are the platform's.
    enum Status : int {
        kStatusNotOpen = 0,
        kStatusOpening = 1,
        kStatusOpen = 2,
        kStatusReading = 3,
        kStatusWriting = 4,
        kStatusAtEnd = 5,
        kStatusClosed = 6,
        kStatusError = 7,
    };

    // What the stream reads from: the session-stack request whose body it streams.
    class BodyRequest {
    public:
        virtual ~BodyRequest() = default;
        // Copies at most maxLength next bytes of the request's source into buffer: their number,
        // 0 at the end of the body, negative when the body failed.
        virtual int64_t writeSourceToStream(uint8_t* buffer, uint64_t maxLength) = 0;
        // The request's body source, or null when it has none (any more).
        virtual vesk::DataSource* getSourcePointer() = 0;
    };

    explicit SeekableInputStream(std::weak_ptr<BodyRequest> request);
    SeekableInputStream(const SeekableInputStream&) = delete;
    SeekableInputStream& operator=(const SeekableInputStream&) = delete;

    void open() override { status_ = kStatusOpen; }
    void close() override { status_ = kStatusClosed; }
    // The request's writeSourceToStream; 0 when the request no longer exists.
    long read(uint8_t* buffer, size_t maxLength) override;
    // Always false: the bytes exist only in the source.
    bool getBuffer(uint8_t** buffer, uint64_t* length) { return false; }
    // Whether the request's source has more data; false without request or source.
    bool hasBytesAvailable();
    // At end once the source is exhausted, unless the stream was closed; then the status.
    Status streamStatus();
    // Nothing to release: the stream holds no resources of the platform.
    void cleanUp() {}

    // Not retained; the stream sends it no events.
    void* delegate() const { return delegate_; }
    void setDelegate(void* delegate) { delegate_ = delegate; }
    Status status() const { return status_; }
    void setStatus(Status status) { status_ = status; }

private:
    std::weak_ptr<BodyRequest> request_;
    void* delegate_ = nullptr;
    std::atomic<Status> status_{kStatusNotOpen};
};
