/*
 * Tests the engine's flat C interface from a client's side: the order in which a start checks its
 * arguments and callbacks, the rule that a token is 0 exactly when a start fails, empty and
 * released handles, destroy, cancel, pause and resume, exceptions inside a start, texts, logging,
 * settings, cache clearing, and that the C headers compile as C. Most tests make an engine with
 * makeTestEngine, whose factory records each transfer it makes, and register RecordingClient
 * callbacks. They wait with eventually until every accepted transfer has given its final callback,
 * then end with veskDestroy answering VESK_ERROR_NONE. The startOperations table lets each check
 * run over every start operation.
 */
#include "vesk/xplat/api/vesk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/CommandLineTool.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/core/LogFile.h"
#include "vesk/xplat/core/ProxyConfig.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/BaseDirConfig.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace {

using vesktest::AssertRecorder;
using vesktest::FakeOutcome;
using vesktest::FakeScript;
using vesktest::LogRecorder;
using vesktest::makeTestEngine;
using vesktest::RecordingClient;
using vesktest::TestEngine;

// The defaults are all valid, and PUT passes an upload's verb check. Tests copy these and spoil
// one field at a time, so that only the check under test can fail.
struct StartArguments {
    const char* url = "https://example.test/file";
    const char* path = "/tmp/some-file";
    vesk_transfer_type type = VESK_TRANSFER_TYPE_DEFAULT;
    vesk_http_verb verb = VESK_HTTP_VERB_PUT;
    void* context = nullptr;
};

// One signature for every start, so the table can call any of them with the same arguments. Each
// lambda below drops the fields its call does not take.
typedef std::function<vesk_error(const vesk_engine_handle&, const StartArguments&, unsigned long*)> Start;

// The seven start operations, as a client calls them.
struct StartOperation {
    const char* name;
    Start start;
    bool checksType;       // 4 for a transfer type above 2
    bool checksVerb;       // 8 for a verb other than PUT, POST, PATCH
    vesk_error pathError;  // 16 or 18 for an empty path, 0 when there is no path
    // Says which extra callbacks a start needs before it is accepted. ResponseBody needs the
    // response body callback. RequestBody needs the request body callback and then the content
    // length callback.
    enum { NoBody, ResponseBody, RequestBody } body;
};

// Built once as a function-local static, so every test walks the same seven entries in the same
// order. In veskDownloadWithSize, 1000 sits in the size position, and in
// veskDownloadRangeToMemory, 10 and 20 are the start and the length.
const std::vector<StartOperation>& startOperations() {
    static const std::vector<StartOperation> operations = {
        {"veskDownload",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskDownload(e, a.url, a.path, a.type, 0, a.context, t);
         },
         true, false, VESK_ERROR_INVALID_OUTPUT_FILE, StartOperation::NoBody},
        {"veskDownloadWithSize",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskDownloadWithSize(e, a.url, a.path, a.type, 0, 1000, a.context, t);
         },
         true, false, VESK_ERROR_INVALID_OUTPUT_FILE, StartOperation::NoBody},
        {"veskUpload",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskUpload(e, a.verb, a.url, a.path, a.type, 0, a.context, t);
         },
         false, true, VESK_ERROR_INVALID_INPUT_FILE, StartOperation::NoBody},
        {"veskDownloadToMemory",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskDownloadToMemory(e, a.url, a.type, 0, a.context, t);
         },
         true, false, VESK_ERROR_NONE, StartOperation::ResponseBody},
        {"veskDownloadRangeToMemory",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskDownloadRangeToMemory(e, a.url, 10, 20, a.type, 0, a.context, t);
         },
         true, false, VESK_ERROR_NONE, StartOperation::ResponseBody},
        {"veskUploadFromMemory",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskUploadFromMemory(e, a.verb, a.url, 0, a.context, t);
         },
         false, true, VESK_ERROR_NONE, StartOperation::RequestBody},
        {"veskSendRequest",
         [](const vesk_engine_handle& e, const StartArguments& a, unsigned long* t) {
             return veskSendRequest(e, a.verb, a.url, 0, 0, a.context, t);
         },
         false, false, VESK_ERROR_NONE, StartOperation::NoBody},
    };
    return operations;
}

// A fresh home_ and client_ for each test. Within one test, client_ collects callbacks from every
// engine it is passed to, so loops that make several engines must reset its counters.
class VeskTest : public ::testing::Test {
protected:
    testsupport::ScopedHome home_;
    RecordingClient client_;
};

