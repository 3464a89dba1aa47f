/*
 * Builds a request and edits its header list, where names match without regard to case, so setting
 * a field twice keeps one entry.
 */
#include "platform/urlsession/URLRequest.h"

#include <algorithm>
#include <utility>

namespace platform::urlsession {

URLRequest URLRequest::requestWithURL(std::string url) {
    URLRequest request;
    request.url_ = std::move(url);
    return request;
}

bool URLRequest::setValue(const std::string& value, const std::string& field) {
    if (!cfnetwork::HttpMessage::isValidHeaderName(field) || !cfnetwork::HttpMessage::isValidHeaderValue(value)) {
        return false;
    }
    auto it = std::find_if(headers_.begin(), headers_.end(),
                           [&](const auto& h) { return cfnetwork::HttpMessage::headerNamesEqual(h.first, field); });
    if (it != headers_.end()) {
        it->second = value;
    } else {
        // Reserves a typical field count on the first insertion only, so later additions rarely
        // reallocate.
        if (headers_.capacity() == 0) headers_.reserve(cfnetwork::HttpMessage::kTypicalRequestFieldCount);
        headers_.emplace_back(field, value);
    }
    return true;
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
    // The first matching name wins; setValue keeps names unique, so there is at most one.
    for (const auto& [name, value] : headers_) {
        if (cfnetwork::HttpMessage::headerNamesEqual(name, field)) return value;
    }
    return std::nullopt;
}

}  // namespace platform::urlsession
