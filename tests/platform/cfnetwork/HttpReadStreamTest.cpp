/*
 * Tests HttpReadStream against LoopbackHttpServer, one behaviour per test. The tests cover request
 * and response heads, body delivery whatever the size and pacing, fixed and streamed uploads, flow
 * control in both directions, a receive window lent by the client, redirects, error codes,
 * connection and easy-handle reuse, proxies, and run loop modes. Most tests go through
 * runExchange, which returns an ExchangeResult holding the body, the events, the response, the
 * final URL and any error. Tests that must control when bytes are read or written instead schedule
 * the stream, and sometimes a BoundStreamPair writer, on the current thread's RunLoop. They then
 * run that loop in short turns until a callback stops it or a deadline passes.
 */
#include "platform/cfnetwork/HttpReadStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cfnetwork/BoundStreamPair.h"
#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/foundation/RunLoop.h"
#include "tests/platform/cfnetwork/StreamExchange.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ThreadCount.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::cfnetwork;
using cfnetworktest::ExchangeOptions;
using cfnetworktest::ExchangeResult;
using cfnetworktest::runExchange;
using platform::RunLoop;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Produces lowercase letters only and never a zero byte, which the lent-window test relies on.
// Index 0 gives 'a', index 1 gives 'h', and index 4 gives 'c' (28 mod 26 = 2). The i / 251 term
// shifts the pattern every 251 bytes, so it has no short period and a byte out of place shows.
std::string patterned(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::shared_ptr<HttpMessage> get(const std::string& url) { return HttpMessage::createRequest("GET", url); }

TEST(HttpReadStreamTest, GetDeliversStatusHeadersAndBodyInEventOrder) {
    LoopbackHttpServer server;
    ScriptedResponse response = ScriptedResponse::ok("hello world");
    // Three Set-Cookie fields, each spelt differently and spread among other fields, check that
    // fields are merged without regard to case.
    response.headers = {{"X-First", "1"},      {"Set-Cookie", "a=1"}, {"X-Mid", "m"},
                        {"set-cookie", "b=2"}, {"SET-COOKIE", "c=3"}, {"X-Last", "z"}};
    server.on("/hello", response);

    auto request = get(server.url("/hello?x=1"));
    ASSERT_TRUE(request->setHeaderFieldValue("X-Client", "one"));
    ASSERT_TRUE(request->setHeaderFieldValue("X-Other", "two"));
    ASSERT_TRUE(request->setHeaderFieldValue("x-client", "three"));  // replaces, keeps its place
    ExchangeResult result = runExchange(request);

    ASSERT_FALSE(result.error.has_value()) << result.error->description();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.body, "hello world");
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->responseStatusCode(), 200);
    EXPECT_EQ(result.response->copyResponseStatusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(result.response->copyVersion(), "HTTP/1.1");
    EXPECT_EQ(result.response->copyHeaderFieldValue("x-first"), "1");
    // The three cookie fields become one value, joined with ", " in the order they arrived.
    EXPECT_EQ(result.response->copyHeaderFieldValue("Set-Cookie"), "a=1, b=2, c=3");
    // 11 is the length of "hello world", passed on as the server sent it.
    EXPECT_EQ(result.response->copyHeaderFieldValue("Content-Length"), "11");
    // A repeated field is one field, where it first came and as it was first spelt; the others
    // keep their order.
    std::vector<std::string> fieldNames;
    for (const auto& [name, value] : result.response->copyAllHeaderFields()) {
        // rfind with position 0 is a prefix check; only the fields this test set are compared,
        // whatever else the server adds.
        if (name.rfind("X-", 0) == 0 || name == "Set-Cookie" || name == "set-cookie" || name == "SET-COOKIE") {
            fieldNames.push_back(name);
        }
    }
    EXPECT_EQ(fieldNames, (std::vector<std::string>{"X-First", "Set-Cookie", "X-Mid", "X-Last"}));
    EXPECT_EQ(result.response->copyHeaderFieldValue("X-Last"), "z");
    EXPECT_EQ(result.finalUrl, server.url("/hello?x=1"));
    // At least open, bytes available and end; the number of events in between is not fixed.
    ASSERT_GE(result.events.size(), 3u);
    EXPECT_EQ(result.events.front(), kStreamEventOpenCompleted);
    EXPECT_EQ(result.events.back(), kStreamEventEndEncountered);

    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "GET");
    EXPECT_EQ(recorded[0].target, "/hello?x=1");
    EXPECT_EQ(recorded[0].version, "HTTP/1.1");
    EXPECT_EQ(recorded[0].header("X-Client"), "three");
    // The request carries no Accept, Accept-Encoding or Expect field unless the client set one.
    EXPECT_FALSE(recorded[0].header("Accept").has_value());
    EXPECT_FALSE(recorded[0].header("Accept-Encoding").has_value());
    EXPECT_FALSE(recorded[0].header("Expect").has_value());
    // The client's headers arrive in the order they were first set.
    std::vector<std::string> names;
    for (const auto& [n, v] : recorded[0].headers) {
        if (n.rfind("X-", 0) == 0 || n.rfind("x-", 0) == 0) names.push_back(n);
    }
    // X-Client keeps its first spelling and position, although it was last set as x-client with
    // the value "three".
    EXPECT_EQ(names, (std::vector<std::string>{"X-Client", "X-Other"}));
}

TEST(HttpReadStreamTest, BodyArrivesWholeWhateverItsSizeAndPacing) {
    struct Case {
        const char* name;
        size_t size;
        size_t sliceSize;
        std::chrono::milliseconds pause;
        size_t readSlice;
        bool chunked;
    };
    // The cases cover an empty body, and bodies of exactly 32768 bytes and one byte more to match
    // the read size. They also cover slow slices, one-byte reads, and a body four times the
    // stream's receive high-water mark plus 3. The last is a chunked body whose read size matches
    // neither its chunks nor its slices.
    const Case cases[] = {
        {"empty", 0, 0, 0ms, 32768, false},
        {"one byte", 1, 0, 0ms, 32768, false},
        {"one slice exactly", 32768, 0, 0ms, 32768, false},
        {"one slice and one byte", 32769, 0, 0ms, 32768, false},
        {"slow slices", 5000, 700, 5ms, 32768, false},
        {"one byte reads", 300, 0, 0ms, 1, false},
        {"past the receive limit", HttpReadStream::kReceiveHighWater * 4 + 3, 65536, 0ms, 32768, false},
        {"chunked in slices", 100001, 4096, 1ms, 2500, true},
    };
    LoopbackHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse response = ScriptedResponse::ok(patterned(c.size));
        response.sliceSize = c.sliceSize;
        response.delayBetweenSlices = c.pause;
        response.chunked = c.chunked;
        // /body is registered again for each case, so it serves that case's response.
        server.on("/body", response);
        ExchangeOptions options;
        options.readSlice = c.readSlice;
        ExchangeResult result = runExchange(get(server.url("/body")), options);
        ASSERT_FALSE(result.error.has_value()) << result.error->description();
        EXPECT_TRUE(result.ended);
        EXPECT_EQ(result.body.size(), c.size);
        EXPECT_TRUE(result.body == patterned(c.size));
        // largestRead, the largest single read the exchange saw, never exceeds the buffer it
        // offered, even when far more was waiting.
        EXPECT_LE(result.largestRead, c.readSlice);
    }
}