// Starts once and checks the code, that the token is 0 exactly when the start failed, and that
// a token left in the variable from before never survives.
void expectStart(const StartOperation& operation, const vesk_engine_handle& engine, const StartArguments& arguments,
                 vesk_error expected, const char* step) {
    SCOPED_TRACE(step);
    // A value other than 0, so a failed start that leaves the variable untouched is caught by the
    // EXPECT_EQ(token, 0) below.
    unsigned long token = 12345;
    EXPECT_EQ(operation.start(engine, arguments, &token), expected);
    if (expected == VESK_ERROR_NONE) {
        EXPECT_NE(token, 0u);
    } else {
        EXPECT_EQ(token, 0u);
    }
}

// bad starts with every field wrong, and each step fixes only the field it has just checked. Each
// expected code therefore proves that this check runs before every check still failing. For
// example, after the URL is fixed, the type is still 3 and no callback is registered, so
// INVALID_PARAMETERS shows that the type check comes before all callback checks.
TEST_F(VeskTest, AdmissionCodesComeInTheEnginesOrderAsCallbacksAreRegistered) {
    for (const StartOperation& operation : startOperations()) {
        SCOPED_TRACE(operation.name);
        TestEngine engine = makeTestEngine();
        const vesk_engine_handle& e = engine.handle;
        StartArguments good;
        good.context = &client_;

        StartArguments bad = good;
        bad.url = "";
        bad.type = static_cast<vesk_transfer_type>(3);
        bad.path = "";
        // An empty URL comes first (after the verb of an upload), before any callback check.
        if (operation.checksVerb) {
            // GET is refused for an upload even while the URL is also empty, which shows that the
            // verb check comes first.
            bad.verb = VESK_HTTP_VERB_GET;
            expectStart(operation, e, bad, VESK_ERROR_INVALID_HTTP_VERB, "GET upload");
            // PATCH is a valid upload verb, so the next step fails on the URL. Starts without a
            // verb check keep the default PUT.
            bad.verb = VESK_HTTP_VERB_PATCH;
        }
        expectStart(operation, e, bad, VESK_ERROR_NO_URL_FOR_REQUEST, "empty URL");
        bad.url = nullptr;
        expectStart(operation, e, bad, VESK_ERROR_NO_URL_FOR_REQUEST, "null URL");
        bad.url = good.url;
        if (operation.checksType) {
            expectStart(operation, e, bad, VESK_ERROR_INVALID_PARAMETERS, "transfer type 3");
        }
        // The chunked type passes the type check, so from here on only the missing callbacks and
        // the path can fail.
        bad.type = VESK_TRANSFER_TYPE_CHUNKED;

        expectStart(operation, e, bad, VESK_ERROR_NO_COMPLETION_CALLBACK, "no callbacks");
        // Callbacks are registered one at a time. Each start in between answers with the code for
        // the first callback still missing: completion, then status line, then error, then
        // cancellation.
        veskRegisterCompletionCallback(e, RecordingClient::onCompletion);
        expectStart(operation, e, bad, VESK_ERROR_NO_STATUS_LINE_CALLBACK, "completion only");
        veskRegisterStatusLineCallback(e, RecordingClient::onStatusLine);
        expectStart(operation, e, bad, VESK_ERROR_NO_ERROR_CALLBACK, "no error callback");
        veskRegisterErrorCallback(e, RecordingClient::onError);
        expectStart(operation, e, bad, VESK_ERROR_NO_CANCELLATION_CALLBACK, "no cancellation callback");
        veskRegisterCancellationCallback(e, RecordingClient::onCancellation);

        // Starts with no path have pathError NONE and skip this step. For the others, both an
        // empty path and a null path give the same code.
        if (operation.pathError != VESK_ERROR_NONE) {
            expectStart(operation, e, bad, operation.pathError, "empty path");
            bad.path = nullptr;
            expectStart(operation, e, bad, operation.pathError, "null path");
        }
        bad.path = good.path;
        if (operation.body == StartOperation::ResponseBody) {
            expectStart(operation, e, bad, VESK_ERROR_NO_RESPONSE_BODY_CALLBACK, "no body callback");
            veskRegisterResponseBodyCallback(e, RecordingClient::onBody);
        } else if (operation.body == StartOperation::RequestBody) {
            expectStart(operation, e, bad, VESK_ERROR_NO_REQUEST_BODY_CALLBACK, "no request body callback");
            // The content length callback is passed as null, so the request body callback alone is
            // shown not to be enough.
            veskRegisterRequestBodyCallback(e, RecordingClient::onRequestBody, nullptr);
            expectStart(operation, e, bad, VESK_ERROR_NO_CONTENT_LENGTH_CALLBACK, "no content length callback");
            veskRegisterRequestBodyCallback(e, RecordingClient::onRequestBody, RecordingClient::onContentLength);
        }
        expectStart(operation, e, bad, VESK_ERROR_NONE, "everything in place");
        // Only the accepted start made a transfer.
        EXPECT_EQ(engine.factory->made().size(), 1u);
        // Waits for the one accepted transfer to finish before the engine is destroyed. The reset
        // is needed because client_ is shared across loop iterations, and the next iteration again
        // expects finals() to be 1.
        EXPECT_TRUE(testsupport::eventually([&] { return client_.finals() == 1; }));
        client_.completions = 0;
        EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    }
}

