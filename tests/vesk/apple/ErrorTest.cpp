/*
 * Checks that Error::fromPlatformError picks the engine error code and message from the platform
 * error's numeric code alone. Each row builds a platform error from a domain and a code, converts
 * it, and compares the result with the row. A row with no message expects the platform error's own
 * description to pass through.
 */
#include "vesk/apple/Error.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/Error.h"

namespace {

using vesk::nsurl::Error;

TEST(ErrorTest, ThePlatformCodeAloneChoosesTheCodeAndMessage) {
    struct Case {
        const char* domain;
        long platformCode;
        int code;
        const char* message;  // null: the platform error's description
    };
    // The "AnyDomain" row has the same code as the first row and gets the same result, so a change
    // of domain alone changes nothing. Every row that gives no message expects kOther.
    const Case cases[] = {
        {platform::kURLErrorDomain, -1001, Error::kTimeout, "HTTP timeout"},
        {platform::kURLErrorDomain, -1003, Error::kCannotResolveDomain, "Cannot resolve domain"},
        {platform::kURLErrorDomain, -1005, Error::kConnectionLost, "HTTP Connection lost"},
        {platform::kURLErrorDomain, -1009, Error::kConnectionLost, "HTTP Connection lost"},
        {"kCFErrorDomainCFNetwork", 311, Error::kProxyAuthenticationRequired, "Proxy Authentication Required"},
        {platform::kURLErrorDomain, -997, Error::kBackgroundSessionDisconnected, "Background session disconnected"},
        // The domain is not looked at.
        {"AnyDomain", -1001, Error::kTimeout, "HTTP timeout"},
        {platform::kURLErrorDomain, -999, Error::kOther, nullptr},
        {platform::kURLErrorDomain, -1202, Error::kOther, nullptr},
        {platform::kURLErrorDomain, -1004, Error::kOther, nullptr},
    };
    for (const Case& c : cases) {
        // Names the failing row in the output, since every row goes through the same assertions.
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.platformCode));
        const platform::Error platformError(c.domain, c.platformCode);
        auto error = Error::fromPlatformError(platformError);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, c.code);
        // A null message in the row means the converted message must equal the platform error's
        // description exactly.
        EXPECT_EQ(error->message, c.message ? std::string(c.message) : platformError.description());
    }
}

}  // namespace
