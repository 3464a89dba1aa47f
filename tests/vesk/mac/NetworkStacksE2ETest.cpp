#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cfnetwork/ProxyAutoConfiguration.h"
#include "tests/support/ContentCodings.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/RecordingVeskClient.h"
#include "tests/support/vesk/RequestBodyCallbacks.h"
#include "tests/vesk/mac/NetworkStackEngine.h"
#include "tests/vesk/mac/ProxyTestTransfer.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using vesktest::RecordingVeskClient;

using Stack = requesttest::NetworkStack;

// An engine on the stack asked for, with the configuration given.
struct StackEngine : requesttest::NetworkStackEngine {
    explicit StackEngine(Stack stack, vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr))
        : NetworkStackEngine(stack, &configuration) {}
};

// An engine on the stack asked for, made as a client makes it (veskCreate), so that the transfers
// of a chunked download come from the engine's own factory; RecordingVeskClient's callbacks are
// registered, and it is destroyed with the object.
struct ClientMadeEngine {
    ClientMadeEngine(Stack stack, vesk_configuration configuration) {
        configuration.useNSURLSession = stack == Stack::Session ? 1 : 0;
        handle = veskCreate(&configuration);
        RecordingVeskClient::registerCallbacks(handle);
    }
    ~ClientMadeEngine() { veskDestroy(&handle); }
    ClientMadeEngine(const ClientMadeEngine&) = delete;
    ClientMadeEngine& operator=(const ClientMadeEngine&) = delete;

    vesk_engine_handle handle;
};

class NetworkStacksE2ETest : public ::testing::TestWithParam<Stack> {
protected:
    bool session() const { return GetParam() == Stack::Session; }
};

TEST_P(NetworkStacksE2ETest, SendRequestDeliversStatusHeadersAndInflatedBodyInOrder) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    std::string plain(70000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('A' + i % 23);
    ScriptedResponse gz = ScriptedResponse::gzipped(plain);
    gz.headers.emplace_back("X-Served-By", "loopback");
    gz.sliceSize = 700;
    server.on("/events", gz);

    StackEngine engine(GetParam());
    RecordingVeskClient seen;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/events?k=v").c_str(), 2, 1, &seen,
                              &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.events, (std::vector<std::string>{"status", "headers", "body", "completion"}));
    EXPECT_EQ(seen.status, 200);
    // The session stack's platform gives no status line; it decodes the body itself and leaves the
    // head as the server sent it.
    EXPECT_EQ(seen.reason, session() ? "" : "OK");
    EXPECT_EQ(seen.body, plain);
    EXPECT_EQ(seen.header("Content-Encoding"), session() ? "gzip" : "");
    EXPECT_EQ(seen.header("X-Served-By"), "loopback");
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding").value_or(""), "gzip");
}

