#include "platform/urlsession/HTTPURLResponse.h"

#include <algorithm>
#include <cctype>

namespace platform::urlsession {

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
    for (const auto& [name, value] : allHeaderFields) {
        if (name.size() == field.size() &&
            std::equal(name.begin(), name.end(), field.begin(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace platform::urlsession
