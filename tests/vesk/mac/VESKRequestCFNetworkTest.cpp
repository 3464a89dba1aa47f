/*
 * Drives VESKRequestCFNetwork end to end against a loopback HTTP server: each test builds requests
 * through the factory with the Exchange helper, runs them, and checks both what the server
 * recorded on the wire and what the transfer and recording handler received. startWork is expected
 * to return only once the request has finished, so every check runs after the whole exchange. The
 * fixture gives each test a fresh home directory and one server, and several tests count that
 * server's recorded requests cumulatively across loop iterations. Tests about time swap the run
 * loop's clock for virtual, paced, late-waking or switching clocks, so time-out and cancel bounds
 * do not depend on the machine's speed.
 */
#include "vesk/mac/VESKRequestCFNetwork.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PacedClock.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScopedLoopClock.h"
#include "tests/support/SwitchingClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/mac/RequestWrapper.h"

namespace {

using namespace std::chrono_literals;
using requesttest::RecordingCallbackHandler;
using requesttest::RequestTestTransfer;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Compresses plain in a single deflate call with Z_FINISH; window bits 31 (15 plus 16) ask zlib
// for a gzip wrapper rather than a zlib one, and the output buffer has 64 bytes of room beyond
// deflateBound before it is cut to total_out.
std::string gzipOf(const std::string& plain) {
    z_stream stream{};
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in void functions; a
    // failure is recorded and the function carries on.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
    // zlib's next_in is a non-const pointer, hence the const_cast; deflate only reads the input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

using requesttest::patterned;

// One request of a test: a transfer with plain answers, a recording handler, and the request made
// by the factory as a transfer would make it.
struct Exchange {
    // The transfer supplies the settings the request reads and records what it reports (statuses,
    // headers, errors, byte counts); the handler is the body source and sink.
    std::shared_ptr<RequestTestTransfer> transfer = std::make_shared<RequestTestTransfer>();
    std::shared_ptr<RecordingCallbackHandler> handler = std::make_shared<RecordingCallbackHandler>();
    // Owns the Work that the factory returned; calling make again deletes the previous request.
    std::unique_ptr<vesk::Request> request;

    // Uses createRangeRequest when a range is given and createRequest otherwise, passing an empty
    // string and false for the two arguments these tests never vary; the transfer's url is set
    // first, to the same URL the request gets.
    void make(vesk_http_verb verb, const std::string& url, vesk::Request::OperationType operation,
              std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
        transfer->url = url;
        vesk::Work* work =
            range ? vesk::RequestFactory::createRangeRequest(transfer, verb, url, operation, "", *range, false, handler)
                  : vesk::RequestFactory::createRequest(transfer, verb, url, operation, "", false, handler);
        // The factory returns a Work, which these tests treat as a Request.
        request.reset(static_cast<vesk::Request*>(work));
    }
    // Makes and starts a request in one step, for tests that need nothing between the two.
    void run(vesk_http_verb verb, const std::string& url, vesk::Request::OperationType operation,
             std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
        make(verb, url, operation, range);
        request->startWork();
        // An ASSERT inside this helper returns only from run, not from the calling test, so a
        // request left unfinished still lets the caller's own checks fail.
        ASSERT_TRUE(request->isFinished());
    }
    std::shared_ptr<VESKRequestCFNetwork> object() const {
        // Reaches the platform object inside the wrapper; the reference dynamic_cast throws
        // std::bad_cast if the request is not a RequestWrapper, and dynamic_pointer_cast gives
        // null if the inner object is some other type.
        return std::dynamic_pointer_cast<VESKRequestCFNetwork>(dynamic_cast<RequestWrapper&>(*request).requestObject());
    }
    int errorCode(size_t index = 0) const {
        // Gives -1 when there is no error at index, so a comparison with any error code fails
        // instead of indexing past the end.
        return index < transfer->errors.size() ? transfer->errors[index]->getCode() : -1;
    }
};

// The names in `wanted` in the order they arrived (others left out).
std::vector<std::string> orderOf(const RecordedRequest& request, const std::vector<std::string>& wanted) {
    std::vector<std::string> order;
    // For each header in arrival order, every matching wanted name is appended with case ignored,
    // so a header sent twice appears twice and the spelling is taken from wanted: a wire
    // content-type shows as Content-Type.
    for (const auto& [name, value] : request.headers) {
        for (const auto& w : wanted) {
            if (strcasecmp(name.c_str(), w.c_str()) == 0) order.push_back(w);
        }
    }
    return order;
}

// Members are destroyed in reverse order, so the server stops before the scoped home is undone.
class VESKRequestCFNetworkTest : public ::testing::Test {
protected:
    testsupport::ScopedHome home_;
    LoopbackHttpServer server_;
};

// The transfer's headers are given as X-B, content-type, X-A; the expected orders keep X-B before
// X-A, move the content type after them, put Range first and Accept-Encoding last.
TEST_F(VESKRequestCFNetworkTest, HeadersArriveInTheFixedOrder) {
    const std::string resource = patterned(300);
    // The server answers each request from resource, honouring the Range header of the recorded
    // head.
    server_.on("/r", [&](const RecordedRequest& head) { return ScriptedResponse::ranged(head, resource); });
    struct Case {
        vesk_http_verb verb;
        vesk::Request::OperationType operation;
        // Start, length and a third value: start 100 with length 50 is asked for as bytes=100-149
        // (100 + 50 - 1), and length 0 as the open range bytes=100-.
        vesk::VeskNumberedRange range;
        const char* expectedRange;  // nullptr: no Range header
        std::vector<std::string> order;
        // A download asks for the resource's own bytes even from a transfer that asks for gzip.
        const char* acceptEncoding;
    } cases[] = {
        // clang-format off
        // libcurl writes Content-Length itself.
        {VESK_HTTP_VERB_GET, vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, {100, 50, 2}, "bytes=100-149",
         {"Range", "X-B", "X-A", "Content-Type", "Accept-Encoding"}, "identity"},
        {VESK_HTTP_VERB_GET, vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY, {100, 0, 2}, "bytes=100-",
         {"Range", "X-B", "X-A", "Content-Type", "Accept-Encoding"}, "identity"},
        {VESK_HTTP_VERB_PUT, vesk::Request::OP_SEND_REQUEST, {0, 0, -1}, nullptr,
         {"X-B", "X-A", "Content-Type", "Accept-Encoding"}, "gzip"},
        // clang-format on
    };
    // The server keeps every request of the test, so each case waits for one more than the cases
    // before it.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedRange ? c.expectedRange : "no range");
        Exchange exchange;
        exchange.transfer->headers = {{"X-B", "2"}, {"content-type", "text/x-custom"}, {"X-A", "1"}};
        exchange.transfer->compression = true;
        // The transfer's own range starts where the case's range does, with 0 as its second value.
        exchange.transfer->requestRange = vesk::VeskRange(c.range.startRange, 0);
        exchange.handler->requestBody = "abc";
        exchange.handler->claimedLength = 3;
        // Only the cases with an expected Range header go through createRangeRequest; the PUT case
        // uses createRequest.
        exchange.run(c.verb, server_.url("/r"), c.operation, c.expectedRange ? std::optional(c.range) : std::nullopt);
        ASSERT_TRUE(server_.waitForRequests(++seen, 5s));
        const RecordedRequest wire = server_.requests().back();
        EXPECT_EQ(orderOf(wire, {"Range", "X-A", "X-B", "Content-Type", "Accept-Encoding"}), c.order);
        // The client's content type replaces the body's, once, with or without a body.
        EXPECT_EQ(wire.header("Content-Type").value_or(""), "text/x-custom");
        EXPECT_EQ(wire.headerCount("Content-Type"), 1u);
        // Only the PUT case carries the body, and its length is the handler's claimed 3.
        if (c.verb == VESK_HTTP_VERB_PUT) {
            EXPECT_EQ(wire.header("Content-Length").value_or(""), "3");
        }
        EXPECT_EQ(wire.header("Accept-Encoding").value_or(""), c.acceptEncoding);
        if (c.expectedRange) {
            EXPECT_EQ(wire.header("Range").value_or(""), c.expectedRange);
        }
        EXPECT_TRUE(exchange.transfer->errors.empty());
    }
}

// Parameters with an empty name or an empty value are dropped; the rest are percent-encoded, with
// a space as + in a POST body but %20 in a query, and & as %26 in both.
TEST_F(VESKRequestCFNetworkTest, ParametersGoToTheBodyOfAnEmptyPostAndOntoTheUrlOtherwise) {
    server_.on("/p", ScriptedResponse::ok("done"));
    struct Case {
        vesk_http_verb verb;
        std::string path;
        std::string expectedTarget;
        std::string expectedBody;
    } cases[] = {
        {VESK_HTTP_VERB_POST, "/p", "/p", "a+b=1%262&c=d"},
        {VESK_HTTP_VERB_GET, "/p", "/p?a%20b=1%262&c=d", ""},
        {VESK_HTTP_VERB_GET, "/p?x=1", "/p?x=1&a%20b=1%262&c=d", ""},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedTarget);
        Exchange exchange;
        exchange.transfer->parameters = {{"a b", "1&2"}, {"", "skipped"}, {"skipped", ""}, {"c", "d"}};
        exchange.run(c.verb, server_.url(c.path), vesk::Request::OP_SEND_REQUEST);
        ASSERT_TRUE(server_.waitForRequests(++seen, 5s));
        const RecordedRequest wire = server_.requests().back();
        EXPECT_EQ(wire.target, c.expectedTarget);
        EXPECT_EQ(wire.body, c.expectedBody);
        EXPECT_EQ(exchange.handler->body(), "done");
    }
}