TEST(HttpReadStreamTest, HeadAndBodilessStatusesEndWithoutBody) {
    LoopbackHttpServer server;
    server.on("/nothing", ScriptedResponse::withStatus(204, "No Content"));
    server.on("/page", ScriptedResponse::ok("not sent for HEAD"));
    server.on("/bare", ScriptedResponse::withStatus(200, "", "x"));

    ExchangeResult noContent = runExchange(get(server.url("/nothing")));
    ASSERT_FALSE(noContent.error.has_value());
    EXPECT_TRUE(noContent.ended);
    EXPECT_EQ(noContent.response->responseStatusCode(), 204);
    EXPECT_TRUE(noContent.body.empty());

    ExchangeResult head = runExchange(HttpMessage::createRequest("HEAD", server.url("/page")));
    ASSERT_FALSE(head.error.has_value());
    EXPECT_TRUE(head.ended);
    // 17 is the length of "not sent for HEAD". The server states the GET length, yet after a HEAD
    // the stream ends without waiting for those bytes.
    EXPECT_EQ(head.response->copyHeaderFieldValue("Content-Length"), "17");
    EXPECT_TRUE(head.body.empty());

    // A status line without a reason phrase is handed on as it came.
    ExchangeResult bare = runExchange(get(server.url("/bare")));
    ASSERT_FALSE(bare.error.has_value());
    // Where the reason phrase is missing, no trailing space or phrase is added to the status line.
    EXPECT_EQ(bare.response->copyResponseStatusLine(), "HTTP/1.1 200");
    EXPECT_EQ(bare.body, "x");
}

TEST(HttpReadStreamTest, MessageBodiesAreSentWithTheirLength) {
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        const char* contentType;  // nullptr: not set
    };
    // PATCH sets an empty Content-Type, which must go out as an empty value rather than be dropped
    // or replaced. Both DELETE cases have an empty body and declare no length.
    const Case cases[] = {
        {"post", "POST", "{\"a\":1}", "application/json"},
        {"post with an empty body", "POST", "", nullptr},
        {"put", "PUT", patterned(70000), "application/octet-stream"},
        {"patch", "PATCH", "p", ""},
        {"delete", "DELETE", "", nullptr},
        // Without a body the client's content type still goes out, as it was set.
        {"delete with a content type", "DELETE", "", "application/json"},
    };
    LoopbackHttpServer server;
    ScriptedResponse echo;
    echo.echoBody = true;
    server.on("/echo", echo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server.requestCount();
        auto request = HttpMessage::createRequest(c.method, server.url("/echo"));
        if (c.contentType) request->setHeaderFieldValue("Content-Type", c.contentType);
        // Every method but DELETE declares the body's size explicitly, including 0 for the empty
        // POST.
        if (std::string(c.method) != "DELETE") {
            request->setHeaderFieldValue("Content-Length", std::to_string(c.body.size()));
        }
        request->setBody(c.body);
        ExchangeResult result = runExchange(request);
        ASSERT_FALSE(result.error.has_value()) << result.error->description();
        EXPECT_TRUE(result.body == c.body);
        auto recorded = server.requests().at(before);
        EXPECT_EQ(recorded.method, c.method);
        EXPECT_TRUE(recorded.bodyComplete);
        EXPECT_TRUE(recorded.body == c.body);
        // There is exactly one Content-Length field where the client set one, and none for DELETE;
        // the stream never adds a second length of its own.
        EXPECT_EQ(recorded.headerCount("Content-Length"), std::string(c.method) == "DELETE" ? 0u : 1u);
        if (std::string(c.method) != "DELETE") {
            EXPECT_EQ(recorded.header("Content-Length"), std::to_string(c.body.size()));
        }
        // No Expect field is sent even for the 70000-byte PUT, so the server never has to answer
        // before the body arrives.
        EXPECT_FALSE(recorded.header("Expect").has_value());
        if (c.contentType) {
            EXPECT_EQ(recorded.header("Content-Type"), c.contentType);
        } else {
            // libcurl's own form content type never slips in.
            EXPECT_FALSE(recorded.header("Content-Type").has_value());
        }
    }
}

TEST(HttpReadStreamTest, StreamedBodyArrivesWholeInWriterSlices) {
    struct Case {
        const char* name;
        size_t size;
        size_t writeSlice;
        bool declareLength;
    };
    // Sizes around 32768 check the edge where the writer's data just fills or just overflows the
    // pair's buffer. The 3 MiB case uses a prime slice size so that no write lines up with it. The
    // last case declares no length, so the upload goes chunked.
    const Case cases[] = {
        {"empty", 0, 32768, true},
        {"one byte", 1, 32768, true},
        {"exactly the pair's buffer", 32768, 32768, true},
        {"one over the buffer", 32769, 32768, true},
        {"several megabytes in odd slices", 3 * 1024 * 1024 + 1, 10007, true},
        {"unknown length goes chunked", 100000, 4096, false},
    };
    LoopbackHttpServer server;
    server.on("/upload", ScriptedResponse::ok("stored"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server.requestCount();
        ExchangeOptions options;
        options.streamedBody = patterned(c.size);
        options.writeSlice = c.writeSlice;
        options.declareLength = c.declareLength;
        auto request = HttpMessage::createRequest("PUT", server.url("/upload"));
        request->setHeaderFieldValue("Content-Type", "application/octet-stream");
        ExchangeResult result = runExchange(request, options);
        ASSERT_FALSE(result.error.has_value()) << result.error->description();
        EXPECT_EQ(result.body, "stored");
        // uploaded, the count of bytes the writer got into the stream, must equal the whole body.
        EXPECT_EQ(result.uploaded, c.size);
        auto recorded = server.requests().at(before);
        EXPECT_TRUE(recorded.bodyComplete);
        EXPECT_EQ(recorded.body.size(), c.size);
        EXPECT_TRUE(recorded.body == *options.streamedBody);
        // With a declared length the server sees it as Content-Length; without one, the body comes
        // with chunked transfer coding.
        if (c.declareLength) {
            EXPECT_EQ(recorded.header("Content-Length"), std::to_string(c.size));
        } else {
            EXPECT_EQ(recorded.header("Transfer-Encoding"), "chunked");
        }
    }
}

TEST(HttpReadStreamTest, StreamedBodyShorterThanItsLengthFailsInsteadOfSendingShort) {
    LoopbackHttpServer server;
    server.on("/upload", ScriptedResponse::ok("stored"));
    auto request = HttpMessage::createRequest("POST", server.url("/upload"));
    request->setHeaderFieldValue("Content-Type", "text/plain");
    request->setHeaderFieldValue("Content-Length", "100");
    ExchangeOptions options;
    options.streamedBody = std::string(60, 'x');
    options.declareLength = false;  // the message claims 100, the writer closes after 60
    ExchangeResult result = runExchange(request, options);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->domain(), platform::kCFNetworkErrorDomain);
    // The short upload fails with libcurl's CURLE_ABORTED_BY_CALLBACK, offset by kUnmappedBase,
    // instead of going out as a complete-looking request.
    EXPECT_EQ(result.error->code(), CurlErrorTranslation::kUnmappedBase + CURLE_ABORTED_BY_CALLBACK);
    // Waits until the server has closed every connection, so its record of requests is final
    // before it is read.
    ASSERT_TRUE(server.waitForConnectionsClosed(5s));
    // Depending on how far libcurl got, the server saw the head or nothing; never a whole request.
    auto recorded = server.requests();
    EXPECT_LE(recorded.size(), 1u);
    for (const auto& r : recorded) EXPECT_FALSE(r.bodyComplete);
}

