#pragma once

#include <memory>
#include <string>

namespace platform {
class Error;
}

namespace vesk::nsurl {

// How a session-stack task failed, as its request learns it: a small code and a message chosen
// by the platform error's code alone (its domain is not looked at).
//
//   - kTimeout "HTTP timeout", from URL loading's kTimedOut;
//   - kCannotResolveDomain "Cannot resolve domain", from kCannotFindHost;
//   - kConnectionLost "HTTP Connection lost", from kNetworkConnectionLost and
//     kNotConnectedToInternet;
//   - kProxyAuthenticationRequired "Proxy Authentication Required", from CFNetwork's
//     kHTTPSProxyUnexpectedResponseToCONNECT;
//   - kBackgroundSessionDisconnected "Background session disconnected", from -997, URL loading's
//     code for a lost background session, which the platform layer has no constant for;
//   - kCannotDecodeContent with the platform error's description, from kCannotDecodeContentData
//     (a body its coding names could not be decoded: its head arrived, and its request judges it);
//   - kOther with the platform error's description, from any other code.
// The URL-loading names are URLErrorTranslation's, the CFNetwork one CurlErrorTranslation's.
class Error {
public:
    enum Code : int {
        kOther = 1,
        kProxyAuthenticationRequired = 2,
        kTimeout = 3,
        kCannotResolveDomain = 4,
        kConnectionLost = 5,
        kBackgroundSessionDisconnected = 6,
        kCannotDecodeContent = 7,
    };

    Error(int code, std::string message) : code(code), message(std::move(message)) {}

    static std::shared_ptr<Error> fromPlatformError(const platform::Error& error);

    int code;
    std::string message;
};

}  // namespace vesk::nsurl
