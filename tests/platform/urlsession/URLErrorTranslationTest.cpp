#include "platform/urlsession/URLErrorTranslation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/foundation/ErrnoTranslation.h"

namespace {

using platform::urlsession::URLErrorTranslation;

TEST(URLErrorTranslationTest, TheFailingUrlCarriesNoQueryFragmentOrUserInformation) {
    const std::string url = "https://user:SECRET@store.example:8443/part?sig=SECRET#SECRET";
    const struct {
        const char* name;
        platform::Error error;
    } cases[] = {
        {"a failed exchange", URLErrorTranslation::errorFor(platform::posixError(ECONNREFUSED), url)},
        {"a cancelled task", URLErrorTranslation::cancelled(url)},
        {"a task that timed out", URLErrorTranslation::timedOut(url)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.domain(), platform::kURLErrorDomain);
        EXPECT_EQ(c.error.userInfoValue(platform::kURLErrorFailingURLStringErrorKey),
                  "https://store.example:8443/part");
        EXPECT_EQ(c.error.description().find("SECRET"), std::string::npos);
        for (const auto& [key, value] : c.error.userInfo()) EXPECT_EQ(value.find("SECRET"), std::string::npos) << key;
    }
}

}  // namespace
