/*
 * Checks, without starting a transfer, the choices a ChunkedDownload makes: whether it chunks,
 * which chunk type it reports, which HTTP status it reports at completion and whether it may
 * resume. The fixture's scripted factory engine builds each download to memory, to a memory range
 * or to a file under the scoped home, and the tests only read the object's answers. A helper
 * returns null when the factory's transfer is no ChunkedDownload, which each test's ASSERT_NE
 * turns into a failure.
 */
#include "vesk/xplat/transfers/ChunkedDownload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/ScriptedFactoryEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace {

using vesktest::TransferClientRecorder;

constexpr uint64_t kChunk = 2 * 1024 * 1024;  // the default chunk size

class ChunkedDownloadTest : public ::testing::Test {
protected:
    // The cast yields null if the factory built another transfer type; the result is shared with
    // the factory's own reference.
    std::shared_ptr<vesk::ChunkedDownload> rangeToMemory(uint64_t start, uint64_t length, vesk_transfer_type type) {
        return std::dynamic_pointer_cast<vesk::ChunkedDownload>(factory_->createDownloadRangeToMemoryTransfer(
            *engine_, "http://127.0.0.1:1/r", start, length, type, 0, &client_));
    }
    std::shared_ptr<vesk::ChunkedDownload> toFile(const std::string& name) {
        // The file lies under the scoped home, so each test writes into a directory of its own.
        const std::string path = (home_.path() / name).string();
        return std::dynamic_pointer_cast<vesk::ChunkedDownload>(factory_->createDownloadTransfer(
            *engine_, "http://127.0.0.1:1/r", path.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0, -1, &client_));
    }

    testsupport::ScopedHome home_;
    vesktest::ScriptedFactoryEngine made_;
    // Both references alias members of made_ and are declared after it, so they bind only once
    // made_ is constructed; they must not outlive the fixture.
    std::shared_ptr<vesk::TransferFactory>& factory_ = made_.factory;
    vesk_engine_handle& engine_ = made_.engine;
    TransferClientRecorder client_;
};

// Chunking by transfer type and the length of the range asked for, against the default chunk size
// of 2 MiB and chunkedDownload on.
TEST_F(ChunkedDownloadTest, ChunkingByTypeAndRangeLength) {
    // chunkingWithSizeKnown is the answer of computeChunkingEnabled(true); chunkType is what
    // getChunkType reports.
    const struct {
        const char* name;
        vesk_transfer_type type;
        uint64_t length;
        bool chunking;
        bool chunkingWithSizeKnown;
        vesk_chunk_type chunkType;
    } rows[] = {
        {"whole resource, type 0", VESK_TRANSFER_TYPE_DEFAULT, 0, true, false, VESK_CHUNK_TYPE_CHUNK},
        {"whole resource, type 2", VESK_TRANSFER_TYPE_CHUNKED, 0, true, false, VESK_CHUNK_TYPE_CHUNK},
        {"whole resource, type 1", VESK_TRANSFER_TYPE_SERIAL, 0, false, false, VESK_CHUNK_TYPE_SERIAL},
        {"one byte", VESK_TRANSFER_TYPE_CHUNKED, 1, false, false, VESK_CHUNK_TYPE_SERIAL},
        {"one byte short of a chunk", VESK_TRANSFER_TYPE_CHUNKED, kChunk - 1, false, false, VESK_CHUNK_TYPE_SERIAL},
        {"exactly a chunk", VESK_TRANSFER_TYPE_DEFAULT, kChunk, true, true, VESK_CHUNK_TYPE_CHUNK},
        {"a chunk and one byte", VESK_TRANSFER_TYPE_DEFAULT, kChunk + 1, true, true, VESK_CHUNK_TYPE_CHUNK},
        {"a large range, type 1", VESK_TRANSFER_TYPE_SERIAL, 10 * kChunk, false, false, VESK_CHUNK_TYPE_SERIAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Length 0 rows start at 0, so {0, 0} asks for the whole resource; every other row starts
        // at 1000 to be a real range. The boundary rows trace the threshold: 2097151 bytes stays
        // serial, while 2097152 and 2097153 chunk.
        auto download = rangeToMemory(row.length == 0 ? 0 : 1000, row.length, row.type);
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(download->isChunkingAllowed(), row.chunking);
        // Unlike isChunkingAllowed, this answer is false for the whole-resource rows and true only
        // for ranges of at least one chunk.
        EXPECT_EQ(download->computeChunkingEnabled(true), row.chunkingWithSizeKnown);
        EXPECT_EQ(download->getChunkType(), row.chunkType);
        // A memory download never resumes.
        EXPECT_FALSE(download->isResumabilityAllowed());
    }
}

// The kept status is the lowest non-zero status of the requests; a whole download reports 206 as
// 200, a range download keeps it.
TEST_F(ChunkedDownloadTest, CompletionStatusFromTheRequestsStatuses) {
    const struct {
        const char* name;
        uint64_t start;
        uint64_t length;
        std::vector<vesk_http_status> statuses;
        vesk_http_status completion;
    } rows[] = {
        {"whole, chunks answered 206", 0, 0, {206, 206, 206}, 200},
        {"whole, answered 200", 0, 0, {200}, 200},
        {"range {0, 0}: preset 206, reported as a whole download's", 0, 0, {}, 200},
        {"range, chunks answered 206", 1000, 3 * kChunk, {206, 206}, 206},
        {"range, one answer 200", 1000, 3 * kChunk, {206, 200, 206}, 200},
        {"a zero status changes nothing", 1000, 3 * kChunk, {0, 206}, 206},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Whole-resource rows with statuses use a to-memory download; the {0, 0} row without
        // statuses goes through rangeToMemory to show its preset status reported as 200.
        std::shared_ptr<vesk::ChunkedDownload> download =
            row.start == 0 && row.length == 0 && !row.statuses.empty()
                ? std::dynamic_pointer_cast<vesk::ChunkedDownload>(factory_->createDownloadToMemoryTransfer(
                      *engine_, "http://127.0.0.1:1/r", VESK_TRANSFER_TYPE_DEFAULT, 0, &client_))
                : rangeToMemory(row.start, row.length, VESK_TRANSFER_TYPE_DEFAULT);
        ASSERT_NE(download, nullptr);
        // Each status is folded in turn: {206, 200, 206} keeps 200, the lowest non-zero one, and
        // {0, 206} keeps 206 because 0 is skipped.
        for (vesk_http_status status : row.statuses) {
            download->setIntermediateStatus(status);
        }
        EXPECT_EQ(download->getCompletionStatus(), row.completion);
    }
    // {0, 0} asks for the whole resource: the transfer is no range transfer.
    EXPECT_FALSE(rangeToMemory(0, 0, VESK_TRANSFER_TYPE_DEFAULT)->isRangeTransfer());
}

// A ".kvxtmp" path never resumes; another path may when the engine has a resume database.
TEST_F(ChunkedDownloadTest, KvxtmpPathsNeverResume) {
    auto temporary = toFile("download.kvxtmp");
    // Both paths are built the same way; only the file extension differs between them.
    auto ordinary = toFile("download.bin");
    ASSERT_NE(temporary, nullptr);
    ASSERT_NE(ordinary, nullptr);
    EXPECT_FALSE(temporary->isResumabilityAllowed());
    // Compared with the cache rather than a fixed value, so the check holds whether or not this
    // engine has a resume database.
    EXPECT_EQ(ordinary->isResumabilityAllowed(), ordinary->getResumeCache() != nullptr);
}

}  // namespace
