// Chunked downloads whose ranges answer at once on several workers, with a pause and a cancel from
// the test's thread racing them: every download ends once, with the right bytes when it completes.
// The file downloads' records are written in groups by a thread of each download's own, racing the
// workers that finish chunks and the pause and cancel that settle them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/transfers/ChunkRecordBatch.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"

namespace {

using testsupport::ScriptedResource;
using vesktest::TransferClientRecorder;

constexpr uint64_t kChunk = 256 * 1024;

void downloadWithPauseAndCancelRacing();

// Runs the same race twice: once with the shipped record bounds, and once with bounds so small
// that nearly every chunk's end makes a group due, so record writes overlap the workers far more
// often.
TEST(ChunkedDownloadConcurrencyTest, ParallelRangesWithPauseAndCancelRacing) {
    const struct Row {
        const char* name;
        uint64_t groupBytes;
        std::chrono::milliseconds groupDelay;
    } rows[] = {
        {"record groups as configured", vesk::ChunkRecordBatch::kDefaultByteBound,
         vesk::ChunkRecordBatch::kDefaultDelay},
        {"a record group every second chunk or millisecond", 2 * kChunk, std::chrono::milliseconds(1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vesk::ChunkedDownload::setRecordBatchBoundsForTest(row.groupBytes, row.groupDelay);
        downloadWithPauseAndCancelRacing();
    }
    // Puts the defaults back: the bounds are set through a static of ChunkedDownload, so later
    // tests would otherwise inherit the small ones.
    vesk::ChunkedDownload::setRecordBatchBoundsForTest(vesk::ChunkRecordBatch::kDefaultByteBound,
                                                       vesk::ChunkRecordBatch::kDefaultDelay);
}

void downloadWithPauseAndCancelRacing() {
    testsupport::ScopedHome home;
    testsupport::TempDir dir;
    testsupport::LoopbackHttpServer server;
    ScriptedResource resource;
    resource.seed = 77;
    // 16 chunks of 256 KiB plus 3 bytes, so the last chunk holds only 3 bytes.
    resource.size = 16 * kChunk + 3;
    server.on("/r", resource.handler());
    const std::string url = server.url("/r");

    constexpr int kDownloads = 6;
    std::vector<std::unique_ptr<TransferClientRecorder>> clients;
    std::vector<unsigned long> tokens(kDownloads, 0);
    {
        vesktest::DownloadEngine::Options options;
        options.chunkSize = kChunk;
        options.maximumThreadCount = 8;
        // Every download may run at once, so all six share the 8 worker threads.
        options.activeTransferLimit = kDownloads;
        vesktest::DownloadEngine engine(dir.str() + "/base", options);
        for (int i = 0; i < kDownloads; ++i) {
            clients.push_back(std::make_unique<TransferClientRecorder>());
            const std::string file = (dir / ("out" + std::to_string(i))).string();
            // Even indices download to a file and odd ones to memory, so the paused download 1
            // goes to memory and the cancelled download 2 to a file.
            const vesk_error started =
                i % 2 == 0 ? veskDownload(engine.handle(), url.c_str(), file.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0,
                                          clients.back().get(), &tokens[i])
                           : veskDownloadToMemory(engine.handle(), url.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0,
                                                  clients.back().get(), &tokens[i]);
            ASSERT_EQ(started, VESK_ERROR_NONE);
        }
        // Racing the running ranges: one download is paused (and resumed once it says so), one is
        // cancelled; both may already have ended.
        ASSERT_TRUE(server.waitForRequests(kDownloads, std::chrono::seconds(30)));
        // The results are not checked: either download may already have ended, and a pause or
        // cancel that arrives late is part of the race.
        veskPause(engine.handle(), tokens[1]);
        veskCancel(engine.handle(), tokens[2]);
        // Download 1 reports either a pause or its end; only a pause needs the resume below.
        ASSERT_TRUE(testsupport::eventually([&] { return clients[1]->paused() + clients[1]->finals() > 0; },
                                            std::chrono::seconds(30)));
        if (clients[1]->paused() > 0) {
            unsigned long again = 0;
            EXPECT_EQ(veskResume(engine.handle(), tokens[1], nullptr, &again), VESK_ERROR_NONE);
        }
        // The engine is destroyed when this block closes, and the checks below run only after
        // that.
        for (const auto& client : clients) {
            ASSERT_TRUE(client->waitForFinal(std::chrono::seconds(60)));
        }
    }
    for (int i = 0; i < kDownloads; ++i) {
        SCOPED_TRACE(i);
        const TransferClientRecorder& client = *clients[i];
        // Exactly one final callback for each download, at most one pause, and never a pause after
        // the end, whatever order the race took.
        EXPECT_EQ(client.finals(), 1);
        EXPECT_LE(client.paused(), 1);
        EXPECT_EQ(client.pausedAfterFinal(), 0);
        // Download 2's cancel may come after it completed, so only the other five must complete.
        if (i != 2) {
            EXPECT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
        }
        // A download that did not complete has no bytes to compare.
        if (client.completions() != 1) {
            continue;
        }
        // File downloads are checked against the resource's seed and size; memory downloads
        // compare the whole body with the resource's bytes.
        if (i % 2 == 0) {
            std::string why;
            EXPECT_TRUE(vesktest::fileHoldsResource((dir / ("out" + std::to_string(i))).string(), resource.seed,
                                                    resource.size, why))
                << why;
        } else {
            EXPECT_EQ(client.body(), resource.all());
        }
    }
}

}  // namespace
