// A download killed with SIGKILL at chosen points, then finished by a new engine on the same base
// folder. The killed download runs in a child process: this test binary started again with only
// the child's test selected.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ResourceFault;
using testsupport::ScriptedResource;
using vesktest::DownloadEngine;
using vesktest::TransferClientRecorder;

using vesktest::kMiB;

using vesktest::chunkRecords;
using vesktest::range;

ResourceFault holdAt(uint64_t start, int attempt) {
    ResourceFault f;
    f.kind = ResourceFault::Kind::Hold;
    f.rangeStart = start;
    f.attempt = attempt;
    return f;
}

std::vector<std::string> chunkRanges(uint64_t size, uint64_t chunk) {
    std::vector<std::string> ranges;
    for (uint64_t start = 0; start < size; start += chunk) {
        ranges.push_back(range(start, std::min(size, start + chunk) - 1));
    }
    return ranges;
}

// Where the child notes that it is inside its completion callback (every chunk is recorded then,
// and the transfer has not yet been let go).
std::string gCompletionMark;

void markAndBlock(vesk_engine_handle, void*) {
    std::ofstream(gCompletionMark) << "completion";
    // Never returns: the parent kills the process here.
    std::promise<void>().get_future().wait();
}

std::string selfPath() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The killed side. It runs only when the parent starts this binary with its variables set.
TEST(ChunkedDownloadChild, DISABLED_DownloadsUntilKilled) {
    const char* url = std::getenv("VESK_CHILD_URL");
    if (url == nullptr) {
        GTEST_SKIP() << "runs only as the child of ChunkedDownloadResumeE2ETest";
    }
    if (const char* delay = std::getenv("VESK_CHILD_RECORD_DELAY_MS")) {
        vesk::ChunkedDownload::setRecordBatchBoundsForTest(uint64_t{1} << 40,
                                                           std::chrono::milliseconds(std::stoll(delay)));
    }
    DownloadEngine::Options options;
    options.chunkSize = std::stoull(std::getenv("VESK_CHILD_CHUNK"));
    options.maximumThreadCount = 2;
    DownloadEngine engine(std::getenv("VESK_CHILD_BASE"), options);
    if (const char* mark = std::getenv("VESK_CHILD_MARK")) {
        gCompletionMark = mark;
        veskRegisterCompletionCallback(engine.handle(), &markAndBlock);
    }
    const long long size = std::stoll(std::getenv("VESK_CHILD_SIZE"));
    TransferClientRecorder client;
    unsigned long token = 0;
    const vesk_error started = size < 0 ? veskDownload(engine.handle(), url, std::getenv("VESK_CHILD_FILE"),
                                                       VESK_TRANSFER_TYPE_DEFAULT, 0, &client, &token)
                                        : veskDownloadWithSize(engine.handle(), url, std::getenv("VESK_CHILD_FILE"),
                                                               VESK_TRANSFER_TYPE_CHUNKED, 0, size, &client, &token);
    ASSERT_EQ(started, VESK_ERROR_NONE);
    // The parent kills this process long before.
    client.waitForFinal(std::chrono::seconds(120));
}

class ChunkedDownloadResumeE2ETest : public ::testing::Test {
protected:
    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer server_;
};

