/*
 * Bridges the platform's body reads to a weakly held request: each call locks the request and asks
 * its source. Once the request is gone, the stream reads as empty and reports no more bytes.
 */
#include "vesk/apple/SeekableInputStream.h"

#include <utility>

#include "vesk/xplat/DataSource.h"

SeekableInputStream::SeekableInputStream(std::weak_ptr<BodyRequest> request) : request_(std::move(request)) {}

long SeekableInputStream::read(uint8_t* buffer, size_t maxLength) {
    auto request = request_.lock();
    if (!request) {
        return 0;
    }
    // A negative result for a failed body passes to the platform unchanged.
    return request->writeSourceToStream(buffer, maxLength);
}

bool SeekableInputStream::hasBytesAvailable() {
    auto request = request_.lock();
    if (!request) {
        return false;
    }
    vesk::DataSource* source = request->getSourcePointer();
    return source != nullptr && source->hasMoreData();
}

SeekableInputStream::Status SeekableInputStream::streamStatus() {
    Status current = status_;
    if (current != kStatusClosed) {
        auto request = request_.lock();
        vesk::DataSource* source = request ? request->getSourcePointer() : nullptr;
        if (source != nullptr && !source->hasMoreData()) {
            // A close that comes in meanwhile wins.
            status_.compare_exchange_strong(current, kStatusAtEnd);
        }
    }
    return status_;
}
