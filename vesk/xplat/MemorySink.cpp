#include "vesk/xplat/MemorySink.h"

#include <utility>

#include "vesk/xplat/engine/ClientCallbackHandler.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

MemorySink::MemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler, uint64_t startOffset)
    : _callbackHandler(std::move(callbackHandler)), offset_(startOffset) {
    VESK_ASSERT(_callbackHandler.get());
}

void MemorySink::putData(const void* data, uint64_t length) {
    if (data == nullptr || length == 0 || !_callbackHandler) {
        return;
    }
    _callbackHandler->invokeResponseBodyCallback(offset_, data, length);
    offset_ += length;
}

void MemorySink::resetRange() { offset_ = 0; }

}  // namespace vesk
