/*
 * Unit tests of ClientCallbackHandler, run against a FakeVeskEngine whose registry holds a
 * recording client function for every callback kind. Each recorder appends its kind name to the
 * Client struct that serves as the handler's context. It then writes the answer preset in that
 * struct and may throw, so the tests can check which functions ran, in what order, and with what
 * values. The fixture builds a fresh engine with a chosen monitor interval. It creates handlers
 * with an injected clock that reads `now_`, so progress pacing can be driven by assigning times.
 * The tests cover the defaults without a client, answers asked once per transfer and then reused,
 * pair-array capacities and clamping, exclusivity of final notifications, cancellation
 * suppression, progress pacing, validation of answers, log text, and the default answer after a
 * client function throws.
 */
#include "vesk/xplat/seams/ClientCallbackHandler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/FakeVeskEngine.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/LogFile.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

using vesk::ClientCallbackHandler;
using vesktest::FakeVeskEngine;
using vesktest::LogRecorder;

// Picks what `maybeThrow` raises: nothing, a `std::runtime_error` carrying "client failure", or a
// plain int. This exercises both the std::exception path and the catch-all path.
enum class Throw { Nothing, StdException, Other };

// What the client's functions saw; the handler's context points at it.
struct Client {
    Throw throwing = Throw::Nothing;
    // Each recorder pushes its name before it may throw. A throwing function therefore still
    // appears in `calls`.
    std::vector<std::string> calls;  // kind names, in order
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // The pair capacity the handler last offered to a pair callback.
    uint32_t capacity = 0;
    // What the pair callbacks write: `pairCount` pairs named "k<i>"/"v<i>", and this count.
    uint32_t pairCount = 1;
    uint32_t reportedCount = 1;
    // Fills every byte of each key and value without a terminating NUL. The handler must then read
    // the texts within their fields and not past them.
    bool fillWholeFields = false;
    // The preset answers below are written through the callbacks' out-parameters, or returned,
    // before any throw.
    int policyAnswer = 1;
    uint32_t secondsAnswer = 0;
    vesk_server_type serverTypeAnswer = VESK_SERVER_TYPE_DEFAULT;
    int retryAnswer = 0;
    uint64_t lengthAnswer = 0;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::string errorText;
    vesk_error errorCode = VESK_ERROR_NONE;
    std::string statusReason;
};

Client* clientOf(void* context) { return static_cast<Client*>(context); }

void maybeThrow(Client* client) {
    if (client->throwing == Throw::StdException) {
        throw std::runtime_error("client failure");
    }
    if (client->throwing == Throw::Other) {
        throw 7;
    }
}

// Writes `min(pairCount, capacity)` pairs. For example, `pairCount` 2 gives "k0"/"v0" and
// "k1"/"v1". It then reports `reportedCount` whatever was written, so the reported count can be
// above the capacity or below the number of pairs filled.
void fillPairs(Client* client, vesk_pair* pairs, uint32_t capacity, uint32_t* count) {
    client->capacity = capacity;
    for (uint32_t i = 0; i < client->pairCount && i < capacity; ++i) {
        if (client->fillWholeFields) {
            std::memset(pairs[i].key, 'K', sizeof(pairs[i].key));
            std::memset(pairs[i].value, 'V', sizeof(pairs[i].value));
        } else {
            std::snprintf(pairs[i].key, sizeof(pairs[i].key), "k%u", i);
            std::snprintf(pairs[i].value, sizeof(pairs[i].value), "v%u", i);
        }
    }
    *count = client->reportedCount;
}