TEST(HttpReadStreamTest, UploadWaitsForAServerThatDoesNotRead) {
    LoopbackHttpServer server;
    // A fixed receive buffer keeps the kernel from growing the window while the body is held.
    server.setReceiveBufferSize(65536);
    ScriptedResponse response = ScriptedResponse::ok("stored");
    // The server stops after the request head and reads no body until the hold "read" is released.
    response.holdBeforeReadingBody = "read";
    server.on("/upload", response);

    const std::string body = patterned(12 * 1024 * 1024);
    RunLoop& loop = RunLoop::current();
    auto request = HttpMessage::createRequest("PUT", server.url("/upload"));
    request->setHeaderFieldValue("Content-Length", std::to_string(body.size()));
    // The pair buffers at most 32768 bytes between the writer and the HTTP stream, which bounds
    // how far the writer can get ahead.
    auto pair = BoundStreamPair::create(32768);
    auto stream = HttpReadStream::createForStreamedHTTPRequest(request, pair.readStream);
    ASSERT_TRUE(stream);
    size_t written = 0;
    bool ended = false;
    // Each time room is offered, the callback writes at most 32768 bytes. Once all 12 MiB are in,
    // it closes the writer, which ends the body.
    pair.writeStream->setClient(kStreamEventCanAcceptBytes, [&](WriteStream& w, StreamEvent) {
        if (written == body.size()) {
            w.close();
            return;
        }
        long n = w.write(reinterpret_cast<const uint8_t*>(body.data()) + written,
                         std::min<size_t>(32768, body.size() - written));
        if (n > 0) written += static_cast<size_t>(n);
    });
    std::string received;
    stream->setClient(kStreamEventHasBytesAvailable | kStreamEventEndEncountered | kStreamEventErrorOccurred,
                      [&](ReadStream& s, StreamEvent event) {
                          if (event == kStreamEventHasBytesAvailable) {
                              uint8_t buffer[4096];
                              long n = s.read(buffer, sizeof buffer);
                              if (n > 0) received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
                          } else {
                              ended = event == kStreamEventEndEncountered;
                              loop.stop();
                          }
                      });
    // The pair's writer and the HTTP stream run on this thread's loop, and the pair's ends are
    // opened before the stream that reads from them.
    pair.writeStream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    stream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    ASSERT_TRUE(pair.writeStream->open());
    ASSERT_TRUE(pair.readStream->open());
    ASSERT_TRUE(stream->open());
    // The request goes out while the loop runs the stream's mode.
    for (int i = 0; i < 50 && !server.waitUntilHeld("read", 1ms); ++i) loop.runInMode(RunLoop::kDefaultMode, 0.1);
    ASSERT_TRUE(server.waitUntilHeld("read", 1ms));

    // Run until the writer is no longer offered room: the body waits in bounded buffers.
    size_t last = SIZE_MAX;
    // Each pass runs the loop for 0.2 seconds. The loop ends once a pass adds nothing to written,
    // or after 100 passes.
    for (int i = 0; i < 100 && written != last; ++i) {
        last = written;
        loop.runInMode(RunLoop::kDefaultMode, 0.2);
    }
    EXPECT_EQ(written, last) << "the writer never stalled";
    EXPECT_GT(written, 0u);
    // The server reads nothing, so less than half of the 12 MiB being written shows the upload was
    // held back rather than buffered whole.
    EXPECT_LT(written, body.size() / 2);
    EXPECT_EQ(server.bodyBytesReceived(), 0u);

    // Once released, the server reads the body and answers. The 120-second deadline only guards
    // against a hang.
    server.release("read");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended && std::chrono::steady_clock::now() < deadline) loop.runInMode(RunLoop::kDefaultMode, 1.0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(received, "stored");
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    // The server received every byte, in order.
    EXPECT_TRUE(recorded[0].body == body);
    stream->close();
    pair.readStream->close();
}

TEST(HttpReadStreamTest, DownloadPausesWhileTheClientDoesNotRead) {
    LoopbackHttpServer server;
    // A fixed send buffer keeps the server side from absorbing more of the body while the client
    // reads nothing.
    server.setSendBufferSize(65536);
    // Large against what the socket buffers may hold on loopback (the receive side grows its
    // buffer to several megabytes by itself), so "held back" is told apart from "all sent".
    const std::string body = patterned(32 * 1024 * 1024);
    server.on("/big", ScriptedResponse::ok(body));

    RunLoop& loop = RunLoop::current();
    auto stream = HttpReadStream::createForHTTPRequest(get(server.url("/big")));
    bool reading = false;
    // offered records that bytes were announced at least once. reading decides whether the
    // callback takes them.
    bool offered = false;
    bool ended = false;
    std::string received;
    std::vector<uint8_t> buffer(32768);
    stream->setClient(kStreamEventHasBytesAvailable | kStreamEventEndEncountered | kStreamEventErrorOccurred,
                      [&](ReadStream& s, StreamEvent event) {
                          if (event == kStreamEventHasBytesAvailable) {
                              offered = true;
                              if (!reading) return;  // not now: nothing is read, nothing more is offered
                              long n = s.read(buffer.data(), buffer.size());
                              if (n > 0)
                                  received.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
                          } else {
                              ended = event == kStreamEventEndEncountered;
                              loop.stop();
                          }
                      });
    stream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    ASSERT_TRUE(stream->open());
    // Bounded only against a hang: a loaded machine under ASan took more than five seconds.
    for (int i = 0; i < 1200 && !offered; ++i) loop.runInMode(RunLoop::kDefaultMode, 0.1);
    ASSERT_TRUE(offered);

    // The network goes on running while the client reads nothing: a stream that kept taking bytes
    // would have taken half the body within a moment; one that paused holds the server back at
    // what its buffer and the sockets' hold, however long it runs. Its two seconds therefore only
    // give a stream that does not pause the time to show it.
    const auto watchUntil = std::chrono::steady_clock::now() + 2s;
    // Watching stops early once half of the 32 MiB has gone out, since the check below then
    // already fails.
    while (server.bodyBytesSent() < body.size() / 2 && std::chrono::steady_clock::now() < watchUntil) {
        loop.runInMode(RunLoop::kDefaultMode, 0.1);
    }
    EXPECT_LT(server.bodyBytesSent(), body.size() / 2) << "the server was never held back";

    // From here on, the callback reads whatever is announced.
    reading = true;
    uint8_t first[1];
    ASSERT_EQ(stream->read(first, 1), 1);  // a read re-offers the rest
    // received is still empty here, because no callback read while reading was false; the byte
    // read by hand starts it.
    received.assign(reinterpret_cast<char*>(first), 1);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended && std::chrono::steady_clock::now() < deadline) loop.runInMode(RunLoop::kDefaultMode, 1.0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    stream->close();
}

