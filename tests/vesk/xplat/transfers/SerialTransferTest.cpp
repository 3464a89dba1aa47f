/*
 * Tests of the serial transfer behind send requests, at three levels. SendEngine builds an engine
 * whose factory makes scripted requests. One test uses the real engine against a loopback HTTP
 * server. SerialTransferDirectTest creates transfers through the factory and plays the scheduler
 * itself by calling getNextWork, startWork and onFinish. The cases cover which final callback each
 * verb and cancel timing gives, requests that throw or cannot be made, pausing while queued,
 * progress totals, cancellability by state and verb, and the allowed state moves and their trace
 * lines. The last test checks that assertions raised during the hand-out reach the client only
 * after the state lock is released.
 */
#include "vesk/xplat/transfers/SerialTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/LockProbe.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/scheduling/NullWork.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace {

using vesk::SerialTransfer;
using vesktest::RequestScene;
using vesktest::RequestScript;
using vesktest::TransferClientRecorder;

// An engine as veskCreate makes it, whose send requests are serial transfers with scripted
// requests.
struct SendEngine {
    // The maker is handed to a TransferFactory that replaces the one in the default parts, so
    // every send request on this engine is played by that maker's requests. The configuration may
    // be null.
    explicit SendEngine(vesk::RequestMaker maker, const vesk_configuration* configuration = nullptr) {
        factory = std::make_shared<vesk::TransferFactory>(std::move(maker));
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory;
        handle = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(configuration, parts));
        TransferClientRecorder::registerAll(handle);
    }
    // The engine is destroyed with the object. Tests that pass a client by address must keep that
    // client alive until this point.
    ~SendEngine() { veskDestroy(&handle); }

    // Kept so the direct tests can create transfers through the same factory the engine uses.
    std::shared_ptr<vesk::TransferFactory> factory;
    vesk_engine_handle handle;
};

// When the test cancels: not at all, while the request holds before its status line, or while it
// holds with the status line already handed over.
enum class ClientCancel { None, BeforeResponse, AfterResponseBegan };
enum class Outcome { Completion, Error, Cancellation };

// cancelCode is the answer expected from veskCancel. errorCode is the client's expected
// errorCode(), which is 0 when the transfer did not end in an error.
struct FlatRow {
    const char* name;
    vesk_http_verb verb;
    RequestScript script;
    ClientCancel cancel;
    vesk_error cancelCode;
    Outcome outcome;
    vesk_error errorCode;
};

// Only the status, the transport error and the two holds are set; everything else keeps
// RequestScript's defaults. For example, script(200, 0, true) answers 200 after waiting at gate 0
// before the response.
RequestScript script(vesk_http_status status, vesk_error transportError = VESK_ERROR_NONE, bool holdBefore = false,
                     bool holdAfter = false) {
    RequestScript s;
    s.status = status;
    s.transportError = transportError;
    s.holdBeforeResponse = holdBefore;
    s.holdAfterResponse = holdAfter;
    return s;
}