void onBody(vesk_engine_handle, uint64_t, const void*, uint64_t, void* context) {
    clientOf(context)->calls.push_back("body");
    maybeThrow(clientOf(context));
}
// Besides recording, it checks that a non-null engine handle was passed and keeps the error code
// and text for later assertions.
void onError(vesk_engine_handle engine, vesk_error error, const char* message, void* context) {
    EXPECT_NE(engine, nullptr);
    clientOf(context)->calls.push_back("error");
    clientOf(context)->errorCode = error;
    clientOf(context)->errorText = message;
    maybeThrow(clientOf(context));
}
// The length answer is written before the possible throw. The throwing test can then check that
// the handler replaces it with 0.
void onRequestBody(vesk_engine_handle, uint64_t, void*, uint64_t* length, uint64_t, void* context) {
    clientOf(context)->calls.push_back("requestBody");
    *length = clientOf(context)->lengthAnswer;
    maybeThrow(clientOf(context));
}
void onContentLength(vesk_engine_handle, uint64_t* length, void* context) {
    clientOf(context)->calls.push_back("contentLength");
    *length = clientOf(context)->lengthAnswer;
    maybeThrow(clientOf(context));
}
void onCompletion(vesk_engine_handle engine, void* context) {
    EXPECT_NE(engine, nullptr);
    clientOf(context)->calls.push_back("completion");
    maybeThrow(clientOf(context));
}
void onStatusLine(vesk_engine_handle, const char*, vesk_http_status, const char* reason, void* context) {
    clientOf(context)->calls.push_back("statusLine");
    // Only the first status line's reason should ever be stored here.
    clientOf(context)->statusReason = reason;
    maybeThrow(clientOf(context));
}
void onCancellation(vesk_engine_handle, void* context) {
    clientOf(context)->calls.push_back("cancellation");
    maybeThrow(clientOf(context));
}
void onPaused(vesk_engine_handle, void* context) {
    clientOf(context)->calls.push_back("paused");
    maybeThrow(clientOf(context));
}
void onProgress(vesk_engine_handle, uint64_t soFar, uint64_t expected, void* context) {
    clientOf(context)->calls.push_back("progress");
    clientOf(context)->progress.emplace_back(soFar, expected);
    maybeThrow(clientOf(context));
}
void onAddHeader(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
    clientOf(context)->calls.push_back("addHeader");
    fillPairs(clientOf(context), pairs, capacity, count);
    maybeThrow(clientOf(context));
}
void onResponseHeader(vesk_engine_handle, vesk_const_char_pair* headers, uint32_t count, void* context) {
    clientOf(context)->calls.push_back("responseHeader");
    for (uint32_t i = 0; i < count; ++i) {
        clientOf(context)->responseHeaders.emplace_back(headers[i].key, headers[i].value);
    }
    maybeThrow(clientOf(context));
}
void onAddParameters(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
    clientOf(context)->calls.push_back("addParameters");
    fillPairs(clientOf(context), pairs, capacity, count);
    maybeThrow(clientOf(context));
}
void onMonitor(vesk_engine_handle, vesk_monitor_callback_selector, const void*, uint64_t, void* context) {
    clientOf(context)->calls.push_back("monitor");
    maybeThrow(clientOf(context));
}
void onCertificatePolicy(vesk_engine_handle, const char*, int* policy, void* context) {
    clientOf(context)->calls.push_back("certificatePolicy");
    *policy = clientOf(context)->policyAnswer;
    maybeThrow(clientOf(context));
}
void onSetTimeout(vesk_engine_handle, uint32_t* seconds, void* context) {
    clientOf(context)->calls.push_back("setTimeout");
    *seconds = clientOf(context)->secondsAnswer;
    maybeThrow(clientOf(context));
}
void onSetTimeoutResource(vesk_engine_handle, uint32_t* seconds, void* context) {
    clientOf(context)->calls.push_back("setTimeoutResource");
    *seconds = clientOf(context)->secondsAnswer;
    maybeThrow(clientOf(context));
}
void onAddChunkHeader(vesk_engine_handle, vesk_chunk_type, const char*, uint32_t, vesk_pair* pairs, uint32_t capacity,
                      uint32_t* count, void* context) {
    clientOf(context)->calls.push_back("addChunkHeader");
    fillPairs(clientOf(context), pairs, capacity, count);
    maybeThrow(clientOf(context));
}
// Throws before returning its answer. On a throw the handler cannot have seen `retryAnswer`.
int onChunkErrorRetry(vesk_engine_handle, vesk_chunk_type, uint32_t, vesk_error, vesk_http_status, const char*,
                      void* context) {
    clientOf(context)->calls.push_back("chunkErrorRetry");
    maybeThrow(clientOf(context));
    return clientOf(context)->retryAnswer;
}
void onSetServerType(vesk_engine_handle, vesk_server_type* type, void* context) {
    clientOf(context)->calls.push_back("setServerType");
    *type = clientOf(context)->serverTypeAnswer;
    maybeThrow(clientOf(context));
}

// Registers a recorder for every callback kind. The request-body registration carries both the
// body function and the content-length function.
void registerAll(vesk::CallbackRegistry& registry) {
    registry.registerResponseBodyCallback(onBody);
    registry.registerErrorCallback(onError);
    registry.registerRequestBodyCallback(onRequestBody, onContentLength);
    registry.registerCompletionCallback(onCompletion);
    registry.registerStatusLineCallback(onStatusLine);
    registry.registerCancellationCallback(onCancellation);
    registry.registerPausedCallback(onPaused);
    registry.registerProgressCallback(onProgress);
    registry.registerAddHeaderCallback(onAddHeader);
    registry.registerResponseHeaderCallback(onResponseHeader);
    registry.registerAddParametersCallback(onAddParameters);
    registry.registerMonitorCallback(onMonitor);
    registry.registerSSLCertificatePolicyCallback(onCertificatePolicy);
    registry.registerSetTimeoutCallback(onSetTimeout);
    registry.registerSetTimeoutResourceCallback(onSetTimeoutResource);
    registry.registerAddChunkHeaderCallback(onAddChunkHeader);
    registry.registerChunkErrorRetryCallback(onChunkErrorRetry);
    registry.registerSetServerTypeCallback(onSetServerType);
}

std::shared_ptr<vesk::VeskError> someError() { return vesk::VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED, "boom"); }

class ClientCallbackHandlerTest : public ::testing::Test {
protected:
    // The default 2000 ms interval is the one the progress-pacing tests time against.
    ClientCallbackHandlerTest() { useMonitorInterval(2000); }

    // A fresh engine whose configuration has this monitor interval (milliseconds).
    void useMonitorInterval(uint32_t monitorInterval) {
        // Builds the engine from a configuration with only the monitor interval changed. The
        // configuration is cleaned right after the engine is made.
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        configuration.monitorInterval = monitorInterval;
        engine_ = std::make_shared<FakeVeskEngine>(&configuration);
        vesk::VESKUtils::configClean(&configuration);
    }