// What each stack gives a send request for a coded answer, with the engine's gzip asked for or
// not. The stream stack decodes gzip only, and only when it asked for it (the head then loses the
// coded body's headers); the session stack's platform decodes every coding it knows whatever was
// asked and leaves the head as sent. A body that cannot be decoded is error 19 on either stack
// wherever it is decoded, and a body cut short of its length is error 32 on both.
TEST_P(NetworkStacksE2ETest, CodedAnswersToASendRequestOnEachStack) {
    testsupport::ScopedHome home;
    std::string plain(70000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + (i * 7 + i / 500) % 26);
    const std::string gzipped = testsupport::gzipCoded(plain);
    const std::string deflated = testsupport::deflateCoded(plain);
    const std::string brotli = testsupport::brotliCoded(plain);
    const std::string cut = gzipped.substr(0, gzipped.size() / 2);
    // What one stack gives: a completion with this body and Content-Encoding header, or an error.
    struct Gives {
        vesk_error error;
        std::string body;
        std::string contentEncoding;
    };
    const struct Row {
        const char* name;
        std::string coding;
        std::string sent;
        bool asked;  // the engine asks for gzip
        Gives stream;
        Gives session;
    } rows[] = {
        // clang-format off
        {"gzip, asked", "gzip", gzipped, true, {VESK_ERROR_NONE, plain, ""}, {VESK_ERROR_NONE, plain, "gzip"}},
        {"gzip, not asked", "gzip", gzipped, false, {VESK_ERROR_NONE, gzipped, "gzip"},
         {VESK_ERROR_NONE, plain, "gzip"}},
        {"deflate, gzip asked", "deflate", deflated, true, {VESK_ERROR_NONE, deflated, "deflate"},
         {VESK_ERROR_NONE, plain, "deflate"}},
        {"deflate, not asked", "deflate", deflated, false, {VESK_ERROR_NONE, deflated, "deflate"},
         {VESK_ERROR_NONE, plain, "deflate"}},
        {"br, gzip asked", "br", brotli, true, {VESK_ERROR_NONE, brotli, "br"}, {VESK_ERROR_NONE, plain, "br"}},
        {"br, not asked", "br", brotli, false, {VESK_ERROR_NONE, brotli, "br"}, {VESK_ERROR_NONE, plain, "br"}},
        {"a false gzip label, asked", "gzip", plain, true, {VESK_ERROR_OPERATION_ERROR, "", ""},
         {VESK_ERROR_OPERATION_ERROR, "", ""}},
        {"a false gzip label, not asked", "gzip", plain, false, {VESK_ERROR_NONE, plain, "gzip"},
         {VESK_ERROR_OPERATION_ERROR, "", ""}},
        {"a gzip body cut short, asked", "gzip", cut, true, {VESK_ERROR_OPERATION_ERROR, "", ""},
         {VESK_ERROR_OPERATION_ERROR, "", ""}},
        {"a gzip body cut short, not asked", "gzip", cut, false, {VESK_ERROR_NONE, cut, "gzip"},
         {VESK_ERROR_OPERATION_ERROR, "", ""}},
        {"a gzip body short of its Content-Length, asked", "gzip", gzipped, true, {VESK_ERROR_NETWORK, "", ""},
         {VESK_ERROR_NETWORK, "", ""}},
        {"a gzip body short of its Content-Length, not asked", "gzip", gzipped, false, {VESK_ERROR_NETWORK, "", ""},
         {VESK_ERROR_NETWORK, "", ""}},
        // clang-format on
    };
    LoopbackHttpServer server;
    StackEngine engine(GetParam());
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/coded" + std::to_string(++index);
        ScriptedResponse answer = ScriptedResponse::ok(row.sent);
        answer.headers.emplace_back("Content-Encoding", row.coding);
        answer.sliceSize = 7000;
        if (row.stream.error == VESK_ERROR_NETWORK) answer.closeAfterBodyBytes = row.sent.size() / 2;
        server.on(path, answer);
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url(path).c_str(), 2, row.asked ? 1 : 0,
                                  &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        const Gives& gives = session() ? row.session : row.stream;
        if (gives.error == VESK_ERROR_NONE) {
            ASSERT_EQ(seen.events.back(), "completion") << seen.error << " " << seen.errorText;
            EXPECT_TRUE(seen.body == gives.body) << seen.body.size() << " bytes";
            EXPECT_EQ(seen.header("Content-Encoding"), gives.contentEncoding);
        } else {
            ASSERT_EQ(seen.events.back(), "error");
            EXPECT_EQ(seen.error, gives.error) << seen.errorText;
        }
    }
}

TEST_P(NetworkStacksE2ETest, RefusedConnectionEndsWithTheNetworkError) {
    testsupport::ScopedHome home;
    const testsupport::RefusingPort refusing;
    const uint16_t port = refusing.port();
    StackEngine engine(GetParam());
    RecordingVeskClient seen;
    unsigned long token = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gone";
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, url.c_str(), 2, 0, &seen, &token), VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.events.back(), "error");
    // The session stack's platform has no error of its own for a refused connection.
    EXPECT_EQ(seen.error, session() ? VESK_ERROR_OPERATION_ERROR : VESK_ERROR_NETWORK) << seen.errorText;
}

