#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cfnetwork/HttpMessage.h"

namespace platform::urlsession {

// The head of a task's final response (after the redirects that were followed). A value that is
// never changed once the session made it, so any thread may read it.
struct HTTPURLResponse {
    // The URL that answered.
    std::string url;
    int statusCode = 0;
    // One field per name, in the order first seen; repeated fields joined with ", ".
    cfnetwork::HttpMessage::HeaderFields allHeaderFields;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
};

}  // namespace platform::urlsession