    // The clock lambda captures `this`, so a test moves time simply by assigning `now_` between
    // calls.
    std::unique_ptr<ClientCallbackHandler> makeHandler(bool registerCallbacks = true) {
        if (registerCallbacks) {
            registerAll(engine_->registry());
        }
        return std::make_unique<ClientCallbackHandler>(engine_.get(), engine_->sharedRegistry(), &client_,
                                                       [this] { return now_; });
    }

    // The message with its two "%p" filled in with the engine and the context, as printf prints them.
    std::string withPointers(const char* format) {
        std::string text = format;
        for (void* pointer : {static_cast<void*>(engine_.get()), static_cast<void*>(&client_)}) {
            char printed[32];
            std::snprintf(printed, sizeof(printed), "%p", pointer);
            // If the format has fewer than two "%p", the leftover pointer is just not inserted.
            const size_t at = text.find("%p");
            if (at != std::string::npos) {
                text.replace(at, 2, printed);
            }
        }
        return text;
    }

    std::shared_ptr<FakeVeskEngine> engine_;
    Client client_;
    // Starting time for the injected clock. The tests measure their offsets from it.
    int64_t now_ = 1000000;
};

// With nothing registered, every query answers its default and no client code runs. Those defaults
// are: no headers or parameters, validate the certificate chain, 30 and 86400 seconds of timeout,
// the default server type, and no chunk retry.
TEST_F(ClientCallbackHandlerTest, AnswersWithoutAnyCallbackRegistered) {
    auto handler = makeHandler(false);
    EXPECT_TRUE(handler->invokeRequestHeadersCallback().empty());
    EXPECT_TRUE(handler->invokeAddParametersCallback().empty());
    EXPECT_TRUE(handler->invokeShouldValidateCertificateChain("https://example.test/"));
    EXPECT_EQ(handler->invokeSetTimeoutCallback(), 30u);
    EXPECT_EQ(handler->invokeSetTimeoutResourceCallback(), 86400u);
    EXPECT_EQ(handler->invokeSetServerTypeCallback(), VESK_SERVER_TYPE_DEFAULT);
    EXPECT_FALSE(handler->invokeChunkErrorRetryCallback(VESK_CHUNK_TYPE_CHUNK, 3, someError(), "m", 500));
    EXPECT_TRUE(client_.calls.empty());
}

// The second call finds `pairCount` at 0 but still returns the two pairs from the first ask. The
// client function ran only once.
TEST_F(ClientCallbackHandlerTest, AddHeaderCallbackIsAskedOncePerTransfer) {
    auto handler = makeHandler();
    client_.pairCount = 2;
    client_.reportedCount = 2;
    const ClientCallbackHandler::PairList first = handler->invokeRequestHeadersCallback();
    client_.pairCount = 0;
    const ClientCallbackHandler::PairList second = handler->invokeRequestHeadersCallback();
    const ClientCallbackHandler::PairList expected{{"k0", "v0"}, {"k1", "v1"}};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(client_.calls, std::vector<std::string>{"addHeader"});
}