// A running request costs its worker and nothing else: the network runs on the worker's own run
// loop, not on a thread beside it. With as many workers as held requests (so no worker idles),
// starting them adds the workers, the pool's timer thread and the scripted server's thread for each
// connection, and nothing more.
TEST(StreamStackE2ETest, ARunningRequestCostsOneThread) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    ScriptedResponse held = ScriptedResponse::ok("late");
    held.holdBeforeHead = "held";
    server.on("/held", held);
    constexpr size_t kRequests = 4;
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.activeTransferLimit = kRequests;
    configuration.maximumThreadCount = kRequests;
    configuration.adaptiveStrategy = 0;
    StackEngine engine(Stack::Stream, configuration);

    // Counted once the number holds still: a thread being started, or a worker that found nothing
    // to do and is on its way out while another starts, is not one the running requests cost.
    const std::optional<size_t> before = testsupport::settledThreadCount();
    ASSERT_TRUE(before) << "the number of threads never held still";
    std::vector<std::unique_ptr<RecordingVeskClient>> clients;
    for (size_t i = 0; i < kRequests; ++i) {
        clients.push_back(std::make_unique<RecordingVeskClient>());
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/held").c_str(), 2, 0,
                                  clients.back().get(), &token),
                  VESK_ERROR_NONE);
    }
    ASSERT_TRUE(server.waitForRequests(kRequests, 10s));
    const size_t expected = *before + kRequests /* workers */ + 1 /* pool timer */ + kRequests /* server connections */;
    // On a busy machine the pool may have started a thread while another, whose run had just
    // ended, was still on its way to wait for the next run: that one waits idle for a few seconds
    // and then leaves. So the number is waited for, then checked to hold still.
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() == expected; }, 15s))
        << "threads: " << testsupport::threadCount() << ", expected " << expected;
    const std::optional<size_t> running = testsupport::settledThreadCount();
    ASSERT_TRUE(running) << "the number of threads never held still";
    EXPECT_EQ(server.connectionCount(), static_cast<int>(kRequests));
    EXPECT_EQ(*running, expected);
    server.release("held");
    for (auto& client : clients) {
        ASSERT_TRUE(client->waitForEnd());
        EXPECT_EQ(client->body, "late");
    }
}

// A request whose proxy script never returns, or never stops allocating, goes direct once the
// script overruns its bounds, as behind a failing script, and the engine's destroy returns. (Only
// the stream stack asks the system's proxies.) The hang bound ends the process when the destroy
// never returns.
TEST(StreamStackE2ETest, BehindAScriptThatNeverEndsTheRequestGoesDirectAndDestroyReturns) {
    testsupport::ScopedHome home;
    testsupport::TempDir dir;
    LoopbackHttpServer server;
    server.on("/hello", ScriptedResponse::ok("direct"));
    struct Row {
        const char* name;
        const char* body;
    } rows[] = {
        {"loops", "while (true) {}"},
        {"allocates", "var kept = []; while (true) { kept.push(new Array(65536).join('x')); }"},
    };
    platform::cfnetwork::ProxyAutoConfiguration::setScriptTimeLimitForTest(1500ms);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = (dir / (std::string(row.name) + ".pac")).string();
        std::ofstream(path) << "function FindProxyForURL(url, host) { " << row.body << " return 'DIRECT'; }";
        requesttest::ScopedProxySettings settings(requesttest::pacProxy(path));
        auto engine = std::make_unique<StackEngine>(Stack::Stream);
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine->handle, VESK_HTTP_VERB_GET, server.url("/hello").c_str(), 2, 0, &seen,
                                  &token),
                  VESK_ERROR_NONE);
        EXPECT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.events.back(), "completion") << seen.errorText;
        EXPECT_EQ(seen.body, "direct");
        auto destroyed = std::make_shared<std::promise<void>>();
        std::future<void> done = destroyed->get_future();
        std::thread([destroyed, owned = engine.release()] {
            delete owned;
            destroyed->set_value();
        }).detach();
        if (done.wait_for(60s) != std::future_status::ready) {
            std::fprintf(stderr, "hang bound: the engine behind the script that %s was never destroyed\n", row.name);
            std::_Exit(1);
        }
    }
    platform::cfnetwork::ProxyAutoConfiguration::setScriptTimeLimitForTest(0ms);
}

