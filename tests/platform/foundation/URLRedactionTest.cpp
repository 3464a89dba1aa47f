#include "platform/foundation/URLRedaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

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
        {"'@' in the path after a port", "https://store.example:8080/@scope/b", "https://store.example:8080/@scope/b"},
        {"'@' in the path and user information", "https://u:SECRET@store.example/a@b", "https://store.example/a@b"},
        {"'@' in the query", "https://store.example/a?who=SECRET@x", "https://store.example/a"},
        {"'@' in the query after a port", "https://store.example:8080/a?who=x:SECRET@x",
         "https://store.example:8080/a"},
        {"'@' in the query, no path", "https://store.example?who=SECRET@x", "https://store.example"},
        {"'@' in the fragment", "https://store.example/a#SECRET@x", "https://store.example/a"},
        // libcurl reads user information after one slash, or three, as after two.
        {"one slash", "http:/user:SECRET@store.example/a", "http:/store.example/a"},
        {"three slashes", "HTTPS:///user:SECRET@store.example/a", "HTTPS:///store.example/a"},
        {"no slash", "http:user:SECRET@store.example/a", "http:store.example/a"},
        {"a password holding a slash", "https://user:SEC/RET@store.example/a", "https://store.example/a"},
        {"a password holding a question mark", "https://user:SEC?RET@store.example/a?q", "https://store.example/a"},
        {"a password holding a number sign", "https://user:SEC#RET@store.example/a", "https://store.example/a"},
        {"a user holding a slash", "https://us/er:SECRET@store.example/a", "https://store.example/a"},
        {"a password holding a slash and an '@'", "https://u:SEC/R@ET@store.example/a", "https://store.example/a"},
        {"a password holding a slash, one slash", "http:/user:SEC/RET@store.example/a", "http:/store.example/a"},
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
        {"one slash", "at http:/u:SECRET@h/p now", "at http:/h/p now"},
        {"a password holding a slash", "at http://u:SEC/RET@h/p now", "at http://h/p now"},
        {"a scheme word without a URL", "http: refused, https:", "http: refused, https:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(URLRedaction::withoutSecrets(c.in), c.out);
    }
}

