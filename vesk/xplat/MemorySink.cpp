/*
 * Forwards each response block to the client's callback together with its running offset. offset_
 * starts at the first offset and grows by each block's length. end_ is set only by the range
 * constructor and marks one past the last allowed byte.
 */
#include "vesk/xplat/MemorySink.h"

#include <limits>
#include <string>
#include <utility>

#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"

namespace vesk {

MemorySink::MemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler, uint64_t startOffset)
    : _callbackHandler(std::move(callbackHandler)), offset_(startOffset) {
    VESK_ASSERT(_callbackHandler.get());
}

MemorySink::MemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler, VeskRange range)
    : MemorySink(std::move(callbackHandler), range.startRange) {
    if (range.length != 0) {
        // The end is startRange plus length, capped at UINT64_MAX if the sum would overflow. For
        // example, start 100 and length 50 give an end of 150, allowing offsets 100 to 149.
        end_ = range.length > std::numeric_limits<uint64_t>::max() - range.startRange
                   ? std::numeric_limits<uint64_t>::max()
                   : range.startRange + range.length;
    }
}

void MemorySink::putData(const void* data, uint64_t length) {
    if (data == nullptr || length == 0 || !_callbackHandler) {
        return;
    }
    // Written as length > end - offset so that no sum can wrap. With end 150 at offset 140, a
    // 10-byte block passes and an 11-byte block raises.
    if (end_ && (offset_ > *end_ || length > *end_ - offset_)) {
        MacVESKUtils::raiseError(VESK_ERROR_TOO_MUCH_DATA,
                                 "Response body overruns its byte range: " + std::to_string(length) + " bytes at " +
                                     std::to_string(offset_) + " for a range ending before " + std::to_string(*end_));
    }
    _callbackHandler->invokeResponseBodyCallback(offset_, data, length);
    offset_ += length;
}

void MemorySink::resetRange() {
    offset_ = 0;
    // Without end_, later blocks are unbounded.
    end_.reset();
}

}  // namespace vesk