// The server echoes the 200000-byte body, so the same bytes are counted once up and once down and
// must match on both sides.
TEST_F(VESKRequestCFNetworkTest, BodyFromTheClientIsSentAndTheResponseReachesStatusHeadersAndBody) {
    ScriptedResponse echo;
    echo.echoBody = true;
    echo.headers = {{"X-Reply", "yes"}};
    server_.on("/echo", echo);
    Exchange exchange;
    const std::string body = patterned(200000);
    exchange.handler->requestBody = body;
    exchange.handler->claimedLength = body.size();
    exchange.run(VESK_HTTP_VERB_PUT, server_.url("/echo"), vesk::Request::OP_SEND_REQUEST);
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    EXPECT_EQ(server_.requests()[0].body, body);
    EXPECT_EQ(exchange.handler->body(), body);
    EXPECT_EQ(exchange.transfer->bytesUp, body.size());
    EXPECT_EQ(exchange.transfer->bytesDown, body.size());
    // ASSERT first so that the reason phrase, version and header list can be indexed at 0 below.
    ASSERT_EQ(exchange.transfer->statuses, std::vector<int>{200});
    EXPECT_EQ(exchange.transfer->reasonPhrases[0], "OK");
    EXPECT_EQ(exchange.transfer->versions[0], "HTTP/1.1");
    ASSERT_EQ(exchange.transfer->headerLists.size(), 1u);
    const auto& headers = exchange.transfer->headerLists[0];
    ASSERT_FALSE(headers.empty());
    // The client is expected to receive Content-Length as the last header of the list handed to
    // the transfer, carrying the body's size.
    EXPECT_EQ(headers.back().first, "Content-Length");
    EXPECT_EQ(headers.back().second, std::to_string(body.size()));
    EXPECT_TRUE(exchange.transfer->errors.empty());
    EXPECT_EQ(exchange.request->lastReceivedStatusCode(), 200);
}

