#pragma once

#include <memory>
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
    // The head as a message: the status code and the fields, with no status line (the platform
    // gives none). Shared, so that a client may keep the head without copying its fields; never
    // null in a response a session made.
    std::shared_ptr<const cfnetwork::HttpMessage> head;

    // The head's status code; 0 without a head.
    int statusCode() const { return head ? head->responseStatusCode() : 0; }

    // One field per name, in the order first seen; repeated fields joined with ", ".
    const cfnetwork::HttpMessage::HeaderFields& allHeaderFields() const;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
};

}  // namespace platform::urlsession
