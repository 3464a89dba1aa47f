/*
 * Header lookups go through the shared head; without a head, allHeaderFields returns a static
 * empty set and a field lookup returns no value.
 */
#include "platform/urlsession/HTTPURLResponse.h"

namespace platform::urlsession {

const cfnetwork::HttpMessage::HeaderFields& HTTPURLResponse::allHeaderFields() const {
    // Static, so the returned reference outlives the call.
    static const cfnetwork::HttpMessage::HeaderFields kNone;
    return head ? head->copyAllHeaderFields() : kNone;
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
    return head ? head->copyHeaderFieldValue(field) : std::nullopt;
}

}  // namespace platform::urlsession
