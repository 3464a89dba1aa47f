#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/cfnetwork/StreamEvent.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"

namespace platform::cfnetwork {

// A stream of bytes to read, with events on a run loop.
//
// Threads: every call belongs to one owning thread, the thread whose run loop the stream is
//   scheduled on; events arrive there, one per callback, only while that loop runs in a mode the
//   stream is scheduled in, and never from inside a network library's callback.
// Lifetime: close() ends event delivery at once; destroying an open stream closes it.
class ReadStream {
public:
    using Callback = std::function<void(ReadStream& stream, StreamEvent event)>;

    virtual ~ReadStream() = default;

    // `events` is a mask of StreamEvent bits; an empty callback removes the client.
    virtual bool setClient(unsigned events, Callback callback) = 0;
    virtual void scheduleWithRunLoop(RunLoop& loop, const std::string& mode) = 0;
    virtual void unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) = 0;

    virtual bool open() = 0;
    // Up to `length` bytes into `buffer`: the count (> 0), 0 at the end of the stream, -1 on an
    // error (copyError() tells which). With nothing available yet it waits for bytes, the end or
    // an error, as a platform stream does; after a HasBytesAvailable event it does not wait.
    virtual long read(uint8_t* buffer, size_t length) = 0;
    virtual bool hasBytesAvailable() = 0;
    virtual StreamStatus status() = 0;
    virtual std::optional<Error> copyError() = 0;
    virtual void close() = 0;
};

}  // namespace platform::cfnetwork