// Bodies are taken from the source and responses handed to the sink in blocks of 1 MiB that a
// worker's requests share: whatever the size, every byte goes out and comes back in order, and a
// request after a large one starts with nothing left of it.
TEST_F(VESKRequestCFNetworkTest, BodiesAroundTheBlockSizeGoOutAndComeBackWhole) {
    ScriptedResponse echo;
    echo.echoBody = true;
    server_.on("/echo", echo);
    constexpr size_t kBlock = VESKRequestCFNetwork::kUploadBlockSize;
    // Sizes one below, at and one above a block, two and a half blocks, then a small body after
    // the large ones.
    const size_t sizes[] = {kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + kBlock / 2, 10};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Exchange exchange;
        exchange.handler->requestBody = patterned(size);
        exchange.handler->claimedLength = size;
        exchange.run(VESK_HTTP_VERB_PUT, server_.url("/echo"), vesk::Request::OP_SEND_REQUEST);
        EXPECT_TRUE(exchange.transfer->errors.empty());
        EXPECT_EQ(exchange.transfer->bytesUp, size);
        // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte strings, as
        // EXPECT_EQ would.
        EXPECT_TRUE(exchange.handler->body() == exchange.handler->requestBody);
        EXPECT_TRUE(server_.requests().back().body == exchange.handler->requestBody);
    }
}

// The response stream receives the body straight into the request's block: whatever the sizes
// in which the server sends it, the client gets every byte at its offset, in whole blocks but the
// last.
TEST_F(VESKRequestCFNetworkTest, DownloadedBodyReachesTheClientInWholeBlocksAcrossBlockBoundaries) {
    constexpr size_t kBlock = VESKRequestCFNetwork::kResponseBufferSize;
    struct Case {
        size_t size;
        size_t sliceSize;
    } cases[] = {{2 * kBlock + kBlock / 3, 0},
                 {2 * kBlock + kBlock / 3, 4096},
                 {3 * kBlock, 300001},
                 {kBlock + 1, 65536},
                 {kBlock - 1, 7},
                 {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes sent in slices of " + std::to_string(c.sliceSize));
        const std::string body = patterned(c.size);
        ScriptedResponse response = ScriptedResponse::ok(body);
        response.sliceSize = c.sliceSize;
        server_.on("/blocks", response);
        Exchange exchange;
        exchange.run(VESK_HTTP_VERB_GET, server_.url("/blocks"), vesk::Request::OP_DOWNLOAD_TO_MEMORY);
        EXPECT_TRUE(exchange.transfer->errors.empty());
        EXPECT_TRUE(exchange.handler->body() == body);
        EXPECT_EQ(exchange.transfer->bytesDown, c.size);
        const auto& blocks = exchange.handler->bodyBlocks;
        // Blocks are counted by rounding up: 2 * kBlock + kBlock / 3 bytes give 3 blocks, the last
        // of kBlock / 3 bytes, while kBlock - 1 bytes and 1 byte give one block each.
        ASSERT_EQ(blocks.size(), (c.size + kBlock - 1) / kBlock);
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Block i starts at offset i * kBlock; only the last may be shorter than a block.
            EXPECT_EQ(blocks[i].first, i * kBlock);
            EXPECT_EQ(blocks[i].second.size(), std::min(kBlock, c.size - i * kBlock));
        }
    }
}