TEST_F(ChunkedDownloadResumeE2ETest, KilledProcessIsResumedByANewEngine) {
    constexpr uint64_t kSize = 16 * kMiB;
    constexpr uint64_t kChunk = 2 * kMiB;
    const std::vector<std::string> all = chunkRanges(kSize, kChunk);
    std::vector<std::string> probeThenAll{range(0, 1)};
    probeThenAll.insert(probeThenAll.end(), all.begin(), all.end());

    enum class Between { Nothing, DeleteFile, ChangeEtag, ReplaceFile };
    const struct Row {
        const char* name;
        bool withSize;  // veskDownloadWithSize with type 2 (a probe first) rather than veskDownload
        uint64_t firstChunk;
        std::vector<ResourceFault> holds;
        size_t requestsBeforeKill;  // the requests of the child once it is at the kill point; 0: the
                                    // child is killed inside its completion callback
        // The chunk records the child has written when it is killed: records follow the chunks'
        // ends by up to a second, so the kill waits for them. -1: the records wait far longer
        // than the test (the child is killed between its chunks' ends and their records).
        long recordsBeforeKill;
        const char* fileName;
        Between between;
        uint64_t secondChunk;
        size_t ordered;  // how many of the second run's ranges come in this order
        std::vector<std::string> secondRun;
    } rows[] = {
        // clang-format off
        // Two workers: once both held requests arrived, the chunks before them have ended.
        {"chunks 0-3 done, 4-7 pending: the probe, then only 4-7",
         false, kChunk, {holdAt(8 * kMiB, 1), holdAt(10 * kMiB, 1)}, 6, 4, "a.bin", Between::Nothing, kChunk, 1,
         {range(0, 1), range(8 * kMiB, 10 * kMiB - 1), range(10 * kMiB, 12 * kMiB - 1),
          range(12 * kMiB, 14 * kMiB - 1), range(14 * kMiB, 16 * kMiB - 1)}},
        {"chunk 0 pending and 1-5 done after a probe: everything again, no hole",
         true, kChunk, {holdAt(0, 2), holdAt(12 * kMiB, 1)}, 8, 5, "b.bin", Between::Nothing, kChunk, 1, probeThenAll},
        {"the file deleted between the runs: a new download", false, kChunk,
         {holdAt(8 * kMiB, 1), holdAt(10 * kMiB, 1)}, 6, 4, "c.bin", Between::DeleteFile, kChunk, 1, all},
        {"the ETag changed between the runs: the probe, then everything", false, kChunk,
         {holdAt(8 * kMiB, 1), holdAt(10 * kMiB, 1)}, 6, 4, "d.bin", Between::ChangeEtag, kChunk, 1, probeThenAll},
        // The records describe the file the killed process wrote, not one put in its place.
        {"another file renamed onto the path between the runs: the probe, then everything", false, kChunk,
         {holdAt(8 * kMiB, 1), holdAt(10 * kMiB, 1)}, 6, 4, "i.bin", Between::ReplaceFile, kChunk, 1, probeThenAll},
        // 1 MiB chunk 3 is missing while chunk 2 (which starts where a 2 MiB chunk would) is done.
        {"1 MiB chunks, then 2 MiB chunks: the probe, then everything", false, kMiB,
         {holdAt(3 * kMiB, 1), holdAt(9 * kMiB, 1)}, 10, 8, "e.bin", Between::Nothing, kChunk, 1, probeThenAll},
        {"everything done, killed before the end: only the probe", false, kChunk, {}, 0, 8, "g.bin", Between::Nothing,
         kChunk, 1, {range(0, 1)}},
        {"a \".kvxtmp\" path never resumes", false, kChunk, {holdAt(8 * kMiB, 1), holdAt(10 * kMiB, 1)}, 6, 0,
         "f.kvxtmp", Between::Nothing, kChunk, 1, all},
        // Chunks 0-3 ended but were never recorded: the next run trusts none of their bytes and
        // sends them again, and the file still comes out whole.
        {"chunks 0-3 done but killed before their records: everything again", false, kChunk,
         {holdAt(8 * kMiB, 1), holdAt(10 * kMiB, 1)}, 6, -1, "h.bin", Between::Nothing, kChunk, 1, all},
        // clang-format on
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/k" + std::to_string(++index);
        const std::string file = (dir_ / row.fileName).string();
        const std::string base = dir_.str() + "/base" + std::to_string(index);
        ScriptedResource first;
        first.seed = 40 + static_cast<uint64_t>(index);
        first.size = kSize;
        // A released gate stays open: each row holds on a gate of its own.
        const std::string gate = "kill" + std::to_string(index);
        first.faults = row.holds;
        for (ResourceFault& hold : first.faults) {
            hold.gate = gate;
        }
        server_.on(path, first.handler());
        const size_t before = server_.requestCount();
        {
            testsupport::PeerProcess child;
            const std::string mark = (dir_ / ("mark" + std::to_string(index))).string();
            std::vector<std::pair<std::string, std::string>> environment{
                {"VESK_CHILD_URL", server_.url(path)},
                {"VESK_CHILD_FILE", file},
                {"VESK_CHILD_BASE", base},
                {"VESK_CHILD_CHUNK", std::to_string(row.firstChunk)},
                {"VESK_CHILD_SIZE", row.withSize ? std::to_string(kSize) : "-1"}};
            if (row.requestsBeforeKill == 0) {
                environment.emplace_back("VESK_CHILD_MARK", mark);
            }
            if (row.recordsBeforeKill < 0) {
                environment.emplace_back("VESK_CHILD_RECORD_DELAY_MS", "3600000");
            }
            ASSERT_TRUE(child.start({selfPath(), "--gtest_filter=ChunkedDownloadChild.DISABLED_DownloadsUntilKilled",
                                     "--gtest_also_run_disabled_tests"},
                                    dir_.path(), environment, dir_ / ("child" + std::to_string(index) + ".log")));
            if (row.requestsBeforeKill == 0) {
                ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(mark); },
                                                    std::chrono::seconds(60), std::chrono::milliseconds(10)));
            } else {
                ASSERT_TRUE(server_.waitForRequests(before + row.requestsBeforeKill, std::chrono::seconds(60)));
                ASSERT_TRUE(server_.waitUntilHeld(gate, std::chrono::seconds(60)));
            }
            if (row.recordsBeforeKill >= 0) {
                // Never more than the chunks that ended: a record waits for its chunk's bytes.
                ASSERT_TRUE(testsupport::eventually([&] { return chunkRecords(base) >= row.recordsBeforeKill; },
                                                    std::chrono::seconds(60), std::chrono::milliseconds(10)));
                EXPECT_EQ(chunkRecords(base), row.recordsBeforeKill);
            } else {
                // The chunks have ended (each worker is on its next range): their records wait.
                EXPECT_LE(chunkRecords(base), 0);
            }
            EXPECT_FALSE(child.exited());
            child.killNow();
        }
        // The held answers of the dead child may go now; the second run's answers hold nothing.
        server_.release(gate);
        ASSERT_TRUE(server_.waitForConnectionsClosed(std::chrono::seconds(30)));
        ScriptedResource second = first;
        second.faults.clear();
        if (row.between == Between::DeleteFile) {
            std::filesystem::remove(file);
        }
        if (row.between == Between::ReplaceFile) {
            ScriptedResource::writeFile(file + ".new", 999, kSize);
            std::filesystem::rename(file + ".new", file);
        }
        if (row.between == Between::ChangeEtag) {
            second.etag = "\"vesk-resource-changed\"";
            second.seed += 1000;
        }
        server_.on(path, second.handler());
        const size_t secondStart = testsupport::rangeLog(server_, path).size();

        TransferClientRecorder client;
        {
            DownloadEngine::Options options;
            options.chunkSize = row.secondChunk;
            DownloadEngine engine(base, options);
            unsigned long token = 0;
            ASSERT_EQ(row.withSize ? veskDownloadWithSize(engine.handle(), server_.url(path).c_str(), file.c_str(),
                                                          VESK_TRANSFER_TYPE_CHUNKED, 0, kSize, &client, &token)
                                   : veskDownload(engine.handle(), server_.url(path).c_str(), file.c_str(),
                                                  VESK_TRANSFER_TYPE_DEFAULT, 0, &client, &token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(std::chrono::seconds(60)));
            // A transfer that ended without a request of its own holds no place among the four
            // the queue serves at once: five more downloads all end.
            std::vector<std::unique_ptr<TransferClientRecorder>> more;
            for (int i = 0; i < 5; ++i) {
                more.push_back(std::make_unique<TransferClientRecorder>());
                const std::string other = (dir_ / ("more" + std::to_string(index) + "-" + std::to_string(i))).string();
                ASSERT_EQ(veskDownload(engine.handle(), server_.url(path).c_str(), other.c_str(),
                                       VESK_TRANSFER_TYPE_SERIAL, 0, more.back().get(), &token),
                          VESK_ERROR_NONE);
            }
            for (const auto& other : more) {
                ASSERT_TRUE(other->waitForFinal(std::chrono::seconds(60)));
                EXPECT_EQ(other->completions(), 1);
            }
        }
        ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
        EXPECT_EQ(client.finals(), 1);
        std::string why;
        EXPECT_TRUE(vesktest::fileHoldsResource(file, second.seed, kSize, why)) << why;
        std::vector<std::string> log = testsupport::rangeLog(server_, path);
        log.erase(log.begin(), log.begin() + static_cast<long>(secondStart));
        // The five whole downloads that followed.
        ASSERT_GE(log.size(), 5u);
        EXPECT_EQ(std::count(log.end() - 5, log.end(), ""), 5);
        log.erase(log.end() - 5, log.end());
        ASSERT_EQ(log.size(), row.secondRun.size()) << ::testing::PrintToString(log);
        for (size_t i = 0; i < row.ordered; ++i) {
            EXPECT_EQ(log[i], row.secondRun[i]);
        }
        std::vector<std::string> rest(log.begin() + static_cast<long>(row.ordered), log.end());
        std::vector<std::string> wanted(row.secondRun.begin() + static_cast<long>(row.ordered), row.secondRun.end());
        std::sort(rest.begin(), rest.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(rest, wanted);
    }
}

}  // namespace
