#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// Where a request body comes from. A request reads its body through this interface and compares
// getLengthProvided() with getLength() at the end, so every source counts exactly the bytes it
// delivered.
//
// Threads: one thread at a time (the request's worker, or the platform's body-reading thread).
// Lifetime: exclusively owned; a wrapper that takes a source over owns it from then on.
class DataSource {
public:
    DataSource() = default;
    virtual ~DataSource() = default;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    // Whether a further getData can deliver bytes.
    virtual bool hasMoreData() = 0;
    // Copies at most maxDataLength next bytes of the body to dataBuffer and sets got to their
    // number. False means the read failed.
    virtual bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) = 0;
    // The number of body bytes handed out by getData so far.
    virtual uint64_t getLengthProvided() = 0;
    // The length of the whole body (the request's Content-Length).
    virtual uint64_t getLength() = 0;
    virtual std::string getContentType() const = 0;
    virtual bool isFirstInTransfer() const = 0;
    virtual bool isLastInTransfer() const = 0;
    // The digest of the body in the form the source defines, or empty.
    virtual std::string getMD5Sum() const = 0;
    // Whether a read error is pending; sets message where the source keeps one.
    virtual bool lastError(std::string& message) const = 0;
};

}  // namespace vesk
