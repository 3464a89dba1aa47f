#pragma once

#include <string>

#include "vesk/xplat/DataSource.h"

namespace vesk {

// A body held in a string, read from the front in pieces of at most the caller's buffer size.
class StringSource : public DataSource {
public:
    StringSource(std::string body, std::string contentType);

    bool hasMoreData() override;
    // Copies min(remaining, maxDataLength) bytes; got is 0 once the body is read. Always true.
    bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) override;
    uint64_t getLengthProvided() override;
    uint64_t getLength() override;
    std::string getContentType() const override;
    bool isFirstInTransfer() const override { return true; }
    bool isLastInTransfer() const override { return true; }
    // MD5 of the body, Base64-encoded.
    std::string getMD5Sum() const override;
    bool lastError(std::string& message) const override { return false; }

private:
    std::string body_;
    std::string contentType_;
    uint64_t position_ = 0;
};

}  // namespace vesk
