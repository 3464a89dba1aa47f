#include "vesk/xplat/transfers/ChunkedTransfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/transfers/ScriptedChunkedTransfer.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using vesk::ChunkedTransfer;
using vesk::VeskNumberedRange;
using vesktest::ChunkedEngine;
using vesktest::ChunkPlan;
using vesktest::RequestScene;
using vesktest::RequestScript;
using vesktest::ScriptedChunkedTransfer;
using vesktest::TransferClientRecorder;

constexpr uint64_t kMiB = 1024 * 1024;

struct Chunk {
    uint64_t start;
    uint64_t length;
    int32_t number;
    bool operator==(const Chunk& other) const {
        return start == other.start && length == other.length && number == other.number;
    }
};

std::ostream& operator<<(std::ostream& out, const Chunk& chunk) {
    return out << "{" << chunk.start << ", " << chunk.length << ", " << chunk.number << "}";
}

std::vector<Chunk> drain(ChunkedTransfer& transfer) {
    std::vector<Chunk> out;
    VeskNumberedRange range;
    while (transfer.getNextNumberedRange(range)) {
        out.push_back(Chunk{range.startRange, range.length, range.chunkNumber});
    }
    return out;
}

// A transfer made by an engine but never submitted, for the range operations.
struct LooseTransfer {
    explicit LooseTransfer(uint64_t chunkSize) : engine(std::make_shared<RequestScene>(), ChunkPlan{}, chunkSize) {}
    std::shared_ptr<ScriptedChunkedTransfer> make(uint64_t start, uint64_t length) {
        return engine.factory->make(*engine.handle, start, length, &client);
    }
    TransferClientRecorder client;
    ChunkedEngine engine;
};

struct RangeRow {
    const char* name;
    uint64_t chunkSize;
    uint64_t start;
    uint64_t length;
    bool takeFirstRange;  // getFirstByteRange before the calculation
    bool checkDownloadedLength;
    bool afterFirstChunk;
    uint64_t downloadedLength;  // 0: not known
    std::vector<Chunk> expectFirst;
    std::vector<Chunk> expectQueued;
};

TEST(ChunkedTransferTest, CalculateByteRangesCutsTheRequestRange) {
    testsupport::ScopedHome home;
    const RangeRow rows[] = {
        // clang-format off
        {"5 MiB in 2 MiB chunks", 2 * kMiB, 0, 5 * kMiB, false, false, false, 0, {},
         {{0, 2 * kMiB, 0}, {2 * kMiB, 2 * kMiB, 1}, {4 * kMiB, 1 * kMiB, 2}}},
        {"after a first range", 2 * kMiB, 0, 5 * kMiB, true, false, true, 0, {{0, 2 * kMiB, 0}},
         {{2 * kMiB, 2 * kMiB, 1}, {4 * kMiB, 1 * kMiB, 2}}},
        {"length 0 is one open range", 2 * kMiB, 0, 0, false, false, false, 0, {}, {{0, 0, 0}}},
        {"an exact multiple has no remainder", 100, 0, 300, false, false, false, 0, {},
         {{0, 100, 0}, {100, 100, 1}, {200, 100, 2}}},
        {"one byte over is a last range of one byte", 100, 0, 301, false, false, false, 0, {},
         {{0, 100, 0}, {100, 100, 1}, {200, 100, 2}, {300, 1, 3}}},
        {"smaller than a chunk", 100, 0, 42, false, false, false, 0, {}, {{0, 42, 0}}},
        {"a first range that is everything", 100, 0, 80, true, false, true, 0, {{0, 100, 0}}, {}},
        {"after a first range, from an offset", 2000, 1000, 5000, true, false, true, 0, {{1000, 2000, 0}},
         {{3000, 2000, 1}, {5000, 1000, 2}}},
        {"after a first range that was never taken", 100, 0, 500, false, false, true, 0, {}, {}},
        {"the first response brought everything", 100, 0, 500, false, true, false, 500, {}, {}},
        {"the first response brought a part", 100, 0, 500, false, true, false, 100, {},
         {{0, 100, 0}, {100, 100, 1}, {200, 100, 2}, {300, 100, 3}, {400, 100, 4}}},
        {"unknown length after a first range", 100, 700, 0, true, false, true, 0, {{700, 100, 0}}, {{800, 0, 0}}},
        // clang-format on
    };
    for (const RangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::AssertRecorder asserts;
        LooseTransfer loose(row.chunkSize);
        auto transfer = loose.make(row.start, row.length);
        std::vector<Chunk> first;
        if (row.takeFirstRange) {
            VeskNumberedRange range;
            transfer->getFirstByteRange(range);
            first.push_back(Chunk{range.startRange, range.length, range.chunkNumber});
        }
        if (row.downloadedLength != 0) {
            transfer->setDownloadedLength(row.downloadedLength);
        }
        {
            vesk::MutexGuard guard(transfer->stateMutex());
            transfer->calculateByteRanges(row.checkDownloadedLength, row.afterFirstChunk);
        }
        EXPECT_EQ(first, row.expectFirst);
        EXPECT_EQ(transfer->getNumberOfChunksRemaining(), row.expectQueued.size());
        EXPECT_EQ(transfer->hasMoreByteRanges(), !row.expectQueued.empty());
        EXPECT_EQ(drain(*transfer), row.expectQueued);
        EXPECT_FALSE(transfer->hasNumberedRanges());
        EXPECT_TRUE(asserts.failed().empty());
        EXPECT_FALSE(transfer->hasError());
    }
}

