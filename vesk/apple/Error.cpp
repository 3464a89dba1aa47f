/*
 * Turns a platform error from the session stack into the engine's session-stack Error, going by
 * its numeric code alone. A few fixed codes get a set code and message. The content-decoding code
 * and any other code keep the platform error's description as the message.
 */
#include "vesk/apple/Error.h"

#include "platform/foundation/Error.h"
#include "platform/urlsession/URLErrorTranslation.h"

namespace vesk::nsurl {

std::shared_ptr<Error> Error::fromPlatformError(const platform::Error& error) {
    switch (error.code()) {
        case -1001:
            return std::make_shared<Error>(kTimeout, "HTTP timeout");
        case -1003:
            return std::make_shared<Error>(kCannotResolveDomain, "Cannot resolve domain");
        case -1005:
        // Both codes give the same connection-lost error.
        case -1009:
            return std::make_shared<Error>(kConnectionLost, "HTTP Connection lost");
        case 311:
            return std::make_shared<Error>(kProxyAuthenticationRequired, "Proxy Authentication Required");
        case -997:
            return std::make_shared<Error>(kBackgroundSessionDisconnected, "Background session disconnected");
        case platform::urlsession::URLErrorTranslation::kCannotDecodeContentData:
            return std::make_shared<Error>(kCannotDecodeContent, error.description());
        default:
            return std::make_shared<Error>(kOther, error.description());
    }
}

}  // namespace vesk::nsurl