TEST_F(VESKRequestCFNetworkTest, ReadsNeverExceedTheSliceForTheTargetRate) {
    struct Case {
        uint64_t rate;
        uint32_t workers;
        size_t bodySize;
        uint64_t slice;
    } cases[] = {{0, 4, 300000, 32768}, {10000, 4, 20000, 2500}, {3, 4, 5, 1}, {1000000, 1, 100000, 32768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string body = patterned(c.bodySize);
        ScriptedResponse response = ScriptedResponse::ok(body);
        // The server writes in 4096-byte pieces, so the client's reads are bounded by the slice
        // rather than by what the server sends at once.
        response.sliceSize = 4096;
        server_.on("/big", response);
        Exchange exchange;
        exchange.transfer->downloadRate = c.rate;
        exchange.transfer->maxWorkers = c.workers;
        std::vector<uint64_t> slices;
        exchange.make(VESK_HTTP_VERB_GET, server_.url("/big"), vesk::Request::OP_DOWNLOAD_TO_MEMORY);
        // Asked between make and startWork, with the transfer's rate and worker count already set.
        EXPECT_EQ(exchange.object()->getNetworkBufferSize(c.rate), c.slice);
        exchange.request->startWork();
        EXPECT_EQ(exchange.handler->body(), body);
        EXPECT_EQ(exchange.transfer->bytesDown, body.size());
        EXPECT_GT(exchange.transfer->largestDownloadSlice, 0u);
        // The transfer records the largest single read; it must be positive and no more than the
        // slice.
        EXPECT_LE(exchange.transfer->largestDownloadSlice, c.slice);
        EXPECT_TRUE(exchange.transfer->errors.empty());
    }
}

TEST_F(VESKRequestCFNetworkTest, UploadIsWrittenInSlicesOfTheTargetRate) {
    ScriptedResponse echo;
    echo.echoBody = true;
    server_.on("/up", echo);
    struct Case {
        uint64_t rate;
        uint32_t workers;
        size_t bodySize;
        uint64_t slice;
    } cases[] = {{0, 4, 3 * VESKRequestCFNetwork::kUploadBlockSize + 5, VESKRequestCFNetwork::kUploadBlockSize},
                 {40000, 4, 30000, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // The probe is only made, never started, and serves to query the slice size; the request
        // that runs is a separate exchange.
        Exchange probe;
        probe.make(VESK_HTTP_VERB_POST, server_.url("/up"), vesk::Request::OP_SEND_REQUEST);
        EXPECT_EQ(probe.object()->getUploadSliceSize(c.rate), c.slice);
        Exchange exchange;
        exchange.transfer->uploadRate = c.rate;
        exchange.transfer->maxWorkers = c.workers;
        exchange.handler->requestBody = patterned(c.bodySize);
        exchange.handler->claimedLength = c.bodySize;
        exchange.run(VESK_HTTP_VERB_POST, server_.url("/up"), vesk::Request::OP_SEND_REQUEST);
        EXPECT_TRUE(exchange.transfer->errors.empty());
        EXPECT_EQ(exchange.handler->body(), exchange.handler->requestBody);
        EXPECT_EQ(exchange.transfer->bytesUp, c.bodySize);
        EXPECT_LE(exchange.transfer->largestUploadSlice, c.slice);
        // Without a target rate a whole block goes to the network at once.
        if (c.rate == 0) {
            EXPECT_EQ(exchange.transfer->largestUploadSlice, c.slice);
        }
    }
}

// The first request asks for bytes=0-99; the server finds it not satisfiable and the client asks
// again with no Range header, and only the second answer's status reaches the transfer.
TEST_F(VESKRequestCFNetworkTest, RangeNotSatisfiableFromTheStartIsPlayedAgainAsAWholeDownload) {
    const std::string resource = patterned(5000);
    server_.on("/whole", [&](const RecordedRequest& head) {
        return ScriptedResponse::ranged(head, resource, ScriptedResponse::RangeMode::NotSatisfiable);
    });
    Exchange exchange;
    exchange.transfer->requestRange = vesk::VeskRange(0, 0);
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/whole"), vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY,
                 vesk::VeskNumberedRange(0, 100, 0));
    ASSERT_TRUE(server_.waitForRequests(2, 5s));
    const auto wire = server_.requests();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].header("Range").value_or(""), "bytes=0-99");
    EXPECT_FALSE(wire[1].header("Range").has_value());
    EXPECT_EQ(exchange.handler->body(), resource);
    EXPECT_EQ(exchange.transfer->statuses, std::vector<int>{200});
    EXPECT_TRUE(exchange.transfer->errors.empty());
    // After the replay the request's range is marked with chunk number -1.
    EXPECT_EQ(exchange.request->numberedRange()->chunkNumber, -1);
}

TEST_F(VESKRequestCFNetworkTest, SilentServerTimesOutWithinOneTickAfterTheTimeout) {
    ScriptedResponse silent = ScriptedResponse::ok("late");
    // The server holds before sending any response head until the hold named silence is released.
    silent.holdBeforeHead = "silence";
    server_.on("/silent", silent);
    auto clock = std::make_shared<platform::VirtualClock>();
    // The run loop uses the virtual clock for this scope, so the one-second time-out passes
    // without a real second of waiting.
    testsupport::ScopedLoopClock useClock(clock);
    Exchange exchange;
    exchange.transfer->timeoutSeconds = 1;
    const auto start = clock->now();
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/silent"), vesk::Request::OP_SEND_REQUEST);
    const auto elapsed = clock->now() - start;
    // Released only once the request has given up, so the server's held connection can finish
    // before teardown.
    server_.release("silence");
    EXPECT_GE(elapsed, 1s);
    EXPECT_LE(elapsed, 2s);  // T + one tick
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_TIMEOUT);
    EXPECT_NE(exchange.transfer->errors[0]->getMessage().find("Request Timed Out"), std::string::npos);
    EXPECT_TRUE(exchange.request->hasTimedOut());
    EXPECT_EQ(exchange.request->lastReceivedError(), VESK_ERROR_TIMEOUT);
}

