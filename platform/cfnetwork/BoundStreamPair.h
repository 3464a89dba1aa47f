#pragma once

#include <cstddef>
#include <memory>

#include "platform/cfnetwork/ReadStream.h"
#include "platform/cfnetwork/WriteStream.h"

namespace platform::cfnetwork {

// Two streams joined by a buffer of a fixed size: bytes written to the write end become readable
// at the read end, and closing the write end is the end of the data for the reader. The read end
// is also a StreamedBody, so an HTTP stream can send what is written as its request body; the
// writer then feels the network's pace through the buffer (no room, no CanAcceptBytes).
//
// Threads: each end belongs to its own owning thread (ReadStream / WriteStream rules); the buffer
//   between them is guarded by one mutex, never held while a client or listener is called.
struct BoundStreamPair {
    std::shared_ptr<ReadStream> readStream;
    std::shared_ptr<WriteStream> writeStream;

    static BoundStreamPair create(size_t bufferSize);
};

}  // namespace platform::cfnetwork