TEST(SerialTransferTest, EachSendRequestEndsWithOneFinalCallback) {
    testsupport::ScopedHome home;
    // A 404 completes because the scripted request reports status errors only when the transfer
    // allows chunking, and a serial transfer does not. Once the response has begun, POST and
    // DELETE refuse the cancel with NOT_CANCELLABLE and complete, while GET and HEAD are still
    // cancelled, which matches the cancellable table further down.
    const FlatRow rows[] = {
        {"GET 200", VESK_HTTP_VERB_GET, script(200), ClientCancel::None, 0, Outcome::Completion, 0},
        {"GET 404 is no error", VESK_HTTP_VERB_GET, script(404), ClientCancel::None, 0, Outcome::Completion, 0},
        {"transport error", VESK_HTTP_VERB_GET, script(0, VESK_ERROR_NETWORK), ClientCancel::None, 0, Outcome::Error,
         VESK_ERROR_NETWORK},
        {"error after the status line", VESK_HTTP_VERB_POST, script(200, VESK_ERROR_TIMEOUT), ClientCancel::None, 0,
         Outcome::Error, VESK_ERROR_TIMEOUT},
        {"GET cancelled while waiting", VESK_HTTP_VERB_GET, script(200, 0, true), ClientCancel::BeforeResponse, 0,
         Outcome::Cancellation, 0},
        {"GET cancelled with the response begun", VESK_HTTP_VERB_GET, script(200, 0, false, true),
         ClientCancel::AfterResponseBegan, 0, Outcome::Cancellation, 0},
        {"POST cancelled while waiting", VESK_HTTP_VERB_POST, script(200, 0, true), ClientCancel::BeforeResponse, 0,
         Outcome::Cancellation, 0},
        {"POST with the response begun", VESK_HTTP_VERB_POST, script(201, 0, false, true),
         ClientCancel::AfterResponseBegan, VESK_ERROR_NOT_CANCELLABLE, Outcome::Completion, 0},
        {"DELETE with the response begun", VESK_HTTP_VERB_DELETE, script(204, 0, false, true),
         ClientCancel::AfterResponseBegan, VESK_ERROR_NOT_CANCELLABLE, Outcome::Completion, 0},
        {"HEAD with the response begun", VESK_HTTP_VERB_HEAD, script(200, 0, false, true),
         ClientCancel::AfterResponseBegan, 0, Outcome::Cancellation, 0},
    };
    for (const FlatRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto scene = std::make_shared<RequestScene>(row.script);
        SendEngine engine(scene->maker());
        TransferClientRecorder client;
        unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
        ASSERT_EQ(veskSendRequest(engine.handle, row.verb, "https://api.example/items", 0, false, &client, &token),
                  VESK_ERROR_NONE);
        if (row.cancel != ClientCancel::None) {
            // Waiting until the request sits at its hold ensures the cancel lands at the intended
            // point in the exchange.
            ASSERT_TRUE(scene->waitAtHold());
            EXPECT_EQ(veskCancel(engine.handle, token), row.cancelCode);
            // A successful cancel calls stopWork, which wakes the hold. After a refused cancel the
            // request would wait out the hold's 10-second limit, so the gate is released instead.
            if (row.cancelCode != VESK_ERROR_NONE) {
                scene->release();
            }
        }
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.completions(), row.outcome == Outcome::Completion ? 1 : 0);
        EXPECT_EQ(client.errors(), row.outcome == Outcome::Error ? 1 : 0);
        EXPECT_EQ(client.cancellations(), row.outcome == Outcome::Cancellation ? 1 : 0);
        EXPECT_EQ(client.errorCode(), row.errorCode);
        EXPECT_EQ(scene->made(), 1);
        EXPECT_EQ(scene->lastOperation(), vesk::Request::OP_SEND_REQUEST);
        // A cancel before the response sets the stopped flag before the status line is processed,
        // so no status line reaches the client.
        const bool responded = row.script.status != 0 && row.cancel != ClientCancel::BeforeResponse;
        EXPECT_EQ(client.statusLines().size(), responded ? 1u : 0u);
        // Nothing more arrives once the transfer has left the engine.
        ASSERT_TRUE(testsupport::eventually([&] {
            return veskCancel(engine.handle, token) == VESK_ERROR_INVALID_PARAMETERS;
        }));
        EXPECT_EQ(client.finals(), 1);
    }
}

// A request whose startWork ends in an exception has not finished: the worker goes on, and the
// transfer ends with VESK_ERROR_OPERATION_ERROR, never with the completion callback, and the
// exception is logged without its text.
TEST(SerialTransferTest, RequestEndingInAnExceptionIsNeverACompletion) {
    testsupport::ScopedHome home;
    // The status line is processed before the throw, so the client sees it even though the request
    // never finishes.
    RequestScript thrown = script(200);
    thrown.throwsAfterResponse = true;
    auto scene = std::make_shared<RequestScene>(thrown);
    SendEngine engine(scene->maker());
    vesktest::LogRecorder log;
    // The second round on the same engine shows that the worker survived the first exception and
    // still runs requests.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        TransferClientRecorder client;
        unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_PUT, "https://api.example/items", 0, false, &client,
                                  &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.completions(), 0);
        EXPECT_EQ(client.errors(), 1);
        EXPECT_EQ(client.errorCode(), VESK_ERROR_OPERATION_ERROR);
        EXPECT_EQ(client.statusLines().size(), 1u);
    }
    // Logged as unknown: a library exception's text may carry what a server sent.
    EXPECT_EQ(log.countLinesContaining("unknown exception"), 2);
    EXPECT_EQ(log.countLinesContaining("scripted request ended in an exception"), 0);
}