// A range is produced only when it is handed out: a range of a billion chunks costs nothing, and
// one that cannot be numbered or reaches past the largest offset is refused with
// VESK_ERROR_OPERATION_ERROR.
TEST(ChunkedTransferTest, RangesAreProducedAsTheyAreHandedOut) {
    testsupport::ScopedHome home;
    LooseTransfer loose(1024);
    auto huge = loose.make(0, uint64_t{1} << 40);
    {
        vesk::MutexGuard guard(huge->stateMutex());
        huge->calculateByteRanges(false, false);
    }
    EXPECT_EQ(huge->getNumberOfChunksRemaining(), uint32_t{1} << 30);
    VeskNumberedRange range;
    ASSERT_TRUE(huge->getNextNumberedRange(range));
    EXPECT_EQ(Chunk({range.startRange, range.length, range.chunkNumber}), Chunk({0, 1024, 0}));
    ASSERT_TRUE(huge->getNextNumberedRange(range));
    EXPECT_EQ(Chunk({range.startRange, range.length, range.chunkNumber}), Chunk({1024, 1024, 1}));
    EXPECT_EQ(huge->getNumberOfChunksRemaining(), (uint32_t{1} << 30) - 2);

    struct Refused {
        const char* name;
        uint64_t chunkSize;
        uint64_t start;
        uint64_t length;
    };
    const Refused rows[] = {
        {"more chunks than a chunk number holds", 1, 0, uint64_t{1} << 33},
        {"beyond the largest offset", 100, 0, std::numeric_limits<uint64_t>::max()},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        LooseTransfer other(row.chunkSize);
        auto transfer = other.make(row.start, row.length);
        if (row.start != 0) {
            VeskNumberedRange first;
            transfer->getFirstByteRange(first);
        }
        {
            vesk::MutexGuard guard(transfer->stateMutex());
            transfer->calculateByteRanges(false, row.start != 0);
        }
        EXPECT_FALSE(transfer->hasNumberedRanges());
        ASSERT_TRUE(transfer->hasError());
        EXPECT_EQ(transfer->getLastError()->getCode(), VESK_ERROR_OPERATION_ERROR);
    }
    // A start so close to the end that the range would wrap.
    LooseTransfer wrapping(100);
    auto transfer = wrapping.make(std::numeric_limits<uint64_t>::max() - 10, 100);
    {
        vesk::MutexGuard guard(transfer->stateMutex());
        transfer->calculateByteRanges(false, true);
    }
    EXPECT_FALSE(transfer->hasNumberedRanges());
    EXPECT_TRUE(transfer->hasError());
}

struct PutBackRow {
    const char* name;
    int taken;                      // ranges taken from the five queued (0..4) before putting back
    std::vector<Chunk> putBack;     // in this order
    std::vector<int32_t> expected;  // the chunk numbers handed out afterwards
    std::vector<uint64_t> expectedStarts;
};

TEST(ChunkedTransferTest, AddNumberedRangeKeepsTheRangesInChunkOrder) {
    testsupport::ScopedHome home;
    const PutBackRow rows[] = {
        {"into an empty queue, out of order",
         5,
         {{300, 100, 3}, {100, 100, 1}, {200, 100, 2}},
         {1, 2, 3},
         {100, 200, 300}},
        {"before the ranges still to come", 3, {{100, 100, 1}}, {1, 3, 4}, {100, 300, 400}},
        {"several, lowest first",
         3,
         {{200, 100, 2}, {0, 100, 0}, {100, 100, 1}},
         {0, 1, 2, 3, 4},
         {0, 100, 200, 300, 400}},
        {"after the ranges still to come", 3, {{900, 100, 9}}, {3, 4, 9}, {300, 400, 900}},
        {"before a queued range of the same number", 3, {{777, 100, 3}}, {3, 3, 4}, {777, 300, 400}},
        {"the later of two equal numbers goes first", 5, {{1, 100, 2}, {2, 100, 2}}, {2, 2}, {2, 1}},
        {"a range that is no chunk goes first", 4, {{0, 2, -1}}, {-1, 4}, {0, 400}},
    };
    for (const PutBackRow& row : rows) {
        SCOPED_TRACE(row.name);
        LooseTransfer loose(100);
        auto transfer = loose.make(0, 500);
        {
            vesk::MutexGuard guard(transfer->stateMutex());
            transfer->calculateByteRanges(false, false);
        }
        VeskNumberedRange range;
        for (int i = 0; i < row.taken; ++i) {
            ASSERT_TRUE(transfer->getNextNumberedRange(range));
            EXPECT_EQ(range.chunkNumber, i);
        }
        for (const Chunk& chunk : row.putBack) {
            transfer->addNumberedRange(VeskNumberedRange(chunk.start, chunk.length, chunk.number));
        }
        EXPECT_EQ(transfer->getNumberOfChunksRemaining(), row.expected.size());
        std::vector<int32_t> numbers;
        std::vector<uint64_t> starts;
        for (const Chunk& chunk : drain(*transfer)) {
            numbers.push_back(chunk.number);
            starts.push_back(chunk.start);
        }
        EXPECT_EQ(numbers, row.expected);
        EXPECT_EQ(starts, row.expectedStarts);
    }
}

TEST(ChunkedTransferTest, StateNamesAndChunkSize) {
    EXPECT_STREQ(ChunkedTransfer::stateStr(ChunkedTransfer::TRANSFER_STATE_INIT), "TRANSFER_STATE_INIT");
    EXPECT_STREQ(ChunkedTransfer::stateStr(ChunkedTransfer::TRANSFER_STATE_PAUSING), "TRANSFER_STATE_PAUSING");
    EXPECT_STREQ(ChunkedTransfer::stateStr(ChunkedTransfer::TRANSFER_STATE_FINISHED), "TRANSFER_STATE_FINISHED");
    EXPECT_STREQ(ChunkedTransfer::stateStr(15), "unknown");
    testsupport::ScopedHome home;
    LooseTransfer chunking(4096);
    EXPECT_EQ(chunking.make(0, 100000)->calculateChunkSize(), 4096u);
    // Without chunking the whole range is one chunk.
    ChunkPlan whole;
    whole.wholeBody = true;
    ChunkedEngine engine(std::make_shared<RequestScene>(), whole, 4096);
    TransferClientRecorder client;
    EXPECT_EQ(engine.factory->make(*engine.handle, 0, 100000, &client)->calculateChunkSize(), 100000u);
}