// A client that lends its memory as the receive window reads the same bytes whatever it does with
// the window: fills it and lends it again, lends one smaller than what arrives at once, reads
// elsewhere now and then, or takes it back with bytes unread and writes over it.
TEST(HttpReadStreamTest, ALentWindowDeliversTheSameBytesWhateverTheClientDoes) {
    struct Case {
        const char* name;
        size_t size;
        size_t sliceSize;
        size_t window;
        size_t readSlice;
        int elsewhereEvery;  // every Nth read goes to another buffer (0: never)
        int withdrawEvery;   // before every Nth read the window is taken back and overwritten
    };
    // Each window size is paired with a read size. For example, a 10000-byte window read in
    // 4096-byte slices fills as 4096, 4096 and then 1808 bytes, and is then lent again from 0.
    const Case cases[] = {
        {"reads fill the window, lent again when full", 3 * 1048576 + 5, 65536, 1048576, 32768, 0, 0},
        {"a window smaller than what arrives at once", 2 * 1048576 + 1, 0, 10000, 4096, 0, 0},
        {"every third read elsewhere", 1048576 + 17, 8192, 200000, 3000, 3, 0},
        {"taken back every fifth read", 1048576 + 9, 8192, 300000, 5000, 0, 5},
        {"an empty body", 0, 0, 4096, 4096, 0, 0},
    };
    LoopbackHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = patterned(c.size);
        ScriptedResponse response = ScriptedResponse::ok(body);
        response.sliceSize = c.sliceSize;
        server.on("/window", response);

        RunLoop& loop = RunLoop::current();
        auto stream = HttpReadStream::createForHTTPRequest(get(server.url("/window")));
        // The pattern has no zero byte: a non-zero byte at the window's start before the first read
        // was received there in place (nothing waited in the stream when it was lent).
        std::vector<uint8_t> window(c.window);
        std::vector<uint8_t> elsewhere(c.readSlice);
        size_t position = 0;
        // Zeroes the window from at to its end and lends that tail. Any non-zero byte found there
        // later can only have been written by the stream.
        auto lendFrom = [&](size_t at) {
            std::fill(window.begin() + static_cast<std::ptrdiff_t>(at), window.end(), 0);
            stream->lendReceiveWindow(window.data() + at, window.size() - at);
        };
        std::string received;
        int reads = 0;
        bool firstInPlace = false;
        bool ended = false;
        bool failed = false;
        stream->setClient(kStreamEventHasBytesAvailable | kStreamEventEndEncountered | kStreamEventErrorOccurred,
                          [&](ReadStream& s, StreamEvent event) {
                              if (event != kStreamEventHasBytesAvailable) {
                                  ended = event == kStreamEventEndEncountered;
                                  failed = !ended;
                                  loop.stop();
                                  return;
                              }
                              ++reads;
                              // A full window is lent again whole from its start. Every byte it
                              // held has already been copied into received.
                              if (position == window.size()) {
                                  position = 0;
                                  lendFrom(0);
                              }
                              // The window is taken back with nullptr and 0, and its unread part
                              // is filled with 'X'. The bytes read afterwards must still match the
                              // body, so the stream no longer relies on memory once its lending
                              // has ended.
                              if (c.withdrawEvery > 0 && reads % c.withdrawEvery == 0) {
                                  stream->lendReceiveWindow(nullptr, 0);
                                  std::fill(window.begin() + static_cast<std::ptrdiff_t>(position), window.end(), 'X');
                                  lendFrom(position);
                              }
                              // With elsewhereEvery 3, reads 3, 6, 9 and so on go to the separate
                              // buffer.
                              const bool toWindow = c.elsewhereEvery == 0 || reads % c.elsewhereEvery != 0;
                              uint8_t* target = toWindow ? window.data() + position : elsewhere.data();
                              // A read into the window is limited by both the read slice and the
                              // space left after position.
                              const size_t room =
                                  toWindow ? std::min(c.readSlice, window.size() - position) : elsewhere.size();
                              // This is checked before the first read. A non-zero byte means data
                              // had already been received straight into the window.
                              if (reads == 1) firstInPlace = window[0] != 0;
                              const long n = s.read(target, room);
                              if (n <= 0) return;
                              received.append(reinterpret_cast<const char*>(target), static_cast<size_t>(n));
                              if (toWindow) {
                                  position += static_cast<size_t>(n);
                              } else {
                                  lendFrom(position);  // a read elsewhere ended the lending
                              }
                          });
        stream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
        // The window is lent before open, so the very first bytes can land in it.
        lendFrom(0);
        ASSERT_TRUE(stream->open());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!ended && !failed && std::chrono::steady_clock::now() < deadline) {
            loop.runInMode(RunLoop::kDefaultMode, 1.0);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(received.size(), body.size());
        EXPECT_TRUE(received == body);
        // An empty body never writes into the window, so the in-place check would be meaningless
        // there.
        if (c.size > 0) {
            EXPECT_TRUE(firstInPlace) << "the first bytes were not received into the window";
        }
        stream->close();
    }
}

TEST(HttpReadStreamTest, RedirectsAreFollowedWithTheRightMethod) {
    struct Case {
        const char* name;
        const char* method;
        int status;
        const char* expectedMethod;
        bool bodyResent;
    };
    // After GET every status stays GET. 302 and 303 turn POST or PUT into a GET without a body,
    // while 307 and 308 keep both the method and the body.
    const Case cases[] = {
        {"301 after GET", "GET", 301, "GET", false},
        {"302 after GET", "GET", 302, "GET", false},
        {"303 after GET", "GET", 303, "GET", false},
        {"307 after GET", "GET", 307, "GET", false},
        {"308 after GET", "GET", 308, "GET", false},
        {"302 after POST becomes GET", "POST", 302, "GET", false},
        {"303 after PUT becomes GET", "PUT", 303, "GET", false},
        {"307 after POST keeps the body", "POST", 307, "POST", true},
        {"308 after PUT keeps the body", "PUT", 308, "PUT", true},
    };
    LoopbackHttpServer server;
    ScriptedResponse target;
    target.echoBody = true;
    server.on("/target", target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The /from redirect is replaced for each case, and its target carries a query that must
        // survive the redirect.
        server.on("/from", ScriptedResponse::redirect(c.status, "/target?q=2"));
        size_t before = server.requestCount();
        auto request = HttpMessage::createRequest(c.method, server.url("/from"));
        const std::string body = std::string(c.method) == "GET" ? "" : "payload";
        if (!body.empty()) {
            request->setHeaderFieldValue("Content-Type", "text/plain");
            request->setHeaderFieldValue("Content-Length", std::to_string(body.size()));
            request->setBody(body);
        }
        ExchangeResult result = runExchange(request);
        ASSERT_FALSE(result.error.has_value()) << result.error->description();
        EXPECT_EQ(result.response->responseStatusCode(), 200);
        EXPECT_EQ(result.finalUrl, server.url("/target?q=2"));
        auto recorded = server.requests();
        // Each case makes exactly two requests: the redirecting one and the one to /target.
        ASSERT_EQ(recorded.size(), before + 2);
        const RecordedRequest& second = recorded[before + 1];
        EXPECT_EQ(second.target, "/target?q=2");
        EXPECT_EQ(second.method, c.expectedMethod);
        EXPECT_EQ(second.body, c.bodyResent ? body : "");
        EXPECT_EQ(result.body, c.bodyResent ? body : "");
        // A body that is not resent also takes with it the headers that described it.
        if (!c.bodyResent) {
            EXPECT_FALSE(second.header("Content-Type").has_value());
            EXPECT_FALSE(second.header("Content-Length").has_value());
        }
    }
}

// The request's credentials stay with its origin: a redirect to another origin, whatever the
// method and status, sends the rest of the request without Authorization and Cookie.
TEST(HttpReadStreamTest, RedirectsToAnotherOriginLeaveTheCredentialsBehind) {
    struct Case {
        const char* name;
        const char* method;
        int status;
        bool otherOrigin;
    };
    // Every case but the first lands on the second server, which is another origin only because
    // its port differs.
    const Case cases[] = {
        {"302 GET, same origin", "GET", 302, false}, {"302 GET, other port", "GET", 302, true},
        {"301 GET, other port", "GET", 301, true},   {"303 POST, other port", "POST", 303, true},
        {"307 POST, other port", "POST", 307, true}, {"308 PUT, other port", "PUT", 308, true},
        {"307 HEAD, other port", "HEAD", 307, true}, {"302 POST, other port", "POST", 302, true},
    };
    LoopbackHttpServer first;
    LoopbackHttpServer second;
    ScriptedResponse target;
    target.echoBody = true;
    first.on("/target", target);
    second.on("/target", target);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A same-origin case redirects back to the first server; every other case goes to the
        // second.
        LoopbackHttpServer& landing = c.otherOrigin ? second : first;
        first.on("/from", ScriptedResponse::redirect(c.status, landing.url("/target")));
        const size_t before = landing.requestCount();
        auto request = HttpMessage::createRequest(c.method, first.url("/from"));
        request->setHeaderFieldValue("Authorization", "Bearer SECRET");
        request->setHeaderFieldValue("Cookie", "id=SECRET");
        request->setHeaderFieldValue("X-Trace", "kept");
        if (std::string(c.method) == "POST" || std::string(c.method) == "PUT") {
            request->setHeaderFieldValue("Content-Length", "7");
            request->setBody("payload");
        }
        ExchangeResult result = runExchange(request);
        ASSERT_FALSE(result.error.has_value()) << result.error->description();
        // Waits until the landing server has recorded the redirected request before reading it.
        ASSERT_TRUE(landing.waitForRequests(before + 1, std::chrono::seconds(5)));
        const RecordedRequest landed = landing.requests().back();
        ASSERT_EQ(landed.path(), "/target");
        EXPECT_EQ(landed.header("X-Trace").value_or(""), "kept");
        // Authorization and Cookie survive only when the origin stays the same; X-Trace goes
        // through either way.
        EXPECT_EQ(landed.header("Authorization").has_value(), !c.otherOrigin);
        EXPECT_EQ(landed.header("Cookie").has_value(), !c.otherOrigin);
    }
}