TEST_F(VESKRequestCFNetworkTest, TimeoutCountsFromTheLastEventNotFromTheStart) {
    // Four slices 700 ms apart keep the request alive past its 1 s time-out; the server then falls
    // silent, so the last event is 2.8 s after the start and the time-out comes between T and
    // T + 1 s after it. The slices come when the loop's virtual clock reaches their moments, each
    // once the one before has arrived, so no delay of a loaded machine falls into a silence.
    const std::string body = patterned(4000);
    ScriptedResponse trickle = ScriptedResponse::ok(body);
    trickle.sliceSize = 100;
    trickle.holdBeforeEachSlice = "slice";
    server_.on("/trickle", trickle);
    Exchange exchange;
    std::vector<testsupport::PacedClock::Step> steps;
    // Step n releases slice n at n * 700 ms and counts as taken once 100 * n bytes have arrived:
    // the fourth at 2800 ms needs 400 bytes.
    for (int slice = 1; slice <= 4; ++slice) {
        steps.push_back({slice * 700ms, [this, slice] { server_.release("slice " + std::to_string(slice)); },
                         [&exchange, slice] { return exchange.transfer->bytesDown >= 100u * slice; }});
    }
    auto clock = std::make_shared<testsupport::PacedClock>(std::move(steps));
    testsupport::ScopedLoopClock useClock(clock);
    exchange.transfer->timeoutSeconds = 1;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/trickle"), vesk::Request::OP_SEND_REQUEST);
    const auto end = clock->now();
    EXPECT_EQ(clock->stepsTaken(), 4u);
    // Only four of the forty 100-byte slices are ever released, so the client keeps the first 400
    // bytes.
    EXPECT_EQ(exchange.handler->body(), body.substr(0, 400));
    // The fourth slice's moment, the last event the time-out counts from.
    const auto lastEvent = clock->start() + 2800ms;
    EXPECT_GE(end - lastEvent, 1s);
    EXPECT_LE(end - lastEvent, 2s);  // T + one tick
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_TIMEOUT);
}

// A virtual clock whose wakes before `lateUntil` come `lateness` late, as those of a busy thread do.
class LateWakeClock : public platform::VirtualClock {
public:
    // The late window ends a fixed time after construction, measured on this clock.
    LateWakeClock(Duration lateness, Duration lateFor) : lateness_(lateness), lateUntil_(now() + lateFor) {}
    // Never sleeps in real time: a deadline of TimePoint::max() leaves the clock unmoved and
    // returns nullopt, and any other deadline moves the clock to it and returns zero, late by
    // lateness while the deadline is before lateUntil_: a deadline at 1.2 s with the window ending
    // at 1.5 s lands at 1.2009 s.
    std::optional<Duration> sleepBefore(TimePoint deadline) override {
        if (deadline == TimePoint::max()) return std::nullopt;
        advanceTo(deadline < lateUntil_ ? deadline + lateness_ : deadline);
        return Duration::zero();
    }

private:
    const Duration lateness_;
    const TimePoint lateUntil_;
};

// The silence is detected at the first tick at which it reaches the time-out, never a tick later:
// between T and T + 1 s after the last event as the ticks' own dates count, also when the tick that
// saw the last event ran late and the later ones on time.
TEST_F(VESKRequestCFNetworkTest, TimeoutFiresAtTheFirstTickThatReachesIt) {
    ScriptedResponse silent = ScriptedResponse::ok("late");
    silent.holdBeforeHead = "silence";
    server_.on("/silent", silent);
    // One, five and thirty seconds: only the first time-out falls inside the clock's late window.
    for (uint32_t seconds : {1u, 5u, 30u}) {
        SCOPED_TRACE(seconds);
        // Wakes come 900 microseconds late for the first 1.5 s, then on time.
        auto clock = std::make_shared<LateWakeClock>(std::chrono::microseconds(900), std::chrono::milliseconds(1500));
        platform::RunLoop& loop = platform::RunLoop::current();
        loop.setClockForTest(clock);
        // Puts the loop's own clock back when the iteration ends, also when an ASSERT below leaves
        // it early.
        struct RestoreClock {
            platform::RunLoop& loop;
            ~RestoreClock() { loop.setClockForTest(nullptr); }
        } restore{loop};
        Exchange exchange;
        exchange.transfer->timeoutSeconds = seconds;
        const auto start = clock->now();
        exchange.run(VESK_HTTP_VERB_GET, server_.url("/silent"), vesk::Request::OP_SEND_REQUEST);
        const auto elapsed = clock->now() - start;
        ASSERT_EQ(exchange.transfer->errors.size(), 1u);
        EXPECT_EQ(exchange.errorCode(), VESK_ERROR_TIMEOUT);
        // The last event (the stream opening) came before the first tick.
        EXPECT_GE(elapsed, std::chrono::seconds(seconds));
        EXPECT_LE(elapsed, std::chrono::seconds(seconds + 1));
    }
    // One hold serves all three iterations and is released once at the end.
    server_.release("silence");
}

