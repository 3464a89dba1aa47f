#include "platform/foundation/URLRedaction.h"

#include <gtest/gtest.h>

namespace {

using platform::URLRedaction;

TEST(URLRedactionTest, AUrlLosesItsQueryFragmentAndUserInformation) {
    const struct {
        const char* name;
        const char* url;
        const char* shown;
    } cases[] = {
        {"query", "https://store.example/a?token=SECRET", "https://store.example/a"},
        {"fragment", "https://store.example/a#access_token=SECRET", "https://store.example/a"},
        {"query then fragment", "https://store.example/a?sig=SECRET#f", "https://store.example/a"},
        {"query without a path", "https://store.example?sig=SECRET", "https://store.example"},
        {"user and password", "https://user:SECRET@store.example/a", "https://store.example/a"},
        {"user and password, no path", "https://user:SECRET@store.example", "https://store.example"},
        {"user only", "ftp://SECRET@store.example:21/f", "ftp://store.example:21/f"},
        {"user, password and query", "http://u:SECRET@h.example:8080/p?q=SECRET", "http://h.example:8080/p"},
        {"'@' in the user information", "https://a@SECRET@store.example/a", "https://store.example/a"},
        {"IPv6 host", "http://[::1]:8080/p?q=SECRET", "http://[::1]:8080/p"},
        {"IPv6 host with user information", "http://u:SECRET@[::1]:8080/p", "http://[::1]:8080/p"},
        {"'@' in the path", "https://store.example/a/b@c", "https://store.example/a/b@c"},
        {"'@' in the path and user information", "https://u:SECRET@store.example/a@b", "https://store.example/a@b"},
        {"'@' in the query", "https://store.example/a?who=SECRET@x", "https://store.example/a"},
        {"'@' in the query, no path", "https://store.example?who=SECRET@x", "https://store.example"},
        {"'@' in the fragment", "https://store.example/a#SECRET@x", "https://store.example/a"},
        {"no scheme", "store.example/a?token=SECRET", "store.example/a"},
        {"no scheme keeps its '@'", "user@store.example/a", "user@store.example/a"},
        {"not a URL", "not a url?SECRET", "not a url"},
        {"nothing to cut", "https://store.example/a", "https://store.example/a"},
        {"file URL", "file:///tmp/a", "file:///tmp/a"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(URLRedaction::urlWithoutQuery(c.url), c.shown);
    }
}

TEST(URLRedactionTest, UrlsInsideATextAreCutAndTheRestIsKept) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        {"empty", "", ""},
        {"no URL", "no url here?a=b", "no url here?a=b"},
        {"two URLs", "see http://h/p?q=1 and ftp://x/y#f end", "see http://h/p and ftp://x/y end"},
        {"quoted", "\"https://h/p?q\"", "\"https://h/p\""},
        {"inside a description", "{u=https://h/?t=1,k=v}", "{u=https://h/"},
        {"nothing to cut", "https://h", "https://h"},
        {"user information", "failed on http://u:SECRET@h/p?q=SECRET.", "failed on http://h/p"},
        {"user information, no query", "<https://SECRET@h:1/p> refused", "<https://h:1/p> refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(URLRedaction::withoutUrlQueries(c.in), c.out);
    }
}

}  // namespace