// A send request paused while it waits for a worker has no running request whose end would give
// its paused callback: a worker gives it, and only from then on does resume find it paused.
TEST(SerialTransferTest, PausedWhileQueuedGetsItsPausedCallbackAndResumes) {
    testsupport::ScopedHome home;
    // With a single worker, the second transfer has to wait in the queue while the first request
    // holds that worker.
    vesk_configuration oneWorker = vesk::VESKUtils::configInit(nullptr);
    oneWorker.minimumThreadCount = 1;
    oneWorker.maximumThreadCount = 1;
    auto scene = std::make_shared<RequestScene>(script(200, VESK_ERROR_NONE, true));
    SendEngine engine(scene->maker(), &oneWorker);
    TransferClientRecorder busy;
    TransferClientRecorder waiting;
    unsigned long busyToken = vesk::NOTHING_ASYNC_TOKEN;
    unsigned long waitingToken = vesk::NOTHING_ASYNC_TOKEN;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://api.example/a", 0, false, &busy, &busyToken),
              VESK_ERROR_NONE);
    // The first request now occupies the only worker, so the transfer sent next cannot start.
    ASSERT_TRUE(scene->waitAtHold());
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://api.example/b", 0, false, &waiting,
                              &waitingToken),
              VESK_ERROR_NONE);

    EXPECT_EQ(veskPause(engine.handle, waitingToken), VESK_ERROR_NONE);
    unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
    // The transfer is not yet paused at this point, because only a worker taking it gives the
    // paused callback, so resume fails.
    EXPECT_EQ(veskResume(engine.handle, waitingToken, nullptr, &resumed), VESK_ERROR_RESUME_FAILED);
    // A release stays in effect until rearm, so the request made after resume passes its hold
    // without waiting.
    scene->release();
    ASSERT_TRUE(busy.waitForFinal());
    ASSERT_TRUE(waiting.waitForPaused());
    EXPECT_EQ(waiting.paused(), 1);
    EXPECT_EQ(waiting.finals(), 0);
    EXPECT_EQ(scene->made(), 1) << "no request is made for a paused transfer";

    // Retried because the paused callback can arrive before resume accepts the token, and the test
    // has no other signal to wait on.
    ASSERT_TRUE(testsupport::eventually([&] {
        resumed = vesk::NOTHING_ASYNC_TOKEN;
        return veskResume(engine.handle, waitingToken, nullptr, &resumed) == VESK_ERROR_NONE;
    }));
    EXPECT_EQ(resumed, waitingToken);
    ASSERT_TRUE(waiting.waitForFinal());
    EXPECT_EQ(waiting.completions(), 1);
    EXPECT_EQ(waiting.paused(), 1);
    EXPECT_EQ(scene->made(), 2);
    // Releases what configInit set up in the configuration.
    vesk::VESKUtils::configClean(&oneWorker);
}

