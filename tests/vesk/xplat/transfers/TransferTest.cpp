/*
 * Exercises a send transfer made through a real engine. The fixture builds the engine with a
 * TransferFactory whose requests come from a RequestScene, and with a manual clock. Each test
 * makes a SerialTransfer with a recorder as its client. Tests drive the transfer by hand: they
 * take its work with getNextWork, run it, report it back through onFinish, and then read the
 * recorder's counts of final callbacks. Table-driven tests cover the order of cancels and errors,
 * how a content length trims the requested range, which ranges count as range transfers, and how a
 * Content-Length header is parsed; others cover headers, request-id logging, active work, pausing
 * and settings taken from the engine.
 */
#include "vesk/xplat/transfers/Transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/scheduling/NullWork.h"
#include "vesk/xplat/seams/VeskEngine.h"
#include "vesk/xplat/transfers/SerialTransfer.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace {

using vesk::SerialTransfer;
using vesk::Transfer;
using vesk::VeskRange;
using vesktest::RequestScene;
using vesktest::TransferClientRecorder;

// The largest uint64_t, used in the range and length tables to probe wrap-around at the top of the
// value range.
constexpr uint64_t kMax = UINT64_MAX;

// A real engine whose send requests are made by a TransferFactory with scripted requests; the
// test plays the scheduler's part by calling getNextWork and onFinish itself.
class TransferTest : public ::testing::Test {
protected:
    // The factory is made first and placed in the engine's parts, so every send transfer comes
    // from scripted requests; the manual clock replaces the engine's so that error times can be
    // set exactly.
    void SetUp() override {
        scene_ = std::make_shared<RequestScene>();
        factory_ = std::make_shared<vesk::TransferFactory>(scene_->maker());
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory_;
        parts.clock = clock_.clock();
        // The shared handle made here is what makeSend and the engine-setting tests use, and what
        // TearDown destroys.
        engine_ = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, parts));
        TransferClientRecorder::registerAll(engine_);
    }
    // Runs after the test body, so transfers held in the test's locals are already released when
    // the engine is destroyed.
    void TearDown() override { veskDestroy(&engine_); }

    // The cast yields null if the factory made another kind of transfer, which the decision test
    // asserts against; compression defaults to off so that only the header test turns it on.
    std::shared_ptr<SerialTransfer> makeSend(vesk_http_verb verb, TransferClientRecorder& client,
                                             bool compression = false) {
        return std::dynamic_pointer_cast<SerialTransfer>(factory_->createSendRequestTransfer(
            *engine_, verb, "https://store.example/part?sig=SECRET", 0, compression, &client));
    }

    testsupport::ScopedHome home_;
    vesktest::ManualClock clock_;
    std::shared_ptr<RequestScene> scene_;
    std::shared_ptr<vesk::TransferFactory> factory_;
    vesk_engine_handle engine_;
};

// Who cancels and when, relative to the injected error: a client cancel is cancel(false), a quiet
// one is cancel(true), and Before or After places the cancel around notifyError.
enum class Cancel { None, ClientBeforeError, ClientAfterError, QuietBeforeError, QuietAfterError };
// The single final callback the recorder should have seen, or none at all.
enum class FinalCallback { Nothing, Completion, Error, Cancellation };

// One row of the decision table; the loop runs each row on a fresh transfer and a fresh client.
struct DecisionRow {
    const char* name;
    bool error;
    Cancel cancel;
    vesk_error firstCancelCode;  // what the cancel of the row answers
    FinalCallback outcome;
    vesk_error cancelAfterEnd;  // a client cancel once the notification was made
};

