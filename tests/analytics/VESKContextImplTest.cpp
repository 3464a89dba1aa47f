/*
 * Unit-tests the per-request context and the engine callback functions with no engine running:
 * each callback is called directly with a default handle, playing the engine's part. It covers
 * serving the request body in slices, copying named values into the engine's fixed-size pairs,
 * header and parameter order, the captured response and its cap, chunk retry answers, time-outs,
 * and how completion, error and cancellation log the outcome and remove the context from a shared
 * pending map. Contexts hold only a weak pointer to that map, so the tests own the map and check
 * its size after each outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytics/AnalyticsEngineHandlers.h"
#include "analytics/AnalyticsLogger.h"
#include "analytics/LogManager.h"
#include "analytics/PendingRequestMap.h"
#include "analytics/VESKContextImpl.h"

namespace {

using analytics::PendingRequestMap;
using analytics::VESKContextImpl;

// A default handle stands in as no engine in every direct callback call.
const vesk_engine_handle kNoEngine;

// Runs through all byte values, zero included, so bodies are checked with embedded zero bytes;
// byte 0 is 0 and byte 1 is 131.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 251) % 256);
    return text;
}

// Collects what the client logs.
class RecordingLogger : public analytics::AnalyticsLogger {
public:
    void log(analytics::LogLevel level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, message);
    }
    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Registers a fresh recorder for the scope and unregisters it on exit, so each loop pass sees only
// its own lines.
struct ScopedLogger {
    ScopedLogger() : logger(std::make_shared<RecordingLogger>()) { analytics::LogManager::registerLogger(logger); }
    ~ScopedLogger() { analytics::LogManager::unregisterLogger(); }
    std::shared_ptr<RecordingLogger> logger;
};

// Pulls the whole body the way the engine does, one call per block, and checks that no call
// writes past what it reports.
std::string pullBody(VESKContextImpl& context, uint64_t maximum, int& calls) {
    std::string received;
    // 64 spare bytes past the maximum catch writes beyond the limit as well as beyond the reported
    // length.
    std::vector<char> buffer(maximum + 64);
    calls = 0;
    for (;;) {
        // Refilling before every call lets any byte the call wrote past the reported length show
        // up as changed.
        std::memset(buffer.data(), 0x5a, buffer.size());
        // A nonzero start shows the call always sets the length rather than leaving it as it was.
        uint64_t length = 12345;
        // The offset is how much has been received so far, advancing as the engine would.
        context.handleRequestBody(kNoEngine, received.size(), buffer.data(), length, maximum);
        ++calls;
        EXPECT_LE(length, maximum);
        for (size_t i = length; i < buffer.size(); ++i) {
            if (buffer[i] != 0x5a) {
                ADD_FAILURE() << "byte " << i << " written past the reported length " << length;
                break;
            }
        }
        // A zero length ends the body; the call cap stops a context that never answers zero.
        if (length == 0 || calls > 100000) break;
        received.append(buffer.data(), length);
    }
    return received;
}

TEST(VESKContextImplTest, RequestBodyIsServedInSlicesOfAtMostTheMaximum) {
    const struct {
        const char* name;
        size_t size;
        uint64_t maximum;
        int calls;  // including the last call that answers 0
    } cases[] = {
        {"empty body", 0, 7, 1},
        {"one byte", 1, 7, 2},
        {"one under the maximum", 6, 7, 2},
        {"exactly the maximum", 7, 7, 2},
        {"one over the maximum", 8, 7, 3},
        {"exact multiple", 21, 7, 4},
        {"one mebibyte at the stream maximum", 1048576, 1048576, 2},
        {"one over a mebibyte", 1048577, 1048576, 3},
        {"three mebibytes and 17", 3 * 1048576 + 17, 1048576, 5},
    };
    // Calls are the number of slices plus one final zero answer: 8 bytes at a maximum of 7 come as
    // 7, 1, then 0, three calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VESKContextImpl context({}, 100);
        const std::string body = pattern(c.size);
        context.setMemoryBuffer(body);
        // The 99 is overwritten: the content length reports the stored body's size.
        uint64_t contentLength = 99;
        context.handleRequestBodyContentLength(kNoEngine, contentLength);
        EXPECT_EQ(contentLength, c.size);
        int calls = 0;
        EXPECT_EQ(pullBody(context, c.maximum, calls), body);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(VESKContextImplTest, ReplayedRequestReadsTheWholeBodyAgain) {
    VESKContextImpl context({}, 100);
    const std::string body = pattern(5000);
    context.setMemoryBuffer(body);
    int calls = 0;
    ASSERT_EQ(pullBody(context, 4096, calls), body);
    // A redirect or an authentication round sends the request again from the first byte.
    uint64_t contentLength = 0;
    context.handleRequestBodyContentLength(kNoEngine, contentLength);
    EXPECT_EQ(contentLength, body.size());
    // The second pull starts again at offset 0, so the context must serve by the offset it is
    // given, not by how much it served before.
    EXPECT_EQ(pullBody(context, 4096, calls), body);
    // Serving slices leaves the stored body intact.
    EXPECT_EQ(context.getRequestBody(), body);
}

TEST(VESKContextImplTest, RequestBodyPastTheEndOrWithoutBufferGivesNothing) {
    VESKContextImpl context({}, 100);
    context.setMemoryBuffer("abc");
    char buffer[8] = {};
    uint64_t length = 7;
    // Offset 3 is the size of abc, so nothing is left to serve.
    context.handleRequestBody(kNoEngine, 3, buffer, length, sizeof buffer);
    EXPECT_EQ(length, 0u);
    length = 7;
    context.handleRequestBody(kNoEngine, 1000, buffer, length, sizeof buffer);
    EXPECT_EQ(length, 0u);
    length = 7;
    // A null buffer or, below, a zero maximum gives nothing even at offset 0.
    context.handleRequestBody(kNoEngine, 0, nullptr, length, sizeof buffer);
    EXPECT_EQ(length, 0u);
    length = 7;
    context.handleRequestBody(kNoEngine, 0, buffer, length, 0);
    EXPECT_EQ(length, 0u);
    context.clearMemoryBuffer();
    // Once the buffer is cleared the content length is zero.
    context.handleRequestBodyContentLength(kNoEngine, length);
    EXPECT_EQ(length, 0u);
}

TEST(VESKContextImplTest, NamedValuesThatDoNotFitAPairAreSkippedNotCut) {
    const struct {
        const char* name;
        size_t nameSize;
        size_t valueSize;
        bool nameCopied;
        bool valueCopied;
    } cases[] = {
        {"longest name and value that fit", 1023, 8191, true, true},
        {"name one too long", 1024, 10, false, true},
        {"value one too long", 10, 8192, true, false},
        {"both too long", 5000, 9000, false, false},
        {"empty name and value", 0, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nonzero size yields a name of exactly that many bytes; the longest that fit are a
        // 1023-byte name and an 8191-byte value, and one byte more leaves that field untouched
        // while the other is still copied.
        const std::string name = c.nameSize == 0 ? std::string() : "n" + std::string(c.nameSize - 1, 'a');
        const std::string value(c.valueSize, 'v');
        std::vector<vesk_pair> pairs(2);
        for (vesk_pair& pair : pairs) {
            std::strcpy(pair.key, "untouched");
            std::strcpy(pair.value, "untouched");
        }
        // 77 shows the count is set, not added to.
        uint32_t count = 77;
        VESKContextImpl::copyNamedValues({{name, value}}, pairs.data(), 2, count);
        // The pair is counted even when neither field fits, so the one value always takes one
        // slot.
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(std::string(pairs[0].key), c.nameCopied ? name : "untouched");
        EXPECT_EQ(std::string(pairs[0].value), c.valueCopied ? value : "untouched");
        EXPECT_EQ(std::string(pairs[1].key), "untouched");
    }
}

TEST(VESKContextImplTest, NamedValuesNeverOverrunThePairArray) {
    std::vector<vesk_pair> pairs(4);
    std::strcpy(pairs[3].key, "guard");
    const std::map<std::string, std::string> values = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
    uint32_t count = 0;
    // Five values with room for three: copying stops at the limit with the first three in key
    // order, and the fourth slot keeps its guard.
    VESKContextImpl::copyNamedValues(values, pairs.data(), 3, count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(pairs[2].key), "c");
    EXPECT_EQ(std::string(pairs[3].key), "guard");
}

TEST(VESKContextImplTest, HeadersReachTheEngineOrderedByName) {
    VESKContextImpl context({}, 100);
    context.addHeader("Content-Type", "application/json");
    context.addHeader("cache-control", "non-cache");
    context.addHeader("x-api-key", "key-1");
    context.addHeader("X-Request-Id", "rid-1");
    context.addHeader("User-Agent", "Fennoway");
    context.addHeader("x-api-key", "key-2");  // replaces
    std::vector<vesk_pair> pairs(64);
    uint32_t count = 0;
    analytics::addHeaderHandler(kNoEngine, pairs.data(), 64, &count, &context);
    // Five distinct names after the replacement, sorted by byte value, so the capitalised names
    // come before cache-control and x-api-key.
    ASSERT_EQ(count, 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", "application/json"},
                                                                       {"User-Agent", "Fennoway"},
                                                                       {"X-Request-Id", "rid-1"},
                                                                       {"cache-control", "non-cache"},
                                                                       {"x-api-key", "key-2"}};
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::make_pair(std::string(pairs[i].key), std::string(pairs[i].value)), expected[i]);
    }
}

TEST(VESKContextImplTest, ParametersHandlerStartsFromZero) {
    VESKContextImpl context({}, 100);
    std::vector<vesk_pair> pairs(32);
    // Starting at 9 shows the handler resets the count; with no parameters it answers 0.
    uint32_t count = 9;
    analytics::addParametersHandler(kNoEngine, pairs.data(), 32, &count, &context);
    EXPECT_EQ(count, 0u);
    context.addParameter("b", "2");
    context.addParameter("a", "1");
    // Added b then a, handed out a then b: parameters are sorted by name.
    analytics::addParametersHandler(kNoEngine, pairs.data(), 32, &count, &context);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(pairs[0].key, "a");
    EXPECT_STREQ(pairs[1].value, "2");
}

TEST(VESKContextImplTest, ChunkHeadersAreHandedOutPerTypeInInsertionOrder) {
    VESKContextImpl context({}, 100);
    context.addChunkHeader(VESK_CHUNK_TYPE_CHUNK, "z", "1");
    context.addChunkHeader(VESK_CHUNK_TYPE_FINALISE, "f", "2");
    context.addChunkHeader(VESK_CHUNK_TYPE_CHUNK, "a", "3");
    std::vector<vesk_pair> pairs(64);
    uint32_t count = 42;
    // Only headers of the asked chunk type are given, in the order added and not sorted: z before
    // a.
    context.handleAddChunkHeader(kNoEngine, VESK_CHUNK_TYPE_CHUNK, "http://h/p", 1, pairs.data(), 64, count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(pairs[0].key, "z");
    EXPECT_STREQ(pairs[1].key, "a");
    // A chunk type with no headers answers zero.
    context.handleAddChunkHeader(kNoEngine, VESK_CHUNK_TYPE_INITIALISE, "http://h/p", 0, pairs.data(), 64, count);
    EXPECT_EQ(count, 0u);
}

TEST(VESKContextImplTest, ResponseHeadersAreKeptByLowerCaseName) {
    VESKContextImpl context({}, 100);
    vesk_const_char_pair headers[] = {
        {"X-Request-ID", "first"}, {"Content-Type", "text/plain"}, {"x-request-id", "second"}};
    // Names are lower-cased before storing, so the later x-request-id overwrites the first and two
    // entries remain.
    analytics::responseHeaderHandler(kNoEngine, headers, 3, &context);
    const auto stored = context.getResponseHeaders();
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.at("x-request-id"), "second");
    EXPECT_EQ(stored.at("content-type"), "text/plain");
}

TEST(VESKContextImplTest, StoredResponseIsCappedAt64KiB) {
    const struct {
        const char* name;
        size_t total;
        size_t block;
    } cases[] = {
        {"one under the cap", 65535, 1000},
        {"exactly the cap", 65536, 65536},
        {"one over the cap in one block", 65537, 65537},
        {"far over in blocks", 300000, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VESKContextImpl context({}, 100);
        const std::string body = pattern(c.total);
        // Feeds the body in blocks at increasing offsets, as the engine delivers it; with
        // 4096-byte blocks the cap is met exactly at the end of the 16th block and every later
        // block is dropped.
        for (size_t offset = 0; offset < body.size(); offset += c.block) {
            const size_t length = std::min(c.block, body.size() - offset);
            analytics::responseBodyHandler(kNoEngine, offset, body.data() + offset, length, &context);
        }
        // Whatever the block size, exactly the first kMaxStoredResponseBytes are kept: 65537 bytes
        // in one block are cut to 65536.
        EXPECT_EQ(context.getResponse(), body.substr(0, VESKContextImpl::kMaxStoredResponseBytes));
    }
}

TEST(VESKContextImplTest, ChunkErrorRetryAnswers) {
    const struct {
        const char* name;
        int error;
        int status;
        std::vector<int> answers;  // one call each
    } cases[] = {
        {"platform error is not retried", 100000, 500, {0}},
        {"largest engine code with a server status", 99999, 500, {3, 2, 1, 0, 0}},
        {"time-out without status", VESK_ERROR_TIMEOUT, 0, {3, 2, 1, 0}},
        {"network error without status", VESK_ERROR_NETWORK, 0, {3}},
        {"other error below status 101", VESK_ERROR_CHUNK_HTTP_ERROR, 100, {0}},
        {"other error at status 101", VESK_ERROR_CHUNK_HTTP_ERROR, 101, {3, 2}},
        {"negative status", VESK_ERROR_UNKNOWN, -1, {0}},
    };
    // Each case makes the listed calls on one context in turn; answers count down from 3 and then
    // stay at 0, so a context allows three retries in all. Codes of 100000 and above and negative
    // statuses are never retried; below that, time-out and network errors are retried without a
    // status, and other errors only at status 101 or more.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VESKContextImpl context({}, 100);
        for (int expected : c.answers) {
            EXPECT_EQ(context.handleChunkErrorRetry(kNoEngine, VESK_CHUNK_TYPE_CHUNK, 1,
                                                    static_cast<vesk_error>(c.error), c.status, "msg"),
                      expected);
        }
    }
}

TEST(VESKContextImplTest, TimeoutAnswers) {
    VESKContextImpl context({}, 100);
    uint32_t seconds = 0;
    // The context reports the time-out it was built with.
    context.handleSetTimeout(kNoEngine, seconds);
    EXPECT_EQ(seconds, 100u);
    // The engine is told the analytics time-out whatever the context holds.
    seconds = 0;
    analytics::setTimeoutHandler(kNoEngine, &seconds, &context);
    EXPECT_EQ(seconds, 60u);
}

TEST(VESKContextImplTest, CompletionLogsBodyAndStatusByEchoedRequestIdAndForgetsTheRequest) {
    const struct {
        const char* name;
        const char* echoedId;  // null: no header
        int status;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        // clang-format off
        {"success with body", "abc", 200, "{\"ok\":true}",
         {"Response body for requestId abc is: {\"ok\":true}",
          "Response status code for requestId abc is: HTTP Status 2xx (Success)"}},
        {"server error without body", "r-9", 500, "",
         {"Response status code for requestId r-9 is: HTTP Status 5xx (Server Error)"}},
        {"no request id echoed", nullptr, 404, "",
         {"Response status code for requestId  is: HTTP Status 4xx (Client Error)"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogger logging;
        auto pending = std::make_shared<PendingRequestMap>();
        auto context = std::make_shared<VESKContextImpl>(pending, 100);
        std::weak_ptr<VESKContextImpl> watch = context;
        context->setToken(11);
        pending->set(11, context);
        VESKContextImpl* raw = context.get();
        // The map is now the only owner; callbacks get the raw pointer as the engine would, and
        // the weak watch shows completion released the last owner.
        context.reset();

        // Status, echoed header and body are delivered first, then completion logs from what was
        // stored.
        analytics::statusLineHandler(kNoEngine, "HTTP/1.1", c.status, "R", raw);
        if (c.echoedId != nullptr) {
            vesk_const_char_pair header{"X-Request-ID", c.echoedId};
            analytics::responseHeaderHandler(kNoEngine, &header, 1, raw);
        }
        if (!c.body.empty()) analytics::responseBodyHandler(kNoEngine, 0, c.body.data(), c.body.size(), raw);
        analytics::completionHandler(kNoEngine, raw);

        std::vector<std::string> texts;
        for (const auto& [level, text] : logging.logger->lines()) {
            EXPECT_EQ(level, 4);
            texts.push_back(text);
        }
        // With no echoed header the id is empty, which leaves two spaces in the status line.
        EXPECT_EQ(texts, c.lines);
        EXPECT_EQ(pending->size(), 0u);
        EXPECT_TRUE(watch.expired());
    }
}

TEST(VESKContextImplTest, ErrorAndCancellationStoreTheOutcomeAndForgetTheRequest) {
    ScopedLogger logging;
    auto pending = std::make_shared<PendingRequestMap>();
    auto failed = std::make_shared<VESKContextImpl>(pending, 100);
    auto cancelled = std::make_shared<VESKContextImpl>(pending, 100);
    failed->setToken(1);
    cancelled->setToken(2);
    pending->set(1, failed);
    pending->set(2, cancelled);

    analytics::errorHandler(kNoEngine, VESK_ERROR_NETWORK, "Connection refused", failed.get());
    EXPECT_EQ(failed->getError(), VESK_ERROR_NETWORK);
    EXPECT_EQ(failed->getErrorDescp(), "Connection refused");
    EXPECT_TRUE(failed->isResponseCompleted());
    // waitforcompletion returns true for a request that ended in error.
    EXPECT_TRUE(failed->waitforcompletion());
    EXPECT_TRUE(failed->isContextCleared());

    analytics::cancellationHandler(kNoEngine, cancelled.get());
    EXPECT_TRUE(cancelled->wasCancelled());
    // A cancelled request is not marked completed.
    EXPECT_FALSE(cancelled->isResponseCompleted());

    EXPECT_EQ(pending->size(), 0u);
    // The lost request is reported once; a cancellation is asked for, so it is not.
    const auto lines = logging.logger->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, analytics::kLogLevelWarning);
    // The error is printed as its number, here the value of VESK_ERROR_NETWORK, and the id is
    // empty because none was echoed.
    EXPECT_EQ(lines[0].second, "Request for requestId  failed with error 32: Connection refused");
}

TEST(VESKContextImplTest, ThrowingLoggerDoesNotKeepFinishedRequestsPending) {
    class ThrowingLogger : public analytics::AnalyticsLogger {
    public:
        void log(analytics::LogLevel, const std::string&) override { throw std::runtime_error("logger failed"); }
    };
    analytics::LogManager::registerLogger(std::make_shared<ThrowingLogger>());
    auto pending = std::make_shared<PendingRequestMap>();
    auto completed = std::make_shared<VESKContextImpl>(pending, 100);
    auto failed = std::make_shared<VESKContextImpl>(pending, 100);
    completed->setToken(1);
    failed->setToken(2);
    pending->set(1, completed);
    pending->set(2, failed);
    completed->handleResponseBody(kNoEngine, 0, "ok", 2);

    // Completion and error must absorb the logger's exception and still record the outcome and
    // remove the entry.
    EXPECT_NO_THROW(analytics::completionHandler(kNoEngine, completed.get()));
    EXPECT_NO_THROW(analytics::errorHandler(kNoEngine, VESK_ERROR_NETWORK, "Connection refused", failed.get()));
    analytics::LogManager::unregisterLogger();
    EXPECT_TRUE(completed->isResponseCompleted());
    EXPECT_EQ(failed->getError(), VESK_ERROR_NETWORK);
    EXPECT_EQ(pending->size(), 0u);
}

TEST(VESKContextImplTest, ClearContextBeforeTheTokenIsKnownIsMarkedForTheSender) {
    auto pending = std::make_shared<PendingRequestMap>();
    auto context = std::make_shared<VESKContextImpl>(pending, 100);
    // The entry is stored under 5, but the context was never given a token.
    pending->set(5, context);
    // The request ended before the sender had its token: nothing of the map is touched...
    context->clearContext();
    EXPECT_EQ(pending->size(), 1u);
    // ...but the mark tells the sender to remove the entry it stores.
    EXPECT_TRUE(context->isContextCleared());
}

TEST(VESKContextImplTest, ClearContextAfterTheMapIsGoneDoesNothing) {
    auto context = std::make_shared<VESKContextImpl>(std::make_shared<PendingRequestMap>(), 100);
    context->setToken(3);
    // The temporary map died after construction, so clearing finds no map; it still marks the
    // context and keeps its token.
    context->clearContext();
    EXPECT_TRUE(context->isContextCleared());
    EXPECT_EQ(context->getToken(), 3u);
}

}  // namespace
