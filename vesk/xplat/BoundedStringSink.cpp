/*
 * Collects a response body into an in-memory string and refuses any chunk that would take the
 * total past the limit; getData copies the string out and resetRange empties it.
 */
#include "vesk/xplat/BoundedStringSink.h"

#include <utility>

#include "vesk/mac/utility/MacVESKUtils.h"

namespace vesk {

BoundedStringSink::BoundedStringSink(uint64_t limit, std::string what) : limit_(limit), what_(std::move(what)) {}

void BoundedStringSink::haveFinished() {}

void BoundedStringSink::putData(const void* data, uint64_t length) {
    // Compares against the room left rather than summing, so a huge length cannot wrap; e.g. limit
    // 10 with 8 kept refuses length 3.
    if (length > limit_ - body_.size()) {
        MacVESKUtils::raiseError(VESK_ERROR_TOO_MUCH_DATA,
                                 what_ + " is larger than " + std::to_string(limit_) + " bytes");
    }
    body_.append(static_cast<const char*>(data), static_cast<size_t>(length));
}

void BoundedStringSink::getData(std::string& body) const { body = body_; }

void BoundedStringSink::resetRange() { body_.clear(); }

}  // namespace vesk