TEST_F(TransferTest, FinalNotificationFollowsCancelAndErrorOrder) {
    // In every row a client cancel ends in a cancellation, whichever side of the error it falls
    // on. A quiet cancel ends with no callback when there is no error, but an error before or
    // after it still reaches the client as an error. Only a quiet cancel made after an error
    // answers VESK_ERROR_CANCELLED. A client cancel after the end answers one code in rows that
    // ended in completion or error, and another in rows ended by a cancel.
    const DecisionRow rows[] = {
        {"no error, no cancel", false, Cancel::None, VESK_ERROR_NONE, FinalCallback::Completion, 38},
        {"no error, client cancel", false, Cancel::ClientBeforeError, VESK_ERROR_NONE, FinalCallback::Cancellation, 5},
        {"no error, client cancel late", false, Cancel::ClientAfterError, VESK_ERROR_NONE, FinalCallback::Cancellation,
         5},
        {"no error, quiet cancel", false, Cancel::QuietBeforeError, VESK_ERROR_NONE, FinalCallback::Nothing, 5},
        {"no error, quiet cancel late", false, Cancel::QuietAfterError, VESK_ERROR_NONE, FinalCallback::Nothing, 5},
        {"error, no cancel", true, Cancel::None, VESK_ERROR_NONE, FinalCallback::Error, 38},
        {"error after client cancel", true, Cancel::ClientBeforeError, VESK_ERROR_NONE, FinalCallback::Cancellation, 5},
        {"client cancel after error", true, Cancel::ClientAfterError, VESK_ERROR_NONE, FinalCallback::Cancellation, 5},
        {"error after quiet cancel", true, Cancel::QuietBeforeError, VESK_ERROR_NONE, FinalCallback::Error, 38},
        {"quiet cancel after error", true, Cancel::QuietAfterError, VESK_ERROR_CANCELLED, FinalCallback::Error, 38},
    };
    for (const DecisionRow& row : rows) {
        SCOPED_TRACE(row.name);
        TransferClientRecorder client;
        auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
        ASSERT_NE(transfer, nullptr);
        vesk::Work* request = transfer->getNextWork();
        ASSERT_NE(request, nullptr);

        // Stays VESK_ERROR_NONE in the None rows, which make no cancel call.
        vesk_error cancelCode = VESK_ERROR_NONE;
        // Injects the network error only in rows that ask for one, so the switch can place it
        // before or after the cancel.
        auto fail = [&] {
            if (row.error) {
                transfer->notifyError(vesk::VeskError::MakeShared(VESK_ERROR_NETWORK, "link down"));
            }
        };
        switch (row.cancel) {
            case Cancel::None:
                fail();
                break;
            case Cancel::ClientBeforeError:
                cancelCode = transfer->cancel(false);
                fail();
                break;
            case Cancel::ClientAfterError:
                fail();
                cancelCode = transfer->cancel(false);
                break;
            case Cancel::QuietBeforeError:
                cancelCode = transfer->cancel(true);
                fail();
                break;
            case Cancel::QuietAfterError:
                fail();
                cancelCode = transfer->cancel(true);
                break;
        }
        EXPECT_EQ(cancelCode, row.firstCancelCode);
        request->startWork();  // the request has run to its end when the scheduler reports it
        // onFinish is expected to answer true in every row, and it is this call that delivers the
        // final callback counted below.
        EXPECT_TRUE(transfer->onFinish(request));

        EXPECT_EQ(client.completions(), row.outcome == FinalCallback::Completion ? 1 : 0);
        EXPECT_EQ(client.errors(), row.outcome == FinalCallback::Error ? 1 : 0);
        EXPECT_EQ(client.cancellations(), row.outcome == FinalCallback::Cancellation ? 1 : 0);
        if (row.outcome == FinalCallback::Error) {
            EXPECT_EQ(client.errorCode(), VESK_ERROR_NETWORK);
        }
        // After the end, another client cancel adds no callback and leaves nothing pending:
        // takeFinalNotification finds None, and the recorder has seen at most one final callback.
        EXPECT_EQ(transfer->cancel(false), row.cancelAfterEnd);
        std::shared_ptr<vesk::VeskError> again;
        EXPECT_EQ(transfer->takeFinalNotification(again), Transfer::FinalNotification::None);
        EXPECT_LE(client.finals(), 1);
    }
}

// The clock reads 5000 when the transfer is made and 5020 when the first error arrives, so that
// error's time difference is 20. The second error, 30 later, is not kept and stays at 0, so only
// the kept error is stamped. An error also marks the transfer as cancelled, and as cancelled
// because of an error.
TEST_F(TransferTest, FirstErrorWinsWithTimeMeasuredFromCreation) {
    TransferClientRecorder client;
    clock_.advance(5000);  // time before the transfer does not count
    auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
    clock_.advance(20);
    auto first = vesk::VeskError::MakeShared(VESK_ERROR_NETWORK, "first");
    auto second = vesk::VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, "second");
    transfer->notifyError(first);
    clock_.advance(30);
    transfer->notifyError(second);

    EXPECT_EQ(transfer->getLastError(), first);
    EXPECT_EQ(first->getTimeDiff(), 20);
    EXPECT_EQ(second->getTimeDiff(), 0);
    EXPECT_TRUE(transfer->wasCancelled());
    EXPECT_TRUE(transfer->wasCancelledDueToError());
}

