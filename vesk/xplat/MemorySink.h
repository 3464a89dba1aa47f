#pragma once

#include <memory>

#include "vesk/xplat/DataSink.h"

namespace vesk {

class ClientCallbackHandler;

// Hands the response body to the client's response-body callback, each block with its offset in
// the resource.
class MemorySink : public DataSink {
public:
    MemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler, uint64_t startOffset);

    void haveFinished() override {}
    // Nothing for a null pointer or an empty block; otherwise the client's callback at the write
    // offset, which then moves on by the length.
    void putData(const void* data, uint64_t length) override;
    // Back to offset 0: the body starts again at the start of the resource, whatever the first
    // offset was.
    void resetRange() override;

private:
    std::shared_ptr<ClientCallbackHandler> _callbackHandler;
    uint64_t offset_;
};

}  // namespace vesk