TEST_F(VeskTest, TheTokenInvariantIsAssertedAtEveryStartAndHolds) {
    // Records every assertion raised while it lives. Each start, accepted or refused, raises the
    // token invariant once, and its condition must hold.
    AssertRecorder asserts;
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    int starts = 0;
    for (const StartOperation& operation : startOperations()) {
        SCOPED_TRACE(operation.name);
        StartArguments arguments;
        arguments.context = &client_;
        unsigned long token = 0;
        EXPECT_EQ(operation.start(engine.handle, arguments, &token), VESK_ERROR_NONE);
        arguments.url = "";
        EXPECT_EQ(operation.start(engine.handle, arguments, &token), VESK_ERROR_NO_URL_FOR_REQUEST);
        // Two starts per operation, one accepted and one refused, make 14 raised invariants over
        // the seven operations.
        starts += 2;
    }
    // A transfer the queue refuses (it has nothing to do) is made but reported as not accepted.
    engine.factory->setScript(FakeScript{1, FakeOutcome::NoWork, nullptr});
    // Set to something other than 0 so the test can see the refused start write 0 into it.
    unsigned long token = 99;
    EXPECT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client_, &token),
              VESK_ERROR_TRANSFER_NOT_ACCEPTED);
    EXPECT_EQ(token, 0u);
    // 15 starts in all. Only the seven accepted in the loop give a final callback, which is why
    // finals() is expected to reach 7 below.
    ++starts;
    // A resume of a transfer that is not paused.
    unsigned long resumed = 5;
    // Token 1 is not a paused transfer, so the resume fails. Its own invariant is raised once, and
    // the output token is zeroed.
    EXPECT_EQ(veskResume(engine.handle, 1, nullptr, &resumed), VESK_ERROR_RESUME_FAILED);
    EXPECT_EQ(resumed, 0u);

    const std::vector<AssertRecorder::Raised> raised = asserts.with(vesktest::kTokenInvariant);
    EXPECT_EQ(static_cast<int>(raised.size()), starts);
    for (const AssertRecorder::Raised& r : raised) {
        EXPECT_TRUE(r.condition);
    }
    const std::vector<AssertRecorder::Raised> resumeRaised = asserts.with(vesktest::kResumeTokenInvariant);
    ASSERT_EQ(resumeRaised.size(), 1u);
    EXPECT_TRUE(resumeRaised[0].condition);
    EXPECT_TRUE(testsupport::eventually([&] { return client_.finals() == 7; }));
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, AnEmptyHandleIsAnsweredWithoutAnEngine) {
    // A default-constructed handle holds no engine. Every call that returns a code answers
    // INVALID_PARAMETERS, and none of them reach an engine.
    const vesk_engine_handle none;
    struct Row {
        const char* name;
        std::function<vesk_error()> call;
    };
    const Row rows[] = {
        {"veskRegisterCompletionCallback", [&] { return veskRegisterCompletionCallback(none, nullptr); }},
        {"veskRegisterRequestBodyCallback", [&] { return veskRegisterRequestBodyCallback(none, nullptr, nullptr); }},
        {"veskRegisterSetServerTypeCallback", [&] { return veskRegisterSetServerTypeCallback(none, nullptr); }},
        {"veskSetSystemProxyCredentials", [&] { return veskSetSystemProxyCredentials(none, "u", "p"); }},
        {"veskCancel", [&] { return veskCancel(none, 1); }},
        {"veskPause", [&] { return veskPause(none, 1); }},
        {"veskSetTargetDataRates", [&] { return veskSetTargetDataRates(none, 1, 1); }},
        {"veskSetWorkerPoolUpperLimit", [&] { return veskSetWorkerPoolUpperLimit(none, 8); }},
        {"veskResume",
         [&] {
             // Starts at 7 so the test can see that the failed resume writes 0.
             unsigned long token = 7;
             const vesk_error e = veskResume(none, 1, nullptr, &token);
             EXPECT_EQ(token, 0u);
             return e;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), VESK_ERROR_INVALID_PARAMETERS);
    }
    for (const StartOperation& operation : startOperations()) {
        SCOPED_TRACE(operation.name);
        expectStart(operation, none, StartArguments(), VESK_ERROR_INVALID_PARAMETERS, "empty handle");
    }
    // These three setters return nothing, so the only check is that they log nothing for an empty
    // handle.
    LogRecorder log;
    veskSetMultipartUploadThreshold(none, 10);
    veskSetMacNetworkStack(none, true);
    veskClearCache(none);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VeskTest, DestroyEmptiesTheHandleOnce) {
    // A null pointer to a handle is refused outright.
    EXPECT_EQ(veskDestroy(nullptr), VESK_ERROR_INVALID_PARAMETERS);
    vesk_engine_handle engine = veskCreate(nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
    EXPECT_EQ(engine, nullptr);
    // The handle was emptied by the first destroy, yet destroying it again answers
    // INSTANCE_RELEASED. Other calls on an empty handle, such as the cancel on the next line,
    // answer INVALID_PARAMETERS.
    EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_INSTANCE_RELEASED);
    EXPECT_EQ(veskCancel(engine, 1), VESK_ERROR_INVALID_PARAMETERS);
}