TEST(HttpReadStreamTest, RedirectLimitsAndRefusals) {
    LoopbackHttpServer server;
    // Builds a chain from /hop0 to /hop19, each hop redirecting to the next, ending at /hop20.
    for (int i = 0; i < 20; ++i) {
        server.on("/hop" + std::to_string(i), ScriptedResponse::redirect(302, "/hop" + std::to_string(i + 1)));
    }
    server.on("/hop20", ScriptedResponse::ok("landed"));
    server.on("/to-ftp", ScriptedResponse::redirect(302, "ftp://127.0.0.1/file"));
    server.on("/to-file", ScriptedResponse::redirect(302, "file:///etc/passwd"));

    struct Case {
        const char* name;
        std::string path;
        bool ok;
        long code;
    };
    // From /hop4 there are 16 redirects, /hop4 through /hop19, and the chain lands on /hop20. From
    // /hop3 there are 17, one too many.
    const Case cases[] = {
        {"sixteen hops are followed", "/hop4", true, 0},
        {"seventeen are too many", "/hop3", false, CurlErrorTranslation::kHTTPRedirectionLoopDetected},
        {"no ftp", "/to-ftp", false, CurlErrorTranslation::kHTTPBadURL},
        {"no local files", "/to-file", false, CurlErrorTranslation::kHTTPBadURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeResult result = runExchange(get(server.url(c.path)));
        if (c.ok) {
            ASSERT_FALSE(result.error.has_value()) << result.error->description();
            EXPECT_EQ(result.body, "landed");
            EXPECT_EQ(result.finalUrl, server.url("/hop20"));
        } else {
            ASSERT_TRUE(result.error.has_value());
            EXPECT_EQ(result.error->domain(), platform::kCFNetworkErrorDomain);
            EXPECT_EQ(result.error->code(), c.code);
            // A refused redirect or too many hops ends in an error, never in an end event.
            EXPECT_FALSE(result.ended);
        }
    }
}

TEST(HttpReadStreamTest, WithoutAutoredirectTheRedirectIsTheResponse) {
    LoopbackHttpServer server;
    server.on("/from", ScriptedResponse::redirect(302, "/target"));
    ExchangeOptions options;
    options.autoredirect = false;
    ExchangeResult result = runExchange(get(server.url("/from")), options);
    ASSERT_FALSE(result.error.has_value());
    EXPECT_EQ(result.response->responseStatusCode(), 302);
    EXPECT_EQ(result.response->copyHeaderFieldValue("Location"), "/target");
    // The 302's own body is delivered, as for any other response.
    EXPECT_EQ(result.body, "redirecting");
    EXPECT_EQ(result.finalUrl, server.url("/from"));
    // Only /from was requested; /target was never fetched.
    EXPECT_EQ(server.requestCount(), 1u);
}

// The platform's answer to a body stream needed a second time is its "request body stream
// exhausted", not an unmapped libcurl code.
TEST(HttpReadStreamTest, StreamedBodyCannotFollowARedirectThatNeedsItAgain) {
    LoopbackHttpServer server;
    // 307 keeps the method and the body, so the streamed body, already read once, would be needed
    // a second time.
    server.on("/from", ScriptedResponse::redirect(307, "/target"));
    server.on("/target", ScriptedResponse::ok("should not get here"));
    ExchangeOptions options;
    options.streamedBody = "abc";
    auto request = HttpMessage::createRequest("PUT", server.url("/from"));
    ExchangeResult result = runExchange(request, options);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->domain(), platform::kCFNetworkErrorDomain);
    EXPECT_EQ(result.error->code(), CurlErrorTranslation::kRequestBodyStreamExhausted);
    // Only the redirecting request reached the server.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(HttpReadStreamTest, NetworkFailuresCarryThePlatformCodes) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        const char* domain;
        long code;
        size_t maxBody;
    };
    // The server sends 5000 body bytes in 1000-byte slices, then resets the connection.
    ScriptedResponse reset = ScriptedResponse::ok(patterned(200000));
    reset.sliceSize = 1000;
    reset.resetAfterBodyBytes = 5000;
    ScriptedResponse resetBeforeHead = ScriptedResponse::ok("x");
    resetBeforeHead.resetAfterBodyBytes = 0;
    resetBeforeHead.contentLength = true;
    // The response declares 10000 bytes but closes the connection after 4000.
    ScriptedResponse shortBody = ScriptedResponse::ok(patterned(10000));
    shortBody.closeAfterBodyBytes = 4000;
    // A reset is reported as a POSIX code and a short body as a lost connection; both codes are
    // compared as they stand.
    const Case cases[] = {
        {"reset in the middle of the body", reset, platform::kPOSIXErrorDomain, 54, 5000},
        {"body shorter than its length", shortBody, platform::kCFNetworkErrorDomain,
         CurlErrorTranslation::kNetworkConnectionLost, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        server.on("/fail", c.response);
        // The query carries a token that must not appear anywhere in the error.
        ExchangeResult result = runExchange(get(server.url("/fail?token=secret")));
        ASSERT_TRUE(result.error.has_value());
        EXPECT_FALSE(result.ended);
        EXPECT_EQ(result.error->domain(), c.domain);
        EXPECT_EQ(result.error->code(), c.code);
        // The client never gets more bytes than the server sent before the failure.
        EXPECT_LE(result.body.size(), c.maxBody);
        EXPECT_TRUE(result.sawEvent(kStreamEventErrorOccurred));
        // The failing URL is reported without its query string.
        EXPECT_EQ(result.error->userInfoValue(platform::kURLErrorFailingURLStringErrorKey), server.url("/fail"));
        EXPECT_EQ(result.error->description().find("secret"), std::string::npos);
    }
}