// Small GETs one after another: the session stack keeps its connections for the next request,
// so the server sees at most activeTransferLimit of them; every answer arrives whole either way.
TEST_P(NetworkStacksE2ETest, SequentialRequestsAnswerInFullAndTheSessionStackReusesItsConnections) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    server.on("/small", ScriptedResponse::ok("small answer"));
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.activeTransferLimit = 2;
    StackEngine engine(GetParam(), configuration);
    constexpr int kRequests = 100;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/small").c_str(), 2, 0, &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        ASSERT_EQ(seen.events.back(), "completion") << seen.errorText;
        ASSERT_EQ(seen.body, "small answer");
    }
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kRequests));
    if (session()) {
        EXPECT_LE(server.connectionCount(), 2);
        EXPECT_GE(server.connectionCount(), 1);
    }
}

// A cancel ends a request whose answer never comes: the client hears the cancellation and the
// server sees the connection go.
TEST_P(NetworkStacksE2ETest, CancelEndsAHeldRequestAndItsConnection) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    ScriptedResponse held = ScriptedResponse::ok("never");
    held.holdBeforeHead = "held";
    server.on("/held", held);
    StackEngine engine(GetParam());
    RecordingVeskClient seen;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/held").c_str(), 2, 0, &seen, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(server.waitUntilHeld("held", 10s));
    EXPECT_EQ(veskCancel(engine.handle, token), VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.events, (std::vector<std::string>{"cancellation"}));
    server.release("held");
    EXPECT_TRUE(server.waitForConnectionsClosed(10s));
}

// A server that stays silent ends the request with the time-out once defaultTimeout seconds passed
// since the last event. How exactly each stack times the silence is tested on virtual clocks beside
// each stack; here the real clock only bounds it: never before T after a moment that came before
// the last event, and well before the engine's default time-out (30 s), which would end it were
// the configured one not applied, however loaded the machine.
TEST_P(NetworkStacksE2ETest, ASilentServerEndsTheRequestWithTheTimeOut) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    struct Case {
        const char* name;
        const char* path;
        const char* gate;
        bool headFirst;
    };
    const Case cases[] = {
        {"silent before the head", "/silent", "before head", false},
        {"silent in the middle of the body", "/stalls", "mid body", true},
    };
    // The moment the server took the request up: what the client hears of it comes after.
    std::mutex mutex;
    std::chrono::steady_clock::time_point answered;
    const auto noting = [&](ScriptedResponse response) {
        return [&mutex, &answered, response](const testsupport::RecordedRequest&) {
            std::lock_guard<std::mutex> lock(mutex);
            answered = std::chrono::steady_clock::now();
            return response;
        };
    };
    ScriptedResponse silent = ScriptedResponse::ok("never");
    silent.holdBeforeHead = "before head";
    server.on("/silent", noting(silent));
    ScriptedResponse stalls = ScriptedResponse::ok(std::string(4000, 'x'));
    stalls.holdAfterBodyBytes = 1000;
    stalls.holdMidBody = "mid body";
    server.on("/stalls", noting(stalls));
    constexpr uint32_t kTimeout = 2;
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.defaultTimeout = kTimeout;
    StackEngine engine(GetParam(), configuration);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVeskClient seen;
        unsigned long token = 0;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url(c.path).c_str(), 2, 0, &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(server.waitUntilHeld(c.gate, 20s));
        ASSERT_TRUE(seen.waitForEnd());
        const auto ended = std::chrono::steady_clock::now();
        server.release(c.gate);
        EXPECT_EQ(seen.events.back(), "error");
        EXPECT_EQ(seen.error, VESK_ERROR_TIMEOUT) << seen.errorText;
        std::lock_guard<std::mutex> lock(mutex);
        // Before the head, the last event is the request going out; after it, the body's bytes.
        EXPECT_GE(ended - (c.headFirst ? answered : sent), std::chrono::seconds(kTimeout));
        EXPECT_LT(ended - sent, 20s);
        if (c.headFirst) {
            EXPECT_EQ(seen.status, 200);
        }
    }
}

