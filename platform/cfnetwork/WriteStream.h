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

// A stream of bytes to write, with events on a run loop (the same threading and lifetime rules as
// ReadStream).
class WriteStream {
public:
    using Callback = std::function<void(WriteStream& stream, StreamEvent event)>;

    virtual ~WriteStream() = default;

    virtual bool setClient(unsigned events, Callback callback) = 0;
    virtual void scheduleWithRunLoop(RunLoop& loop, const std::string& mode) = 0;
    virtual void unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) = 0;

    virtual bool open() = 0;
    // Writes up to `length` bytes: the count taken (possibly fewer than asked), or -1 on an error.
    // With no room at all it waits for room, as a platform stream does; after a CanAcceptBytes
    // event it does not wait.
    virtual long write(const uint8_t* buffer, size_t length) = 0;
    virtual bool canAcceptBytes() = 0;
    virtual StreamStatus status() = 0;
    virtual std::optional<Error> copyError() = 0;
    // Closing the write end of a bound pair is the end of the data for the reader.
    virtual void close() = 0;
};

}  // namespace platform::cfnetwork