// The progress total of a send request with a body is the body's length from the first report on,
// with the engine's own requests over the wire (which know the length before they play); without
// a body it is the response's length.
TEST(SerialTransferTest, BodyLengthIsTheProgressTotalForBodyVerbs) {
    testsupport::ScopedHome home;
    testsupport::LoopbackHttpServer server;
    // The response body "done" is 4 bytes, which is the total expected for GET and DELETE below.
    server.on("/items", testsupport::ScriptedResponse::ok("done"));
    // A real engine, not a SendEngine, so requests go over the wire and know the body length
    // before they run.
    vesk_engine_handle engine = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngine(nullptr));
    TransferClientRecorder::registerAll(engine);
    veskRegisterRequestBodyCallback(
        engine,
        [](vesk_engine_handle, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum, void*) {
            *length = offset < 4096 ? std::min<uint64_t>(maximum, 4096 - offset) : 0;
            std::memset(buffer, 'b', *length);
        },
        [](vesk_engine_handle, uint64_t* length, void*) { *length = 4096; });
    const struct {
        vesk_http_verb verb;
        uint64_t total;
    } rows[] = {{VESK_HTTP_VERB_PUT, 4096},
                {VESK_HTTP_VERB_POST, 4096},
                {VESK_HTTP_VERB_PATCH, 4096},
                {VESK_HTTP_VERB_GET, 4},
                {VESK_HTTP_VERB_DELETE, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.verb);
        TransferClientRecorder client;
        unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
        ASSERT_EQ(veskSendRequest(engine, row.verb, server.url("/items").c_str(), 0, 0, &client, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.completions(), 1);
        const std::vector<uint64_t> totals = client.expectedLengths();
        ASSERT_FALSE(totals.empty());
        // Only the first reported total is checked, so the body length must already be the total
        // in the very first progress report.
        EXPECT_EQ(totals.front(), row.total);
    }
    veskDestroy(&engine);
}