// What the stream refuses reaches the client as the platform's codes: kHTTPParseFailure for a
// response whose framing or head cannot be used, kHTTPBadURL for a URL too large to send, and
// the platform's "body stream exhausted" (an operation error named for it) for a redirect that
// would send a streamed body again.
TEST_F(VESKRequestCFNetworkTest, UnusableResponsesAndRequestsFailWithThePlatformsCodes) {
    ScriptedResponse conflicting = ScriptedResponse::ok("abcde");
    // The server sends no Content-Length of its own, so the only ones are the two conflicting
    // values, and it closes the connection after the response.
    conflicting.contentLength = false;
    conflicting.closeAfter = true;
    conflicting.headers = {{"Content-Length", "5"}, {"Content-Length", "3"}};
    server_.on("/conflicting", conflicting);
    ScriptedResponse hugeHead = ScriptedResponse::ok("x");
    // A single header value of 110 KiB.
    hugeHead.headers = {{"X-Huge", std::string(110 * 1024, 'h')}};
    server_.on("/huge", hugeHead);
    server_.on("/moved", ScriptedResponse::redirect(307, "/elsewhere"));
    struct Case {
        const char* name;
        vesk_http_verb verb;
        std::string url;
        int code;
        const char* inMessage;
    } cases[] = {
        {"conflicting lengths", VESK_HTTP_VERB_GET, server_.url("/conflicting"), VESK_ERROR_PLATFORM_BASE + 303,
         "conflicting Content-Length"},
        {"response head too large", VESK_HTTP_VERB_GET, server_.url("/huge"), VESK_ERROR_PLATFORM_BASE + 303,
         "Response header too large"},
        {"URL too large", VESK_HTTP_VERB_GET, server_.url("/long?q=" + std::string(1024 * 1024, 'q')),
         VESK_ERROR_PLATFORM_BASE + 305, "Request too large"},
        {"redirect needing the body again", VESK_HTTP_VERB_PUT, server_.url("/moved"), VESK_ERROR_OPERATION_ERROR,
         "-1021"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        exchange.handler->requestBody = "body";
        exchange.handler->claimedLength = 4;
        exchange.run(c.verb, c.url, vesk::Request::OP_SEND_REQUEST);
        ASSERT_EQ(exchange.transfer->errors.size(), 1u);
        EXPECT_EQ(exchange.errorCode(), c.code);
        EXPECT_NE(exchange.transfer->errors[0]->getMessage().find(c.inMessage), std::string::npos)
            << exchange.transfer->errors[0]->getMessage();
        // In none of these cases does any response body reach the client.
        EXPECT_TRUE(exchange.handler->body().empty());
    }
}

// A transfer that asks for persistent connections has its requests of one worker share one
// connection; by default each request opens its own.
TEST_F(VESKRequestCFNetworkTest, PersistentConnectionsOnlyWhenTheTransferAsks) {
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        // A server of its own per pass, so the connection count covers that pass's three requests
        // only.
        LoopbackHttpServer server;
        server.on("/again", ScriptedResponse::ok("same"));
        for (int i = 0; i < 3; ++i) {
            Exchange exchange;
            exchange.transfer->persistentConnections = persistent;
            exchange.run(VESK_HTTP_VERB_GET, server.url("/again"), vesk::Request::OP_SEND_REQUEST);
            EXPECT_TRUE(exchange.transfer->errors.empty());
            EXPECT_EQ(exchange.handler->body(), "same");
        }
        ASSERT_TRUE(server.waitForRequests(3, 5s));
        // Three requests sharing one connection when persistent, one connection each otherwise.
        EXPECT_EQ(server.connectionCount(), persistent ? 1 : 3);
    }
}

TEST_F(VESKRequestCFNetworkTest, TimeoutZeroNeverFires) {
    ScriptedResponse late = ScriptedResponse::ok("late but fine");
    // The head comes 2.5 s late in real time; no clock is swapped here, so the test waits it out.
    late.delayBeforeHead = 2500ms;
    server_.on("/late", late);
    Exchange exchange;
    exchange.transfer->timeoutSeconds = 0;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/late"), vesk::Request::OP_SEND_REQUEST);
    EXPECT_TRUE(exchange.transfer->errors.empty());
    EXPECT_FALSE(exchange.request->hasTimedOut());
    EXPECT_EQ(exchange.handler->body(), "late but fine");
}

TEST_F(VESKRequestCFNetworkTest, GzipBodyIsInflatedOnlyWhenCompressionWasRequested) {
    const std::string plain = patterned(150000);
    const std::string packed = gzipOf(plain);
    ScriptedResponse gz;
    gz.body = packed;
    // The encoding is written in mixed case; the client is expected to recognise it regardless of
    // case.
    gz.headers = {{"Content-Encoding", "GZip"}, {"ETag", "\"e\""}, {"X-Kept", "1"}};
    // Sent in 1000-byte pieces, so the compressed stream arrives in many parts.
    gz.sliceSize = 1000;
    server_.on("/gz", gz);
    for (bool compression : {true, false}) {
        SCOPED_TRACE(compression);
        Exchange exchange;
        exchange.transfer->compression = compression;
        exchange.run(VESK_HTTP_VERB_GET, server_.url("/gz"), vesk::Request::OP_SEND_REQUEST);
        EXPECT_TRUE(exchange.transfer->errors.empty());
        EXPECT_EQ(exchange.handler->body(), compression ? plain : packed);
        ASSERT_EQ(exchange.transfer->headerLists.size(), 1u);
        std::vector<std::string> names;
        for (const auto& [name, value] : exchange.transfer->headerLists[0]) names.push_back(name);
        const bool hasLength = std::find(names.begin(), names.end(), "Content-Length") != names.end();
        const bool hasEncoding = std::find(names.begin(), names.end(), "Content-Encoding") != names.end();
        const bool hasEtag = std::find(names.begin(), names.end(), "ETag") != names.end();
        // After inflating, Content-Length, Content-Encoding and ETag are left out of the headers
        // given to the transfer, since they describe the compressed bytes; without compression all
        // of them are passed on as received.
        EXPECT_EQ(hasLength, !compression);
        EXPECT_EQ(hasEncoding, !compression);
        EXPECT_EQ(hasEtag, !compression);
        EXPECT_NE(std::find(names.begin(), names.end(), "X-Kept"), names.end());
    }
}

