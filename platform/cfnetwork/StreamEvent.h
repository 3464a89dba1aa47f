#pragma once

namespace platform::cfnetwork {

// What a stream tells its client, one event per call, on the run loop it is scheduled on. The
// values are bits so that a client can name the events it wants.
enum StreamEvent : unsigned {
    kStreamEventNone = 0,
    kStreamEventOpenCompleted = 1,
    kStreamEventHasBytesAvailable = 2,
    kStreamEventCanAcceptBytes = 4,
    kStreamEventErrorOccurred = 8,
    kStreamEventEndEncountered = 16,
};

enum class StreamStatus { NotOpen, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

}  // namespace platform::cfnetwork