// Another copy of a destroyed engine's handle is a valid object, but every operation through it
// answers VESK_ERROR_INSTANCE_RELEASED and changes nothing.
TEST_F(VeskTest, OperationsThroughAnotherCopyOfADestroyedEngineAnswerReleased) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    // A second owner of the same engine, taken before the destroy, so the object stays reachable
    // afterwards.
    vesk_engine_handle copy = engine.handle;
    ASSERT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    const struct {
        const char* name;
        std::function<vesk_error()> operation;
    } rows[] = {
        {"veskCancel", [&] { return veskCancel(copy, 1); }},
        {"veskPause", [&] { return veskPause(copy, 1); }},
        {"veskRegisterCompletionCallback", [&] { return veskRegisterCompletionCallback(copy, nullptr); }},
        {"veskSetTargetDataRates", [&] { return veskSetTargetDataRates(copy, 2048, 4096); }},
        {"veskSetWorkerPoolUpperLimit", [&] { return veskSetWorkerPoolUpperLimit(copy, 8); }},
        {"veskSetSystemProxyCredentials", [&] { return veskSetSystemProxyCredentials(copy, "user", "secret"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.operation(), VESK_ERROR_INSTANCE_RELEASED);
    }
    for (const StartOperation& operation : startOperations()) {
        SCOPED_TRACE(operation.name);
        unsigned long token = 3;
        // The default arguments are valid, so the refusal comes from the released engine alone,
        // and the token is still zeroed.
        EXPECT_EQ(operation.start(copy, StartArguments(), &token), VESK_ERROR_INSTANCE_RELEASED);
        EXPECT_EQ(token, 0u);
    }
    unsigned long token = 3;
    EXPECT_EQ(veskResume(copy, 1, nullptr, &token), VESK_ERROR_INSTANCE_RELEASED);
    EXPECT_EQ(token, 0u);
    // The three settings that the rows tried to change are read back directly. They still hold the
    // values the engine was made with: no target upload speed, a thread limit of 16, and no proxy
    // credentials.
    EXPECT_EQ(copy->getStatsAggregator().getTargetUploadSpeed(), 0u);
    EXPECT_EQ(copy->getStrategy().lock()->getMaxThreadCount(), 16u);
    EXPECT_FALSE(copy->getProxyConfig().hasCredentials());
    // Destroying the remaining copy still answers NONE and empties that handle.
    EXPECT_EQ(veskDestroy(&copy), VESK_ERROR_NONE);
}

TEST_F(VeskTest, ANullTokenPointerIsRefused) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    StartArguments arguments;
    for (const StartOperation& operation : startOperations()) {
        SCOPED_TRACE(operation.name);
        // Refused before any transfer is made, as the empty made() list below confirms.
        EXPECT_EQ(operation.start(engine.handle, arguments, nullptr), VESK_ERROR_INVALID_PARAMETERS);
    }
    EXPECT_EQ(veskResume(engine.handle, 1, nullptr, nullptr), VESK_ERROR_INVALID_PARAMETERS);
    EXPECT_TRUE(engine.factory->made().empty());
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, SendRequestPassesAnyNonZeroCompressionFlagAsTrue) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    // Flag values 0, 1, 7 and -1 are expected to give false, true, true, true in the recorded
    // transfers, in the order they were started.
    const int flags[] = {0, 1, 7, -1};
    for (int flag : flags) {
        unsigned long token = 0;
        EXPECT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_DELETE, "https://x/", 0, flag, &client_, &token),
                  VESK_ERROR_NONE);
    }
    const auto made = engine.factory->made();
    ASSERT_EQ(made.size(), 4u);
    EXPECT_FALSE(made[0].requestCompression);
    EXPECT_TRUE(made[1].requestCompression);
    EXPECT_TRUE(made[2].requestCompression);
    EXPECT_TRUE(made[3].requestCompression);
    EXPECT_TRUE(testsupport::eventually([&] { return client_.finals() == 4; }));
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