// veskSetMacNetworkStack chooses the stack of the transfers made after it; each stack leaves its
// mark on the wire (the session stack's requests name the languages they accept).
TEST(NetworkStacksSwitchE2ETest, SwitchingTheStackBetweenTransfersMovesTheNextOnes) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    server.on("/which", ScriptedResponse::ok("answer"));
    StackEngine engine(Stack::Stream);
    const bool stacks[] = {false, true, true, false, true};
    for (size_t i = 0; i < std::size(stacks); ++i) {
        SCOPED_TRACE(i);
        veskSetMacNetworkStack(engine.handle, stacks[i]);
        RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/which").c_str(), 2, 0, &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.body, "answer") << seen.errorText;
        EXPECT_EQ(seen.reason, stacks[i] ? "" : "OK");
        ASSERT_TRUE(server.waitForRequests(i + 1, 5s));
        EXPECT_EQ(server.requests()[i].header("Accept-Language").value_or(""), stacks[i] ? "*/*" : "");
    }
}

// Neither stack writes a URL's query (it may carry a token) into a log line, whatever the answer.
TEST_P(NetworkStacksE2ETest, NoLogLineCarriesTheQueryOfTheUrl) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    server.on("/secret", ScriptedResponse::withStatus(500, "Internal Server Error", "oops"));
    StackEngine engine(GetParam());
    // After the engine: making one sets the shared log up again.
    vesktest::LogRecorder log;
    RecordingVeskClient seen;
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url("/secret?token=URLSECRET").c_str(), 2, 0,
                              &seen, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    EXPECT_EQ(seen.status, 500);
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_EQ(server.requests()[0].target, "/secret?token=URLSECRET");
    EXPECT_TRUE(log.anyContains("/secret"));
    EXPECT_FALSE(log.anyContains("URLSECRET"));
}