TEST(SerialTransferTest, RequestThatCannotBeMadeEndsWithAnError) {
    testsupport::ScopedHome home;
    // Whether the maker throws, is empty, or returns null, the transfer ends with OPERATION_ERROR
    // and a message naming getNextWork. Only the throwing maker's message carries the exception's
    // text.
    const struct {
        const char* name;
        vesk::RequestMaker maker;
        const char* message;
    } rows[] = {
        {"maker throws", RequestScene::throwingMaker(),
         "getNextWork - Unexpected exception caught: request factory failed"},
        {"no maker", vesk::RequestMaker(), "getNextWork: no request could be made"},
        {"maker makes nothing", RequestScene::nullMaker(), "getNextWork: no request could be made"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SendEngine engine(row.maker);
        TransferClientRecorder client;
        unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://api.example/", 0, false, &client, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.errors(), 1);
        EXPECT_EQ(client.errorCode(), VESK_ERROR_OPERATION_ERROR);
        EXPECT_NE(client.errorMessage().find(row.message), std::string::npos) << client.errorMessage();
        EXPECT_EQ(client.finals(), 1);
    }
}

TEST(SerialTransferTest, ResponseContentLengthSetsTheProgressTotal) {
    testsupport::ScopedHome home;
    RequestScript s = script(200);
    // A non-empty header list is passed to processResponseHeaders, and its content-length of 10
    // becomes the last progress total.
    s.headers = {{"content-length", "10"}};
    auto scene = std::make_shared<RequestScene>(s);
    SendEngine engine(scene->maker());
    TransferClientRecorder client;
    unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
    ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, "https://api.example/", 0, false, &client, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(client.waitForFinal());
    EXPECT_EQ(client.completions(), 1);
    EXPECT_EQ(client.lastExpectedLength(), 10u);
}

// The scheduler's part is played by the test in the rest.
class SerialTransferDirectTest : public ::testing::Test {
protected:
    // Every test gets a fresh scene and engine, and each request it makes answers 200 with a
    // source length of 4096.
    void SetUp() override {
        RequestScript s = script(200);
        s.sourceLength = 4096;
        scene_ = std::make_shared<RequestScene>(s);
        engine_ = std::make_unique<SendEngine>(scene_->maker());
    }
    // The priority of 3 and the true flag come back from getPriority and shouldRequestCompression
    // in the first direct test. All callbacks go to client_.
    std::shared_ptr<SerialTransfer> make(vesk_http_verb verb) {
        return std::dynamic_pointer_cast<SerialTransfer>(engine_->factory->createSendRequestTransfer(
            *engine_->handle, verb, "https://api.example/", 3, true, &client_));
    }

    // Declared first, so it is destroyed last, after the engine.
    testsupport::ScopedHome home_;
    std::shared_ptr<RequestScene> scene_;
    std::unique_ptr<SendEngine> engine_;
    TransferClientRecorder client_;
};

TEST_F(SerialTransferDirectTest, MadeAsASendRequestOfTypeZero) {
    auto transfer = make(VESK_HTTP_VERB_GET);
    ASSERT_NE(transfer, nullptr);
    EXPECT_TRUE(transfer->isSendRequest());
    EXPECT_FALSE(transfer->isChunkingAllowed());
    EXPECT_EQ(transfer->getChunkType(), VESK_CHUNK_TYPE_SERIAL);
    EXPECT_EQ(transfer->getTransferType(), VESK_TRANSFER_TYPE_DEFAULT);
    EXPECT_EQ(transfer->getPriority(), 3);
    EXPECT_TRUE(transfer->shouldRequestCompression());
    EXPECT_EQ(transfer->getState(), SerialTransfer::TRANSFER_STATE_INIT);
    // Before the first ask, the one request counts as available work.
    EXPECT_EQ(transfer->getAvailableWorkCount(), 1u);
}

TEST_F(SerialTransferDirectTest, CancelledBeforeTheFirstAskSendsNothing) {
    auto transfer = make(VESK_HTTP_VERB_GET);
    // The first cancel is accepted. Every later cancel, including the one after the hand-out,
    // answers CANCELLED.
    EXPECT_EQ(transfer->cancel(false), VESK_ERROR_NONE);
    EXPECT_EQ(transfer->cancel(false), VESK_ERROR_CANCELLED);
    // A transfer cancelled before its first ask gets a NullWork instead of a request and moves to
    // FINISHING. Running that NullWork and finishing it gives the single cancellation callback,
    // and no request is ever made.
    vesk::Work* ending = transfer->getNextWork();
    ASSERT_NE(ending, nullptr);
    EXPECT_NE(dynamic_cast<vesk::NullWork*>(ending), nullptr);
    EXPECT_EQ(transfer->getState(), SerialTransfer::TRANSFER_STATE_FINISHING);
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
    EXPECT_EQ(transfer->cancel(false), VESK_ERROR_CANCELLED);
    ending->startWork();
    EXPECT_TRUE(transfer->onFinish(ending));
    EXPECT_EQ(scene_->made(), 0);
    EXPECT_EQ(client_.cancellations(), 1);
    EXPECT_EQ(client_.finals(), 1);
    EXPECT_TRUE(transfer->isFinished());
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
}

TEST_F(SerialTransferDirectTest, CancellableByStateVerbAndResponse) {
    // GET, HEAD and OPTIONS stay cancellable after the response has begun. POST, PUT, PATCH and
    // DELETE are cancellable only while waiting. In this test the response counts as begun once
    // filterHttpStatus has seen a status.
    const struct {
        vesk_http_verb verb;
        bool responded;
        bool cancellable;
    } rows[] = {
        {VESK_HTTP_VERB_GET, false, true},    {VESK_HTTP_VERB_GET, true, true},    {VESK_HTTP_VERB_HEAD, true, true},
        {VESK_HTTP_VERB_OPTIONS, true, true}, {VESK_HTTP_VERB_POST, false, true},  {VESK_HTTP_VERB_POST, true, false},
        {VESK_HTTP_VERB_PUT, true, false},    {VESK_HTTP_VERB_PATCH, true, false}, {VESK_HTTP_VERB_DELETE, false, true},
        {VESK_HTTP_VERB_DELETE, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.verb) + (row.responded ? " responded" : " waiting"));
        auto transfer = make(row.verb);
        EXPECT_TRUE(transfer->isCancellable());
        vesk::Work* request = transfer->getNextWork();
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(transfer->getState(), SerialTransfer::TRANSFER_STATE_WAITING_RESPONSE);
        EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
        if (row.responded) {
            transfer->filterHttpStatus(200);
        }
        EXPECT_EQ(transfer->isCancellable(), row.cancellable);
        EXPECT_TRUE(transfer->onFinish(request));
        // Once onFinish has run, no verb is cancellable.
        EXPECT_FALSE(transfer->isCancellable());
    }
}

