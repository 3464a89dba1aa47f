#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::cfnetwork {

// What an HTTP stream needs of the stream it sends as a request body: taking bytes without ever
// waiting, from the thread that drives the network, and a word whenever more can be taken.
//
// Threads: take() and setAvailabilityListener() may be called from any thread; the listener is
//   called from whichever thread made bytes available (the writer) with no lock held.
class StreamedBody {
public:
    struct Taken {
        size_t count = 0;     // bytes copied
        bool atEnd = false;   // the writer closed and nothing is left
        bool failed = false;  // the body can give nothing more (closed by its reader)
    };

    virtual ~StreamedBody() = default;
    virtual Taken take(uint8_t* buffer, size_t length) = 0;
    virtual void setAvailabilityListener(std::function<void()> listener) = 0;
};

}  // namespace platform::cfnetwork