// The client's chunk headers are asked with the request's chunk type and number, and handled as the
// transfer's own headers are (a Content-Type among them becomes the custom content type).
TEST(ChunkedTransferTest, ChunkHeadersComeFromTheClientWithTheChunkType) {
    testsupport::ScopedHome home;
    LooseTransfer loose(100);
    loose.client.setChunkHeaders({{"X-Part", "yes"}, {"content-type", "application/x-part"}});
    auto transfer = loose.make(0, 300);
    vesk::Transfer::PairList headers{{"Existing", "1"}};
    transfer->getChunkHeaders("https://store.example/part?sig=secret", 2, headers);
    const vesk::Transfer::PairList expected{
        {"Existing", "1"}, {"X-Part", "yes"}, {"content-type", "application/x-part"}};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(transfer->getCustomContentType(), "application/x-part");
    vesk::Transfer::PairList none;
    transfer->getChunkHeaders("https://store.example/finalise", static_cast<unsigned>(-1), none);
    const auto asks = loose.client.chunkHeaderAsks();
    ASSERT_EQ(asks.size(), 2u);
    // A transfer that has not started reports the type of a whole request.
    EXPECT_EQ(asks[0].type, VESK_CHUNK_TYPE_SERIAL);
    EXPECT_EQ(asks[0].chunkNumber, 2u);
    EXPECT_EQ(asks[0].url, "https://store.example/part?sig=secret");
    EXPECT_EQ(asks[1].chunkNumber, UINT32_MAX);

    // In a run, each request's headers are asked with its own type.
    auto scene = std::make_shared<RequestScene>();
    ChunkPlan plan;
    plan.initialise = true;
    plan.finalise = true;
    ChunkedEngine engine(scene, plan);
    TransferClientRecorder client;
    ASSERT_NE(engine.start(client, 0, 200), vesk::NOTHING_ASYNC_TOKEN);
    ASSERT_TRUE(client.waitForFinal());
    std::multiset<std::pair<int, uint32_t>> seen;
    for (const auto& ask : client.chunkHeaderAsks()) {
        seen.insert({ask.type, ask.chunkNumber});
    }
    const std::multiset<std::pair<int, uint32_t>> want{{VESK_CHUNK_TYPE_INITIALISE, UINT32_MAX},
                                                       {VESK_CHUNK_TYPE_CHUNK, 0},
                                                       {VESK_CHUNK_TYPE_CHUNK, 1},
                                                       {VESK_CHUNK_TYPE_FINALISE, UINT32_MAX}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(client.completions(), 1);
}

RequestScript held(RequestScript script = {}) {
    script.holdBeforeResponse = true;
    return script;
}

RequestScript failing(vesk_error error = VESK_ERROR_NETWORK) {
    RequestScript script;
    script.status = 0;
    script.transportError = error;
    return script;
}

// A transfer of `length` bytes that begins with an initialise request, started on an engine of its
// own whose requests play `scene`; its client asks for every failed chunk again.
struct RetryingTransfer {
    RetryingTransfer(std::shared_ptr<RequestScene> requests, uint64_t length)
        : scene(std::move(requests)), engine(scene, [] {
              ChunkPlan plan;
              plan.initialise = true;
              return plan;
          }()) {
        client.setRetryAnswer(true);
        token = engine.start(client, 0, length);
    }

    std::shared_ptr<RequestScene> scene;
    TransferClientRecorder client;  // outlives the engine
    ChunkedEngine engine;
    unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
};

// Pause while three chunks run: two succeed, the third fails and the client asks for it again. The
// successes count, the failed range waits, one paused callback comes once all three have ended, and
// after the resume the failed range is sent again and the transfer completes.
TEST(ChunkedTransferTest, PauseWithThreeChunksRunningRollsTheFailedOneBack) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    auto scene = std::make_shared<RequestScene>();
    for (int chunk = 0; chunk < 3; ++chunk) {
        scene->setChunkScript(chunk, 1, held(chunk == 1 ? failing() : RequestScript{}));
    }
    RetryingTransfer run(scene, 300);
    ChunkedEngine& engine = run.engine;
    TransferClientRecorder& client = run.client;
    const unsigned long token = run.token;
    ASSERT_NE(token, vesk::NOTHING_ASYNC_TOKEN);
    ASSERT_TRUE(scene->waitForHeld(3));
    ASSERT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
    scene->release();
    ASSERT_TRUE(client.waitForPaused());
    ASSERT_TRUE(testsupport::eventually([&] { return scene->ended() == 4; }));
    // Nothing new went out while paused: the initialise request and the three chunks.
    EXPECT_EQ(scene->made(), 4);
    EXPECT_EQ(client.finals(), 0);
    auto transfer = engine.factory->lastMade();
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::TRANSFER_STATE_TRANSFERRING_CHUNKS);
    EXPECT_EQ(transfer->getNumberOfChunksRemaining(), 1u);

    unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
    ASSERT_EQ(veskResume(engine.handle, token, nullptr, &resumed), VESK_ERROR_NONE);
    EXPECT_EQ(resumed, token);
    ASSERT_TRUE(client.waitForFinal());
    EXPECT_EQ(client.completions(), 1);
    EXPECT_EQ(client.paused(), 1);
    const auto made = scene->madeRequests();
    ASSERT_EQ(made.size(), 5u);
    EXPECT_EQ(made.back().range.chunkNumber, 1);
    EXPECT_EQ(made.back().range.startRange, 100u);
    EXPECT_EQ(made.back().range.length, 100u);
    EXPECT_EQ(made.back().attempt, 2);
    const auto asks = client.retryAsks();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].type, VESK_CHUNK_TYPE_CHUNK);
    EXPECT_EQ(asks[0].chunkNumber, 1u);
    EXPECT_EQ(asks[0].error, VESK_ERROR_NETWORK);
    EXPECT_TRUE(asserts.failed().empty());
}

struct RetryRow {
    const char* name;
    RequestScript failure;
    vesk_http_status askedStatus;
    std::string askedMessage;
};

