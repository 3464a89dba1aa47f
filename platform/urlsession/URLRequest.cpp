#include "platform/urlsession/URLRequest.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace platform::urlsession {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

URLRequest URLRequest::requestWithURL(std::string url) {
    URLRequest request;
    request.url_ = std::move(url);
    return request;
}

bool URLRequest::setValue(const std::string& value, const std::string& field) {
    if (!cfnetwork::HttpMessage::isValidHeaderName(field) || !cfnetwork::HttpMessage::isValidHeaderValue(value)) {
        return false;
    }
    auto it = std::find_if(headers_.begin(), headers_.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, field); });
    if (it != headers_.end()) {
        it->second = value;
    } else {
        headers_.emplace_back(field, value);
    }
    return true;
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
    for (const auto& [name, value] : headers_) {
        if (equalsIgnoreCase(name, field)) return value;
    }
    return std::nullopt;
}

}  // namespace platform::urlsession
