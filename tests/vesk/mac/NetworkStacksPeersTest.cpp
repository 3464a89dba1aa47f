/*
 * Runs the same end-to-end HTTP checks against a local nginx peer once for each of the engine's
 * two network stacks, picked by the Stack parameter. Each test puts content on nginx and sends a
 * request through the flat vesk interface, passing a RecordingVeskClient. It waits for the request
 * to end, then checks the recorded events, status, headers and body against what nginx serves and
 * what its access log records. Expected values branch on session() where the session stack's
 * platform reports less than the stream stack does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/cfnetwork/HttpReadStream.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/RecordingVeskClient.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NginxPeer;
using vesktest::RecordingVeskClient;

// Stream runs the engine with useNSURLSession set to 0 and Session with it set to 1.
enum class Stack { Stream, Session };

// nginx and an engine made through the flat interface on the stack of the parameter, with every
// callback registered.
class NetworkStacksPeersTest : public ::testing::TestWithParam<Stack> {
protected:
    void SetUp() override {
        // Without a running nginx there is nothing to talk to, so the test is skipped rather than
        // failed, with nginx's own failure text as the reason.
        if (!nginx_.started()) GTEST_SKIP() << nginx_.failure();
        // Default configuration from configInit; the stack choice is the only field these tests
        // change.
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        configuration.useNSURLSession = session() ? 1 : 0;
        engine_ = veskCreate(&configuration);
        ASSERT_TRUE(engine_);
        // Registered once per engine; each request then passes its own RecordingVeskClient to
        // veskSendRequest, so every case in a loop records into a fresh client.
        RecordingVeskClient::registerCallbacks(engine_);
    }
    void TearDown() override {
        // Clears the CA file the HTTPS test sets per case, so a CA trusted in one test does not
        // carry into the next; this runs even when no engine was made.
        platform::cfnetwork::HttpReadStream::setCertificateAuthorityFileForTest("");
        if (engine_) veskDestroy(&engine_);
    }

    bool session() const { return GetParam() == Stack::Session; }
    // The session stack's platform gives no status line, so its answers have no reason.
    std::string reason(const char* text) const { return session() ? "" : text; }

    // Members are built in declaration order, so home_ is in place before nginx_ starts and is
    // torn down after it.
    testsupport::ScopedHome home_;
    NginxPeer nginx_;
    vesk_engine_handle engine_;
};

// A text long enough that gzip is worth it and that its body comes in several slices.
std::string text(size_t size) {
    std::string s(size, '\0');
    // Only lowercase letters, with a pattern that repeats every 338 characters, which gives gzip
    // something to compress; for example, i = 0, 1 and 13 give 'a', 'h' and 'o'.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

TEST_P(NetworkStacksPeersTest, EveryVerbReachesNginxAndItsAnswerReachesTheClient) {
    nginx_.serveFile("hello.txt", "hello from nginx\n");
    struct Case {
        const char* name;
        vesk_http_verb verb;
        const char* path;
        int status;
        const char* body;
        const char* logPrefix;
    };
    // Each case gives the status, the body, and the access-log prefix that proves the verb
    // actually reached nginx.
    const Case cases[] = {
        {"GET", VESK_HTTP_VERB_GET, "/method", 200, "GET", "GET /method 200"},
        {"HEAD has headers and no body", VESK_HTTP_VERB_HEAD, "/hello.txt", 200, "", "HEAD /hello.txt 200"},
        {"POST", VESK_HTTP_VERB_POST, "/method", 200, "POST", "POST /method 200"},
        {"PUT", VESK_HTTP_VERB_PUT, "/method", 200, "PUT", "PUT /method 200"},
        {"PATCH", VESK_HTTP_VERB_PATCH, "/method", 200, "PATCH", "PATCH /method 200"},
        {"DELETE", VESK_HTTP_VERB_DELETE, "/method", 200, "DELETE", "DELETE /method 200"},
        {"OPTIONS", VESK_HTTP_VERB_OPTIONS, "/method", 200, "OPTIONS", "OPTIONS /method 200"},
        // nginx refuses these; a send request hands its answer, whatever the status, to the client.
        {"PUT of a static file is not allowed", VESK_HTTP_VERB_PUT, "/hello.txt", 405, "405 Not Allowed",
         "PUT /hello.txt 405"},
        {"DELETE of a static file is not allowed", VESK_HTTP_VERB_DELETE, "/hello.txt", 405, "405 Not Allowed",
         "DELETE /hello.txt 405"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVeskClient seen;
        unsigned long token = 0;
        const std::string url = nginx_.url(c.path);
        // In the gzip test, the argument after 2 is the compression flag; here it is 0, so the
        // response is not asked to be compressed.
        ASSERT_EQ(veskSendRequest(engine_, c.verb, url.c_str(), 2, 0, &seen, &token), VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.status, c.status);
        // On the session stack, reason() turns both "OK" and "Not Allowed" into "".
        EXPECT_EQ(seen.reason, reason(c.status == 200 ? "OK" : "Not Allowed"));
        ASSERT_GE(seen.events.size(), 2u);
        EXPECT_EQ(seen.events[0], "status");
        EXPECT_EQ(seen.events[1], "headers");
        // rfind at position 0 tests that the header starts with "nginx", so any text after the
        // name still matches.
        EXPECT_EQ(seen.header("Server").rfind("nginx", 0), 0u) << seen.header("Server");
        EXPECT_EQ(seen.events.back(), "completion") << seen.errorText;
        if (c.status == 200) {
            EXPECT_EQ(seen.body, c.body);
        } else {
            // Refusals are matched by substring because the error page nginx sends contains the
            // reason rather than being exactly it.
            EXPECT_NE(seen.body.find(c.body), std::string::npos) << seen.body;
        }
        // accessLogLine waits up to 5s for a matching line and gives "" if none appears.
        EXPECT_NE(nginx_.accessLogLine(c.logPrefix, 5s), "");
    }
}

TEST_P(NetworkStacksPeersTest, LargeBodyArrivesInOrderInSeveralSlices) {
    // Sizes around the read size: one under, exact multiple, one over, and many reads.
    for (size_t size : {size_t{0}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string content = text(size);
        const std::string name = "blob" + std::to_string(size) + ".bin";
        nginx_.serveFile(name, content);
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine_, VESK_HTTP_VERB_GET, nginx_.url("/" + name).c_str(), 2, 0, &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.events.back(), "completion") << seen.errorText;
        EXPECT_EQ(seen.status, 200);
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(size));
        // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing megabytes of body.
        EXPECT_TRUE(seen.body == content);
        EXPECT_TRUE(seen.contiguous);
        // Only the 3 MiB body is required to arrive in more than one body callback; the smaller
        // sizes may come in one.
        if (size > (size_t{1} << 20)) {
            EXPECT_GT(seen.bodyCalls, 1u);
        }
    }
}

// The log checks show that nginx answers /moved with a 302 pointing to /hello.txt.
TEST_P(NetworkStacksPeersTest, RedirectIsFollowedToTheFinalResource) {
    nginx_.serveFile("hello.txt", "hello from nginx\n");
    RecordingVeskClient seen;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine_, VESK_HTTP_VERB_GET, nginx_.url("/moved").c_str(), 2, 0, &seen, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    // One status and one headers event means the client sees only the final response, never the
    // 302.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"status", "headers", "body", "completion"})) << seen.errorText;
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body, "hello from nginx\n");
    EXPECT_NE(nginx_.accessLogLine("GET /moved 302", 5s), "");
    EXPECT_NE(nginx_.accessLogLine("GET /hello.txt 200", 5s), "");
}

TEST_P(NetworkStacksPeersTest, GzipBodyFromNginxIsDecodedOnlyWhenAsked) {
    const std::string content = text(300000);
    nginx_.serveFile("big.txt", content);
    // With either setting the client must get the original bytes; only the headers and nginx's log
    // tell the two apart.
    for (int compression : {1, 0}) {
        SCOPED_TRACE(compression);
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine_, VESK_HTTP_VERB_GET, nginx_.url("/big.txt").c_str(), 2, compression, &seen,
                                  &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.events.back(), "completion") << seen.errorText;
        EXPECT_TRUE(seen.body == content) << seen.body.size();
        // The stream stack decodes through its sink and drops the coding's headers; the session
        // stack's platform hands the body on decoded with its head as the server sent it.
        EXPECT_EQ(seen.header("Content-Encoding"), session() && compression == 1 ? "gzip" : "");
        // nginx logs its compression ratio when it gzipped the response and "-" when not.
        const std::string line = nginx_.accessLogLine("GET /big.txt 200", 5s);
        ASSERT_NE(line, "");
        // The last character of the log line shows whether nginx gzipped the response; it must
        // differ from '-' exactly when compression was 1.
        EXPECT_EQ(line.back() != '-', compression == 1) << line;
    }
}

TEST_P(NetworkStacksPeersTest, HttpsIsTrustedThroughTheRunsCaAndASelfSignedServerIsRefused) {
    nginx_.serveFile("hello.txt", "hello over tls\n");
    struct Case {
        const char* name;
        std::string url;
        bool trustCa;
        bool succeeds;
    };
    const Case cases[] = {
        {"server issued by the trusted CA", nginx_.httpsUrl("/hello.txt"), true, true},
        {"same server while the CA is not trusted", nginx_.httpsUrl("/hello.txt"), false, false},
        {"self-signed server", nginx_.selfSignedUrl("/hello.txt"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path means no CA is trusted, which is why the second case fails against the
        // same server the first one reaches.
        platform::cfnetwork::HttpReadStream::setCertificateAuthorityFileForTest(c.trustCa ? nginx_.caFile() : "");
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine_, VESK_HTTP_VERB_GET, c.url.c_str(), 2, 0, &seen, &token), VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        if (c.succeeds) {
            EXPECT_EQ(seen.events, (std::vector<std::string>{"status", "headers", "body", "completion"}))
                << seen.errorText;
            EXPECT_EQ(seen.body, "hello over tls\n");
        } else {
            // A refused TLS chain yields a single error event, with no status, headers or body
            // before it.
            EXPECT_EQ(seen.events, (std::vector<std::string>{"error"}));
            // The session stack's platform error for an untrusted chain has no code of its own.
            EXPECT_EQ(seen.error, session() ? VESK_ERROR_OPERATION_ERROR : VESK_ERROR_UNTRUSTED_SERVER_CERTIFICATE)
                << seen.errorText;
            EXPECT_EQ(seen.body, "");
        }
    }
}

// The name generator gives each instance a readable suffix, so test names end in /Stream or
// /Session.
INSTANTIATE_TEST_SUITE_P(BothStacks, NetworkStacksPeersTest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Stream ? std::string("Stream") : std::string("Session");
                         });

}  // namespace