// Arguments at and beyond the edges of what a start takes: a refused one makes no transfer.
TEST_F(VeskTest, ArgumentsOutsideWhatAStartTakesAreRefused) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    // The value 2^63-1. A range start is accepted up to this bound, and any start above it is
    // refused, whatever the length.
    const uint64_t largestStart = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    auto sendWith = [](int32_t verb) {
        return [verb](const vesk_engine_handle& e, void* context, unsigned long* token) {
            return veskSendRequest(e, static_cast<vesk_http_verb>(verb), "https://x/", 0, 0, context, token);
        };
    };
    auto rangeFrom = [](uint64_t start, uint64_t length) {
        return [start, length](const vesk_engine_handle& e, void* context, unsigned long* token) {
            return veskDownloadRangeToMemory(e, "https://x/", start, length, VESK_TRANSFER_TYPE_DEFAULT, 0, context,
                                             token);
        };
    };
    auto downloadOfType = [](int32_t type) {
        return [type](const vesk_engine_handle& e, void* context, unsigned long* token) {
            return veskDownload(e, "https://x/", "/tmp/x", static_cast<vesk_transfer_type>(type), 0, context, token);
        };
    };
    const struct Row {
        const char* name;
        std::function<vesk_error(const vesk_engine_handle&, void*, unsigned long*)> start;
        vesk_error expected;
    } rows[] = {
        {"send request with PUT", sendWith(VESK_HTTP_VERB_PUT), VESK_ERROR_NONE},
        {"send request with PATCH", sendWith(VESK_HTTP_VERB_PATCH), VESK_ERROR_NONE},
        {"send request with verb -1", sendWith(-1), VESK_ERROR_INVALID_HTTP_VERB},
        {"send request with verb 7", sendWith(7), VESK_ERROR_INVALID_HTTP_VERB},
        {"send request with verb 99", sendWith(99), VESK_ERROR_INVALID_HTTP_VERB},
        {"send request with verb 1000", sendWith(1000), VESK_ERROR_INVALID_HTTP_VERB},
        {"send request with the smallest verb", sendWith(std::numeric_limits<int32_t>::min()),
         VESK_ERROR_INVALID_HTTP_VERB},
        {"range from 2^63-1", rangeFrom(largestStart, 1), VESK_ERROR_NONE},
        {"range from 2^63", rangeFrom(largestStart + 1, 1), VESK_ERROR_INVALID_PARAMETERS},
        {"range from 2^63 to the end", rangeFrom(largestStart + 1, 0), VESK_ERROR_INVALID_PARAMETERS},
        {"range from 2^64-1", rangeFrom(std::numeric_limits<uint64_t>::max(), 1), VESK_ERROR_INVALID_PARAMETERS},
        {"download of type 2", downloadOfType(VESK_TRANSFER_TYPE_CHUNKED), VESK_ERROR_NONE},
        {"download of type -1, serial", downloadOfType(-1), VESK_ERROR_NONE},
        {"download of type 3", downloadOfType(3), VESK_ERROR_INVALID_PARAMETERS},
        {"download of type 77", downloadOfType(77), VESK_ERROR_INVALID_PARAMETERS},
    };
    // Counts the rows expected to be accepted (PUT, PATCH, the 2^63-1 range, type 2 and type -1,
    // five in all). Only accepted starts give a final callback to wait for.
    int accepted = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken before each row so the test can check that an accepted start adds exactly one
        // transfer and a refused start adds none.
        const size_t madeBefore = engine.factory->made().size();
        unsigned long token = 12345;
        EXPECT_EQ(row.start(engine.handle, &client_, &token), row.expected);
        if (row.expected == VESK_ERROR_NONE) {
            ++accepted;
            EXPECT_NE(token, 0u);
            EXPECT_EQ(engine.factory->made().size(), madeBefore + 1);
        } else {
            EXPECT_EQ(token, 0u);
            EXPECT_EQ(engine.factory->made().size(), madeBefore);
        }
    }
    EXPECT_TRUE(testsupport::eventually([&] { return client_.finals() == accepted; }));
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, StartsPassTheirArgumentsToTheTransfer) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    unsigned long token = 0;
    ASSERT_EQ(veskDownload(engine.handle, "https://a/", "/tmp/a", VESK_TRANSFER_TYPE_SERIAL, 0, &client_, &token), 0);
    token = 0;
    ASSERT_EQ(veskDownloadWithSize(engine.handle, "https://b/", "/tmp/b", VESK_TRANSFER_TYPE_SERIAL, 0, 4096, &client_,
                                   &token),
              0);
    token = 0;
    ASSERT_EQ(veskDownloadRangeToMemory(engine.handle, "https://c/", 5, 6, VESK_TRANSFER_TYPE_SERIAL, 0, &client_,
                                        &token),
              0);
    const auto made = engine.factory->made();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].operation, "download");
    // A download without a size is recorded with size -1. The sized download below keeps the 4096
    // it was given.
    EXPECT_EQ(made[0].size, -1);
    EXPECT_EQ(made[1].size, 4096);
    EXPECT_EQ(made[1].path, "/tmp/b");
    EXPECT_EQ(made[2].start, 5u);
    EXPECT_EQ(made[2].length, 6u);
    EXPECT_EQ(made[2].context, &client_);
    EXPECT_TRUE(testsupport::eventually([&] { return client_.finals() == 3; }));
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, CancelPauseAndResumeOfUnknownTokens) {
    TestEngine engine = makeTestEngine();
    // Tokens 0 and 42 are both unknown here. Cancel and pause answer INVALID_PARAMETERS, while
    // resume below answers RESUME_FAILED. No callbacks are registered, and the test never needs
    // them because no transfer is made.
    EXPECT_EQ(veskCancel(engine.handle, 0), VESK_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(veskCancel(engine.handle, 42), VESK_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(veskPause(engine.handle, 0), VESK_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(veskPause(engine.handle, 42), VESK_ERROR_INVALID_PARAMETERS);
    unsigned long token = 0;
    EXPECT_EQ(veskResume(engine.handle, 42, nullptr, &token), VESK_ERROR_RESUME_FAILED);
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, PausedTransferResumesUnderItsTokenWithItsOwnContext) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    auto gate = std::make_shared<vesktest::Gate>();
    // More units than workers, so some are still to run when the pause takes effect.
    engine.factory->setScript(FakeScript{50, FakeOutcome::Complete, gate});
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client_, &token), 0);
    unsigned long resumed = 0;
    // The transfer is running, not paused, so resuming it fails.
    EXPECT_EQ(veskResume(engine.handle, token, nullptr, &resumed), VESK_ERROR_RESUME_FAILED);
    // Paused while a unit runs: the paused callback comes when that unit ends.
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() >= 1; }));
    EXPECT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
    gate->open();
    // Opening the gate lets the running unit end, and the paused callback comes with it.
    ASSERT_TRUE(testsupport::eventually([&] { return client_.paused == 1; }));
    RecordingClient other;
    resumed = 0;
    // Resumed with other as the context. The completion below still reaches client_ and other gets
    // nothing, so the transfer keeps the context it was started with, and it keeps its token too.
    EXPECT_EQ(veskResume(engine.handle, token, &other, &resumed), VESK_ERROR_NONE);
    EXPECT_EQ(resumed, token);
    EXPECT_TRUE(testsupport::eventually([&] { return client_.completions == 1; }));
    EXPECT_EQ(other.finals(), 0);
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, CancelAnswersOnceCancelledAndThenAlreadyCancelled) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    auto gate = std::make_shared<vesktest::Gate>();
    // The running unit outlives the cancel, so the transfer is still there for the second one.
    engine.factory->setScript(FakeScript{1, FakeOutcome::Complete, gate, true});
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client_, &token), 0);
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));
    EXPECT_EQ(veskCancel(engine.handle, token), VESK_ERROR_NONE);
    // The transfer still exists because its unit is held at the gate, so a second cancel answers
    // CANCELLED instead of treating the token as unknown.
    EXPECT_EQ(veskCancel(engine.handle, token), VESK_ERROR_CANCELLED);
    gate->open();
    EXPECT_TRUE(testsupport::eventually([&] { return client_.cancellations == 1; }));
    // Two cancels give only one final callback.
    EXPECT_EQ(client_.finals(), 1);
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskTest, AnExceptionInsideAStartIsAnsweredUnknownWithNoToken) {
    struct Row {
        const char* name;
        vesktest::FakeTransferFactory::Throws throws;
        bool logged;
    };
    const Row rows[] = {
        {"standard exception", vesktest::FakeTransferFactory::Throws::StdException, false},
        {"platform error", vesktest::FakeTransferFactory::Throws::PlatformError, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AssertRecorder asserts;
        LogRecorder log;
        TestEngine engine = makeTestEngine();
        RecordingClient::registerAll(engine.handle);
        engine.factory->setThrows(row.throws);
        // Any value other than 0, so the test can see the exception path write 0 into it.
        unsigned long token = 8;
        EXPECT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client_, &token),
                  VESK_ERROR_UNKNOWN);
        EXPECT_EQ(token, 0u);
        // The token invariant is still raised once even though the start ended in an exception.
        const auto raised = asserts.with(vesktest::kTokenInvariant);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_TRUE(raised[0].condition);
        bool found = false;
        for (const LogRecorder::Line& line : log.lines()) {
            // rfind with position 0 is a starts-with test. The rows show that only the platform
            // error is logged with this prefix, and the standard exception is not.
            found = found || line.message.rfind("exceptionSafeWrapper caught exception: ", 0) == 0;
        }
        EXPECT_EQ(found, row.logged);
        EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    }
}