// Each pair-asking operation offers its own capacity: 64 for request headers, 32 for parameters
// and 64 for chunk headers. Every row uses a fresh handler so that cached answers don't hide the
// call.
TEST_F(ClientCallbackHandlerTest, PairArraysHaveTheirCapacities) {
    struct Row {
        const char* name;
        std::function<void(ClientCallbackHandler&)> ask;
        uint32_t capacity;
    };
    const Row rows[] = {
        {"add header", [](ClientCallbackHandler& h) { h.invokeRequestHeadersCallback(); }, 64},
        {"add parameters", [](ClientCallbackHandler& h) { h.invokeAddParametersCallback(); }, 32},
        {"add chunk header",
         [](ClientCallbackHandler& h) {
             ClientCallbackHandler::PairList out;
             h.invokeChunkHeadersCallback(VESK_CHUNK_TYPE_CHUNK, "https://h/x", 1, out);
         },
         64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto handler = makeHandler();
        client_.capacity = 0;
        row.ask(*handler);
        EXPECT_EQ(client_.capacity, row.capacity);
    }
}

// The parameter array holds 32 pairs. A reported 33, or 0xFFFFFFFF, yields 32 pairs. Reporting 2
// when 5 were written yields 2, and 0 yields none. Every kept key and value must equal its whole
// field, 1024 'K' and 8192 'V', read without a NUL.
TEST_F(ClientCallbackHandlerTest, PairTextsAreReadWithinTheirFieldsAndTheCountIsClamped) {
    struct Row {
        const char* name;
        uint32_t written;
        uint32_t reported;
        size_t expectedPairs;
    };
    // Full fields without a terminating NUL, counts at, one over and far over the capacity.
    const Row rows[] = {
        {"count equal to the capacity", 32, 32, 32},
        {"count one over the capacity", 32, 33, 32},
        {"count far over the capacity", 32, 0xFFFFFFFFu, 32},
        {"count below what was written", 5, 2, 2},
        {"count zero", 5, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto handler = makeHandler();
        client_.fillWholeFields = true;
        client_.pairCount = row.written;
        client_.reportedCount = row.reported;
        const ClientCallbackHandler::PairList pairs = handler->invokeAddParametersCallback();
        ASSERT_EQ(pairs.size(), row.expectedPairs);
        for (const auto& pair : pairs) {
            EXPECT_EQ(pair.first, std::string(1024, 'K'));
            EXPECT_EQ(pair.second, std::string(8192, 'V'));
        }
    }
}

// Chunk headers are not cached. Each call asks again and appends after the pairs already in the
// list, so "k0"/"v0" appears twice behind "Existing".
TEST_F(ClientCallbackHandlerTest, ChunkHeadersAreAskedAtEveryCallAndAppended) {
    auto handler = makeHandler();
    ClientCallbackHandler::PairList headers{{"Existing", "1"}};
    handler->invokeChunkHeadersCallback(VESK_CHUNK_TYPE_CHUNK, "https://h/x", 1, headers);
    handler->invokeChunkHeadersCallback(VESK_CHUNK_TYPE_FINALISE, "https://h/x", 2, headers);
    const ClientCallbackHandler::PairList expected{{"Existing", "1"}, {"k0", "v0"}, {"k0", "v0"}};
    EXPECT_EQ(headers, expected);
}

// Whatever the order of completion, error and cancellation, only the first reaches the client, and
// repeating the same kind sends nothing more. `client_` is reset per row so that `calls` reflects
// that row alone.
TEST_F(ClientCallbackHandlerTest, OnlyTheFirstFinalNotificationReachesTheClient) {
    enum Final { Completion, Error, Cancellation };
    struct Row {
        const char* name;
        std::vector<Final> order;
        const char* delivered;
    };
    const Row rows[] = {
        {"completion first", {Completion, Error, Cancellation}, "completion"},
        {"error first", {Error, Completion, Cancellation}, "error"},
        {"cancellation first", {Cancellation, Error, Completion}, "cancellation"},
        {"completion twice", {Completion, Completion}, "completion"},
        {"error twice", {Error, Error}, "error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client_ = Client();
        auto handler = makeHandler();
        for (Final f : row.order) {
            switch (f) {
                case Completion:
                    handler->invokeCompletionCallback();
                    break;
                case Error:
                    handler->invokeErrorCallback(someError());
                    break;
                case Cancellation:
                    handler->setCancelled(false);
                    handler->invokeCancellationCallback();
                    break;
            }
        }
        EXPECT_EQ(client_.calls, std::vector<std::string>{row.delivered});
        EXPECT_TRUE(handler->isCompleteOrCancelled());
    }
}

// The first `setCancelled` returns true. A later call returns true only when it lifts an earlier
// suppression, as in "quiet then notifying". A quiet call never re-imposes suppression: "notifying
// then quiet" still delivers. Either way the transfer counts as finished, so a following error
// reaches no one.
TEST_F(ClientCallbackHandlerTest, SetCancelledLiftsAnEarlierSuppressionOnly) {
    struct Row {
        const char* name;
        std::vector<bool> suppressions;  // arguments of successive setCancelled calls
        std::vector<bool> results;
        bool cancellationDelivered;
    };
    const Row rows[] = {
        {"one quiet cancel", {true}, {true}, false},
        {"one notifying cancel", {false}, {true}, true},
        {"quiet then notifying", {true, false}, {true, true}, true},
        {"notifying then quiet", {false, true}, {true, false}, true},
        {"quiet twice", {true, true}, {true, false}, false},
        {"notifying twice", {false, false}, {true, false}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client_ = Client();
        auto handler = makeHandler();
        std::vector<bool> results;
        for (bool suppress : row.suppressions) {
            results.push_back(handler->setCancelled(suppress));
        }
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(handler->isCancellationNotificationSuppressed(), !row.cancellationDelivered);
        handler->invokeCancellationCallback();
        EXPECT_EQ(client_.calls.size(), row.cancellationDelivered ? 1u : 0u);
        // Finished either way: an error after a quiet cancellation reaches nobody.
        handler->invokeErrorCallback(someError());
        EXPECT_EQ(client_.calls.size(), row.cancellationDelivered ? 1u : 0u);
    }
}

// After a suppressed cancel, body, paused, progress and response-header calls are dropped, and
// request headers come back empty without asking the client.
TEST_F(ClientCallbackHandlerTest, DataCallbacksStopOnceTheTransferIsCancelled) {
    auto handler = makeHandler();
    handler->setCancelled(true);
    const char data[4] = {};
    handler->invokeResponseBodyCallback(0, data, 4);
    handler->invokePausedCallback();
    handler->invokeProgressCallback(4, true);
    handler->invokeResponseHeaderCallback({{"A", "1"}}, false);
    EXPECT_TRUE(handler->invokeRequestHeadersCallback().empty());
    EXPECT_TRUE(client_.calls.empty());
    // The status line has no condition but its own flag.
    handler->invokeStatusLineCallback("HTTP/1.1", 200, "OK");
    EXPECT_EQ(client_.calls, std::vector<std::string>{"statusLine"});
}

// Interval 2000 ms, expected length 1000. At 0 ms the 10 bytes are reported. At 500 and 1999 ms
// the 20 and 30 bytes are only added up. At 2100 ms the report carries 10+20+30+40 = 100. The
// forced report at 2101 ms carries 150, even though only 1 ms has passed.
TEST_F(ClientCallbackHandlerTest, ProgressIsPacedByTheMonitorInterval) {
    auto handler = makeHandler();
    handler->setExpectedProgressLength(1000);
    const int64_t start = now_;
    handler->invokeProgressCallback(10, false);  // at 0 ms: reported
    now_ = start + 500;
    handler->invokeProgressCallback(20, false);  // at 500 ms: counted only
    now_ = start + 1999;
    handler->invokeProgressCallback(30, false);  // one ms early: counted only
    now_ = start + 2100;
    handler->invokeProgressCallback(40, false);  // at 2100 ms: reported with the sum
    now_ = start + 2101;
    handler->invokeProgressCallback(50, true);  // forced: reported at once
    const std::vector<std::pair<uint64_t, uint64_t>> expected{{10, 1000}, {100, 1000}, {150, 1000}};
    EXPECT_EQ(client_.progress, expected);
}

// A gap of exactly 2000 ms is enough for the second report to be delivered.
TEST_F(ClientCallbackHandlerTest, ProgressIsReportedExactlyAtTheIntervalBoundary) {
    auto handler = makeHandler();
    const int64_t start = now_;
    handler->invokeProgressCallback(1, false);
    now_ = start + 2000;
    handler->invokeProgressCallback(1, false);
    EXPECT_EQ(client_.progress.size(), 2u);
}

// Completion after 60 of 100 bytes first reports progress at the full expected length, 100, and
// only then calls the completion function.
TEST_F(ClientCallbackHandlerTest, CompletionFirstReportsTheRemainingBytes) {
    auto handler = makeHandler();
    handler->setExpectedProgressLength(100);
    handler->invokeProgressCallback(60, false);
    handler->invokeCompletionCallback();
    const std::vector<std::pair<uint64_t, uint64_t>> expected{{60, 100}, {100, 100}};
    EXPECT_EQ(client_.progress, expected);
    EXPECT_EQ(client_.calls, (std::vector<std::string>{"progress", "progress", "completion"}));
}

// A monitor interval of 0 turns progress off completely. Neither a forced report nor the
// completion top-up reaches the client.
TEST_F(ClientCallbackHandlerTest, NoProgressWithAZeroMonitorInterval) {
    useMonitorInterval(0);
    auto handler = makeHandler();
    handler->setExpectedProgressLength(100);
    handler->invokeProgressCallback(60, true);
    handler->invokeCompletionCallback();
    EXPECT_EQ(client_.calls, std::vector<std::string>{"completion"});
}

// Answers 0, 2 and 3 map to the default, sync and storage types. Answers 1, 4, 7 and -1 fall back
// to the default and log a warning naming the bad value. The second call is served from the stored
// answer, so the client is asked once.
TEST_F(ClientCallbackHandlerTest, ServerTypeAnswers) {
    struct Row {
        const char* name;
        int answer;
        vesk_server_type stored;
        bool warned;
    };
    const Row rows[] = {
        {"default", 0, VESK_SERVER_TYPE_DEFAULT, false},   {"one is invalid", 1, VESK_SERVER_TYPE_DEFAULT, true},
        {"sync", 2, VESK_SERVER_TYPE_SYNC_SERVICE, false}, {"storage", 3, VESK_SERVER_TYPE_STORAGE_SERVICE, false},
        {"four", 4, VESK_SERVER_TYPE_DEFAULT, true},       {"seven", 7, VESK_SERVER_TYPE_DEFAULT, true},
        {"negative", -1, VESK_SERVER_TYPE_DEFAULT, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log;
        client_ = Client();
        client_.serverTypeAnswer = static_cast<vesk_server_type>(row.answer);
        auto handler = makeHandler();
        EXPECT_EQ(handler->invokeSetServerTypeCallback(), row.stored);
        EXPECT_EQ(handler->invokeSetServerTypeCallback(), row.stored);
        EXPECT_EQ(client_.calls.size(), 1u);
        char warning[300];
        std::snprintf(warning, sizeof(warning),
                      "setServerTypeCallback called for instance %p context %p. ServerType %d invalid. ServerType "
                      "set to default value VESK_SERVER_TYPE_DEFAULT",
                      static_cast<void*>(engine_.get()), static_cast<void*>(&client_), row.answer);
        EXPECT_EQ(log.contains(warning), row.warned);
    }
}

// A zero answer keeps the defaults of 30 and 86400 seconds. Any other answer is used for both
// timeouts. Two calls in total across two requests show that each kind is asked once and then
// reused.
TEST_F(ClientCallbackHandlerTest, TimeoutAnswers) {
    struct Row {
        const char* name;
        uint32_t answer;
        uint32_t timeout;
        uint32_t resourceTimeout;
    };
    const Row rows[] = {
        {"zero keeps the defaults", 0, 30, 86400},
        {"one second", 1, 1, 1},
        {"two minutes", 120, 120, 120},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client_ = Client();
        client_.secondsAnswer = row.answer;
        auto handler = makeHandler();
        for (int request = 0; request < 2; ++request) {
            EXPECT_EQ(handler->invokeSetTimeoutCallback(), row.timeout);
            EXPECT_EQ(handler->invokeSetTimeoutResourceCallback(), row.resourceTimeout);
        }
        EXPECT_EQ(client_.calls.size(), 2u);
    }
}

// The first answer, 0 (don't validate), is kept. Changing the client's answer to 1 afterwards has
// no effect because the policy is not asked again.
TEST_F(ClientCallbackHandlerTest, CertificatePolicyIsAskedOnce) {
    client_.policyAnswer = 0;
    auto handler = makeHandler();
    EXPECT_FALSE(handler->invokeShouldValidateCertificateChain("https://a/"));
    client_.policyAnswer = 1;
    EXPECT_FALSE(handler->invokeShouldValidateCertificateChain("https://a/"));
    EXPECT_EQ(client_.calls.size(), 1u);
}

// Successful headers go once, and later successful sets are dropped. Failed headers go once more
// after them. `hasSentResponseHeaders` tracks the two kinds separately.
TEST_F(ClientCallbackHandlerTest, ResponseHeadersGoOnceAndFailedResponseHeadersOnceAfterThem) {
    auto handler = makeHandler();
    handler->invokeResponseHeaderCallback({{"A", "1"}, {"B", "2"}}, false);
    handler->invokeResponseHeaderCallback({{"C", "3"}}, false);
    EXPECT_TRUE(handler->hasSentResponseHeaders(false));
    EXPECT_FALSE(handler->hasSentResponseHeaders(true));
    handler->invokeResponseHeaderCallback({{"D", "4"}}, true);
    handler->invokeResponseHeaderCallback({{"E", "5"}}, true);
    EXPECT_TRUE(handler->hasSentResponseHeaders(true));
    const std::vector<std::pair<std::string, std::string>> expected{{"A", "1"}, {"B", "2"}, {"D", "4"}};
    EXPECT_EQ(client_.responseHeaders, expected);
}

// Once failed headers have gone, successful ones that come later are not delivered.
TEST_F(ClientCallbackHandlerTest, SuccessfulHeadersAfterFailedOnesDoNotGo) {
    auto handler = makeHandler();
    handler->invokeResponseHeaderCallback({{"D", "4"}}, true);
    handler->invokeResponseHeaderCallback({{"A", "1"}}, false);
    EXPECT_EQ(client_.calls, std::vector<std::string>{"responseHeader"});
}

// Only the first status line is delivered, so the stored reason stays "OK".
TEST_F(ClientCallbackHandlerTest, StatusLineGoesOnce) {
    auto handler = makeHandler();
    EXPECT_FALSE(handler->hasSentStatusLine());
    handler->invokeStatusLineCallback("HTTP/1.1", 200, "OK");
    handler->invokeStatusLineCallback("HTTP/1.1", 500, "Later");
    EXPECT_TRUE(handler->hasSentStatusLine());
    EXPECT_EQ(client_.calls, std::vector<std::string>{"statusLine"});
    EXPECT_EQ(client_.statusReason, "OK");
}

// The client receives the error's short text, "Download Failed, " followed by the message. The
// same text appears in the logged failure line.
TEST_F(ClientCallbackHandlerTest, ErrorCallbackReceivesTheShortTextAndTheFailureIsLogged) {
    LogRecorder log;
    auto handler = makeHandler();
    handler->invokeErrorCallback(someError());
    EXPECT_EQ(client_.errorCode, VESK_ERROR_DOWNLOAD_FAILED);
    EXPECT_EQ(client_.errorText, "Download Failed, boom");
    EXPECT_TRUE(log.contains("Request Failed. ErrorCode: 7 errorMessage: Download Failed, boom"));
}

// A failed request's text may carry an error body of up to 1 MiB: the client gets it whole, the
// log line at most the logged share of it.
TEST_F(ClientCallbackHandlerTest, TheFailureLineLogsAtMostTheLoggedShareOfTheErrorText) {
    // The most error text the failure line may carry. The rows probe below it, at it, one byte
    // over it, and a whole 1 MiB body.
    constexpr size_t kLogged = ClientCallbackHandler::kMaxLoggedErrorText;
    const std::string prefix = "Request Failed. ErrorCode: 7 errorMessage: ";
    const std::string shortText = "Download Failed, ";  // what the short format puts before the message
    const struct {
        const char* name;
        size_t textLength;  // of the short text, prefix included
        bool cut;
    } rows[] = {
        {"short", 40, false},
        {"exactly the logged share", kLogged, false},
        {"one byte over", kLogged + 1, true},
        {"a whole kept error body", 1024 * 1024 + shortText.size(), true},
    };
    // The client's logging callback gets a share of its own; the log file gets what is logged.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir folder;
        // Each row starts a fresh log file in its own temp folder so that the failure line can be
        // read back from disk.
        vesk::LogFile::instance().resetForTest();
        ASSERT_TRUE(vesk::LogFile::instance().init(folder.str(), "vesk", VESK_LOG_LEVEL_WARN, 3));
        // The message is sized so that the short text, prefix included, is exactly `textLength`
        // bytes long.
        std::string message(row.textLength - shortText.size(), 'b');
        message.front() = '<';
        auto handler = makeHandler();
        handler->invokeErrorCallback(vesk::VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED, message));
        // The file is named when its first line is written.
        const std::string file = folder.str() + "/" + vesk::LogFile::instance().currentFileNameForTest();
        vesk::LogFile::instance().resetForTest();
        // The client always gets the full text, however long it is.
        EXPECT_EQ(client_.errorText, shortText + message);
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // Keeps each matching line from the prefix on, which drops whatever the log file
            // writes before the message.
            if (line.find(prefix) != std::string::npos) lines.push_back(line.substr(line.find(prefix)));
        }
        ASSERT_EQ(lines.size(), 1u);
        const std::string logged = lines[0].substr(prefix.size());
        // The logged text must start with the first `kLogged` bytes of the full short text, or
        // with all of it when shorter.
        EXPECT_EQ(logged.compare(0, std::min(logged.size(), kLogged), (shortText + message).substr(0, kLogged)), 0);
        if (row.cut) {
            // A cut line may exceed the logged share only by a short note that mentions the total
            // size ("bytes in all").
            EXPECT_LE(logged.size(), kLogged + 64);
            EXPECT_NE(logged.find("bytes in all"), std::string::npos) << logged.substr(kLogged);
        } else {
            EXPECT_EQ(logged, shortText + message);
        }
    }
}

TEST_F(ClientCallbackHandlerTest, ChunkErrorRetryAnswers) {
    struct Row {
        const char* name;
        int answer;
        bool retry;
    };
    // Any non-zero answer, -5 included, means retry.
    const Row rows[] = {{"no", 0, false}, {"yes", 1, true}, {"any non-zero", -5, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client_.retryAnswer = row.answer;
        auto handler = makeHandler();
        EXPECT_EQ(handler->invokeChunkErrorRetryCallback(VESK_CHUNK_TYPE_CHUNK, 2, someError(), "m", 503), row.retry);
    }
    // `client_.retryAnswer` is still -5 from the last row, yet a null error answers no retry.
    auto handler = makeHandler();
    EXPECT_FALSE(handler->invokeChunkErrorRetryCallback(VESK_CHUNK_TYPE_CHUNK, 2, nullptr, "m", 503));
}

// Before the registry is dropped, the timeout (77) and the certificate policy (0) are asked and
// stored.
TEST_F(ClientCallbackHandlerTest, NoClientFunctionRunsAfterTheRegistryIsGone) {
    client_.secondsAnswer = 77;
    client_.policyAnswer = 0;
    auto handler = makeHandler();
    EXPECT_EQ(handler->invokeSetTimeoutCallback(), 77u);
    EXPECT_FALSE(handler->invokeShouldValidateCertificateChain("https://a/"));
    client_.calls.clear();

    // With the registry gone, no client function runs. Stored answers are still returned. The
    // resource timeout, never asked before, answers its default of 86400.
    engine_->dropRegistry();
    const char data[1] = {};
    handler->invokeResponseBodyCallback(0, data, 1);
    handler->invokeProgressCallback(1, true);
    handler->invokeStatusLineCallback("HTTP/1.1", 200, "OK");
    EXPECT_TRUE(handler->invokeRequestHeadersCallback().empty());
    EXPECT_EQ(handler->invokeSetTimeoutCallback(), 77u);
    EXPECT_FALSE(handler->invokeShouldValidateCertificateChain("https://a/"));
    EXPECT_EQ(handler->invokeSetTimeoutResourceCallback(), 86400u);
    handler->invokeCompletionCallback();
    EXPECT_TRUE(client_.calls.empty());
}

// Every kind: a client function that throws is logged at ERROR under the operation's name with
// its own text, and the operation answers its default.
TEST_F(ClientCallbackHandlerTest, ThrowingClientFunctionsAreLoggedAndAnsweredWithTheDefault) {
    struct Row {
        const char* function;
        const char* stdText;
        const char* otherText;
        std::function<void(ClientCallbackHandler&, Client&)> invokeAndCheckDefault;
    };
    const Row rows[] = {
        {"invokeRequestHeadersCallback",
         "requestHeaderCallback returned with std::exception client failure for instance %p context %p",
         "requestHeaderCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             EXPECT_TRUE(h.invokeRequestHeadersCallback().empty());
             EXPECT_TRUE(h.invokeRequestHeadersCallback().empty());
             // The failed ask still counts as the transfer's answer: the second call returns the
             // stored empty list without asking again.
             EXPECT_EQ(c.calls.size(), 1u);  // answered, also after the exception
         }},
        {"invokeChunkHeadersCallback",
         "addChunkHeaderCallback returned with std::exception client failure for instance %p context %p",
         "addChunkHeaderCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) {
             ClientCallbackHandler::PairList out;
             h.invokeChunkHeadersCallback(VESK_CHUNK_TYPE_CHUNK, "https://a/", 1, out);
             EXPECT_TRUE(out.empty());
         }},
        {"invokeAddParametersCallback",
         "addParametersCallback returned with std::exception client failure for instance %p context %p",
         "addParametersCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { EXPECT_TRUE(h.invokeAddParametersCallback().empty()); }},
        {"invokeChunkErrorRetryCallback",
         "chunkerrorRetryCallback returned with std::exception client failure for instance %p context %p chunk 4 "
         "error 7",
         "chunkErrorRetryCallbackCallback returned with unknown exception for instance %p context %p chunk 4 "
         "error 7",
         [](ClientCallbackHandler& h, Client& c) {
             c.retryAnswer = 1;
             // The client would answer 1, but it throws first, so the answer is no retry.
             EXPECT_FALSE(h.invokeChunkErrorRetryCallback(VESK_CHUNK_TYPE_CHUNK, 4, someError(), "m", 500));
         }},
        {"invokeResponseBodyCallback",
         "responseBodyCallback returned with std::exception client failure for instance %p context %p",
         "responseBodyCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokeResponseBodyCallback(0, "x", 1); }},
        {"invokeErrorCallback", "errorCallback returned with std::exception client failure for instance %p context %p",
         "errorCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokeErrorCallback(someError()); }},
        {"invokeRequestBodyContentLengthCallback",
         "requestBodyContentLengthCallback returned with std::exception client failure for instance %p context %p",
         "requestBodyContentLengthCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             // The client writes 99 before throwing, and the handler must leave 0 in place of both
             // that value and the caller's 5.
             c.lengthAnswer = 99;
             uint64_t length = 5;
             h.invokeRequestBodyContentLengthCallback(&length);
             EXPECT_EQ(length, 0u);
         }},
        {"invokeRequestBodyCallback",
         "requestBodyCallback returned with std::exception client failure for instance %p context %p",
         "requestBodyCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             c.lengthAnswer = 99;
             char buffer[8];
             uint64_t length = 5;
             h.invokeRequestBodyCallback(0, buffer, &length, sizeof(buffer));
             EXPECT_EQ(length, 0u);
         }},
        {"invokeProgressCallback",
         "progressCallback returned with std::exception client failure for instance %p context %p",
         "progressCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokeProgressCallback(1, true); }},
        {"invokeStatusLineCallback",
         "StatusLineCallback returned with std::exception client failure for instance %p context %p",
         "StatusLineCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokeStatusLineCallback("HTTP/1.1", 200, "OK"); }},
        {"invokeCompletionCallback",
         "completionCallback returned with std::exception client failure for instance %p context %p",
         "completionCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokeCompletionCallback(); }},
        {"invokeCancellationCallback",
         "cancellationCallback returned with std::exception client failure for instance %p context %p",
         "cancellationCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) {
             h.setCancelled(false);
             h.invokeCancellationCallback();
         }},
        {"invokePausedCallback",
         "PausedCallback returned with std::exception client failure for instance %p context %p",
         "PausedCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokePausedCallback(); }},
        {"invokeResponseHeaderCallback",
         "responseHeaderCallback returned with std::exception client failure for instance %p context %p",
         "responseHeaderCallback returned with unknown exception for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) {
             h.invokeResponseHeaderCallback({{"A", "1"}}, false);
         }},
        {"invokeShouldValidateCertificateChain",
         "sslCertificatePolicyCallback returned with std::exception client failure for instance %p context %p",
         "sslCertificatePolicyCallback returned with unknown exceptionfor instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             c.policyAnswer = 0;
             // The client's answer of 0 is lost to the throw, so the default of validating holds.
             EXPECT_TRUE(h.invokeShouldValidateCertificateChain("https://a/"));
         }},
        {"invokeMonitorCallback", "monitorCallback returned with unknown error for instance %p context %p",
         "monitorCallback returned with unknown error for instance %p context %p",
         [](ClientCallbackHandler& h, Client&) { h.invokeMonitorCallback(VESK_MONITOR_ADAPTIVE_STRATEGY, "", 0); }},
        {"invokeSetTimeoutCallback", "setTimeoutCallback returned with unknown error for instance %p context %p",
         "setTimeoutCallback returned with unknown error for instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             c.secondsAnswer = 5;
             EXPECT_EQ(h.invokeSetTimeoutCallback(), 30u);
         }},
        {"invokeSetTimeoutResourceCallback",
         "setTimeoutResourceCallback returned with unknown error for instance %p context %p",
         "setTimeoutResourceCallback returned with unknown error for instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             c.secondsAnswer = 5;
             EXPECT_EQ(h.invokeSetTimeoutResourceCallback(), 86400u);
         }},
        {"invokeSetServerTypeCallback", "setServerTypeCallback returned with unknown error for instance %p context %p",
         "setServerTypeCallback returned with unknown error for instance %p context %p",
         [](ClientCallbackHandler& h, Client& c) {
             c.serverTypeAnswer = VESK_SERVER_TYPE_STORAGE_SERVICE;
             EXPECT_EQ(h.invokeSetServerTypeCallback(), VESK_SERVER_TYPE_DEFAULT);
         }},
    };
    for (const Row& row : rows) {
        // Each row is run with both kinds of throw. The expected message differs between the
        // std::exception text and the unknown-exception text.
        for (Throw kind : {Throw::StdException, Throw::Other}) {
            SCOPED_TRACE(std::string(row.function) + (kind == Throw::StdException ? " std" : " other"));
            LogRecorder log;
            client_ = Client();
            client_.throwing = kind;
            auto handler = makeHandler();
            row.invokeAndCheckDefault(*handler, client_);
            const std::string expected = withPointers(kind == Throw::StdException ? row.stdText : row.otherText);
            bool found = false;
            for (const LogRecorder::Line& line : log.lines()) {
                // A matching line must exist at least once. Every matching line must be at ERROR
                // level and carry the operation's function name.
                if (line.message == expected) {
                    found = true;
                    EXPECT_EQ(line.level, VESK_LOG_LEVEL_ERROR);
                    EXPECT_EQ(line.function, row.function);
                }
            }
            EXPECT_TRUE(found) << expected;
        }
    }
}

}  // namespace