// A response whose body length cannot be told for sure (RFC 9112 6.3) fails instead of being cut
// to one of its lengths; lengths that agree, and chunked alone, are fine.
TEST(HttpReadStreamTest, ResponsesWhoseFramingIsAmbiguousFail) {
    struct Case {
        const char* name;
        testsupport::HeaderList headers;
        bool chunked;
        bool ok;
        const char* body;
    };
    // Two or more differing lengths, a length that is not a number, chunked together with a
    // length, and a coding other than chunked must all fail. The same length repeated is accepted.
    const Case cases[] = {
        {"two lengths that disagree", {{"Content-Length", "5"}, {"Content-Length", "3"}}, false, false, ""},
        {"one field listing two lengths", {{"Content-Length", "5, 3"}}, false, false, ""},
        {"a length that is no number", {{"Content-Length", "5x"}}, false, false, ""},
        {"the same length twice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, false, true, "abcde"},
        {"one field repeating its length", {{"Content-Length", "5, 5"}}, false, true, "abcde"},
        {"chunked with a length", {{"Content-Length", "5"}}, true, false, ""},
        {"a coding the stream cannot undo", {{"Transfer-Encoding", "gzip, chunked"}}, false, false, ""},
        {"chunked alone", {}, true, true, "abcde"},
    };
    LoopbackHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse response = ScriptedResponse::ok("abcde");
        // The scripted server adds no Content-Length of its own, so the fields in each case, plus
        // chunked, are the whole framing.
        response.contentLength = false;
        response.chunked = c.chunked;
        response.headers = c.headers;
        response.closeAfter = true;
        server.on("/framed", response);
        ExchangeResult result = runExchange(get(server.url("/framed")));
        if (c.ok) {
            ASSERT_FALSE(result.error.has_value()) << result.error->description();
            EXPECT_TRUE(result.ended);
            EXPECT_EQ(result.body, c.body);
        } else {
            ASSERT_TRUE(result.error.has_value());
            EXPECT_EQ(result.error->domain(), platform::kCFNetworkErrorDomain);
            EXPECT_EQ(result.error->code(), CurlErrorTranslation::kHTTPParseFailure);
            EXPECT_FALSE(result.ended);
            // A framing failure delivers no body bytes at all, not a prefix of them.
            EXPECT_TRUE(result.body.empty());
        }
    }
}

// libcurl's limits on what it keeps and sends show as the platform's own failures: a head too
// large to parse, a URL too large to send.
TEST(HttpReadStreamTest, OversizedResponseHeadAndUrlGetThePlatformsCodes) {
    LoopbackHttpServer server;
    ScriptedResponse huge = ScriptedResponse::ok("x");
    // A single header field of 110 × 1024 = 112640 bytes.
    huge.headers = {{"X-Huge", std::string(110 * 1024, 'h')}};
    server.on("/huge", huge);
    ExchangeResult head = runExchange(get(server.url("/huge")));
    ASSERT_TRUE(head.error.has_value());
    EXPECT_EQ(head.error->domain(), platform::kCFNetworkErrorDomain);
    EXPECT_EQ(head.error->code(), CurlErrorTranslation::kHTTPParseFailure);
    // The failure reason is a fixed text, so it can be compared exactly.
    EXPECT_EQ(head.error->userInfoValue(platform::kLocalizedFailureReasonKey), "Response header too large");

    // The query alone is 1 MiB long.
    ExchangeResult url = runExchange(get(server.url("/long?q=" + std::string(1024 * 1024, 'q'))));
    ASSERT_TRUE(url.error.has_value());
    EXPECT_EQ(url.error->domain(), platform::kCFNetworkErrorDomain);
    EXPECT_EQ(url.error->code(), CurlErrorTranslation::kHTTPBadURL);
    // The one request the server saw is /huge, so the long URL was refused before anything was
    // sent.
    EXPECT_EQ(server.requestCount(), 1u);
}

// Without the property each stream has a connection of its own; with it, the streams of a thread
// take turns on one.
TEST(HttpReadStreamTest, PersistentConnectionIsKeptForTheThreadsNextStreamOnlyWhenAsked) {
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        LoopbackHttpServer server;
        server.on("/again", ScriptedResponse::ok("same"));
        for (int i = 0; i < 3; ++i) {
            // The configuration callback sets the property on each of the three streams.
            ExchangeResult result = runExchange(get(server.url("/again")), {}, [&](HttpReadStream& stream) {
                stream.setShouldAttemptPersistentConnection(persistent);
            });
            ASSERT_FALSE(result.error.has_value()) << result.error->description();
            EXPECT_EQ(result.body, "same");
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        // With persistence, all three requests share connection 1. Without it, three connections
        // are opened and each one is closed afterwards.
        EXPECT_EQ(server.connectionCount(), persistent ? 1 : 3);
        if (persistent) {
            for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
        } else {
            EXPECT_TRUE(server.waitForConnectionsClosed(5s));
        }
    }
}

// A thread's streams run on easy handles its driver keeps: what one request set (its method, its
// headers, its body, its proxy, the system error of its failure) never reaches the next one on the
// same handle, whether the handle was reset (after the PUT, the proxied request, the HEAD) or
// given back as configured (after a plain GET).
TEST(HttpReadStreamTest, AKeptEasyHandleCarriesNothingOfItsLastRequest) {
    LoopbackHttpServer server;
    ScriptedResponse echo;
    echo.echoBody = true;
    server.on("/echo", echo);
    server.on("/page", ScriptedResponse::ok("page body"));
    LoopbackHttpServer proxy;
    proxy.on(server.url("/page"), ScriptedResponse::ok("from the proxy"));
    // This is the driver for this thread's run loop; its count of kept easy handles is read after
    // the exchanges below.
    auto driver = CurlMultiDriver::forRunLoop(RunLoop::current());

    auto put = HttpMessage::createRequest("PUT", server.url("/echo"));
    put->setHeaderFieldValue("X-First", "only here");
    put->setHeaderFieldValue("Content-Type", "application/json");
    put->setHeaderFieldValue("Content-Length", "8");
    put->setBody("{\"a\":12}");
    ExchangeResult first = runExchange(put);
    ASSERT_FALSE(first.error.has_value()) << first.error->description();
    EXPECT_EQ(first.body, "{\"a\":12}");
    // After the first exchange, one handle is kept for reuse.
    EXPECT_EQ(driver->keptEasyHandles(), 1u);

    auto withHeader = get(server.url("/page"));
    withHeader->setHeaderFieldValue("X-Second", "only here too");
    ExchangeResult second = runExchange(withHeader);
    ASSERT_FALSE(second.error.has_value()) << second.error->description();
    EXPECT_EQ(second.body, "page body");

    // Through a proxy, on the handle the GET gave back: the request must go to the proxy, and the
    // next one straight to the server again.
    ExchangeResult proxied = runExchange(get(server.url("/page")), {}, [&](HttpReadStream& stream) {
        stream.setHTTPProxy({"127.0.0.1", proxy.port()});
    });
    ASSERT_FALSE(proxied.error.has_value()) << proxied.error->description();
    EXPECT_EQ(proxied.body, "from the proxy");

    ExchangeResult head = runExchange(HttpMessage::createRequest("HEAD", server.url("/page")));
    ASSERT_FALSE(head.error.has_value()) << head.error->description();
    EXPECT_TRUE(head.body.empty());

    ExchangeResult plain = runExchange(get(server.url("/page")));
    ASSERT_FALSE(plain.error.has_value()) << plain.error->description();
    EXPECT_EQ(plain.body, "page body");
    // Each request took the handle the one before gave back.
    EXPECT_EQ(driver->keptEasyHandles(), 1u);

    // A refused connection leaves its system error in the handle; the next failure, of another
    // kind, must be reported as itself.
    const testsupport::RefusingPort refusing;
    // RefusingPort turns the connection away, which leaves a system error behind in the handle.
    ExchangeResult refused = runExchange(get(refusing.url("/")));
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->domain(), platform::kPOSIXErrorDomain);
    ScriptedResponse shortBody = ScriptedResponse::ok(patterned(10000));
    shortBody.closeAfterBodyBytes = 4000;
    server.on("/short", shortBody);
    ExchangeResult cut = runExchange(get(server.url("/short")));
    ASSERT_TRUE(cut.error.has_value());
    EXPECT_EQ(cut.error->domain(), platform::kCFNetworkErrorDomain);
    // The cut body is reported as a lost connection in the CFNetwork domain, not as the POSIX
    // error left from the refused connection.
    EXPECT_EQ(cut.error->code(), CurlErrorTranslation::kNetworkConnectionLost);

    auto requests = server.requests();
    // The server saw the PUT, the GET with X-Second, the HEAD, the plain GET and the short GET.
    // The proxied and refused requests never reached it. The short GET is dropped before the
    // checks.
    ASSERT_EQ(requests.size(), 5u);
    requests.pop_back();
    EXPECT_EQ(proxy.requestCount(), 1u);
    // Index 0 is the PUT itself. Every later request must lack what the PUT set, and those after
    // index 1 must also lack what the first GET set.
    for (size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].method);
        EXPECT_FALSE(requests[i].header("X-First").has_value());
        EXPECT_FALSE(requests[i].header("Content-Type").has_value());
        EXPECT_FALSE(requests[i].header("Content-Length").has_value());
        EXPECT_TRUE(requests[i].body.empty());
        if (i > 1) {
            EXPECT_FALSE(requests[i].header("X-Second").has_value());
        }
    }
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(requests[1].header("X-Second").has_value());
    EXPECT_EQ(requests[2].method, "HEAD");
    EXPECT_EQ(requests[3].method, "GET");
}

