#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/VeskRange.h"

namespace vesk {

class ClientCallbackHandler;

// Hands the response body to the client's response-body callback, each block with its offset in
// the resource.
class MemorySink : public DataSink {
public:
    MemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler, uint64_t startOffset);
    // The body of `range` (a length of 0: everything from its start): a block that would reach
    // past the range's end raises VESK_ERROR_TOO_MUCH_DATA instead of reaching the client, whose
    // buffer may end there.
    MemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler, VeskRange range);

    void haveFinished() override {}
    // Nothing for a null pointer or an empty block; otherwise the client's callback at the write
    // offset, which then moves on by the length.
    void putData(const void* data, uint64_t length) override;
    // Back to offset 0: the body starts again at the start of the resource, whatever the first
    // offset was, and is the whole resource.
    void resetRange() override;

private:
    std::shared_ptr<ClientCallbackHandler> _callbackHandler;
    uint64_t offset_;
    std::optional<uint64_t> end_;
};

}  // namespace vesk