// A failed chunk whose retry the client accepts is sent again: the transfer pauses and resumes by
// itself, without a paused callback, and ends with one completion.
TEST(ChunkedTransferTest, AnAcceptedRetrySendsTheRangeAgain) {
    testsupport::ScopedHome home;
    RequestScript httpFailure;
    httpFailure.status = 503;
    const RetryRow rows[] = {
        {"transport failure", failing(VESK_ERROR_TIMEOUT), 0, ""},
        {"HTTP failure", httpFailure, 503, "scripted error body"},
    };
    for (const RetryRow& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::AssertRecorder asserts;
        auto scene = std::make_shared<RequestScene>();
        scene->setChunkScript(1, 1, row.failure);
        ChunkPlan plan;
        plan.initialise = true;
        ChunkedEngine engine(scene, plan);
        TransferClientRecorder client;
        client.setRetryAnswer(true);
        ASSERT_NE(engine.start(client, 0, 300), vesk::NOTHING_ASYNC_TOKEN);
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.completions(), 1);
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.paused(), 0);
        int sends = 0;
        for (const auto& made : scene->madeRequests()) {
            if (made.range.chunkNumber == 1) {
                ++sends;
                EXPECT_EQ(made.range.startRange, 100u);
                EXPECT_EQ(made.range.length, 100u);
            }
        }
        EXPECT_EQ(sends, 2);
        EXPECT_EQ(scene->made(), 5);
        const auto asks = client.retryAsks();
        ASSERT_EQ(asks.size(), 1u);
        EXPECT_EQ(asks[0].chunkNumber, 1u);
        EXPECT_EQ(asks[0].status, row.askedStatus);
        EXPECT_EQ(asks[0].message, row.askedMessage);
        // One status line, of a success, at the end.
        ASSERT_EQ(client.statusLines().size(), 1u);
        EXPECT_EQ(client.statusLines()[0], 200);
        EXPECT_TRUE(asserts.failed().empty());
    }
}

// A chunk that fails without a retry while another still runs: the error is reported once, when
// the other has ended too, never while it still runs.
TEST(ChunkedTransferTest, AnErrorIsReportedOnlyWhenEveryChunkHasEnded) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    auto scene = std::make_shared<RequestScene>();
    RequestScript fails = failing(VESK_ERROR_NETWORK);
    fails.holdBeforeResponse = true;
    scene->setChunkScript(0, 1, fails);
    RequestScript slow;
    slow.holdAfterResponse = true;
    slow.ignoresStop = true;  // the stop that the error sends does not end it before its gate opens
    slow.gate = 1;
    scene->setChunkScript(1, 1, slow);
    ChunkPlan plan;
    plan.initialise = true;
    ChunkedEngine engine(scene, plan);
    TransferClientRecorder client;  // declines retries
    ASSERT_NE(engine.start(client, 0, 200), vesk::NOTHING_ASYNC_TOKEN);
    ASSERT_TRUE(scene->waitForHeld(2));
    auto transfer = engine.factory->lastMade();
    ASSERT_NE(transfer, nullptr);
    scene->release(0);
    // Chunk 0 has failed and been taken back; chunk 1 still runs.
    ASSERT_TRUE(testsupport::eventually([&] { return transfer->getActiveWorkCount() == 1; }));
    EXPECT_EQ(client.finals(), 0);
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::TRANSFER_STATE_FINISHING);
    EXPECT_GE(scene->stops(), 1);
    scene->release(1);
    ASSERT_TRUE(client.waitForFinal());
    EXPECT_EQ(client.errors(), 1);
    EXPECT_EQ(client.finals(), 1);
    EXPECT_EQ(client.errorCode(), VESK_ERROR_NETWORK);
    EXPECT_EQ(client.retryAsks().size(), 1u);
    ASSERT_TRUE(testsupport::eventually([&] { return transfer->isFinished(); }));
    EXPECT_TRUE(asserts.failed().empty());
}

// One chunk after an initialise request, whose first attempt plays `script`; the client asks for
// failed chunks again. Started, and waiting until a request stops at its hold.
struct OneRetriedChunk {
    explicit OneRetriedChunk(RequestScript script) : scene(std::make_shared<RequestScene>()) {
        scene->setChunkScript(0, 1, std::move(script));
        ChunkPlan plan;
        plan.initialise = true;
        engine = std::make_unique<ChunkedEngine>(scene, plan);
        client.setRetryAnswer(true);
        token = engine->start(client, 0, 100);
        EXPECT_NE(token, vesk::NOTHING_ASYNC_TOKEN);
        EXPECT_TRUE(scene->waitAtHold());
    }
    int sendsOfChunk0() const {
        int sends = 0;
        for (const auto& made : scene->madeRequests()) {
            sends += made.range.chunkNumber == 0 ? 1 : 0;
        }
        return sends;
    }

    std::shared_ptr<RequestScene> scene;
    TransferClientRecorder client;  // outlives the engine
    std::unique_ptr<ChunkedEngine> engine;
    unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
};

struct PauseOrderRow {
    const char* name;
    bool clientPausesFirst;
};