// The credentials a server may echo in an answer, in every shape it echoes them in; the name of
// each stays, its value does not. The log line and the error text of a failure show the same.
TEST(URLRedactionTest, EchoedCredentialsAreHiddenWhereverTheyStand) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } cases[] = {
        // clang-format off
        {"S3 canonical request",
         "<CanonicalRequest>PUT\n/b/k\nhost:127.0.0.1:9000\nx-amz-security-token:SECRET/TOKEN+=\n\nhost;x-amz-security-token</CanonicalRequest>",
         "<CanonicalRequest>PUT\n/b/k\nhost:127.0.0.1:9000\nx-amz-security-token:[hidden]\n\nhost;x-amz-security-token</CanonicalRequest>"},
        {"provided signature", "<SignatureProvided>abc123</SignatureProvided>", "<SignatureProvided>[hidden]</SignatureProvided>"},
        {"authorization line", "Authorization: AWS4-HMAC-SHA256 Credential=AK/x, Signature=SECRET\nnext", "Authorization:[hidden]\nnext"},
        {"proxy authorization line", "Proxy-Authorization: Basic SECRET\r\n", "Proxy-Authorization:[hidden]\r\n"},
        {"cookie line", "Cookie: session=SECRET\r\nHost: h", "Cookie:[hidden]\r\nHost: h"},
        {"a blank before the colon", "Authorization : Bearer SECRET\nCookie\t:s=SECRET\n", "Authorization :[hidden]\nCookie\t:[hidden]\n"},
        {"JSON", "{\"Authorization\":\"Bearer SECRET\",\"Cookie\": \"s=SECRET\",\"Host\":\"h\"}",
         "{\"Authorization\":\"[hidden]\",\"Cookie\": \"[hidden]\",\"Host\":\"h\"}"},
        {"JSON with a blank before the colon", "{\"authorization\" : \"Bearer SECRET\"}", "{\"authorization\" : \"[hidden]\"}"},
        {"JSON with an escaped quote", "{\"Cookie\":\"a=\\\"SECRET\\\"\",\"k\":1}", "{\"Cookie\":\"[hidden]\",\"k\":1}"},
        {"presigned query", "GET /k?X-Amz-Credential=AK%2F1&X-Amz-Security-Token=SECRET&X-Amz-Signature=SIG HTTP",
         "GET /k?X-Amz-Credential=[hidden]&X-Amz-Security-Token=[hidden]&X-Amz-Signature=[hidden] HTTP"},
        {"percent-encoded", "next=%2Fk%3FX-Amz-Signature%3DSECRET%26X-Amz-Security-Token%3DSECRET%26sig%3DSECRET%26a%3D1",
         "next=%2Fk%3FX-Amz-Signature%3D[hidden]%26X-Amz-Security-Token%3D[hidden]%26sig%3D[hidden]%26a%3D1"},
        {"SAS in a URL", "<Url>https://a.blob/c?sv=2020&sig=SECRET%3D&se=1</Url>", "<Url>https://a.blob/c</Url>"},
        {"SAS outside a URL", "sv=2020&sig=SECRET%3D&se=1", "sv=2020&sig=[hidden]&se=1"},
        {"S3 token elements", "<Token-0>SECRET</Token-0><Token-12>SECRET</Token-12><X-Amz-Security-Token>SECRET</X-Amz-Security-Token>",
         "<Token-0>[hidden]</Token-0><Token-12>[hidden]</Token-12><X-Amz-Security-Token>[hidden]</X-Amz-Security-Token>"},
        {"an element named like a token", "<Token->x</Token-><TokenType>x</TokenType>", "<Token->x</Token-><TokenType>x</TokenType>"},
        {"Azure's MAC", "The MAC signature found in the HTTP request 'SECRET+/=' is not the same as any computed signature.",
         "The MAC signature found in the HTTP request '[hidden]' is not the same as any computed signature."},
        {"a word ending in sig", "config=1 rsig=2", "config=1 rsig=2"},
        {"a name without its separator", "Authorization header is formed correctly; the signature is wrong",
         "Authorization header is formed correctly; the signature is wrong"},
        {"nothing secret", "<Error><Code>NoSuchUpload</Code></Error>", "<Error><Code>NoSuchUpload</Code></Error>"},
        {"at the very end", "sig=", "sig=[hidden]"},
        {"a field at the very end", "Cookie", "Cookie"},
        {"a quoted value never closed", "{\"Cookie\":\"SECRET", "{\"Cookie\":\"[hidden]"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(URLRedaction::withoutSecrets(c.in), c.out);
    }
}

// A text made of nothing but what the stripper looks for costs one pass: every character is looked
// at a bounded number of times, however many matches the text holds. 1 MiB of each shape, so that a
// pass that starts again after each match would look at each character about 10^5 times. The wait
// only stops a hang.
TEST(URLRedactionTest, StrippingLooksAtEachCharacterABoundedNumberOfTimes) {
    const struct {
        const char* name;
        const char* unit;
    } shapes[] = {
        {"SAS signatures", "sig=a&"},
        {"percent-encoded signatures", "X-Amz-Signature%3Da%26"},
        {"signatures and credentials", "Signature=a,Credential=b,"},
        {"header lines", "Authorization: a\n"},
        {"blanks before no colon", "Cookie      "},
        {"JSON members", "{\"Cookie\":\"a\\\"\"}"},
        {"elements", "<Token-0>a</Token-0>"},
        {"elements never closed", "<X-Amz-Security-Token"},
        {"Azure phrases never quoted", "The MAC signature found in the HTTP request "},
        {"URLs with user information", "http://u:p@h/?q "},
        {"one-slash URLs", "http:/"},
        {"scheme words", "https:"},
        {"nothing to find", "aaaaaaaa"},
    };
    constexpr size_t kSize = 1024 * 1024;
    constexpr size_t kLooksPerCharacter = 16;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string text;
        while (text.size() < kSize) text += shape.unit;
        auto result = std::make_shared<std::promise<size_t>>();
        std::future<size_t> done = result->get_future();
        std::thread([result, text] {
            size_t looks = 0;
            URLRedaction::withoutSecretsForTest(text, looks);
            result->set_value(looks);
        }).detach();
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "hang bound: stripping 1 MiB of %s took two minutes\n", shape.name);
            std::_Exit(1);
        }
        EXPECT_LE(done.get(), kLooksPerCharacter * text.size());
    }
}

}  // namespace