TEST_F(VeskTest, Texts) {
    const char* version = veskVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "1.3.0.000");
    // Every call returns the same pointer, so the text is not built anew for each call.
    EXPECT_EQ(veskVersion(), version);
    EXPECT_STREQ(veskErrorString(VESK_ERROR_NO_URL_FOR_REQUEST), "No URL For Request");
    EXPECT_STREQ(veskErrorString(VESK_ERROR_TRANSFER_NOT_ACCEPTED), "Unrecognised vesk_error");
    EXPECT_STREQ(veskHTTPStatusString(404), "HTTP Status 4xx (Client Error)");
}

TEST_F(VeskTest, SetMacNetworkStackLogsAndAppliesToLaterTransfers) {
    TestEngine engine = makeTestEngine();
    LogRecorder log;
    veskSetMacNetworkStack(engine.handle, true);
    // Builds the exact line expected, with the engine's address formatted by %p as the engine
    // formats it.
    char expected[200];
    std::snprintf(expected, sizeof(expected), "veskSetMacNetworkStack set network stack for instance: %p to %d",
                  static_cast<void*>(engine.handle.get()), 1);
    bool found = false;
    for (const LogRecorder::Line& line : log.lines()) {
        if (line.message == expected) {
            found = true;
            EXPECT_EQ(line.level, VESK_LOG_LEVEL_WARN);
            EXPECT_EQ(line.function, "veskSetMacNetworkStack");
        }
    }
    EXPECT_TRUE(found);
    // Setting the stack to true and then false is read back through shouldUseNSURL, and it applies
    // to transfers made later.
    EXPECT_TRUE(engine.handle->shouldUseNSURL());
    veskSetMacNetworkStack(engine.handle, false);
    EXPECT_FALSE(engine.handle->shouldUseNSURL());
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

// An engine made with disableLogs (as the analytics client's) never opened the shared log: its
// teardown leaves the log and the logging callback to the engines that did.
TEST_F(VeskTest, AnEngineThatOpenedNoLogLeavesTheSharedLogToTheOthers) {
    // Clears whatever log openings earlier tests left behind, so the two engines below are the
    // only ones holding the shared log.
    vesktest::closeEveryLogInitialisation();
    TestEngine logging = makeTestEngine();
    vesk_configuration quiet = vesk::VESKUtils::configInit(nullptr);
    quiet.disableLogs = 1;
    TestEngine silent = makeTestEngine(&quiet);
    {
        LogRecorder log;
        // Destroying the engine that never opened the log leaves the logging callback in place,
        // and the next line still reaches the recorder.
        EXPECT_EQ(veskDestroy(&silent.handle), VESK_ERROR_NONE);
        veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "still heard");
        EXPECT_TRUE(log.contains("still heard"));
        // The last engine that opened the log closes it, and removes the callback with it.
        EXPECT_EQ(veskDestroy(&logging.handle), VESK_ERROR_NONE);
        veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "after the last");
        EXPECT_FALSE(log.contains("after the last"));
    }
    // disableLogs turned file logging off for the whole process.
    vesk::LogFile::instance().resetForTest();
}