// A client pause and a chunk retry's automatic pause meet: whichever comes first, the client's pause
// wins. The client gets one paused callback, the transfer waits for its resume, and the failed
// range goes out again only then.
TEST(ChunkedTransferTest, AClientPauseWinsOverARetrysAutoResume) {
    testsupport::ScopedHome home;
    const PauseOrderRow rows[] = {
        {"client pause, then the retry", true},
        {"the retry's pause, then the client's", false},
    };
    for (const PauseOrderRow& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::AssertRecorder asserts;
        RequestScript fails = failing();
        fails.holdBeforeResponse = row.clientPausesFirst;
        fails.holdAfterFailure = !row.clientPausesFirst;
        OneRetriedChunk run(fails);
        if (!row.clientPausesFirst) {
            ASSERT_EQ(run.client.retryAsks().size(), 1u);
        }
        ASSERT_EQ(veskPause(run.engine->handle, run.token), VESK_ERROR_NONE);
        run.scene->release();
        ASSERT_TRUE(run.client.waitForPaused());
        ASSERT_TRUE(testsupport::eventually([&] { return run.scene->ended() == 2; }));
        // It stays paused: resuming it is the client's to do, and nothing was sent again.
        EXPECT_EQ(run.scene->made(), 2);
        EXPECT_EQ(run.client.finals(), 0);
        unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
        ASSERT_TRUE(testsupport::eventually([&] {
            return veskResume(run.engine->handle, run.token, nullptr, &resumed) == VESK_ERROR_NONE;
        }));
        ASSERT_TRUE(run.client.waitForFinal());
        EXPECT_EQ(run.client.completions(), 1);
        EXPECT_EQ(run.client.paused(), 1);
        EXPECT_EQ(run.scene->made(), 3);
        EXPECT_EQ(run.sendsOfChunk0(), 2);
        EXPECT_TRUE(asserts.failed().empty());
    }
}

// A transfer paused before it was given any work sends nothing: its paused callback comes from an
// empty unit, and after the resume it runs from its start.
TEST(ChunkedTransferTest, APauseBeforeTheFirstRequestSendsNothing) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    auto scene = std::make_shared<RequestScene>();
    scene->setChunkScript(-1, 1, held());  // the first transfer's initialise request keeps the only worker
    ChunkPlan plan;
    plan.initialise = true;
    ChunkedEngine engine(std::make_shared<vesktest::ScriptedChunkedFactory>(scene, plan), 100, 4, 1);
    TransferClientRecorder first;
    TransferClientRecorder second;
    ASSERT_NE(engine.start(first, 0, 300), vesk::NOTHING_ASYNC_TOKEN);
    ASSERT_TRUE(scene->waitAtHold());
    const unsigned long token = engine.start(second, 0, 300);
    ASSERT_NE(token, vesk::NOTHING_ASYNC_TOKEN);
    ASSERT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
    scene->release();
    ASSERT_TRUE(first.waitForFinal());
    ASSERT_TRUE(second.waitForPaused());
    EXPECT_EQ(first.completions(), 1);
    // Only the first transfer's initialise request and its three chunks went out.
    EXPECT_EQ(scene->made(), 4);
    unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
    ASSERT_TRUE(testsupport::eventually([&] {
        return veskResume(engine.handle, token, nullptr, &resumed) == VESK_ERROR_NONE;
    }));
    ASSERT_TRUE(second.waitForFinal());
    EXPECT_EQ(second.completions(), 1);
    EXPECT_EQ(second.paused(), 1);
    EXPECT_EQ(scene->made(), 8);
    EXPECT_TRUE(asserts.failed().empty());
}

// A transfer that finds nothing to send when it starts ends through an empty unit and leaves the
// engine: with one transfer served at a time, the next one is served after it.
TEST(ChunkedTransferTest, ATransferWithNothingToSendEndsAndLeavesTheEngine) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    ChunkPlan plan;
    plan.nothingToSend = true;
    auto scene = std::make_shared<RequestScene>();
    ChunkedEngine engine(std::make_shared<vesktest::ScriptedChunkedFactory>(scene, plan), 100, 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        TransferClientRecorder client;
        const unsigned long token = engine.start(client, 0, 300);
        ASSERT_NE(token, vesk::NOTHING_ASYNC_TOKEN);
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.completions(), 1);
        ASSERT_TRUE(testsupport::eventually([&] {
            return veskCancel(engine.handle, token) == VESK_ERROR_INVALID_PARAMETERS;
        }));
    }
    EXPECT_EQ(scene->made(), 0);
    EXPECT_TRUE(asserts.failed().empty());
}

// A resume can overtake the automatic pause of an accepted retry before the failed request has
// ended: the failed chunk is still sent again, never counted as done.
TEST(ChunkedTransferTest, ARetriedChunkIsSentAgainWhenAResumeOvertakesItsPause) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    RequestScript fails = failing();
    fails.holdAfterFailure = true;
    OneRetriedChunk run(fails);
    ASSERT_EQ(run.client.retryAsks().size(), 1u);
    unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
    veskResume(run.engine->handle, run.token, nullptr, &resumed);
    run.scene->release();
    ASSERT_TRUE(run.client.waitForFinal());
    EXPECT_EQ(run.client.completions(), 1);
    EXPECT_EQ(run.client.paused(), 0);
    EXPECT_EQ(run.sendsOfChunk0(), 2);
    EXPECT_TRUE(asserts.failed().empty());
}

// A retried chunk is rolled back while its automatic pause waits for another chunk, and the
// client's resume comes before that chunk ends: nothing comes to rest, and the range put back
// still goes out again once the other chunk has ended, never left waiting for ever.
TEST(ChunkedTransferTest, ARangeRolledBackWhileAnotherChunkRunsGoesOutAfterAResumeThatOvertookThePause) {
    testsupport::ScopedHome home;
    vesktest::AssertRecorder asserts;
    auto scene = std::make_shared<RequestScene>();
    RequestScript fails = failing();
    fails.holdBeforeResponse = true;
    scene->setChunkScript(0, 1, fails);
    RequestScript slow = held();
    slow.gate = 1;
    scene->setChunkScript(1, 1, slow);
    RetryingTransfer run(scene, 200);
    ChunkedEngine& engine = run.engine;
    TransferClientRecorder& client = run.client;
    ASSERT_NE(run.token, vesk::NOTHING_ASYNC_TOKEN);
    ASSERT_TRUE(scene->waitForHeld(2));
    auto transfer = engine.factory->lastMade();
    ASSERT_NE(transfer, nullptr);
    scene->release(0);
    // Chunk 0 failed, was retried and rolled back; chunk 1 still runs.
    ASSERT_TRUE(testsupport::eventually([&] { return transfer->getActiveWorkCount() == 1 && scene->ended() == 2; }));
    EXPECT_EQ(transfer->getNumberOfChunksRemaining(), 1u);
    unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
    veskResume(engine.handle, run.token, nullptr, &resumed);
    scene->release(1);
    ASSERT_TRUE(client.waitForFinal());
    EXPECT_EQ(client.completions(), 1);
    EXPECT_EQ(client.paused(), 0);
    int sends = 0;
    for (const auto& made : scene->madeRequests()) {
        sends += made.range.chunkNumber == 0 ? 1 : 0;
    }
    EXPECT_EQ(sends, 2);
    EXPECT_TRUE(asserts.failed().empty());
}

