/*
 * Reads a request body from the client's callbacks. The constructor asks once for the content
 * length and stores it in length_. Each getData asks for the next bytes at position_, which counts
 * what has been delivered. hasMoreData compares the two, so a client that stops short keeps it
 * true.
 */
#include "vesk/xplat/MemorySource.h"

#include <cstring>
#include <utility>

#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"

namespace vesk {

MemorySource::MemorySource(std::shared_ptr<ClientCallbackHandler> callbackHandler)
    : _callbackHandler(std::move(callbackHandler)) {
    // Without a handler the length stays 0, so hasMoreData is false from the start.
    if (_callbackHandler) {
        _callbackHandler->invokeRequestBodyContentLengthCallback(&length_);
    }
}

bool MemorySource::hasMoreData() { return position_ < length_; }

bool MemorySource::getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) {
    VESK_ASSERT(dataBuffer);
    got = 0;
    // If the assertion does not stop execution, a null buffer or null handler gives an empty read
    // that still succeeds.
    if (dataBuffer == nullptr) {
        return true;
    }
    std::memset(dataBuffer, 0, maxDataLength);
    VESK_ASSERT(_callbackHandler.get());
    if (!_callbackHandler) {
        return true;
    }
    _callbackHandler->invokeRequestBodyCallback(position_, dataBuffer, &got, maxDataLength);
    // The client's answer is not trusted to stay within the buffer it was given.
    if (got > maxDataLength) {
        // For example, maxDataLength 4096 with a reported got of 5000 counts only 4096 bytes.
        got = maxDataLength;
    }
    position_ += got;
    return true;
}

uint64_t MemorySource::getLengthProvided() { return position_; }

uint64_t MemorySource::getLength() { return length_; }

}  // namespace vesk