TEST_F(VeskTest, MultipartUploadThresholdIsStoredAsGiven) {
    TestEngine engine = makeTestEngine();
    // The default threshold is 5242880, that is 5 × 1024 × 1024. Zero is stored as given and is
    // not replaced by the default.
    EXPECT_EQ(engine.handle->getMultipartUploadThreshold(), 5242880u);
    veskSetMultipartUploadThreshold(engine.handle, 0);
    EXPECT_EQ(engine.handle->getMultipartUploadThreshold(), 0u);
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

// veskClearCache does nothing: a transfer in flight runs on to its completion, the settings and
// the engine's folder stay as they were, and nothing is logged or asserted.
TEST_F(VeskTest, ClearCacheChangesNothing) {
    TestEngine engine = makeTestEngine();
    RecordingClient::registerAll(engine.handle);
    auto gate = std::make_shared<vesktest::Gate>();
    FakeScript script;
    script.gate = gate;
    // A default script whose unit waits at the gate, so one transfer is in flight while the cache
    // is cleared.
    engine.factory->setScript(script);
    unsigned long token = 0;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://x/", 0, 0, &client_, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));
    veskSetMultipartUploadThreshold(engine.handle, 1234);
    // The folder the engine's files live in, listed before and after the clear for comparison.
    const std::string folder = vesk::BaseDirConfig::initBaseDir("");
    const auto entries = [&folder] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // Sorted because directory_iterator gives no fixed order, so the two listings can be
        // compared as equal vectors.
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = entries();
    {
        LogRecorder log;
        AssertRecorder asserts;
        veskClearCache(engine.handle);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(asserts.assertions().empty());
    }
    EXPECT_EQ(entries(), before);
    // The threshold set just before the clear is still in place afterwards.
    EXPECT_EQ(engine.handle->getMultipartUploadThreshold(), 1234u);
    gate->open();
    ASSERT_TRUE(testsupport::eventually([&] { return client_.finals() == 1; }));
    // The transfer that was in flight during the clear still ends in a completion, not a
    // cancellation or an error.
    EXPECT_EQ(client_.completions.load(), 1);
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

// A C client can include, each on its own, every header that says it is usable from C.
TEST(VeskHeadersTest, TheHeadersForCCompileAsC) {
    // The build must set PROJECT_SOURCE_DIR. It is used as the include root for the compiler.
    const char* source = std::getenv("PROJECT_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const char* header : {"vesk_configuration.h", "vesk_error.h", "vesk_http.h", "vesk_log.h", "vesk_monitor.h"}) {
        SCOPED_TRACE(header);
        const std::string program =
            std::string("#include \"vesk/xplat/api/") + header + "\"\nint main(void) { return 0; }\n";
        const testsupport::CommandLineToolResult result = testsupport::runCommandLineTool(
            {"cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I", source, "-x", "c", "-"}, program);
        EXPECT_EQ(result.exitStatus, 0);
    }
}

TEST_F(VeskTest, ClearCacheLeavesTheResumeDatabaseAlone) {
    testsupport::TempDir folder;
    const std::string base = folder.str();
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.baseDirectory = base.c_str();
    // A base folder of its own with resumable transfers turned on, so the engine has a resume
    // cache for this test to fill.
    configuration.resumableTransfers = 1;
    vesk_engine_handle engine = veskCreate(&configuration);
    ASSERT_NE(engine, nullptr);
    const std::shared_ptr<vesk::EngineResumeCache> cache = engine->getResumeCache();
    ASSERT_NE(cache, nullptr);
    ASSERT_TRUE(cache->insertResponse("/photo.jpg", {"response", "aws"}, "md5", nullptr));
    veskClearCache(engine);
    vesk::UploadCacheData data;
    // The entry inserted before veskClearCache is still found, with the same response text.
    cache->getResponse("/photo.jpg", data);
    EXPECT_EQ(data.response, "response");
    EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
}

}  // namespace
