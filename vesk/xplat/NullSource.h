#pragma once

#include "vesk/xplat/DataSource.h"

namespace vesk {

// The body of a request without one: length 0, nothing to read.
class NullSource : public DataSource {
public:
    bool hasMoreData() override { return false; }
    // Returns true and leaves got as the caller set it: callers start from got = 0.
    bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) override { return true; }
    uint64_t getLengthProvided() override { return 0; }
    uint64_t getLength() override { return 0; }
    std::string getContentType() const override { return "application/octet-stream"; }
    bool isFirstInTransfer() const override { return true; }
    bool isLastInTransfer() const override { return true; }
    std::string getMD5Sum() const override { return std::string(); }
    bool lastError(std::string& message) const override { return false; }
};

}  // namespace vesk