// A pause reads the work count without the transfer's lock: one that came while the request was
// being handed out queues the transfer again. The next ask then gets nothing (no error), and the
// request's end gives the one final callback, with no paused callback.
TEST_F(SerialTransferDirectTest, AskedAgainWhileItsRequestIsOutItHandsOutNothing) {
    auto transfer = make(VESK_HTTP_VERB_GET);
    vesk::Work* request = transfer->getNextWork();
    ASSERT_NE(request, nullptr);
    // The pause is accepted while the request is out. The ask that follows gets nullptr and the
    // state stays WAITING_RESPONSE, so the request's end still completes the transfer.
    EXPECT_TRUE(transfer->pause(false));
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
    EXPECT_EQ(transfer->getNextWork(), nullptr);
    EXPECT_EQ(transfer->getState(), SerialTransfer::TRANSFER_STATE_WAITING_RESPONSE);
    request->startWork();
    EXPECT_TRUE(transfer->onFinish(request));
    EXPECT_EQ(client_.completions(), 1) << client_.errorCode() << " " << client_.errorMessage();
    EXPECT_EQ(client_.finals(), 1);
    EXPECT_EQ(client_.paused(), 0);
}

TEST(SerialTransferStateTest, OnlyTheMovesOfItsLifeAreAllowed) {
    using S = SerialTransfer;
    // The allowed path is INIT to WAITING_RESPONSE to FINISHED. INIT and PAUSED can go back and
    // forth. INIT, PAUSED and WAITING_RESPONSE can move to FINISHING, which leads only to
    // FINISHED. Nothing returns to INIT from WAITING_RESPONSE, and nothing leaves FINISHED.
    const struct {
        uint32_t from;
        uint32_t to;
        bool allowed;
    } rows[] = {
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_WAITING_RESPONSE, true},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_PAUSED, true},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_FINISHING, true},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_FINISHED, false},
        {S::TRANSFER_STATE_PAUSED, S::TRANSFER_STATE_INIT, true},
        {S::TRANSFER_STATE_PAUSED, S::TRANSFER_STATE_FINISHING, true},
        {S::TRANSFER_STATE_PAUSED, S::TRANSFER_STATE_WAITING_RESPONSE, false},
        {S::TRANSFER_STATE_PAUSED, S::TRANSFER_STATE_FINISHED, false},
        {S::TRANSFER_STATE_WAITING_RESPONSE, S::TRANSFER_STATE_FINISHED, true},
        {S::TRANSFER_STATE_WAITING_RESPONSE, S::TRANSFER_STATE_FINISHING, true},
        {S::TRANSFER_STATE_WAITING_RESPONSE, S::TRANSFER_STATE_INIT, false},
        {S::TRANSFER_STATE_WAITING_RESPONSE, S::TRANSFER_STATE_PAUSED, false},
        {S::TRANSFER_STATE_FINISHING, S::TRANSFER_STATE_FINISHED, true},
        {S::TRANSFER_STATE_FINISHING, S::TRANSFER_STATE_INIT, false},
        {S::TRANSFER_STATE_FINISHED, S::TRANSFER_STATE_INIT, false},
        {S::TRANSFER_STATE_FINISHED, S::TRANSFER_STATE_FINISHING, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(S::stateName(row.from)) + " -> " + S::stateName(row.to));
        EXPECT_EQ(S::isAllowedMove(row.from, row.to), row.allowed);
    }
    EXPECT_STREQ(S::stateName(S::TRANSFER_STATE_WAITING_RESPONSE), "TRANSFER_STATE_WAITING_RESPONSE");
    // A value with no state name is named TRANSFER_STATE_UNKNOWN, not left out.
    EXPECT_STREQ(S::stateName(5), "TRANSFER_STATE_UNKNOWN");
}