TEST_F(VESKRequestCFNetworkTest, TruncatedGzipBodyIsAnError) {
    const std::string packed = gzipOf(patterned(50000));
    ScriptedResponse cut;
    // Half the compressed stream, so it ends before the gzip stream is complete.
    cut.body = packed.substr(0, packed.size() / 2);
    cut.headers = {{"Content-Encoding", "gzip"}};
    server_.on("/cut", cut);
    Exchange exchange;
    exchange.transfer->compression = true;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/cut"), vesk::Request::OP_SEND_REQUEST);
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_OPERATION_ERROR);
}

TEST_F(VESKRequestCFNetworkTest, BodySourceGivingTooMuchOrTooLittleFails) {
    struct Case {
        std::string body;
        uint64_t claimed;
        vesk_error expected;
    } cases[] = {{"12345678901", 10, VESK_ERROR_TOO_MUCH_DATA}, {"123456789", 10, VESK_ERROR_NOT_ENOUGH_DATA}};
    ScriptedResponse echo;
    echo.echoBody = true;
    server_.on("/body", echo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Exchange exchange;
        exchange.handler->requestBody = c.body;
        exchange.handler->claimedLength = c.claimed;
        exchange.run(VESK_HTTP_VERB_POST, server_.url("/body"), vesk::Request::OP_SEND_REQUEST);
        ASSERT_EQ(exchange.transfer->errors.size(), 1u);
        EXPECT_EQ(exchange.errorCode(), c.expected);
    }
}

TEST_F(VESKRequestCFNetworkTest, HeaderValueWithLineBreakIsRefusedAndNeverSent) {
    server_.on("/h", ScriptedResponse::ok("x"));
    Exchange exchange;
    // The line break would otherwise let the value add a header of its own on the wire.
    exchange.transfer->headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/h"), vesk::Request::OP_SEND_REQUEST);
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_OPERATION_ERROR);
    // Nothing reaches the server within 300 ms, so the request is refused before it is sent.
    EXPECT_FALSE(server_.waitForRequests(1, 300ms));
}

TEST_F(VESKRequestCFNetworkTest, ErrorStatusFailsAtOnceAndItsBodyIsKept) {
    ScriptedResponse denied = ScriptedResponse::withStatus(401, "Unauthorized", "who are you");
    server_.on("/auth", denied);
    struct Case {
        bool chunking;
        size_t errors;
        std::string clientBody;
    } cases[] = {{false, 0, "who are you"}, {true, 1, "who are you"}};
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunking);
        Exchange exchange;
        exchange.transfer->chunkingAllowed = c.chunking;
        exchange.run(VESK_HTTP_VERB_GET, server_.url("/auth"), vesk::Request::OP_SEND_REQUEST);
        seen += 1;
        // The server's count rises by one per case: the error status is not retried.
        EXPECT_EQ(server_.requestCount(), seen);  // never replayed
        EXPECT_EQ(exchange.transfer->statuses, std::vector<int>{401});
        EXPECT_EQ(exchange.request->lastReceivedStatusCode(), 401);
        ASSERT_EQ(exchange.transfer->errors.size(), c.errors);
        if (c.errors) {
            EXPECT_EQ(exchange.errorCode(), VESK_ERROR_CHUNK_RETRY_FAILED);
            EXPECT_NE(exchange.transfer->errors[0]->getMessage().find("who are you"), std::string::npos);
        }
        EXPECT_EQ(exchange.handler->body(), c.clientBody);
    }
}

TEST_F(VESKRequestCFNetworkTest, ContentRangeThatDoesNotMatchIsError32) {
    ScriptedResponse wrong = ScriptedResponse::withStatus(206, "Partial Content", std::string(50, 'x'));
    // The server answers bytes 0-49 while bytes 100-149 (start 100, length 50) were asked for.
    wrong.headers = {{"Content-Range", "bytes 0-49/1000"}};
    server_.on("/cr", wrong);
    Exchange exchange;
    exchange.transfer->requestRange = vesk::VeskRange(100, 0);
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/cr"), vesk::Request::OP_DOWNLOAD_RANGE_TO_MEMORY,
                 vesk::VeskNumberedRange(100, 50, 1));
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_NETWORK);
    EXPECT_NE(exchange.transfer->errors[0]->getMessage().find(
                  "Invalid content-range header: bytes 0-49/1000 received for requested range: bytes 100-149"),
              std::string::npos);
    // The mismatched part's bytes are never handed to the client.
    EXPECT_TRUE(exchange.handler->body().empty());
}

TEST_F(VESKRequestCFNetworkTest, RefusedPortAndResetConnectionGiveTheNetworkCode) {
    // A local port that refuses connections, held open for the whole test.
    const testsupport::RefusingPort refusing;
    const uint16_t refusedPort = refusing.port();
    ScriptedResponse reset = ScriptedResponse::ok(patterned(100000));
    // The server resets the connection after 5000 of 100000 body bytes.
    reset.resetAfterBodyBytes = 5000;
    server_.on("/reset", reset);
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(refusedPort) + "/x", server_.url("/reset")};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        Exchange exchange;
        exchange.run(VESK_HTTP_VERB_GET, url, vesk::Request::OP_SEND_REQUEST);
        ASSERT_EQ(exchange.transfer->errors.size(), 1u);
        EXPECT_EQ(exchange.errorCode(), VESK_ERROR_NETWORK);
        // Neither case may deliver the whole body.
        EXPECT_LT(exchange.handler->body().size(), 100000u);
    }
}