// How the client acts on a transfer whose `held` request waits at its gate.
enum class Act {
    Complete,     // lets it go on
    Cancel,       // cancels it while it waits
    PauseResume,  // pauses, lets it go on, and resumes once the paused callback came
    PauseCancel,  // pauses, lets it go on, and cancels once the paused callback came
};

constexpr int kNoHold = -2;

struct Scenario {
    ChunkPlan plan;
    uint64_t length = 300;    // in chunks of 100 bytes
    int heldChunk = kNoHold;  // the request that waits: its chunk number, -1 for one without a range
    int heldAttempt = 1;
    bool heldFails = false;  // it then fails (a chunk is retried at the client's word)
    Act act = Act::Complete;
};

struct RunResult {
    int completions = 0;
    int cancellations = 0;
    int errors = 0;
    int paused = 0;
    std::set<std::pair<std::string, std::string>> moves;
    std::vector<std::string> failedAssertions;
    // The state the transfer rested in when its paused callback came.
    uint32_t stateWhenPaused = ChunkedTransfer::TRANSFER_STATE_PAUSING;
};

// Runs `scenario` to its end and collects the state moves traced for the transfer.
RunResult run(const Scenario& scenario) {
    vesktest::AssertRecorder asserts;
    vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
    auto scene = std::make_shared<RequestScene>();
    const bool holds = scenario.heldChunk != kNoHold;
    if (holds) {
        RequestScript script;
        if (scenario.heldFails) {
            if (scenario.plan.chunks()) {
                script = failing();
            } else {
                // A request of a transfer that does not chunk fails quietly: the client has its status.
                script.status = 503;
            }
        }
        script.holdBeforeResponse = true;
        scene->setChunkScript(scenario.heldChunk, scenario.heldAttempt, script);
    }
    TransferClientRecorder client;
    client.setRetryAnswer(true);
    auto ownedEngine = std::make_unique<ChunkedEngine>(scene, scenario.plan);
    ChunkedEngine& engine = *ownedEngine;
    RunResult result;
    const unsigned long token = engine.start(client, 0, scenario.length);
    EXPECT_NE(token, vesk::NOTHING_ASYNC_TOKEN);
    auto transfer = engine.factory->lastMade();
    const auto notePausedState = [&] {
        if (transfer != nullptr) {
            result.stateWhenPaused = transfer->getState();
        }
    };
    if (holds) {
        EXPECT_TRUE(scene->waitAtHold());
        unsigned long resumed = vesk::NOTHING_ASYNC_TOKEN;
        switch (scenario.act) {
            case Act::Complete:
                scene->release();
                break;
            case Act::Cancel:
                EXPECT_EQ(veskCancel(engine.handle, token), VESK_ERROR_NONE);
                scene->release();
                break;
            case Act::PauseResume:
                EXPECT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
                scene->release();
                EXPECT_TRUE(client.waitForPaused());
                notePausedState();
                EXPECT_TRUE(testsupport::eventually([&] {
                    return veskResume(engine.handle, token, nullptr, &resumed) == VESK_ERROR_NONE;
                }));
                break;
            case Act::PauseCancel:
                EXPECT_EQ(veskPause(engine.handle, token), VESK_ERROR_NONE);
                scene->release();
                EXPECT_TRUE(client.waitForPaused());
                notePausedState();
                EXPECT_EQ(veskCancel(engine.handle, token), VESK_ERROR_NONE);
                break;
        }
    }
    EXPECT_TRUE(client.waitForFinal());
    EXPECT_TRUE(testsupport::eventually([&] { return transfer == nullptr || transfer->isFinished(); }));
    // A worker traces its moves once it has left the engine's locks: with the workers gone, every
    // move has been traced.
    transfer.reset();
    ownedEngine.reset();
    const std::string prefix = "ChunkedTransfer " + std::to_string(token) + ": ";
    for (const std::string& line : log.matching(prefix)) {
        const std::string move = line.substr(prefix.size());
        const size_t arrow = move.find(" -> ");
        if (arrow != std::string::npos) {
            result.moves.insert({move.substr(0, arrow), move.substr(arrow + 4)});
        }
    }
    result.completions = client.completions();
    result.cancellations = client.cancellations();
    result.errors = client.errors();
    result.paused = client.paused();
    result.failedAssertions = asserts.failed();
    return result;
}

ChunkPlan planWith(std::initializer_list<bool ChunkPlan::*> flags) {
    ChunkPlan plan;
    for (bool ChunkPlan::*flag : flags) {
        plan.*flag = true;
    }
    return plan;
}

Scenario scenario(std::initializer_list<bool ChunkPlan::*> flags, uint64_t length = 300, int heldChunk = kNoHold,
                  bool heldFails = false, Act act = Act::Complete, int heldAttempt = 1) {
    Scenario s;
    s.plan = planWith(flags);
    s.length = length;
    s.heldChunk = heldChunk;
    s.heldFails = heldFails;
    s.act = act;
    s.heldAttempt = heldAttempt;
    return s;
}

struct MoveRow {
    ChunkedTransfer::TRANSFER_STATE from;
    ChunkedTransfer::TRANSFER_STATE to;
    const char* how;
    Scenario scenario;
};