// A chunk that fails with an HTTP error the client does not retry ends the download with
// VESK_ERROR_CHUNK_RETRY_FAILED; the error response's body, when one was kept, reaches the
// response-body callback at offset 0 just before, also for a download to a file, and nothing of it
// reaches the file, which goes.
TEST_P(NetworkStacksE2ETest, AFailedChunkOfAFileDownloadEndsWith41AndOnlyItsErrorBodyReachesTheBodyCallback) {
    testsupport::ScopedHome home;
    testsupport::TempDir files;
    LoopbackHttpServer server;
    ScriptedResponse failing = ScriptedResponse::withStatus(502, "Bad Gateway", "scripted failure");
    failing.delayBeforeHead = std::chrono::milliseconds(150);
    server.on("/failing", failing);
    struct Row {
        const char* name;
        vesk_transfer_type type;
        long long size;  // -1: veskDownload, without a size
    } rows[] = {
        {"default type, no size", VESK_TRANSFER_TYPE_DEFAULT, -1},
        {"chunked type, no size", VESK_TRANSFER_TYPE_CHUNKED, -1},
        {"chunked type, three chunks", VESK_TRANSFER_TYPE_CHUNKED, 3 * 65536},
    };
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.chunkSize = 65536;
    configuration.chunkedDownload = 1;
    ClientMadeEngine engine(GetParam(), configuration);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = (files / ("out" + std::to_string(n++))).string();
        RecordingVeskClient seen;
        unsigned long token = 0;
        const std::string url = server.url("/failing");
        ASSERT_EQ(row.size < 0 ? veskDownload(engine.handle, url.c_str(), path.c_str(), row.type, 2, &seen, &token)
                               : veskDownloadWithSize(engine.handle, url.c_str(), path.c_str(), row.type, 2, row.size,
                                                      &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.events.back(), "error");
        EXPECT_EQ(seen.error, VESK_ERROR_CHUNK_RETRY_FAILED) << seen.errorText;
        EXPECT_EQ(seen.status, 502);
        EXPECT_LE(seen.bodyCalls, 1u);
        if (seen.bodyCalls == 1) {
            EXPECT_EQ(seen.body, "scripted failure");
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A client whose add-header and add-parameters callbacks give every request the same pairs.
struct PairAddingClient : RecordingVeskClient {
    std::vector<std::pair<std::string, std::string>> addHeaders;
    std::vector<std::pair<std::string, std::string>> addParameters;

    static void registerOn(const vesk_engine_handle& engine) {
        veskRegisterAddHeaderCallback(engine, [](vesk_engine_handle, vesk_pair* pairs, uint32_t capacity,
                                                 uint32_t* count, void* context) {
            fill(static_cast<PairAddingClient*>(context)->addHeaders, pairs, capacity, count);
        });
        veskRegisterAddParametersCallback(engine, [](vesk_engine_handle, vesk_pair* pairs, uint32_t capacity,
                                                     uint32_t* count, void* context) {
            fill(static_cast<PairAddingClient*>(context)->addParameters, pairs, capacity, count);
        });
    }

private:
    static void fill(const std::vector<std::pair<std::string, std::string>>& given, vesk_pair* pairs, uint32_t capacity,
                     uint32_t* count) {
        uint32_t n = 0;
        for (const auto& [name, value] : given) {
            if (n == capacity) break;
            std::snprintf(pairs[n].key, sizeof pairs[n].key, "%s", name.c_str());
            std::snprintf(pairs[n].value, sizeof pairs[n].value, "%s", value.c_str());
            ++n;
        }
        *count = n;
    }
};

// The client's credentials go only where it sent its request: a redirect to another origin (here
// another port) loses Authorization and Cookie for the rest of the chain, even back to the first
// origin, while a redirect within the origin keeps them. Other headers follow either way.
TEST_P(NetworkStacksE2ETest, ARedirectToAnotherOriginDropsTheClientsCredentials) {
    testsupport::ScopedHome home;
    LoopbackHttpServer first;
    LoopbackHttpServer second;
    first.on("/same", ScriptedResponse::redirect(302, "/landing"));
    first.on("/other", ScriptedResponse::redirect(302, second.url("/landing")));
    first.on("/other307", ScriptedResponse::redirect(307, second.url("/landing")));
    first.on("/roundtrip", ScriptedResponse::redirect(302, second.url("/back")));
    second.on("/back", ScriptedResponse::redirect(302, first.url("/landing")));
    first.on("/landing", ScriptedResponse::ok("landed"));
    second.on("/landing", ScriptedResponse::ok("landed"));
    struct Row {
        const char* name;
        const char* path;
        LoopbackHttpServer* landing;
        bool credentialsKept;
    } rows[] = {
        {"another port", "/other", &second, false},
        {"same origin", "/same", &first, true},
        {"another port, 307", "/other307", &second, false},
        {"another port and back", "/roundtrip", &first, false},
    };
    StackEngine engine(GetParam());
    PairAddingClient::registerOn(engine.handle);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = row.landing->requestCount();
        PairAddingClient seen;
        seen.addHeaders = {
            {"Authorization", "Bearer CLIENTSECRET"}, {"Cookie", "session=CLIENTCOOKIE"}, {"X-Trace", "kept"}};
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, first.url(row.path).c_str(), 2, 0, &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        ASSERT_EQ(seen.events.back(), "completion") << seen.errorText;
        EXPECT_EQ(seen.body, "landed");
        ASSERT_TRUE(row.landing->waitForRequests(before + 1, 5s));
        const testsupport::RecordedRequest landed = row.landing->requests().back();
        ASSERT_EQ(landed.path(), "/landing");
        EXPECT_EQ(landed.header("X-Trace").value_or(""), "kept");
        if (row.credentialsKept) {
            EXPECT_EQ(landed.header("Authorization").value_or(""), "Bearer CLIENTSECRET");
            EXPECT_EQ(landed.header("Cookie").value_or(""), "session=CLIENTCOOKIE");
        } else {
            EXPECT_FALSE(landed.header("Authorization").has_value());
            EXPECT_FALSE(landed.header("Cookie").has_value());
        }
    }
}

// A download played again after its redirect to another origin (here the other origin cannot
// satisfy the first range, and the download starts again whole) starts again where the client sent
// it on either stack: the other origin never sees the client's credentials, not on the replay
// either, while the client's own origin gets them every time.
TEST_P(NetworkStacksE2ETest, AReplayAfterARedirectToAnotherOriginLeavesTheCredentialsBehindToo) {
    testsupport::ScopedHome home;
    testsupport::TempDir files;
    LoopbackHttpServer first;
    LoopbackHttpServer second;
    const std::string resource(100000, 'r');
    first.on("/file", ScriptedResponse::redirect(302, second.url("/file")));
    second.on("/file", [&](const testsupport::RecordedRequest& head) {
        return ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::NotSatisfiable);
    });
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.chunkSize = 65536;
    configuration.chunkedDownload = 1;
    ClientMadeEngine engine(GetParam(), configuration);
    PairAddingClient::registerOn(engine.handle);
    PairAddingClient seen;
    seen.addHeaders = {{"Authorization", "Bearer CLIENTSECRET"}, {"Cookie", "session=CLIENTCOOKIE"}};
    const std::string path = (files / "replayed").string();
    unsigned long token = 0;
    ASSERT_EQ(veskDownload(engine.handle, first.url("/file").c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 2,
                           &seen, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(seen.waitForEnd());
    ASSERT_EQ(seen.events.back(), "completion") << seen.errorText;
    EXPECT_EQ(std::filesystem::file_size(path), resource.size());
    // The range refused, then the whole resource.
    ASSERT_TRUE(second.waitForRequests(2, 5s));
    for (const auto& request : second.requests()) {
        SCOPED_TRACE(request.header("Range").value_or("no range"));
        EXPECT_FALSE(request.header("Authorization").has_value());
        EXPECT_FALSE(request.header("Cookie").has_value());
    }
    ASSERT_EQ(first.requestCount(), 2u);
    for (const auto& request : first.requests()) {
        EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer CLIENTSECRET");
    }
}

// The client's parameters join the URL's query, before its fragment: the server is asked for
// /p?k=v when the client gave /p#top (a fragment is never sent), whatever the fragment holds.
TEST_P(NetworkStacksE2ETest, TheClientsParametersGoBeforeTheFragment) {
    testsupport::ScopedHome home;
    LoopbackHttpServer server;
    server.on("/p", ScriptedResponse::ok("p"));
    struct Row {
        const char* given;
        const char* asked;
    } rows[] = {
        {"/p#top", "/p?k=v"},
        {"/p?a=1#top", "/p?a=1&k=v"},
        {"/p#top?x=1", "/p?k=v"},
        {"/p", "/p?k=v"},
    };
    StackEngine engine(GetParam());
    PairAddingClient::registerOn(engine.handle);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        const size_t before = server.requestCount();
        PairAddingClient seen;
        seen.addParameters = {{"k", "v"}};
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, server.url(row.given).c_str(), 2, 0, &seen,
                                  &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        EXPECT_EQ(seen.body, "p");
        ASSERT_TRUE(server.waitForRequests(before + 1, 5s));
        EXPECT_EQ(server.requests().back().target, row.asked);
    }
}

// A client whose request-body callbacks serve `requestBody`.
struct BodySendingClient : RecordingVeskClient {
    std::string requestBody;
    static BodySendingClient& of(void* context) { return *static_cast<BodySendingClient*>(context); }
};

// A redirect that would need a body sent a second time (307 and 308 keep the method and its body)
// ends the request with the platform's error for a body that cannot be sent again, as
// VESK_ERROR_OPERATION_ERROR named for it, never a code or text the engine cannot name. The stream
// stack streams every body; the session stack streams only a file's, and sends a body it holds
// whole again.
TEST_P(NetworkStacksE2ETest, ARedirectThatNeedsTheBodyAgainEndsWithTheErrorOfABodyThatCannotBeSentAgain) {
    testsupport::ScopedHome home;
    testsupport::TempDir files;
    LoopbackHttpServer server;
    server.on("/moved307", ScriptedResponse::redirect(307, "/elsewhere"));
    server.on("/moved308", ScriptedResponse::redirect(308, "/elsewhere"));
    server.on("/elsewhere", ScriptedResponse::ok("moved"));
    const std::string source = (files / "source").string();
    std::ofstream(source) << std::string(70000, 'f');
    enum class Kind { Send, UploadFromMemory, UploadFromFile };
    struct Row {
        const char* name;
        vesk_http_verb verb;
        const char* path;
        Kind kind;
    } rows[] = {
        {"send, PUT, 307", VESK_HTTP_VERB_PUT, "/moved307", Kind::Send},
        {"send, POST, 308", VESK_HTTP_VERB_POST, "/moved308", Kind::Send},
        {"upload from memory, PUT, 307", VESK_HTTP_VERB_PUT, "/moved307", Kind::UploadFromMemory},
        {"upload from a file, PUT, 307", VESK_HTTP_VERB_PUT, "/moved307", Kind::UploadFromFile},
    };
    StackEngine engine(GetParam());
    vesktest::registerRequestBodyCallbacks<BodySendingClient>(engine.handle);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BodySendingClient seen;
        seen.requestBody = std::string(70000, 'b');
        unsigned long token = 0;
        const std::string url = server.url(row.path);
        vesk_error started = VESK_ERROR_UNKNOWN;
        switch (row.kind) {
            case Kind::Send:
                started = veskSendRequest(engine.handle, row.verb, url.c_str(), 2, 0, &seen, &token);
                break;
            case Kind::UploadFromMemory:
                started = veskUploadFromMemory(engine.handle, row.verb, url.c_str(), 0, &seen, &token);
                break;
            case Kind::UploadFromFile:
                started = veskUpload(engine.handle, row.verb, url.c_str(), source.c_str(), VESK_TRANSFER_TYPE_SERIAL, 0,
                                     &seen, &token);
                break;
        }
        ASSERT_EQ(started, VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        if (session() && row.kind != Kind::UploadFromFile) {
            EXPECT_EQ(seen.events.back(), "completion") << seen.errorText;
            EXPECT_EQ(seen.body, "moved");
            continue;
        }
        EXPECT_EQ(seen.events.back(), "error");
        EXPECT_EQ(seen.error, VESK_ERROR_OPERATION_ERROR) << seen.errorText;
        EXPECT_NE(seen.errorText.find("The request body stream was needed again and could not be read again."),
                  std::string::npos)
            << seen.errorText;
        EXPECT_EQ(seen.errorText.find("Unmapped"), std::string::npos) << seen.errorText;
    }
}

INSTANTIATE_TEST_SUITE_P(BothStacks, NetworkStacksE2ETest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Stream ? std::string("Stream") : std::string("Session");
                         });

}  // namespace