struct ContentLengthRow {
    VeskRange range;
    uint64_t length;
    uint64_t expectedLength;
};

// Rows expect the range clipped to the content. With start s, asked length l and content n, the
// result is min(l, n - s) for nonzero l, n - s for l of 0, and 0 when s is at or past n; a content
// length of 0 leaves the range as set. For example, {900, 500} of 1000 gives 100, and {10, kMax}
// of 1000 gives 990 even though 10 + kMax wraps to 9.
TEST_F(TransferTest, ContentLengthFitsTheRangeWithoutOverflow) {
    const ContentLengthRow rows[] = {
        {{200, 0}, 1000, 800},
        {{200, 500}, 1000, 500},
        {{900, 500}, 1000, 100},
        {{1200, 0}, 1000, 0},
        {{0, 1000}, 1000, 1000},  // exact fit
        {{0, 1001}, 1000, 1000},  // one over
        {{999, 0}, 1000, 1},      // last byte
        {{1000, 0}, 1000, 0},     // start at the end
        {{1000, 1}, 1000, 0},     // a range past the end asks for nothing, never wraps
        {{1200, 500}, 1000, 0},
        {{5, 7}, 0, 7},  // unknown length keeps the range
        {{0, 0}, 0, 0},
        {{10, kMax}, 1000, 990},  // start + length would wrap to 9
        {{1ULL << 63, (1ULL << 63) + 5}, 1000, 0},
        {{0, 0}, kMax, kMax},
        {{1, kMax - 1}, kMax, kMax - 1},  // exact fit at the top
        {{1, kMax}, kMax, kMax - 1},
        {{kMax, 0}, kMax, 0},
    };
    for (const ContentLengthRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.range.startRange) + "+" + std::to_string(row.range.length) + " of " +
                     std::to_string(row.length));
        TransferClientRecorder client;
        auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
        transfer->setRequestRange(row.range);
        // The length counts as known only after setContentLength is called, whatever range was
        // set.
        EXPECT_FALSE(transfer->isContentLengthKnown());
        transfer->setContentLength(row.length);
        EXPECT_TRUE(transfer->isContentLengthKnown());
        // The start is kept unchanged in every row; only the length is clipped.
        EXPECT_EQ(transfer->getRequestRange().startRange, row.range.startRange);
        EXPECT_EQ(transfer->getRequestRange().length, row.expectedLength);
    }
}

// Any range other than {0, 0} is a range transfer, and a valid range also needs a nonzero length,
// so {1, 0} is a range transfer but not a valid one.
TEST_F(TransferTest, RangeTransferOnlyForNonEmptyRange) {
    const struct {
        VeskRange range;
        bool rangeTransfer;
        bool validRange;
    } rows[] = {{{0, 0}, false, false}, {{0, 1}, true, true}, {{1, 0}, true, false}, {{kMax, kMax}, true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.range.startRange) + "+" + std::to_string(row.range.length));
        TransferClientRecorder client;
        auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
        transfer->setRequestRange(row.range);
        EXPECT_EQ(transfer->isRangeTransfer(), row.rangeTransfer);
        EXPECT_EQ(transfer->hasValidRequestRange(), row.validRange);
    }
}

// processHeaders copies the client's pairs to the output in order, with names and values
// untouched, but it matches names regardless of case. The lowercase content-type becomes the
// custom content type, and the uppercase ACCEPT-ENCODING turns off the compression request that
// the compression flag had turned on.
TEST_F(TransferTest, ClientHeadersSetContentTypeAndAcceptEncoding) {
    TransferClientRecorder client;
    auto transfer = makeSend(VESK_HTTP_VERB_POST, client, true);
    EXPECT_TRUE(transfer->shouldRequestCompression());
    Transfer::PairList out;
    transfer->processHeaders(
        {{"content-type", "text/plain"}, {"X-Other", "1"}, {"ACCEPT-ENCODING", "br"}, {"Content-MD5", "abc="}}, out);
    EXPECT_EQ(
        out,
        (Transfer::PairList{
            {"content-type", "text/plain"}, {"X-Other", "1"}, {"ACCEPT-ENCODING", "br"}, {"Content-MD5", "abc="}}));
    EXPECT_EQ(transfer->getCustomContentType(), "text/plain");
    // The client asked for its own encoding: the engine must not add another.
    EXPECT_FALSE(transfer->shouldRequestCompression());
}