TEST_F(VESKRequestCFNetworkTest, RedirectIsFollowedByTheStream) {
    server_.on("/from", ScriptedResponse::redirect(302, server_.url("/to")));
    server_.on("/to", ScriptedResponse::ok("arrived"));
    Exchange exchange;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/from"), vesk::Request::OP_SEND_REQUEST);
    EXPECT_TRUE(exchange.transfer->errors.empty());
    // Only the final answer's status reaches the transfer; the redirect's own status is not
    // recorded.
    EXPECT_EQ(exchange.transfer->statuses, std::vector<int>{200});
    EXPECT_EQ(exchange.handler->body(), "arrived");
    ASSERT_TRUE(server_.waitForRequests(2, 5s));
    // The second recorded request went to the redirect's target.
    EXPECT_EQ(server_.requests()[1].path(), "/to");
}

TEST_F(VESKRequestCFNetworkTest, TransferCancelledBeforeTheStartSendsNothing) {
    server_.on("/never", ScriptedResponse::ok("x"));
    Exchange exchange;
    // Cancelled before startWork: the request ends with no error, no status and nothing sent.
    exchange.transfer->cancelled = true;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/never"), vesk::Request::OP_SEND_REQUEST);
    EXPECT_TRUE(exchange.transfer->errors.empty());
    EXPECT_TRUE(exchange.transfer->statuses.empty());
    EXPECT_FALSE(server_.waitForRequests(1, 300ms));
}

TEST_F(VESKRequestCFNetworkTest, CancelDuringTheBodyEndsWithinATickWithoutAnError) {
    ScriptedResponse slow = ScriptedResponse::ok(patterned(100000));
    slow.holdAfterBodyBytes = 1000;
    slow.holdMidBody = "mid";
    server_.on("/slow", slow);
    Exchange exchange;
    // Real time until the cancel, then a virtual clock: the tick that notices it is not slowed by
    // the machine's load, and a cancel left to the time-out would show as the time-out's 30 s.
    auto clock = std::make_shared<testsupport::SwitchingClock>([&] { return exchange.transfer->cancelled.load(); });
    testsupport::ScopedLoopClock useClock(clock);
    exchange.make(VESK_HTTP_VERB_GET, server_.url("/slow"), vesk::Request::OP_SEND_REQUEST);
    // Sets the cancel flag only once the server is holding after the first 1000 body bytes, so the
    // cancel lands mid-body.
    std::thread canceller([&] {
        if (server_.waitUntilHeld("mid", 10s)) exchange.transfer->cancelled = true;
    });
    exchange.request->startWork();
    const auto end = clock->now();
    // Joined only after startWork returns, so the thread cannot outlive the exchange it refers to.
    canceller.join();
    // Released after the request has ended, so the server's held response can finish.
    server_.release("mid");
    ASSERT_TRUE(clock->switchedAt().has_value());
    EXPECT_LE(end - *clock->switchedAt(), 1s);  // within a tick
    EXPECT_TRUE(exchange.transfer->errors.empty());
    // Nothing beyond the 1000 bytes sent before the hold reaches the client.
    EXPECT_LE(exchange.handler->body().size(), 1000u);
}

TEST_F(VESKRequestCFNetworkTest, NoLogLineCarriesTheQueryOfTheUrl) {
    // Records log lines for the rest of the test, so every line the request writes can be
    // searched.
    vesktest::LogRecorder log;
    server_.on("/secret", ScriptedResponse::withStatus(500, "Internal Server Error", "oops"));
    Exchange exchange;
    exchange.transfer->parameters = {{"sig", "PARAMSECRET"}};
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/secret?token=URLSECRET"), vesk::Request::OP_SEND_REQUEST);
    ASSERT_TRUE(server_.waitForRequests(1, 5s));
    // The parameter is appended after the URL's own query, so both values do go over the wire.
    EXPECT_EQ(server_.requests()[0].target, "/secret?token=URLSECRET&sig=PARAMSECRET");
    EXPECT_TRUE(log.anyContains("/secret"));
    // The path may appear in the log, but neither the URL's query value nor the parameter's may.
    EXPECT_FALSE(log.anyContains("URLSECRET"));
    EXPECT_FALSE(log.anyContains("PARAMSECRET"));
}

// A failing part's error body is kept for the report and the client up to 1 MiB, whatever the
// server sends: a server cannot make a failed request hold an unbounded body in memory.
TEST_F(VESKRequestCFNetworkTest, AnErrorBodyIsKeptUpToItsBound) {
    // 5000 bytes beyond one MiB, so the bound cuts it.
    const std::string body = patterned(1024 * 1024 + 5000);
    server_.on("/large-error", ScriptedResponse::withStatus(502, "Bad Gateway", body));
    Exchange exchange;
    // With chunking allowed the error status becomes a reported error, as in the 401 case.
    exchange.transfer->chunkingAllowed = true;
    exchange.run(VESK_HTTP_VERB_GET, server_.url("/large-error"), vesk::Request::OP_SEND_REQUEST);
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    EXPECT_EQ(exchange.errorCode(), VESK_ERROR_CHUNK_RETRY_FAILED);
    EXPECT_EQ(exchange.handler->body().size(), 1024u * 1024);
    // The kept part is the first MiB as sent, not any other MiB of the body.
    EXPECT_TRUE(exchange.handler->body() == body.substr(0, 1024 * 1024));
}

}  // namespace
