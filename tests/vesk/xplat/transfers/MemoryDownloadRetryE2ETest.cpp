// Memory downloads whose first request is sent again after part of its answer reached the client's
// response-body callback (the connection broke mid-body, or the answer was short, and the client
// asked for the retry), through the flat interface on both network stacks against the scripted
// server: every block the client was handed is the bytes of the resource that completed, at its
// offset and inside it, or the download ends with 7.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"

// Named for the unity build, which compiles this folder's tests together.
namespace memorydownloadretrytest {
namespace {

using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ResourceFault;
using testsupport::ScriptedResource;
using testsupport::ScriptedResponse;
using vesktest::DownloadEngine;
using vesktest::kMiB;
using vesktest::TransferClientRecorder;
using Kind = ResourceFault::Kind;

constexpr auto kFinalWait = std::chrono::seconds(60);
constexpr uint64_t kSize = 5 * kMiB + 1;
// The body bytes an answer that breaks off delivers first.
constexpr size_t kCut = kMiB;
constexpr uint64_t kRangeStart = 1000;
constexpr uint64_t kRangeLength = 3 * kMiB;
// Shorter than what the broken answer handed, whichever way the download started.
constexpr uint64_t kShrunkSize = kRangeStart + kCut / 2;

const char kStrong[] = "\"vesk-retry\"";
const char kWeak[] = "W/\"vesk-retry\"";
const char kNoETag[] = "";

enum class Stack { Stream, Session };

enum class Start {
    Chunked,  // veskDownloadToMemory of the default type: ranges of 2 MiB
    Range,    // veskDownloadRangeToMemory of kRangeLength bytes from kRangeStart
    Whole,    // veskDownloadToMemory of the serial type: one request, no chunks
};

// What the resource becomes after its first answers; every change but Bytes is one the answers'
// heads show.
enum class Change {
    None,
    Bytes,           // other bytes, the same length, ETag and Last-Modified
    Shrinks,         // kShrunkSize bytes, other bytes, the same ETag and Last-Modified
    Grows,           // 8 MiB, other bytes, the same ETag and Last-Modified
    ETag,            // other bytes under another ETag (one appears where there was none)
    LastModified,    // other bytes under another Last-Modified
    MovesElsewhere,  // redirected to another resource of the same length, ETag and Last-Modified
};

ResourceFault faultAt(Kind kind, size_t bytes) {
    ResourceFault f;
    f.kind = kind;
    f.rangeStart = 0;
    f.attempt = 1;
    f.bytes = bytes;
    return f;
}

class MemoryDownloadRetryE2ETest : public ::testing::TestWithParam<Stack> {
protected:
    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer server_;
};

TEST_P(MemoryDownloadRetryE2ETest, BlocksOfAnAnswerCutShortAreTheResourcesOrTheDownloadEndsWith7) {
    const struct Row {
        const char* name;
        Start start;
        const char* etag;
        // Every range answer of both versions names no total ("*").
        bool noTotal;
        // The answer (1 the first) that closes after kCut body bytes; 0: none.
        size_t cutAnswer;
        // More faults of the first version's answers.
        std::vector<ResourceFault> faults;
        // The resource changes after this many answers (with Change::None it never does).
        size_t stableAnswers;
        Change change;
        vesk_error error;  // VESK_ERROR_NONE: a completion
    } rows[] = {
        // clang-format off
        {"strong ETag, unchanged", Start::Chunked, kStrong, false, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        {"strong ETag, reset mid-body, unchanged", Start::Chunked, kStrong, false, 0, {faultAt(Kind::ResetAfterBodyBytes, kCut)}, 1, Change::None, VESK_ERROR_NONE},
        {"strong ETag, a short answer, unchanged", Start::Chunked, kStrong, false, 0, {faultAt(Kind::ShortRange, kCut)}, 1, Change::None, VESK_ERROR_NONE},
        {"strong ETag, replaced", Start::Chunked, kStrong, false, 1, {}, 1, Change::ETag, VESK_ERROR_DOWNLOAD_FAILED},
        {"strong ETag kept, shrinks", Start::Chunked, kStrong, false, 1, {}, 1, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"strong ETag kept, grows", Start::Chunked, kStrong, false, 1, {}, 1, Change::Grows, VESK_ERROR_DOWNLOAD_FAILED},
        {"strong ETag, another resource answers", Start::Chunked, kStrong, false, 1, {}, 1, Change::MovesElsewhere, VESK_ERROR_DOWNLOAD_FAILED},
        {"weak ETag, unchanged", Start::Chunked, kWeak, false, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        {"weak ETag kept, other bytes", Start::Chunked, kWeak, false, 1, {}, 1, Change::Bytes, VESK_ERROR_NONE},
        {"weak ETag kept, shrinks", Start::Chunked, kWeak, false, 1, {}, 1, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"weak ETag kept, grows", Start::Chunked, kWeak, false, 1, {}, 1, Change::Grows, VESK_ERROR_DOWNLOAD_FAILED},
        {"weak ETag, replaced", Start::Chunked, kWeak, false, 1, {}, 1, Change::ETag, VESK_ERROR_DOWNLOAD_FAILED},
        {"weak ETag, another resource answers", Start::Chunked, kWeak, false, 1, {}, 1, Change::MovesElsewhere, VESK_ERROR_DOWNLOAD_FAILED},
        {"weak ETag, its one whole request cut, unchanged", Start::Chunked, kWeak, false, 2, {}, 2, Change::None, VESK_ERROR_NONE},
        {"weak ETag, its one whole request cut, other bytes", Start::Chunked, kWeak, false, 2, {}, 2, Change::Bytes, VESK_ERROR_NONE},
        {"weak ETag, its one whole request cut, shrinks", Start::Chunked, kWeak, false, 2, {}, 2, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"strong ETag, no total, unchanged", Start::Chunked, kStrong, true, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        {"weak ETag, no total, unchanged", Start::Chunked, kWeak, true, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        // Its range ends before the range asked, with no total to say it is the resource's end.
        {"weak ETag kept, no total, shrinks", Start::Chunked, kWeak, true, 1, {}, 1, Change::Shrinks, VESK_ERROR_NETWORK},
        {"no ETag, no total, unchanged", Start::Chunked, kNoETag, true, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        {"no ETag, no total, shrinks", Start::Chunked, kNoETag, true, 1, {}, 1, Change::Shrinks, VESK_ERROR_NETWORK},
        {"no ETag, unchanged", Start::Chunked, kNoETag, false, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        {"no ETag, shrinks", Start::Chunked, kNoETag, false, 1, {}, 1, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"no ETag, grows", Start::Chunked, kNoETag, false, 1, {}, 1, Change::Grows, VESK_ERROR_DOWNLOAD_FAILED},
        {"no ETag, a later Last-Modified", Start::Chunked, kNoETag, false, 1, {}, 1, Change::LastModified, VESK_ERROR_DOWNLOAD_FAILED},
        {"no ETag, one appears", Start::Chunked, kNoETag, false, 1, {}, 1, Change::ETag, VESK_ERROR_DOWNLOAD_FAILED},
        {"no ETag, another resource answers", Start::Chunked, kNoETag, false, 1, {}, 1, Change::MovesElsewhere, VESK_ERROR_DOWNLOAD_FAILED},
        {"Range ignored, strong ETag, unchanged", Start::Chunked, kStrong, false, 1, {faultAt(Kind::IgnoreRange, 0)}, 1, Change::None, VESK_ERROR_NONE},
        {"Range ignored, no ETag, shrinks", Start::Chunked, kNoETag, false, 1, {faultAt(Kind::IgnoreRange, 0)}, 1, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"a range, strong ETag, unchanged", Start::Range, kStrong, false, 1, {}, 1, Change::None, VESK_ERROR_NONE},
        {"a range, strong ETag kept, shrinks", Start::Range, kStrong, false, 1, {}, 1, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"a range, weak ETag kept, shrinks", Start::Range, kWeak, false, 1, {}, 1, Change::Shrinks, VESK_ERROR_DOWNLOAD_FAILED},
        {"a range, no ETag, grows", Start::Range, kNoETag, false, 1, {}, 1, Change::Grows, VESK_ERROR_DOWNLOAD_FAILED},
        // Without chunks nothing is sent again: the break is the download's error.
        {"whole, strong ETag", Start::Whole, kStrong, false, 1, {}, 1, Change::None, VESK_ERROR_NETWORK},
        {"whole, no ETag", Start::Whole, kNoETag, false, 1, {}, 1, Change::None, VESK_ERROR_NETWORK},
        // clang-format on
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/retry" + std::to_string(++index);
        ScriptedResource first;
        first.seed = 300 + static_cast<uint64_t>(index);
        first.size = kSize;
        first.etag = row.etag;
        first.faults = row.faults;
        ScriptedResource second = first;
        second.faults.clear();
        if (row.noTotal) {
            ResourceFault noTotal;
            noTotal.kind = Kind::UnknownTotal;
            first.faults.push_back(noTotal);
            second.faults.push_back(noTotal);
        }
        if (row.change != Change::None) {
            second.seed = 400 + static_cast<uint64_t>(index);
        }
        if (row.change == Change::Shrinks) second.size = kShrunkSize;
        if (row.change == Change::Grows) second.size = 8 * kMiB;
        if (row.change == Change::ETag)
            second.etag = std::string(row.etag) == kWeak ? "W/\"vesk-retry-2\"" : "\"vesk-retry-2\"";
        if (row.change == Change::LastModified) second.lastModified = "Mon, 14 Dec 2026 10:00:01 GMT";
        const LoopbackHttpServer::Handler one = first.handler();
        const LoopbackHttpServer::Handler two = second.handler();
        const bool moves = row.change == Change::MovesElsewhere;
        if (moves) server_.on(path + "-elsewhere", two);
        const std::string elsewhere = server_.url(path + "-elsewhere");
        auto answers = std::make_shared<std::atomic<size_t>>(0);
        const size_t cutAnswer = row.cutAnswer;
        const size_t stable = row.change == Change::None ? SIZE_MAX : row.stableAnswers;
        server_.on(path, [=](const RecordedRequest& request) {
            const size_t n = ++*answers;
            if (moves && n > stable) return ScriptedResponse::redirect(302, elsewhere);
            ScriptedResponse response = n <= stable ? one(request) : two(request);
            if (n == cutAnswer) response.closeAfterBodyBytes = kCut;
            return response;
        });

        TransferClientRecorder client;
        client.keepBlocks();
        // One retry: the answer sent again is the one whose proof counts.
        client.setRetryAnswer(true, 1);
        {
            DownloadEngine::Options options;
            options.sessionStack = GetParam() == Stack::Session;
            DownloadEngine engine((dir_ / ("base" + std::to_string(index))).string(), options);
            unsigned long token = 0;
            const std::string url = server_.url(path);
            const vesk_error started =
                row.start == Start::Range
                    ? veskDownloadRangeToMemory(engine.handle(), url.c_str(), kRangeStart, kRangeLength,
                                                VESK_TRANSFER_TYPE_DEFAULT, 0, &client, &token)
                    : veskDownloadToMemory(engine.handle(), url.c_str(),
                                           row.start == Start::Whole ? VESK_TRANSFER_TYPE_SERIAL
                                                                     : VESK_TRANSFER_TYPE_DEFAULT,
                                           0, &client, &token);
            ASSERT_EQ(started, VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        // The engine is gone: nothing can arrive any more.
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.retryAsks().empty(), row.start == Start::Whole) << "a retry offered without chunks";

        const std::vector<TransferClientRecorder::Block> blocks = client.blocks();
        uint64_t handed = 0;
        for (const TransferClientRecorder::Block& block : blocks) {
            handed += block.bytes.size();
        }
        if (row.cutAnswer != 0) {
            EXPECT_GE(handed, kCut) << "the answer that broke off handed nothing: the row shows nothing";
        }
        // The resource the client must hold, had the download completed: the later version once
        // the resource changed.
        const ScriptedResource& kept = row.change == Change::None ? first : second;
        const uint64_t start = row.start == Start::Range ? kRangeStart : 0;
        const uint64_t end = row.start == Start::Range ? kRangeStart + kRangeLength : kept.size;
        if (row.error == VESK_ERROR_NONE) {
            ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
            const std::string body = client.body();
            ASSERT_EQ(body.size(), end);
            EXPECT_TRUE(body.compare(start, end - start, kept.bytes(start, end - start)) == 0)
                << "the body placed by offset is not the resource's";
            // Under a weak ETag the bytes of an earlier answer may be another version's, as long as
            // the one answer that completes rewrites every offset they took (the body above).
            const bool mayBeRewritten = std::string(row.etag) == kWeak && row.change == Change::Bytes;
            for (const TransferClientRecorder::Block& block : blocks) {
                SCOPED_TRACE("the block of " + std::to_string(block.bytes.size()) + " bytes at " +
                             std::to_string(block.offset));
                ASSERT_GE(block.offset, start);
                ASSERT_LE(block.bytes.size(), end - block.offset) << "a block lies past the resource's end";
                const bool ofKept = block.bytes == kept.bytes(block.offset, block.bytes.size());
                const bool ofFirst = block.bytes == first.bytes(block.offset, block.bytes.size());
                EXPECT_TRUE(ofKept || (mayBeRewritten && ofFirst)) << "a block is not the resource's bytes";
            }
        } else {
            EXPECT_EQ(client.completions(), 0) << "a completion with " << handed << " bytes handed";
            EXPECT_EQ(client.errorCode(), row.error) << client.errorMessage();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothStacks, MemoryDownloadRetryE2ETest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Stream ? std::string("Stream") : std::string("Session");
                         });

}  // namespace
}  // namespace memorydownloadretrytest