// A persistent connection whose exchange was given up half way cannot serve the next stream: its
// unread rest would be taken for the next response. The next stream gets a connection of its own.
TEST(HttpReadStreamTest, ConnectionLeftMidBodyIsNotKept) {
    LoopbackHttpServer server;
    ScriptedResponse stall = ScriptedResponse::ok(patterned(100000));
    // The server sends 1000 body bytes, then holds on "never", so the exchange is abandoned in the
    // middle of the body.
    stall.holdAfterBodyBytes = 1000;
    stall.holdMidBody = "never";
    server.on("/stall", stall);
    server.on("/next", ScriptedResponse::ok("next"));
    auto persistent = [](HttpReadStream& stream) { stream.setShouldAttemptPersistentConnection(true); };
    ExchangeOptions quick;
    // The exchange gives up after 500 milliseconds.
    quick.limit = 500ms;
    ExchangeResult abandoned = runExchange(get(server.url("/stall")), quick, persistent);
    EXPECT_TRUE(abandoned.timedOut);
    ExchangeResult next = runExchange(get(server.url("/next")), {}, persistent);
    ASSERT_FALSE(next.error.has_value()) << next.error->description();
    EXPECT_EQ(next.body, "next");
    // A second connection shows that the half-read one was not handed to the next stream.
    EXPECT_EQ(server.connectionCount(), 2);
    // Releasing the hold lets the server's handler finish before the server is destroyed.
    server.release("never");
}

TEST(HttpReadStreamTest, RefusedConnectionIsPosix61) {
    const testsupport::RefusingPort refusing;
    const uint16_t port = refusing.port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x?token=secret";
    ExchangeResult result = runExchange(get(url));
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->domain(), platform::kPOSIXErrorDomain);
    EXPECT_EQ(result.error->code(), 61);
    // No response object exists when no connection was made.
    EXPECT_FALSE(result.response);
    // The failing URL keeps the scheme, host, port and path but drops the query.
    EXPECT_EQ(result.error->userInfoValue(platform::kURLErrorFailingURLStringErrorKey),
              "http://127.0.0.1:" + std::to_string(port) + "/x");
    // No userInfo value may contain the query's token; the key of any value that does is printed.
    for (const auto& [key, value] : result.error->userInfo()) EXPECT_EQ(value.find("secret"), std::string::npos) << key;
}

