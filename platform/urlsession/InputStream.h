#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::urlsession {

// A request body that a session reads as it sends it (an upload task for a streamed request).
//
// Threads: the session reads it on a thread of its own, one call at a time (open, the reads,
// close), while the task runs; the stream must not rely on any other thread's run loop.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    // Copies at most `maxLength` next bytes into `buffer`: their count, 0 at the end of the body,
    // or a negative number when the stream failed (the task then fails).
    virtual long read(uint8_t* buffer, size_t maxLength) = 0;
};

}  // namespace platform::urlsession