// Without client headers the list is empty on each call, and no custom content type is recorded.
TEST_F(TransferTest, NoClientHeadersGiveAnEmptyListEveryTime) {
    TransferClientRecorder client;
    auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
    EXPECT_TRUE(transfer->getRequestHeaders().empty());
    EXPECT_TRUE(transfer->getRequestHeaders().empty());
    EXPECT_EQ(transfer->getCustomContentType(), "");
}

// Only a name equal to Content-Length, in any case, is read. The value may have surrounding spaces
// but must otherwise be all digits and fit in 64 bits: UINT64_MAX is taken, one more is refused,
// and so are a sign, trailing letters and an empty value. A refused header leaves the length
// unknown and the range length at 0.
TEST_F(TransferTest, ContentLengthHeaderIsReadStrictly) {
    const struct {
        const char* name;
        const char* value;
        bool taken;
        uint64_t length;
    } rows[] = {
        {"Content-Length", "10", true, 10},
        {"content-length", "10", true, 10},
        {"CONTENT-LENGTH", " 42 ", true, 42},
        {"Content-Length", "0", true, 0},
        {"Content-Length", "18446744073709551615", true, kMax},
        {"Content-Length", "18446744073709551616", false, 0},
        {"Content-Length", "-1", false, 0},
        {"Content-Length", "12abc", false, 0},
        {"Content-Length", "", false, 0},
        {"X-Content-Length", "10", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": '" + row.value + "'");
        TransferClientRecorder client;
        auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
        transfer->processResponseHeader(nullptr, {row.name, row.value});
        EXPECT_EQ(transfer->isContentLengthKnown(), row.taken);
        EXPECT_EQ(transfer->getRequestRange().length, row.length);
    }
}

// Request ids are logged at trace level with the URL cut at its query, so no signature appears. An
// Azure id alone makes a line, the AWS pair makes one line with both ids, and an x-amz-id-2
// without a request id is not logged.
TEST_F(TransferTest, StoreRequestIdsAreLoggedWithoutTheQuery) {
    vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
    TransferClientRecorder client;
    auto transfer = makeSend(VESK_HTTP_VERB_PUT, client);
    transfer->processResponseHeaders(nullptr, {{"X-MS-Request-Id", "r-1"}}, false,
                                     "https://store.example/blob?sig=SECRET&comp=block");
    transfer->processResponseHeaders(nullptr, {{"x-amz-id-2", "a2"}, {"x-amz-request-id", "q1"}}, false,
                                     "https://s3.example/key?X-Amz-Signature=SECRET");
    transfer->processResponseHeaders(nullptr, {{"x-amz-id-2", "lonely"}}, false, "https://s3.example/other");
    // Waits until the AWS line appears before checking the others, so lines written after the
    // calls return are still seen.
    ASSERT_TRUE(testsupport::eventually([&] { return log.anyContains("aws x-amz-request-id: q1"); }));
    EXPECT_TRUE(log.anyContains("Component Chunk URL: https://store.example/blob, azure x-ms-request-id: r-1"));
    EXPECT_TRUE(
        log.anyContains("Component Chunk URL: https://s3.example/key, aws x-amz-id-2: a2, aws x-amz-request-id: q1"));
    EXPECT_FALSE(log.anyContains("SECRET"));
    EXPECT_FALSE(log.anyContains("lonely"));
}