using S = ChunkedTransfer;
constexpr auto kInit = &ChunkPlan::initialise;
constexpr auto kInitCompletes = &ChunkPlan::initCompletes;
constexpr auto kSerialAfterInit = &ChunkPlan::serialAfterInit;
constexpr auto kWholeBody = &ChunkPlan::wholeBody;
constexpr auto kSerialAtStart = &ChunkPlan::serialAtStart;
constexpr auto kFirstAlone = &ChunkPlan::firstAlone;
constexpr auto kLastAlone = &ChunkPlan::lastAlone;
constexpr auto kFinalise = &ChunkPlan::finalise;

// Every move the state machine allows, each with a run that makes it. The run ends as its act says
// (a completion, or a cancellation for the cancelling acts), with one paused callback exactly when
// the client paused, and no move outside the allowed ones (which would raise an assertion).
TEST(ChunkedTransferTest, EveryMoveOfTheStateMachine) {
    testsupport::ScopedHome home;
    const MoveRow rows[] = {
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_WAITING_FOR_INIT, "an initialise request", scenario({kInit})},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK, "the first chunk alone",
         scenario({kFirstAlone})},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_TRANSFERRING_CHUNKS, "chunks at once", scenario({})},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_SERIAL, "one body, sent by the next hand-out",
         scenario({kSerialAtStart})},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_WAITING_SERIAL, "one body at once", scenario({kWholeBody})},
        {S::TRANSFER_STATE_INIT, S::TRANSFER_STATE_FINISHING, "cancelled while paused before its start",
         scenario({kInit}, 300, -1, true, Act::PauseCancel)},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_INIT, "a paused initialise request failed",
         scenario({kInit}, 300, -1, true, Act::PauseResume)},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK, "initialised, first alone",
         scenario({kInit, kFirstAlone})},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_TRANSFERRING_CHUNKS, "initialised", scenario({kInit})},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_SERIAL, "initialised for one body",
         scenario({kInit, kSerialAfterInit})},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_FINALISING,
         "the initialise request did everything, then finalise", scenario({kInit, kInitCompletes, kFinalise})},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_FINISHED, "the initialise request did everything",
         scenario({kInit, kInitCompletes})},
        {S::TRANSFER_STATE_WAITING_FOR_INIT, S::TRANSFER_STATE_FINISHING, "cancelled while initialising",
         scenario({kInit}, 300, -1, false, Act::Cancel)},
        {S::TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK, S::TRANSFER_STATE_WAITING_FIRST_CHUNK, "the first chunk goes",
         scenario({kFirstAlone})},
        {S::TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK, S::TRANSFER_STATE_FINISHING, "cancelled while paused before it",
         scenario({kFirstAlone}, 300, 0, true, Act::PauseCancel)},
        {S::TRANSFER_STATE_WAITING_FIRST_CHUNK, S::TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK, "it failed and is retried",
         scenario({kFirstAlone}, 300, 0, true)},
        {S::TRANSFER_STATE_WAITING_FIRST_CHUNK, S::TRANSFER_STATE_TRANSFERRING_CHUNKS, "more chunks follow",
         scenario({kFirstAlone}, 300)},
        {S::TRANSFER_STATE_WAITING_FIRST_CHUNK, S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK, "one chunk follows",
         scenario({kFirstAlone}, 200)},
        {S::TRANSFER_STATE_WAITING_FIRST_CHUNK, S::TRANSFER_STATE_FINALISING, "it was the only chunk, then finalise",
         scenario({kFirstAlone, kFinalise}, 100)},
        {S::TRANSFER_STATE_WAITING_FIRST_CHUNK, S::TRANSFER_STATE_FINISHED, "it was the only chunk",
         scenario({kFirstAlone}, 100)},
        {S::TRANSFER_STATE_WAITING_FIRST_CHUNK, S::TRANSFER_STATE_FINISHING, "cancelled while it runs",
         scenario({kFirstAlone}, 300, 0, false, Act::Cancel)},
        {S::TRANSFER_STATE_TRANSFERRING_CHUNKS, S::TRANSFER_STATE_WAITING_CHUNKS, "every chunk handed out",
         scenario({})},
        {S::TRANSFER_STATE_TRANSFERRING_CHUNKS, S::TRANSFER_STATE_FINISHING, "cancelled while paused between chunks",
         scenario({}, 300, 0, true, Act::PauseCancel)},
        {S::TRANSFER_STATE_WAITING_CHUNKS, S::TRANSFER_STATE_TRANSFERRING_CHUNKS, "the last chunk failed, retried",
         scenario({}, 100, 0, true)},
        {S::TRANSFER_STATE_WAITING_CHUNKS, S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK, "the last chunk goes alone",
         scenario({kLastAlone}, 300)},
        {S::TRANSFER_STATE_WAITING_CHUNKS, S::TRANSFER_STATE_FINALISING, "chunks done, then finalise",
         scenario({kFinalise})},
        {S::TRANSFER_STATE_WAITING_CHUNKS, S::TRANSFER_STATE_FINISHED, "chunks done", scenario({})},
        {S::TRANSFER_STATE_WAITING_CHUNKS, S::TRANSFER_STATE_FINISHING, "cancelled while the chunks run",
         scenario({}, 100, 0, false, Act::Cancel)},
        {S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK, S::TRANSFER_STATE_WAITING_LAST_CHUNK, "the last chunk goes",
         scenario({kLastAlone}, 200)},
        {S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK, S::TRANSFER_STATE_FINISHING, "cancelled while paused before it",
         scenario({kLastAlone}, 200, 1, true, Act::PauseCancel)},
        {S::TRANSFER_STATE_WAITING_LAST_CHUNK, S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK, "it failed while paused",
         scenario({kLastAlone}, 200, 1, true, Act::PauseResume)},
        {S::TRANSFER_STATE_WAITING_LAST_CHUNK, S::TRANSFER_STATE_FINALISING, "then finalise",
         scenario({kLastAlone, kFinalise}, 200)},
        {S::TRANSFER_STATE_WAITING_LAST_CHUNK, S::TRANSFER_STATE_FINISHED, "the last chunk done",
         scenario({kLastAlone}, 200)},
        {S::TRANSFER_STATE_WAITING_LAST_CHUNK, S::TRANSFER_STATE_FINISHING, "cancelled while it runs",
         scenario({kLastAlone}, 200, 1, false, Act::Cancel)},
        {S::TRANSFER_STATE_FINALISING, S::TRANSFER_STATE_WAITING_FINALISE, "the finalise request goes",
         scenario({kFinalise})},
        {S::TRANSFER_STATE_FINALISING, S::TRANSFER_STATE_FINISHING, "cancelled while paused before it",
         scenario({kFinalise}, 300, -1, true, Act::PauseCancel)},
        {S::TRANSFER_STATE_WAITING_FINALISE, S::TRANSFER_STATE_FINALISING, "it failed and is retried",
         scenario({kFinalise}, 300, -1, true)},
        {S::TRANSFER_STATE_WAITING_FINALISE, S::TRANSFER_STATE_FINISHED, "finalised", scenario({kFinalise})},
        {S::TRANSFER_STATE_WAITING_FINALISE, S::TRANSFER_STATE_FINISHING, "cancelled while it runs",
         scenario({kFinalise}, 300, -1, false, Act::Cancel)},
        {S::TRANSFER_STATE_SERIAL, S::TRANSFER_STATE_WAITING_SERIAL, "the body goes", scenario({kSerialAtStart})},
        {S::TRANSFER_STATE_SERIAL, S::TRANSFER_STATE_FINISHING, "cancelled while paused before it",
         scenario({kWholeBody}, 300, -1, true, Act::PauseCancel)},
        {S::TRANSFER_STATE_WAITING_SERIAL, S::TRANSFER_STATE_SERIAL, "it failed while paused",
         scenario({kWholeBody}, 300, -1, true, Act::PauseResume)},
        {S::TRANSFER_STATE_WAITING_SERIAL, S::TRANSFER_STATE_FINISHED, "the body done", scenario({kWholeBody})},
        {S::TRANSFER_STATE_WAITING_SERIAL, S::TRANSFER_STATE_FINISHING, "cancelled while it runs",
         scenario({kWholeBody}, 300, -1, false, Act::Cancel)},
        {S::TRANSFER_STATE_FINISHING, S::TRANSFER_STATE_FINISHED, "the last unit of a cancelled transfer ended",
         scenario({kWholeBody}, 300, -1, false, Act::Cancel)},
    };
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (const MoveRow& row : rows) {
        const std::string from = ChunkedTransfer::stateStr(row.from);
        const std::string to = ChunkedTransfer::stateStr(row.to);
        SCOPED_TRACE(from + " -> " + to + ": " + row.how);
        EXPECT_TRUE(ChunkedTransfer::isAllowedMove(row.from, row.to));
        EXPECT_TRUE(listed.insert({row.from, row.to}).second) << "listed twice";
        const RunResult result = run(row.scenario);
        EXPECT_EQ(result.moves.count({from, to}), 1u);
        const bool cancelled = row.scenario.act == Act::Cancel || row.scenario.act == Act::PauseCancel;
        const bool paused = row.scenario.act == Act::PauseResume || row.scenario.act == Act::PauseCancel;
        EXPECT_EQ(result.completions, cancelled ? 0 : 1);
        EXPECT_EQ(result.cancellations, cancelled ? 1 : 0);
        EXPECT_EQ(result.errors, 0);
        EXPECT_EQ(result.paused, paused ? 1 : 0);
        EXPECT_TRUE(result.failedAssertions.empty()) << result.failedAssertions.front();
        for (const auto& [moveFrom, moveTo] : result.moves) {
            EXPECT_NE(moveFrom, moveTo);
        }
    }
    // The table is the whole machine: every allowed move is listed, and nothing else is allowed.
    for (uint32_t from = 0; from <= 15; ++from) {
        for (uint32_t to = 0; to <= 15; ++to) {
            if (from != to) {
                EXPECT_EQ(ChunkedTransfer::isAllowedMove(from, to), listed.count({from, to}) == 1)
                    << ChunkedTransfer::stateStr(from) << " -> " << ChunkedTransfer::stateStr(to);
            }
        }
    }
}

