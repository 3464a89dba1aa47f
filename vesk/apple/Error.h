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
//   code 2 "Proxy Authentication Required"      platform code 311
//   code 3 "HTTP timeout"                       -1001 (timed out)
//   code 4 "Cannot resolve domain"              -1003 (cannot find host)
//   code 5 "HTTP Connection lost"               -1005 (connection lost), -1009 (not connected)
//   code 6 "Background session disconnected"    -997
//   code 1 the platform error's description     any other code
class Error {
public:
    enum Code : int {
        kOther = 1,
        kProxyAuthenticationRequired = 2,
        kTimeout = 3,
        kCannotResolveDomain = 4,
        kConnectionLost = 5,
        kBackgroundSessionDisconnected = 6,
    };

    Error(int code, std::string message) : code(code), message(std::move(message)) {}

    static std::shared_ptr<Error> fromPlatformError(const platform::Error& error);

    int code;
    std::string message;
};

}  // namespace vesk::nsurl