// Every move goes through one place, which traces it with the transfer's token and both names.
TEST_F(SerialTransferDirectTest, EveryMoveIsTracedWithTheTokenAndBothNames) {
    const struct {
        const char* name;
        bool pauseFirst;
        std::vector<std::string> moves;
    } rows[] = {
        {"a request to its end",
         false,
         {"TRANSFER_STATE_INIT -> TRANSFER_STATE_WAITING_RESPONSE",
          "TRANSFER_STATE_WAITING_RESPONSE -> TRANSFER_STATE_FINISHED"}},
        {"paused before its request",
         true,
         {"TRANSFER_STATE_INIT -> TRANSFER_STATE_PAUSED", "TRANSFER_STATE_PAUSED -> TRANSFER_STATE_INIT",
          "TRANSFER_STATE_INIT -> TRANSFER_STATE_WAITING_RESPONSE",
          "TRANSFER_STATE_WAITING_RESPONSE -> TRANSFER_STATE_FINISHED"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Recording at trace level captures the move lines.
        vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
        vesktest::AssertRecorder asserts;
        auto transfer = make(VESK_HTTP_VERB_GET);
        // Token 41 shows up in every move line's prefix.
        transfer->setAsyncToken(41);
        // One scheduler turn: take a unit of work, run it, and finish it.
        auto runOnce = [&] {
            vesk::Work* unit = transfer->getNextWork();
            ASSERT_NE(unit, nullptr);
            unit->startWork();
            EXPECT_TRUE(transfer->onFinish(unit));
        };
        // A transfer paused before its first ask gets a unit whose end moves it from PAUSED back
        // to INIT. resetIsPausing then lets the next ask hand out the real request, which gives
        // the four moves expected in that row.
        if (row.pauseFirst) {
            ASSERT_TRUE(transfer->pause(false));
            runOnce();
            EXPECT_EQ(transfer->getState(), SerialTransfer::TRANSFER_STATE_INIT);
            transfer->resetIsPausing();
        }
        runOnce();
        std::vector<std::string> expected;
        for (const std::string& move : row.moves) {
            expected.push_back("SerialTransfer 41: " + move);
        }
        // The lines carrying this prefix must equal the expected moves exactly and in order.
        EXPECT_EQ(log.matching("SerialTransfer 41: "), expected);
        // No move broke the allowed-move table.
        EXPECT_TRUE(asserts.with("SerialTransfer::isAllowedMove(previous, next)").empty());
    }
}

// A serial transfer that can tell whether another thread could take its state lock right now.
class ProbedSerialTransfer : public SerialTransfer {
public:
    using SerialTransfer::SerialTransfer;
    bool stateLockFreeForOtherThreads() { return vesktest::freeForOtherThreads(stateMutex()); }
};

// The assert callback captures nothing, so it reaches the transfer and stores its findings through
// these globals.
ProbedSerialTransfer* probedTransfer = nullptr;
std::vector<bool> stateLockFreeAtAssert;

// An assertion the transfer raises while it hands out its request (under its state lock and the
// scheduler's) reaches the client's assert callback only once the lock is released.
TEST_F(SerialTransferDirectTest, AssertionsRaisedWhileHandingOutReachTheClientOutsideTheLock) {
    // Built directly as the probed subclass, with the engine's connection, its callback registry
    // and the scene's maker, so the test can ask about the state lock.
    auto transfer = std::make_shared<ProbedSerialTransfer>(
        *engine_->handle, engine_->handle->getSharedConnection(), VESK_HTTP_VERB_GET, "https://api.example/",
        VESK_TRANSFER_TYPE_DEFAULT, 0, false,
        std::make_shared<vesk::ClientCallbackHandler>(engine_->handle.get(), engine_->handle->getCallbackRegistry(),
                                                      &client_),
        scene_->maker());
    probedTransfer = transfer.get();
    stateLockFreeAtAssert.clear();
    // Only assertions whose text is "work" are recorded; all others pass through unrecorded.
    veskSetAssertCallback([](bool, const char* text) {
        if (std::string(text) == "work") {
            stateLockFreeAtAssert.push_back(probedTransfer->stateLockFreeForOtherThreads());
        }
    });
    vesk::Work* request = transfer->getNextWork();
    // Cleared right after the ask, so later assertions never reach probedTransfer once this test's
    // transfer is gone.
    veskSetAssertCallback(nullptr);
    ASSERT_NE(request, nullptr);
    // Exactly one "work" assertion was raised during the hand-out, and another thread could have
    // taken the state lock at that moment.
    EXPECT_EQ(stateLockFreeAtAssert, std::vector<bool>{true});
    request->startWork();
    EXPECT_TRUE(transfer->onFinish(request));
}

}  // namespace