struct PausePhaseRow {
    const char* name;
    Scenario scenario;
    ChunkedTransfer::TRANSFER_STATE restsIn;
};

// A client pause during any request, which then succeeds, gives one paused callback; the transfer
// rests in the state that follows that request and completes after the resume.
TEST(ChunkedTransferTest, APauseDuringAnyRequestRestsWhereTheMachineGotTo) {
    testsupport::ScopedHome home;
    const PausePhaseRow rows[] = {
        {"the initialise request", scenario({kInit}, 300, -1, false, Act::PauseResume),
         S::TRANSFER_STATE_TRANSFERRING_CHUNKS},
        {"the initialise request of one body", scenario({kInit, kSerialAfterInit}, 300, -1, false, Act::PauseResume),
         S::TRANSFER_STATE_SERIAL},
        {"the first chunk alone", scenario({kFirstAlone}, 200, 0, false, Act::PauseResume),
         S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK},
        {"a parallel chunk", scenario({}, 300, 0, false, Act::PauseResume), S::TRANSFER_STATE_TRANSFERRING_CHUNKS},
        {"the last parallel chunk before the last alone", scenario({kLastAlone}, 200, 0, false, Act::PauseResume),
         S::TRANSFER_STATE_TRANSFERRING_LAST_CHUNK},
        {"the last chunk alone, before finalise", scenario({kLastAlone, kFinalise}, 200, 1, false, Act::PauseResume),
         S::TRANSFER_STATE_FINALISING},
    };
    for (const PausePhaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult result = run(row.scenario);
        EXPECT_EQ(result.paused, 1);
        EXPECT_EQ(result.completions, 1);
        EXPECT_EQ(result.errors, 0);
        EXPECT_TRUE(result.failedAssertions.empty());
        EXPECT_EQ(result.stateWhenPaused, static_cast<uint32_t>(row.restsIn))
            << ChunkedTransfer::stateStr(result.stateWhenPaused);
    }
}

}  // namespace
