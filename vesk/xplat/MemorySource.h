#pragma once

#include <memory>

#include "vesk/xplat/DataSource.h"

namespace vesk {

class ClientCallbackHandler;

// A request body that the client hands over piece by piece through its request-body callback.
// The length is asked once, at construction, through the content-length callback.
class MemorySource : public DataSource {
public:
    explicit MemorySource(std::shared_ptr<ClientCallbackHandler> callbackHandler);

    bool hasMoreData() override;
    // Zero-fills the buffer and asks the client for at most maxDataLength bytes from the read
    // position. A client that delivers nothing leaves the position where it was, so the caller
    // must watch for a source that stops short. Always true.
    bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) override;
    uint64_t getLengthProvided() override;
    uint64_t getLength() override;
    std::string getContentType() const override { return "application/octet-stream"; }
    bool isFirstInTransfer() const override { return true; }
    bool isLastInTransfer() const override { return true; }
    std::string getMD5Sum() const override { return std::string(); }
    bool lastError(std::string& message) const override { return false; }

private:
    std::shared_ptr<ClientCallbackHandler> _callbackHandler;
    uint64_t position_ = 0;
    uint64_t length_ = 0;
};

}  // namespace vesk