TEST(HttpReadStreamTest, GzipBodyArrivesAsSent) {
    LoopbackHttpServer server;
    const std::string text = patterned(50000);
    server.on("/gz", ScriptedResponse::gzipped(text));
    ExchangeResult result = runExchange(get(server.url("/gz")));
    ASSERT_FALSE(result.error.has_value());
    EXPECT_EQ(result.response->copyHeaderFieldValue("Content-Encoding"), "gzip");
    ASSERT_GE(result.body.size(), 2u);
    // 0x1f 0x8b begins every gzip stream, so the body was handed on compressed, not decoded.
    EXPECT_EQ(static_cast<unsigned char>(result.body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(result.body[1]), 0x8b);
    EXPECT_LT(result.body.size(), text.size());
    // Content-Length still matches the bytes delivered, which are the compressed ones.
    EXPECT_EQ(result.response->copyHeaderFieldValue("Content-Length"), std::to_string(result.body.size()));
    // The request did not ask for any content coding.
    EXPECT_FALSE(server.requests().at(0).header("Accept-Encoding").has_value());
}

TEST(HttpReadStreamTest, RangeAnswersOfTheScriptedServerReachTheClient) {
    const std::string resource = patterned(1000);
    struct Case {
        const char* name;
        const char* range;  // nullptr: no Range header
        ScriptedResponse::RangeMode mode;
        int status;
        const char* contentRange;  // nullptr: none expected
        std::string body;
    };
    // The Range field goes out as set, and 206 and 416 answers are delivered as they come.
    // bytes=100-149 is 50 bytes, and bytes=1000- starts just past the 1000-byte resource.
    const Case cases[] = {
        {"closed range", "bytes=100-149", ScriptedResponse::RangeMode::Honour, 206, "bytes 100-149/1000",
         resource.substr(100, 50)},
        {"open range", "bytes=990-", ScriptedResponse::RangeMode::Honour, 206, "bytes 990-999/1000",
         resource.substr(990)},
        {"last byte", "bytes=999-999", ScriptedResponse::RangeMode::Honour, 206, "bytes 999-999/1000",
         resource.substr(999)},
        {"past the end", "bytes=1000-", ScriptedResponse::RangeMode::Honour, 416, "bytes */1000", ""},
        {"server ignores ranges", "bytes=100-149", ScriptedResponse::RangeMode::IgnoreRange, 200, nullptr, resource},
        {"server refuses ranges", "bytes=0-1", ScriptedResponse::RangeMode::NotSatisfiable, 416, "bytes */1000", ""},
        {"no range asked", nullptr, ScriptedResponse::RangeMode::Honour, 200, nullptr, resource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        auto mode = c.mode;
        // resource is captured by reference and outlives every server in the loop; mode is copied.
        server.on("/file",
                  [&resource, mode](const RecordedRequest& r) { return ScriptedResponse::ranged(r, resource, mode); });
        auto request = get(server.url("/file"));
        if (c.range) request->setHeaderFieldValue("Range", c.range);
        ExchangeResult result = runExchange(request);
        ASSERT_FALSE(result.error.has_value());
        EXPECT_EQ(result.response->responseStatusCode(), c.status);
        EXPECT_EQ(result.response->copyHeaderFieldValue("Content-Range"),
                  c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt);
        EXPECT_TRUE(result.body == c.body);
    }
}

// Neither the environment's proxy variables nor anything else sends a request off loopback or
// through a proxy nobody asked for; an explicit proxy property is the only way to a proxy.
TEST(HttpReadStreamTest, OnlyAnExplicitProxyIsUsed) {
    LoopbackHttpServer origin;
    LoopbackHttpServer proxy;
    origin.on("/where", ScriptedResponse::ok("origin"));
    // The proxy answers only the absolute-form target for the origin's /where, which is how a
    // proxy receives it.
    proxy.on("http://127.0.0.1:" + std::to_string(origin.port()) + "/where", ScriptedResponse::ok("proxy"));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char* variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // All six proxy variables, in both cases, point at the proxy for the first exchange and are
    // removed right after it.
    for (const char* v : variables) ::setenv(v, proxyUrl.c_str(), 1);
    ExchangeResult direct = runExchange(get(origin.url("/where")));
    for (const char* v : variables) ::unsetenv(v);
    ASSERT_FALSE(direct.error.has_value());
    EXPECT_EQ(direct.body, "origin");
    // The proxy saw nothing, so the environment variables were ignored.
    EXPECT_EQ(proxy.requestCount(), 0u);

    RunLoop& loop = RunLoop::current();
    auto stream = HttpReadStream::createForHTTPRequest(get(origin.url("/where")));
    // The proxy is set explicitly by host and port.
    stream->setHTTPProxy({"127.0.0.1", proxy.port()});
    std::string body;
    bool done = false;
    stream->setClient(kStreamEventHasBytesAvailable | kStreamEventEndEncountered | kStreamEventErrorOccurred,
                      [&](ReadStream& s, StreamEvent event) {
                          if (event == kStreamEventHasBytesAvailable) {
                              uint8_t b[100];
                              long n = s.read(b, sizeof b);
                              if (n > 0) body.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
                          } else {
                              done = true;
                              loop.stop();
                          }
                      });
    stream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    ASSERT_TRUE(stream->open());
    // The loop gets up to 100 turns of 0.1 seconds.
    for (int i = 0; i < 100 && !done; ++i) loop.runInMode(RunLoop::kDefaultMode, 0.1);
    ASSERT_TRUE(done);
    EXPECT_FALSE(stream->copyError().has_value());
    EXPECT_EQ(body, "proxy");
    ASSERT_EQ(proxy.requestCount(), 1u);
    // The proxy received the full origin URL as its request target.
    EXPECT_EQ(proxy.requests()[0].target, origin.url("/where"));
    // The origin counts only the direct request; the proxied one never reached it.
    EXPECT_EQ(origin.requestCount(), 1u);
    stream->close();
}

// A caller that gives up on a silent server (as the engine's inactivity timer does) closes the
// stream; the connection goes with it, and no thread is left behind (the network runs on the
// caller's own run loop).
TEST(HttpReadStreamTest, GivingUpOnASilentServerLeavesNoThreadBehind) {
    LoopbackHttpServer server;
    ScriptedResponse silent = ScriptedResponse::ok("late");
    // The server holds forever before sending the response head.
    silent.holdBeforeHead = "never";
    server.on("/silent", silent);
    ScriptedResponse stall = ScriptedResponse::ok(patterned(10000));
    // The server sends 100 body bytes, then holds forever.
    stall.holdAfterBodyBytes = 100;
    stall.holdMidBody = "never";
    server.on("/stall", stall);
    ScriptedResponse unread = ScriptedResponse::ok("stored");
    // The server holds before reading any of the upload's body.
    unread.holdBeforeReadingBody = "unread";
    server.on("/unread", unread);

    server.on("/warm", ScriptedResponse::ok("warm"));
    // One complete exchange runs before any baseline is taken.
    ASSERT_FALSE(runExchange(get(server.url("/warm"))).error.has_value());

    for (const char* path : {"/silent", "/stall", "/unread"}) {
        SCOPED_TRACE(path);
        // Each pass starts with no connection open, and with a thread count taken only after it
        // has stopped changing.
        ASSERT_TRUE(server.waitForConnectionsClosed(5s));
        // A closed connection's thread may still be on its way out: counted once the number holds.
        const std::optional<size_t> settled = testsupport::settledThreadCount();
        ASSERT_TRUE(settled) << "the number of threads never held still";
        const size_t baseline = *settled;
        ExchangeOptions options;
        // Each exchange is given up after one second, without closing on an error.
        options.limit = 1000ms;
        const bool upload = std::string(path) == "/unread";
        // A 16 MiB upload cannot finish while the server holds, so the exchange is given up in the
        // middle of sending.
        if (upload) options.streamedBody = patterned(16 * 1024 * 1024);
        ExchangeResult result =
            runExchange(HttpMessage::createRequest(upload ? "PUT" : "GET", server.url(path)), options);
        EXPECT_TRUE(result.timedOut);
        // Giving up is not a failure of the stream: it reports no error and no end.
        EXPECT_FALSE(result.error.has_value());
        EXPECT_FALSE(result.ended);
        // The end of an upload the server never read queues behind the unread bytes: the server
        // sees it only once it reads them.
        if (upload) server.release("unread");
        ASSERT_TRUE(server.waitForConnectionsClosed(5s)) << "the connection stayed open";
        size_t now = testsupport::threadCount();
        // Polls the thread count up to 50 times at 100-millisecond intervals, waiting for it to
        // return to the baseline.
        for (int i = 0; i < 50 && now != baseline; ++i) {
            std::this_thread::sleep_for(100ms);
            now = testsupport::threadCount();
        }
        EXPECT_EQ(now, baseline);
    }
}

TEST(HttpReadStreamTest, RequestsThatCannotBeSentFailAtOpen) {
    // The port is not a number, so the URL cannot be used and the error comes in the CFNetwork
    // domain.
    ExchangeResult malformed = runExchange(get("http://127.0.0.1:notaport/x"));
    ASSERT_TRUE(malformed.error.has_value());
    EXPECT_EQ(malformed.error->domain(), platform::kCFNetworkErrorDomain);

    ExchangeResult scheme = runExchange(get("ftp://127.0.0.1/x"));
    ASSERT_TRUE(scheme.error.has_value());
    EXPECT_EQ(scheme.error->domain(), platform::kCFNetworkErrorDomain);
    EXPECT_EQ(scheme.error->code(), CurlErrorTranslation::kHTTPBadURL);

    auto pair = BoundStreamPair::create(16);
    // A streamed request needs a body stream; passing nullptr yields no stream at all.
    EXPECT_FALSE(HttpReadStream::createForStreamedHTTPRequest(get("http://127.0.0.1/"), nullptr));
    EXPECT_TRUE(HttpReadStream::createForStreamedHTTPRequest(get("http://127.0.0.1/"), pair.readStream));
}

}  // namespace

namespace {

// Events wait for a run of the mode the stream is scheduled in: a run of another mode (as for a
// proxy script) delivers none of them.
TEST(HttpReadStreamTest, EventsArriveOnlyInTheScheduledMode) {
    LoopbackHttpServer server;
    server.on("/mode", ScriptedResponse::ok("in mode"));
    RunLoop& loop = RunLoop::current();
    auto stream = HttpReadStream::createForHTTPRequest(get(server.url("/mode")));
    std::vector<unsigned> events;
    stream->setClient(kStreamEventOpenCompleted | kStreamEventHasBytesAvailable | kStreamEventEndEncountered,
                      [&](ReadStream& s, StreamEvent e) {
                          events.push_back(e);
                          if (e == kStreamEventHasBytesAvailable) {
                              uint8_t b[64];
                              s.read(b, sizeof b);
                          }
                          if (e == kStreamEventEndEncountered) loop.stop();
                      });
    stream->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    ASSERT_TRUE(stream->open());
    // A timer that does nothing is added in a mode the stream is not scheduled in. Running that
    // mode for 0.3 seconds must deliver none of the stream's events.
    auto other = platform::RunLoopTimer::create(0.3, 0.0, [](platform::RunLoopTimer&) {});
    loop.addTimer(other, "private mode");
    loop.runInMode("private mode", 0.3);
    EXPECT_TRUE(events.empty());
    // The result is Stopped rather than a timeout, because the end event's stop ends the run
    // within the 5 seconds.
    EXPECT_EQ(loop.runInMode(RunLoop::kDefaultMode, 5.0), RunLoop::RunResult::Stopped);
    // The request was sent once, although it was opened before the other mode ran.
    EXPECT_EQ(server.requestCount(), 1u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), kStreamEventOpenCompleted);
    EXPECT_EQ(events.back(), kStreamEventEndEncountered);
    stream->close();
}

}  // namespace
