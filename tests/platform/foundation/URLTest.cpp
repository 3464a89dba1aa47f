#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(URLTest, SchemeHostAndPortOfATextOrNothingForANonURL) {
    struct Case {
        const char* text;
        bool parsed;
        const char* scheme;
        const char* host;
        std::optional<uint16_t> port;
        std::optional<uint16_t> portOrDefault;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/x?y=1#z", true, "http", "127.0.0.1", 8080, 8080},
        {"https://Example.ORG/", true, "https", "Example.ORG", std::nullopt, 443},
        {"HTTP://localhost", true, "http", "localhost", std::nullopt, 80},
        {"ftp://files.example.org", true, "ftp", "files.example.org", std::nullopt, 21},
        {"tessaline://import?x=1", true, "tessaline", "import", std::nullopt, std::nullopt},
        {"http://user:secret@host.example:81/p", true, "http", "host.example", 81, 81},
        {"http://[::1]:9000/", true, "http", "::1", 9000, 9000},
        {"http://[fe80::1]", true, "http", "fe80::1", std::nullopt, 80},
        {"http://host:", true, "http", "host", std::nullopt, 80},
        {"http://host:65535", true, "http", "host", 65535, 65535},
        {"file:///tmp/x", true, "file", "", std::nullopt, std::nullopt},
        {"mailto:someone@example.org", true, "mailto", "", std::nullopt, std::nullopt},
        {"example.org/path", true, "", "", std::nullopt, std::nullopt},
        {"", true, "", "", std::nullopt, std::nullopt},
        {"1http://host", true, "", "", std::nullopt, std::nullopt},
        {"http://host:0", false, "", "", std::nullopt, std::nullopt},
        {"http://host:65536", false, "", "", std::nullopt, std::nullopt},
        {"http://host:80x", false, "", "", std::nullopt, std::nullopt},
        {"http://host:-1", false, "", "", std::nullopt, std::nullopt},
        {"http://:80/", false, "", "", std::nullopt, std::nullopt},
        {"http://user@/", false, "", "", std::nullopt, std::nullopt},
        {"http://ho st/", false, "", "", std::nullopt, std::nullopt},
        {"http://host/\n", false, "", "", std::nullopt, std::nullopt},
        {"http://[::1/", false, "", "", std::nullopt, std::nullopt},
        {"http://[::1]x/", false, "", "", std::nullopt, std::nullopt},
        {"http://[zz]/", false, "", "", std::nullopt, std::nullopt},
        {"http://a\"b/", false, "", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<URL> url = URL::URLWithString(c.text);
        ASSERT_EQ(url.has_value(), c.parsed);
        if (!url) {
            continue;
        }
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->portOrSchemeDefault(), c.portOrDefault);
    }
}

}  // namespace
}  // namespace platform