// Two scripted requests are listed as active work. Each filterHttpStatus(200) counts one response,
// and only when the responses match the active count do all of them have one. cancelActiveWork
// stops each listed request once. Deleting a listed request removes it along with one counted
// response, so once both are gone both counts are 0.
TEST_F(TransferTest, ActiveWorkIsStoppedInOrderAndCountedWithResponses) {
    TransferClientRecorder client;
    auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
    auto first = new vesktest::ScriptedRequest(transfer, scene_);
    auto second = new vesktest::ScriptedRequest(transfer, scene_);
    transfer->addActiveWork(first);
    transfer->addActiveWork(second);
    EXPECT_EQ(transfer->getActiveWorkCount(), 2u);
    EXPECT_FALSE(transfer->haveResponsesForAllActiveWork());
    transfer->filterHttpStatus(200);
    EXPECT_FALSE(transfer->haveResponsesForAllActiveWork());
    transfer->filterHttpStatus(200);
    EXPECT_TRUE(transfer->haveResponsesForAllActiveWork());
    transfer->cancelActiveWork();
    EXPECT_EQ(scene_->stops(), 2);
    transfer->deleteActiveWork(first);
    EXPECT_EQ(transfer->getActiveWorkCount(), 1u);
    EXPECT_EQ(transfer->getResponsesFromActiveWork(), 1u);
    transfer->deleteActiveWork(second);
    // Deleting work that was never added changes neither count.
    transfer->deleteActiveWork(new vesk::NullWork(transfer));  // not listed: still disposed of
    EXPECT_EQ(transfer->getActiveWorkCount(), 0u);
    EXPECT_EQ(transfer->getResponsesFromActiveWork(), 0u);
}

// Only the first pause call reports true, and the second changes nothing visible. resetIsPausing
// clears the pausing state but not the auto-resume answer, which stays false throughout.
TEST_F(TransferTest, PauseReportsOnlyTheFirstAndKeepsAutoResume) {
    TransferClientRecorder client;
    auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
    EXPECT_TRUE(transfer->pause(true));
    EXPECT_FALSE(transfer->pause(false));
    EXPECT_TRUE(transfer->isPausing());
    EXPECT_FALSE(transfer->shouldAutoResume());
    transfer->resetIsPausing();
    EXPECT_FALSE(transfer->isPausing());
    EXPECT_FALSE(transfer->shouldAutoResume());
}

}  // namespace

namespace {

// The engine's network-stack setting is read when the transfer is made: flipping it right after
// creation does not change the transfer's answer, for either value.
TEST_F(TransferTest, NetworkStackChoiceIsTakenOnceAtCreation) {
    TransferClientRecorder client;
    for (const bool useSessionStack : {true, false}) {
        SCOPED_TRACE(useSessionStack);
        engine_->setMacNetworkStack(useSessionStack);
        auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
        engine_->setMacNetworkStack(!useSessionStack);
        EXPECT_EQ(transfer->getTryNSUrlImplementationEnabled(), useSessionStack);
    }
}

// The transfer reports the engine's active-transfer limit and its persistent-connection flag, with
// nonzero read as true, and it refers to the engine's own shared connection object, as the address
// comparison shows.
TEST_F(TransferTest, ConnectionSettingsComeFromTheEngineConfiguration) {
    TransferClientRecorder client;
    auto transfer = makeSend(VESK_HTTP_VERB_GET, client);
    const vesk_configuration* configuration = engine_->getConfiguration();
    EXPECT_EQ(transfer->getActiveTransferLimit(), configuration->activeTransferLimit);
    EXPECT_EQ(transfer->usePersistentConnections(), configuration->usePersistentConnections != 0);
    EXPECT_EQ(&transfer->getSharedConnection(), &engine_->getSharedConnection());
}

// The file-handle mutex is the transfer's own, one object for all its sinks: the same on every
// call, another for another transfer, shared so that a sink may outlive the transfer, and
// recursive so that a sink may take it while its caller holds it.
TEST_F(TransferTest, EachTransferHasOneFileHandleMutexOfItsOwn) {
    TransferClientRecorder client;
    auto first = makeSend(VESK_HTTP_VERB_GET, client);
    auto second = makeSend(VESK_HTTP_VERB_GET, client);
    std::shared_ptr<vesk::Mutex> mutex = first->getFileHandleMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(first->getFileHandleMutex().get(), mutex.get());
    EXPECT_NE(second->getFileHandleMutex().get(), mutex.get());
    {
        vesk::MutexGuard outer(*mutex);
        EXPECT_TRUE(mutex->try_lock());
        mutex->unlock();
    }
    std::weak_ptr<vesk::Mutex> watch = mutex;
    first.reset();
    EXPECT_FALSE(watch.expired()) << "a sink holding it keeps it after the transfer is gone";
    mutex.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
