/*
 * Serves an in-memory body as a data source: position_ records how far getData has copied, so
 * hasMoreData, getLengthProvided and the next read all follow from it.
 */
#include "vesk/xplat/StringSource.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {

StringSource::StringSource(std::string body, std::string contentType)
    : body_(std::move(body)), contentType_(std::move(contentType)) {}

bool StringSource::hasMoreData() { return position_ < body_.size(); }

bool StringSource::getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) {
    if (!hasMoreData()) {
        got = 0;
        return true;
    }
    // Example: a 10-byte body read with a 4-byte buffer yields 4, 4 and 2 bytes, then 0 once
    // position_ reaches the size.
    uint64_t count = std::min<uint64_t>(body_.size() - position_, maxDataLength);
    if (count > 0) {
        std::memcpy(dataBuffer, body_.data() + position_, count);
    }
    position_ += count;
    got = count;
    return true;
}

uint64_t StringSource::getLengthProvided() { return position_; }

uint64_t StringSource::getLength() { return body_.size(); }

std::string StringSource::getContentType() const { return contentType_; }

std::string StringSource::getMD5Sum() const { return VESKUtils::stringMD5(body_, true); }

}  // namespace vesk
