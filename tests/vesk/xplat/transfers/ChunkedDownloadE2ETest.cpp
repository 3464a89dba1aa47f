// Chunked downloads through the flat interface against the scripted loopback server and nginx:
// files and memory, whole resources and ranges, the probe, server faults, pause, cancel and resume
// within one process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"
#include "vesk/xplat/transfers/FileReadBack.h"

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ResourceFault;
using testsupport::ScriptedResource;
using vesktest::DownloadEngine;
using vesktest::TransferClientRecorder;
using Kind = ResourceFault::Kind;

using vesktest::kMiB;
constexpr uint64_t kChunk = 2 * kMiB;
constexpr auto kFinalWait = std::chrono::seconds(60);

enum class Start { File, FileWithSize, Memory, RangeToMemory };

ResourceFault fault(Kind kind, std::optional<uint64_t> rangeStart = std::nullopt, int attempt = 0) {
    ResourceFault f;
    f.kind = kind;
    f.rangeStart = rangeStart;
    f.attempt = attempt;
    return f;
}

ResourceFault closeAfter(uint64_t rangeStart, size_t bytes, int attempt) {
    ResourceFault f = fault(Kind::CloseAfterBodyBytes, rangeStart, attempt);
    f.bytes = bytes;
    return f;
}

ResourceFault resetAfter(uint64_t rangeStart, size_t bytes, int attempt) {
    ResourceFault f = fault(Kind::ResetAfterBodyBytes, rangeStart, attempt);
    f.bytes = bytes;
    return f;
}

ResourceFault total(uint64_t rangeStart, std::string text) {
    ResourceFault f = fault(Kind::Total, rangeStart);
    f.total = std::move(text);
    return f;
}

// The answer to the range at `rangeStart` ends `bytes` before the range asked for.
ResourceFault shortRange(uint64_t rangeStart, size_t bytes, int attempt = 0) {
    ResourceFault f = fault(Kind::ShortRange, rangeStart, attempt);
    f.bytes = bytes;
    return f;
}

ResourceFault overlongBody(uint64_t rangeStart, size_t bytes) {
    ResourceFault f = fault(Kind::OverlongBody, rangeStart);
    f.bytes = bytes;
    return f;
}

ResourceFault delay(uint64_t rangeStart, std::chrono::milliseconds wait) {
    ResourceFault f = fault(Kind::Delay, rangeStart);
    f.delay = wait;
    return f;
}

ResourceFault hold(uint64_t rangeStart, std::string gate) {
    ResourceFault f = fault(Kind::Hold, rangeStart, 1);
    f.gate = std::move(gate);
    return f;
}

using vesktest::chunkRecords;
using vesktest::range;

// For the life of the guard, downloads write their finished chunks' records `delay` after the
// first of a group ended, however many bytes the group holds.
class RecordsWaitFor {
public:
    explicit RecordsWaitFor(std::chrono::milliseconds delay) {
        vesk::ChunkedDownload::setRecordBatchBoundsForTest(uint64_t{1} << 40, delay);
    }
    ~RecordsWaitFor() {
        vesk::ChunkedDownload::setRecordBatchBoundsForTest(vesk::ChunkRecordBatch::kDefaultByteBound,
                                                           vesk::ChunkRecordBatch::kDefaultDelay);
    }
    RecordsWaitFor(const RecordsWaitFor&) = delete;
    RecordsWaitFor& operator=(const RecordsWaitFor&) = delete;
};

// Records wait far longer than any test runs: only a pause, a cancellation or the end writes them.
class RecordsWaitForRest : public RecordsWaitFor {
public:
    RecordsWaitForRest() : RecordsWaitFor(std::chrono::hours(1)) {}
};

// The Range log as expected: the first `ordered` entries in this order, the rest in any order.
struct RangeLog {
    bool checked = false;
    size_t ordered = 0;
    std::vector<std::string> ranges;
};

RangeLog inOrderThenAnyOrder(size_t ordered, std::vector<std::string> ranges) {
    return RangeLog{true, ordered, std::move(ranges)};
}

void expectRangeLog(const RangeLog& expected, std::vector<std::string> actual) {
    if (!expected.checked) {
        return;
    }
    ASSERT_EQ(actual.size(), expected.ranges.size()) << ::testing::PrintToString(actual);
    for (size_t i = 0; i < expected.ordered; ++i) {
        EXPECT_EQ(actual[i], expected.ranges[i]) << "request " << i;
    }
    std::vector<std::string> rest(actual.begin() + static_cast<long>(expected.ordered), actual.end());
    std::vector<std::string> wanted(expected.ranges.begin() + static_cast<long>(expected.ordered),
                                    expected.ranges.end());
    std::sort(rest.begin(), rest.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(rest, wanted);
}

// Starts one download of `url` on `engine` as `start` says; the token comes back through `token`.
vesk_error startDownload(vesk_engine_handle& engine, Start start, const std::string& url, const std::string& path,
                         vesk_transfer_type type, long long expectedSize, uint64_t rangeStart, uint64_t rangeLength,
                         TransferClientRecorder& client, unsigned long& token) {
    switch (start) {
        case Start::File:
            return veskDownload(engine, url.c_str(), path.c_str(), type, 0, &client, &token);
        case Start::FileWithSize:
            return veskDownloadWithSize(engine, url.c_str(), path.c_str(), type, 0, expectedSize, &client, &token);
        case Start::Memory:
            return veskDownloadToMemory(engine, url.c_str(), type, 0, &client, &token);
        case Start::RangeToMemory:
            return veskDownloadRangeToMemory(engine, url.c_str(), rangeStart, rangeLength, type, 0, &client, &token);
    }
    return VESK_ERROR_UNKNOWN;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// For its life, every read-back of a download's file (the records a resume checks, the proof of a
// file before its completion) runs `atFirstSlice` before the first slice it reads, on the reading
// thread; with `hold`, that first slice then waits until the test lets it go (`release`, bounded
// against a hang), and the slices read back after it are counted until `stopCounting`.
class ReadBackGate {
public:
    explicit ReadBackGate(std::function<void()> atFirstSlice = {}, bool hold = false)
        : atFirstSlice_(std::move(atFirstSlice)), hold_(hold) {
        vesk::FileReadBack::setSliceHookForTest([this](uint64_t) { onSlice(); });
    }
    ~ReadBackGate() {
        release();
        vesk::FileReadBack::setSliceHookForTest(nullptr);
    }
    ReadBackGate(const ReadBackGate&) = delete;
    ReadBackGate& operator=(const ReadBackGate&) = delete;

    bool reached() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    bool waitUntilHeld(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return reached_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // The slices read back since the held one was let go.
    int stopCounting() {
        std::lock_guard<std::mutex> lock(mutex_);
        counting_ = false;
        return slicesAfter_;
    }

private:
    void onSlice() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (reached_) {
            slicesAfter_ += counting_ ? 1 : 0;
            return;
        }
        reached_ = true;
        changed_.notify_all();
        if (atFirstSlice_) {
            lock.unlock();
            atFirstSlice_();
            lock.lock();
        }
        if (hold_) {
            changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        }
    }

    const std::function<void()> atFirstSlice_;
    const bool hold_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
    bool counting_ = true;
    int slicesAfter_ = 0;
};

enum class Stack { Stream, Session };

// Every case runs on both network stacks.
class ChunkedDownloadE2ETest : public ::testing::TestWithParam<Stack> {
protected:
    // The engine's options for the stack under test; `workers` limits its worker threads (0: the
    // engine's default).
    DownloadEngine::Options options(uint32_t workers = 0) const {
        DownloadEngine::Options chosen;
        chosen.sessionStack = GetParam() == Stack::Session;
        if (workers != 0) chosen.maximumThreadCount = workers;
        return chosen;
    }

    // Serves `first` at `path` for its first `answers` answers, `second` for every later one.
    void serveTwoVersions(const std::string& path, const ScriptedResource& first, const ScriptedResource& second,
                          size_t answers) {
        const LoopbackHttpServer::Handler one = first.handler();
        const LoopbackHttpServer::Handler two = second.handler();
        auto count = std::make_shared<std::atomic<size_t>>(0);
        server_.on(path, [one, two, count, answers](const testsupport::RecordedRequest& request) {
            return ++*count <= answers ? one(request) : two(request);
        });
    }

    // A fresh engine on base folder "base-<name>" downloads `path` (default type, no size given) as
    // `start` says; returns once the final callback came.
    void downloadWithANewEngine(const std::string& name, Start start, const std::string& path, const std::string& file,
                                TransferClientRecorder& client) {
        DownloadEngine engine(dir_.str() + "/base-" + name, options());
        unsigned long token = 0;
        ASSERT_EQ(startDownload(engine.handle(), start, server_.url(path), file, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
                                client, token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForFinal(kFinalWait));
    }

    // Downloads `resource` (served at "/<name>") into `file` with a fresh engine, and runs `change`
    // once the first chunk is in and every later one is held; returns once the final callback came.
    void downloadChangingTheFile(const std::string& name, ScriptedResource resource, const std::string& file,
                                 TransferClientRecorder& client, const std::function<void()>& change) {
        for (uint64_t start = kChunk; start < resource.size; start += kChunk) {
            resource.faults.push_back(hold(start, name));
        }
        server_.on("/" + name, resource.handler());
        DownloadEngine engine(dir_.str() + "/base-" + name, options());
        unsigned long token = 0;
        ASSERT_EQ(startFileDownload(engine, "/" + name, file, client, token), VESK_ERROR_NONE);
        ASSERT_TRUE(server_.waitUntilHeld(name, std::chrono::seconds(30)));
        change();
        server_.release(name);
        ASSERT_TRUE(client.waitForFinal(kFinalWait));
    }

    // Starts a download of the default type of `path` into `file`, reported to `client`.
    vesk_error startFileDownload(DownloadEngine& engine, const std::string& path, const std::string& file,
                                 TransferClientRecorder& client, unsigned long& token) {
        return veskDownload(engine.handle(), server_.url(path).c_str(), file.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0,
                            &client, &token);
    }

    // A new engine on `base` downloads `path` into `file`: one completion, the resource's bytes, and
    // the ranges asked for since the call as `expected` says.
    void finishWithANewEngine(const std::string& base, const std::string& path, const std::string& file,
                              const ScriptedResource& resource, const RangeLog& expected,
                              const std::vector<std::pair<std::string, std::string>>& parameters = {}) {
        const size_t before = testsupport::rangeLog(server_, path).size();
        TransferClientRecorder client;
        client.setParameters(parameters);
        {
            DownloadEngine engine(base, options());
            unsigned long token = 0;
            ASSERT_EQ(startFileDownload(engine, path, file, client, token), VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
        EXPECT_EQ(client.finals(), 1);
        std::string why;
        EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, resource.size, why)) << why;
        std::vector<std::string> log = testsupport::rangeLog(server_, path);
        log.erase(log.begin(), log.begin() + static_cast<long>(before));
        expectRangeLog(expected, log);
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer server_;
};

// Every row ends in exactly one final callback: a completion with the right bytes, or one error
// with its code and no completion; the file is deleted after an error unless the row says so.
TEST_P(ChunkedDownloadE2ETest, ScriptedServerTable) {
    const uint64_t fiveMiB1 = 5 * kMiB + 1;
    const struct Row {
        const char* name;
        uint64_t size;
        Start start;
        vesk_transfer_type type;
        long long expectedSize;
        uint64_t rangeStart;
        uint64_t rangeLength;
        std::vector<ResourceFault> faults;
        size_t etagChangesAfter;
        bool retry;
        vesk_error error;  // VESK_ERROR_NONE: a completion
        RangeLog ranges;
    } rows[] = {
        // clang-format off
        {"5 MiB + 1 to a file: the first range, then the rest in parallel", fiveMiB1, Start::File,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {}, 0, false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(2 * kChunk, fiveMiB1 - 1)})},
        {"smaller than a chunk: one request", 1000, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {}, 0, false,
         VESK_ERROR_NONE, inOrderThenAnyOrder(1, {range(0, kChunk - 1)})},
        {"exactly one chunk", kChunk, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {}, 0, false,
         VESK_ERROR_NONE, inOrderThenAnyOrder(1, {range(0, kChunk - 1)})},
        {"empty: 416 to the first range, then the whole resource", 0, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0,
         0, {}, 0, false, VESK_ERROR_NONE, inOrderThenAnyOrder(2, {range(0, kChunk - 1), ""})},
        {"serial type: one whole request", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_SERIAL, -1, 0, 0, {}, 0, false,
         VESK_ERROR_NONE, inOrderThenAnyOrder(1, {""})},
        {"known size above a chunk with type 2: the probe first", 6 * kMiB, Start::FileWithSize,
         VESK_TRANSFER_TYPE_CHUNKED, 6 * kMiB, 0, 0, {}, 0, false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, 1), range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1),
                                 range(2 * kChunk, 3 * kChunk - 1)})},
        {"to memory, reassembled by offset", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {}, 0,
         false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(2 * kChunk, fiveMiB1 - 1)})},
        {"a range to memory", fiveMiB1, Start::RangeToMemory, VESK_TRANSFER_TYPE_DEFAULT, -1, 1000, 3 * kMiB, {}, 0,
         false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(1000, 1000 + kChunk - 1), range(1000 + kChunk, 1000 + 3 * kMiB - 1)})},
        {"Range ignored on the first request: that answer is everything", fiveMiB1, Start::File,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {fault(Kind::IgnoreRange)}, 0, false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, kChunk - 1)})},
        {"Range ignored on the probe: one whole request follows", 6 * kMiB, Start::FileWithSize,
         VESK_TRANSFER_TYPE_CHUNKED, 6 * kMiB, 0, 0, {fault(Kind::IgnoreRange)}, 0, false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(2, {range(0, 1), ""})},
        {"Range ignored on chunk 2", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::IgnoreRange, 2 * kChunk)}, 0, false, VESK_ERROR_DOWNLOAD_FAILED, RangeLog()},
        {"416 to chunk 2", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::NotSatisfiable, 2 * kChunk)}, 0, false, VESK_ERROR_DOWNLOAD_FAILED, RangeLog()},
        {"\"*\" total and no Content-Length: the rest as one open range", fiveMiB1, Start::File,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {fault(Kind::UnknownTotal, 0), fault(Kind::NoContentLength, 0)}, 0,
         false, VESK_ERROR_NONE, inOrderThenAnyOrder(2, {range(0, kChunk - 1), "bytes=" + std::to_string(kChunk) + "-"})},
        {"no Content-Length on chunk 1", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::NoContentLength, kChunk)}, 0, false, VESK_ERROR_NONE, RangeLog()},
        {"Content-Range shifted by one on chunk 1", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::ShiftedContentRange, kChunk)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"Content-Range total differs on chunk 1", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {total(kChunk, std::to_string(fiveMiB1 + 1))}, 0, false, VESK_ERROR_DOWNLOAD_FAILED, RangeLog()},
        {"a close mid-body of chunk 1, the client declines the retry", fiveMiB1, Start::File,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {closeAfter(kChunk, 1000, 1)}, 0, false, VESK_ERROR_NETWORK,
         RangeLog()},
        {"a close mid-body of chunk 1, the client retries", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0,
         0, {closeAfter(kChunk, 1000, 1)}, 0, true, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(kChunk, 2 * kChunk - 1),
                                 range(2 * kChunk, fiveMiB1 - 1)})},
        // Without a Content-Length only the Content-Range says where the body ends: a close before
        // that is a cut, not the end of the chunk.
        {"no Content-Length and a close mid-body of chunk 1, the client declines the retry", fiveMiB1,
         Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::NoContentLength, kChunk), closeAfter(kChunk, 1000, 1)}, 0, false, VESK_ERROR_NETWORK,
         RangeLog()},
        {"no Content-Length and a close mid-body of chunk 1, the client retries", fiveMiB1, Start::File,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {fault(Kind::NoContentLength, kChunk), closeAfter(kChunk, 1000, 1)},
         0, true, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(kChunk, 2 * kChunk - 1),
                                 range(2 * kChunk, fiveMiB1 - 1)})},
        {"the ETag changes after the first answer", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {},
         1, false, VESK_ERROR_DOWNLOAD_FAILED, RangeLog()},
        {"a total of 2^64-1", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {total(0, std::to_string(std::numeric_limits<uint64_t>::max()))}, 0, false, VESK_ERROR_OPERATION_ERROR,
         RangeLog()},
        // The first range answered with the whole resource makes that request the whole download; cut
        // short, it is sent again as what it had become, never as the first chunk alone.
        {"Range ignored on the first request, then a reset mid-body, the client retries", fiveMiB1, Start::File,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {fault(Kind::IgnoreRange, 0, 1), resetAfter(0, 20000, 1)}, 0, true,
         VESK_ERROR_NONE, RangeLog()},
        {"the same with the size given", fiveMiB1, Start::FileWithSize, VESK_TRANSFER_TYPE_DEFAULT,
         static_cast<long long>(fiveMiB1), 0, 0, {fault(Kind::IgnoreRange, 0, 1), resetAfter(0, 20000, 1)}, 0, true,
         VESK_ERROR_NONE, RangeLog()},
        {"the same to memory", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::IgnoreRange, 0, 1), resetAfter(0, 20000, 1)}, 0, true, VESK_ERROR_NONE, RangeLog()},
        {"the same, the client declines the retry", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::IgnoreRange, 0, 1), resetAfter(0, 20000, 1)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"a delayed chunk", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {delay(kChunk, std::chrono::milliseconds(200))}, 0, false, VESK_ERROR_NONE, RangeLog()},
        // The probe's two bytes with no total: one request follows for the whole resource from 0.
        {"\"*\" total on the probe: one open range from 0", 6 * kMiB, Start::FileWithSize,
         VESK_TRANSFER_TYPE_CHUNKED, 6 * kMiB, 0, 0, {fault(Kind::UnknownTotal)}, 0, false, VESK_ERROR_NONE,
         inOrderThenAnyOrder(2, {range(0, 1), "bytes=0-"})},
        {"\"*\" total and no Content-Length on the probe", 6 * kMiB + 3, Start::FileWithSize,
         VESK_TRANSFER_TYPE_CHUNKED, 6 * kMiB + 3, 0, 0, {fault(Kind::UnknownTotal), fault(Kind::NoContentLength)}, 0,
         false, VESK_ERROR_NONE, inOrderThenAnyOrder(2, {range(0, 1), "bytes=0-"})},
        // A chunk counts only with every byte of its range: an answer that ends early is the chunk's
        // failure, on files, memory and after the probe alike.
        {"chunk 1 answered 10 bytes short", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {shortRange(kChunk, 10)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"chunk 1 answered 10 bytes short, the client retries", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1,
         0, 0, {shortRange(kChunk, 10, 1)}, 0, true, VESK_ERROR_NONE,
         inOrderThenAnyOrder(1, {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(kChunk, 2 * kChunk - 1),
                                 range(2 * kChunk, fiveMiB1 - 1)})},
        {"the first chunk answered one byte short", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {shortRange(0, 1)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"chunk 1 answered 10 bytes short, to memory", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {shortRange(kChunk, 10)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"the last chunk of a range answered short, to memory", fiveMiB1, Start::RangeToMemory,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 1000, 3 * kMiB, {shortRange(1000 + kChunk, 10)}, 0, false, VESK_ERROR_NETWORK,
         RangeLog()},
        {"after the probe, chunk 1 answered 10 bytes short", 6 * kMiB, Start::FileWithSize, VESK_TRANSFER_TYPE_CHUNKED,
         6 * kMiB, 0, 0, {shortRange(kChunk, 10)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"the probe answered one byte short", 6 * kMiB, Start::FileWithSize, VESK_TRANSFER_TYPE_CHUNKED, 6 * kMiB, 0, 0,
         {shortRange(0, 1, 1)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"no Content-Length and chunk 1 short", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {shortRange(kChunk, 10), fault(Kind::NoContentLength, kChunk)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        // A range asks for the resource's own bytes: a coding or a multipart framing the request did
        // not ask for is refused, and a whole download gets the same refusal on both stacks.
        {"chunk 1 gzipped", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, {fault(Kind::Gzip, kChunk)},
         0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"chunk 1 gzipped, to memory", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::Gzip, kChunk)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"chunk 1 gzipped once, the client retries", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::Gzip, kChunk, 1)}, 0, true, VESK_ERROR_NONE, RangeLog()},
        {"chunk 1 as multipart/byteranges", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::Multipart, kChunk)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"chunk 1 as multipart/byteranges, to memory", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {fault(Kind::Multipart, kChunk)}, 0, false, VESK_ERROR_NETWORK, RangeLog()},
        {"a whole download gzipped unasked", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_SERIAL, -1, 0, 0,
         {fault(Kind::Gzip)}, 0, false, VESK_ERROR_NETWORK, inOrderThenAnyOrder(1, {""})},
        {"a whole download to memory gzipped unasked", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_SERIAL, -1, 0, 0,
         {fault(Kind::Gzip)}, 0, false, VESK_ERROR_NETWORK, inOrderThenAnyOrder(1, {""})},
        // Blocks reach the body callback only inside the range asked for and the resource.
        {"chunk 1 runs past its range, to memory", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0,
         {overlongBody(kChunk, 70000)}, 0, false, VESK_ERROR_TOO_MUCH_DATA, RangeLog()},
        {"the last chunk runs past the resource's end, to memory", fiveMiB1, Start::Memory, VESK_TRANSFER_TYPE_DEFAULT,
         -1, 0, 0, {overlongBody(2 * kChunk, 70000)}, 0, false, VESK_ERROR_TOO_MUCH_DATA, RangeLog()},
        {"a range's last chunk runs past the range, to memory", fiveMiB1, Start::RangeToMemory,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 1000, 3 * kMiB, {overlongBody(1000 + kChunk, 70000)}, 0, false,
         VESK_ERROR_TOO_MUCH_DATA, RangeLog()},
        {"the last chunk runs past the resource's end, to a file", fiveMiB1, Start::File, VESK_TRANSFER_TYPE_DEFAULT,
         -1, 0, 0, {overlongBody(2 * kChunk, 70000)}, 0, false, VESK_ERROR_TOO_MUCH_DATA, RangeLog()},
        {"a range from 0 answered with the whole resource, to memory", fiveMiB1, Start::RangeToMemory,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 3 * kMiB, {fault(Kind::IgnoreRange)}, 0, false, VESK_ERROR_TOO_MUCH_DATA,
         RangeLog()},
        {"a range from 1000 answered with the whole resource, to memory", fiveMiB1, Start::RangeToMemory,
         VESK_TRANSFER_TYPE_DEFAULT, -1, 1000, 3 * kMiB, {fault(Kind::IgnoreRange)}, 0, false,
         VESK_ERROR_DOWNLOAD_FAILED, RangeLog()},
        // clang-format on
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/r" + std::to_string(++index);
        ScriptedResource resource;
        resource.seed = static_cast<uint64_t>(index);
        resource.size = row.size;
        resource.faults = row.faults;
        resource.etagChangesAfter = row.etagChangesAfter;
        server_.on(path, resource.handler());
        const std::string file = (dir_ / ("out" + std::to_string(index))).string();
        const long rssBefore = residentKiB();
        TransferClientRecorder client;
        client.setRetryAnswer(row.retry);
        {
            DownloadEngine engine((dir_ / ("base" + std::to_string(index))).string(), options());
            unsigned long token = 0;
            ASSERT_EQ(startDownload(engine.handle(), row.start, server_.url(path), file, row.type, row.expectedSize,
                                    row.rangeStart, row.rangeLength, client, token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        // The engine is gone: nothing can arrive any more.
        EXPECT_EQ(client.finals(), 1);
        const bool toFile = row.start == Start::File || row.start == Start::FileWithSize;
        if (row.error == VESK_ERROR_NONE) {
            EXPECT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
            if (toFile) {
                std::string why;
                EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, resource.size, why)) << why;
                EXPECT_EQ(client.bodyCalls(), 0u) << "a file download's body reached the client";
            } else {
                const std::string body = client.body();
                const uint64_t first = row.start == Start::RangeToMemory ? row.rangeStart : 0;
                const uint64_t length = row.start == Start::RangeToMemory ? row.rangeLength : row.size;
                ASSERT_EQ(body.size(), first + length);
                EXPECT_TRUE(body.compare(first, length, resource.bytes(first, length)) == 0);
            }
            const std::vector<vesk_http_status> lines = client.statusLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_GE(lines[0], 200);
            EXPECT_LE(lines[0], 299);
        } else {
            EXPECT_EQ(client.errors(), 1);
            EXPECT_EQ(client.errorCode(), row.error) << client.errorMessage();
            if (toFile) {
                EXPECT_FALSE(std::filesystem::exists(file)) << "the output file of a failed download is kept";
            }
        }
        if (!toFile) {
            // Blocks are placed by their offset: none may reach past the range asked for.
            const uint64_t end = row.start == Start::RangeToMemory ? row.rangeStart + row.rangeLength : row.size;
            EXPECT_LE(client.body().size(), end) << "a block reached past the range asked for";
        }
        // A huge total is refused without a list of its ranges.
        EXPECT_LT(residentKiB() - rssBefore, 64 * 1024);
        expectRangeLog(row.ranges, testsupport::rangeLog(server_, path));
    }
}

// The same downloads against nginx, which no one here wrote.
TEST_P(ChunkedDownloadE2ETest, NginxTable) {
    testsupport::NginxPeer nginx;
    if (!nginx.started()) {
        GTEST_SKIP() << nginx.failure();
    }
    const struct Row {
        const char* name;
        uint64_t size;
        Start start;
        uint64_t rangeStart;
        uint64_t rangeLength;
    } rows[] = {
        {"5 MiB + 1 to a file", 5 * kMiB + 1, Start::File, 0, 0},
        {"smaller than a chunk", 1000, Start::File, 0, 0},
        {"empty", 0, Start::File, 0, 0},
        {"6 MiB with its size known, through the probe", 6 * kMiB, Start::FileWithSize, 0, 0},
        {"to memory", 5 * kMiB + 1, Start::Memory, 0, 0},
        {"a range to memory", 5 * kMiB + 1, Start::RangeToMemory, 1000, 3 * kMiB},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++index;
        const std::string name = "n" + std::to_string(index) + ".bin";
        const uint64_t seed = 100 + static_cast<uint64_t>(index);
        ScriptedResource::writeFile(nginx.servedFilePath(name), seed, row.size);
        const std::string file = (dir_ / ("nginx-out" + std::to_string(index))).string();
        TransferClientRecorder client;
        {
            DownloadEngine engine((dir_ / ("nginx-base" + std::to_string(index))).string(), options());
            unsigned long token = 0;
            ASSERT_EQ(startDownload(engine.handle(), row.start, nginx.url("/" + name), file,
                                    row.start == Start::FileWithSize ? VESK_TRANSFER_TYPE_CHUNKED
                                                                     : VESK_TRANSFER_TYPE_DEFAULT,
                                    static_cast<long long>(row.size), row.rangeStart, row.rangeLength, client, token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
        EXPECT_EQ(client.finals(), 1);
        if (row.start == Start::File || row.start == Start::FileWithSize) {
            std::string why;
            EXPECT_TRUE(vesktest::fileHoldsResource(file, seed, row.size, why)) << why;
        } else {
            const std::string body = client.body();
            const uint64_t length = row.start == Start::RangeToMemory ? row.rangeLength : row.size;
            ASSERT_EQ(body.size(), row.rangeStart + length);
            EXPECT_TRUE(body.compare(row.rangeStart, length, ScriptedResource::bytes(seed, row.rangeStart, length)) ==
                        0);
        }
    }
}

// Three chunks run while the client pauses: they finish, nothing new starts, one paused callback
// comes, and the resumed download completes with the right bytes.
TEST_P(ChunkedDownloadE2ETest, PauseWithThreeChunksRunning) {
    ScriptedResource resource;
    resource.seed = 7;
    resource.size = 12 * kMiB;
    for (uint64_t start = kChunk; start < resource.size; start += kChunk) {
        resource.faults.push_back(hold(start, "chunks"));
    }
    server_.on("/p", resource.handler());
    const std::string file = (dir_ / "paused").string();
    TransferClientRecorder client;
    {
        DownloadEngine engine(dir_.str() + "/base-pause", options(3));
        unsigned long token = 0;
        ASSERT_EQ(startFileDownload(engine, "/p", file, client, token), VESK_ERROR_NONE);
        ASSERT_TRUE(server_.waitForRequests(4, std::chrono::seconds(30)));
        ASSERT_TRUE(server_.waitUntilHeld("chunks", std::chrono::seconds(30)));
        ASSERT_EQ(veskPause(engine.handle(), token), VESK_ERROR_NONE);
        server_.release("chunks");
        ASSERT_TRUE(client.waitForPaused(kFinalWait));
        EXPECT_EQ(server_.requestCount(), 4u) << "a range started while paused";
        EXPECT_EQ(client.finals(), 0);
        unsigned long resumed = 0;
        ASSERT_EQ(veskResume(engine.handle(), token, nullptr, &resumed), VESK_ERROR_NONE);
        EXPECT_EQ(resumed, token);
        ASSERT_TRUE(client.waitForFinal(kFinalWait));
    }
    EXPECT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
    EXPECT_EQ(client.finals(), 1);
    EXPECT_EQ(client.paused(), 1);
    std::string why;
    EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, resource.size, why)) << why;
    EXPECT_EQ(server_.requestCount(), 6u);
}

// A cancelled download answers 0, then VESK_ERROR_CANCELLED, gives one cancellation callback, and
// keeps its file and its resume records: a new engine on the same base folder sends the probe and
// only the ranges that were missing.
TEST_P(ChunkedDownloadE2ETest, CancelledDownloadResumesWithANewEngine) {
    ScriptedResource resource;
    resource.seed = 8;
    resource.size = 8 * kMiB + 5;
    resource.faults.push_back(hold(3 * kChunk, "last"));
    resource.faults.push_back(hold(4 * kChunk, "last"));
    server_.on("/c", resource.handler());
    const std::string file = (dir_ / "cancelled").string();
    const std::string base = dir_.str() + "/base-cancel";
    // Only the cancellation can have written the records the new engine finds.
    const RecordsWaitForRest waiting;
    {
        TransferClientRecorder client;
        {
            // Two workers: once chunks 3 and 4 have both been asked for, the workers have ended
            // chunks 1 and 2 (a worker takes new work only after its last unit's end).
            DownloadEngine engine(base, options(2));
            unsigned long token = 0;
            ASSERT_EQ(startFileDownload(engine, "/c", file, client, token), VESK_ERROR_NONE);
            // Chunks 0, 1 and 2 complete; 3 and 4 are held.
            ASSERT_TRUE(server_.waitForRequests(5, std::chrono::seconds(30)));
            ASSERT_TRUE(server_.waitUntilHeld("last", std::chrono::seconds(30)));
            EXPECT_EQ(chunkRecords(base), 0) << "records made before the cancellation asked for them";
            ASSERT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_NONE);
            EXPECT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_CANCELLED);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
            // The cancellation callback comes after the records of every chunk that ended.
            EXPECT_EQ(chunkRecords(base), 3);
        }
        EXPECT_EQ(client.cancellations(), 1);
        EXPECT_EQ(client.finals(), 1);
        ASSERT_TRUE(std::filesystem::exists(file));
    }
    server_.release("last");
    const vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
    finishWithANewEngine(base, "/c", file, resource,
                         inOrderThenAnyOrder(1, {range(0, 1), range(3 * kChunk, 4 * kChunk - 1),
                                                 range(4 * kChunk, resource.size - 1)}));
    // What the resumed download took up, in the line every run of the engine logs.
    EXPECT_EQ(log.count("3 chunks that are already downloaded for filepath " + file + ", etag \"vesk-resource-1\""), 1u)
        << ::testing::PrintToString(log.matching("already downloaded"));
}

// A download paused with three chunks running, then its engine destroyed while it rests: the
// chunks that ended before the pause settled stay recorded, and a new engine on the same base
// folder sends the probe and only the ranges that never ran.
TEST_P(ChunkedDownloadE2ETest, PausedDownloadResumesWithANewEngine) {
    ScriptedResource resource;
    resource.seed = 9;
    resource.size = 12 * kMiB;
    for (uint64_t start = kChunk; start < 4 * kChunk; start += kChunk) {
        resource.faults.push_back(hold(start, "paused"));
    }
    server_.on("/pd", resource.handler());
    const std::string file = (dir_ / "paused-destroyed").string();
    const std::string base = dir_.str() + "/base-paused-destroyed";
    // Only the pause can have written the records the new engine finds.
    const RecordsWaitForRest waiting;
    {
        TransferClientRecorder client;
        {
            DownloadEngine engine(base, options(3));
            unsigned long token = 0;
            ASSERT_EQ(startFileDownload(engine, "/pd", file, client, token), VESK_ERROR_NONE);
            // Chunk 0, then chunks 1-3 held at once.
            ASSERT_TRUE(server_.waitForRequests(4, std::chrono::seconds(30)));
            ASSERT_TRUE(server_.waitUntilHeld("paused", std::chrono::seconds(30)));
            EXPECT_EQ(chunkRecords(base), 0) << "records made before the pause asked for them";
            ASSERT_EQ(veskPause(engine.handle(), token), VESK_ERROR_NONE);
            server_.release("paused");
            ASSERT_TRUE(client.waitForPaused(kFinalWait));
            // The paused callback comes after the records of the four chunks that ended.
            EXPECT_EQ(chunkRecords(base), 4);
            EXPECT_EQ(server_.requestCount(), 4u) << "a range started while paused";
        }
        // The engine went away with the download at rest: it never completed, and at most its
        // quiet end was heard.
        EXPECT_EQ(client.completions(), 0);
        EXPECT_EQ(client.errors(), 0) << client.errorCode() << " " << client.errorMessage();
        ASSERT_TRUE(std::filesystem::exists(file));
    }
    finishWithANewEngine(base, "/pd", file, resource,
                         inOrderThenAnyOrder(1, {range(0, 1), range(4 * kChunk, 5 * kChunk - 1),
                                                 range(5 * kChunk, 6 * kChunk - 1)}));
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The resource cancelWithThreeChunksRecorded downloads: 8 MiB + 5 made from `seed`, its chunks 3
// and 4 held on `gate`.
ScriptedResource heldAfterThreeChunks(uint64_t seed, const std::string& gate) {
    ScriptedResource resource;
    resource.seed = seed;
    resource.size = 8 * kMiB + 5;
    resource.faults.push_back(hold(3 * kChunk, gate));
    resource.faults.push_back(hold(4 * kChunk, gate));
    return resource;
}

// A download of `path` (8 MiB + 5 in 2 MiB chunks, chunks 3 and 4 held on the caller's gate) into
// `file`, cancelled once chunks 0-2 ended: their three records stay in `base`. The bytes come from
// `servedPath` (the path itself unless it redirects); the client adds `parameters` to each request.
// Says why not when that did not come about.
::testing::AssertionResult cancelWithThreeChunksRecorded(LoopbackHttpServer& server, DownloadEngine::Options options,
                                                         const std::string& base, const std::string& path,
                                                         const std::string& file, const std::string& gate,
                                                         std::string servedPath = std::string(),
                                                         const Parameters& parameters = Parameters()) {
    const RecordsWaitForRest waiting;
    if (servedPath.empty()) {
        servedPath = path;
    }
    const size_t before = testsupport::rangeLog(server, servedPath).size();
    TransferClientRecorder client;
    client.setParameters(parameters);
    {
        DownloadEngine engine(base, options);
        unsigned long token = 0;
        if (veskDownload(engine.handle(), server.url(path).c_str(), file.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0,
                         &client, &token) != VESK_ERROR_NONE) {
            return ::testing::AssertionFailure() << "the download did not start";
        }
        // Two workers: once chunks 3 and 4 have both been asked for, chunks 0-2 have ended.
        const bool asked =
            testsupport::eventually([&] { return testsupport::rangeLog(server, servedPath).size() >= before + 5; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(5));
        if (!asked || !server.waitUntilHeld(gate, std::chrono::seconds(30))) {
            return ::testing::AssertionFailure() << "chunks 3 and 4 were not both asked for";
        }
        if (veskCancel(engine.handle(), token) != VESK_ERROR_NONE || !client.waitForFinal(kFinalWait)) {
            return ::testing::AssertionFailure() << "the cancellation did not end the download";
        }
    }
    if (client.cancellations() != 1 || chunkRecords(base) != 3) {
        return ::testing::AssertionFailure()
               << client.cancellations() << " cancellations and " << chunkRecords(base) << " records";
    }
    return ::testing::AssertionSuccess();
}

// A cancelled download's file whose resource was replaced by another one under another ETag (one
// shorter than a chunk, or one whose probe names no total) holds only the new resource once a new
// engine completes it: nothing of the old one stays past the new one's end.
TEST_P(ChunkedDownloadE2ETest, AResourceReplacedBetweenRunsLeavesNoneOfTheOldBytes) {
    const struct Row {
        const char* name;
        uint64_t secondSize;
        std::vector<ResourceFault> secondFaults;
    } rows[] = {
        {"700 KB under another ETag", 700000, {}},
        {"5 MiB under another ETag, its probe answered without a total", 5 * kMiB, {fault(Kind::UnknownTotal, 0, 1)}},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "replaced-between" + std::to_string(++index);
        const ScriptedResource first = heldAfterThreeChunks(90, name);
        server_.on("/" + name, first.handler());
        const std::string file = (dir_ / name).string();
        const std::string base = dir_.str() + "/base-" + name;
        const ::testing::AssertionResult cancelled =
            cancelWithThreeChunksRecorded(server_, options(2), base, "/" + name, file, name);
        server_.release(name);
        ASSERT_TRUE(cancelled);

        ScriptedResource second;
        second.seed = 90 + static_cast<uint64_t>(index);
        second.size = row.secondSize;
        second.etag = "\"vesk-resource-replaced\"";
        second.faults = row.secondFaults;
        server_.on("/" + name, second.handler());
        finishWithANewEngine(base, "/" + name, file, second, RangeLog());
    }
}

// A cancelled download's file is finished by a new engine only with bytes of the resource it is
// asked for now: records made for another resource that shares the ETag, or for another total,
// count for nothing, and the file is emptied and fetched whole. Once the file was cut or grown
// since, only the recorded chunks that lie wholly in what is left and still hold their bytes count.
TEST_P(ChunkedDownloadE2ETest, ResumedFileHoldsOnlyTheResourceAskedFor) {
    enum class Between { Nothing, CutInsideLastRecordedChunk, CutInsideFirstChunk, Grow };
    const struct Row {
        const char* name;
        bool otherPath;       // the second download asks for another URL
        uint64_t secondSize;  // the second resource's size (same ETag and Last-Modified)
        uint64_t secondSeed;
        Between between;
        std::vector<std::string> secondRanges;  // after the probe, in any order
    } rows[] = {
        // clang-format off
        {"another resource under the same ETag at another URL", true, 8 * kMiB + 5, 71, Between::Nothing,
         {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(2 * kChunk, 3 * kChunk - 1),
          range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 4)}},
        {"the same URL answering another total under the same ETag", false, 8 * kMiB + 6, 72, Between::Nothing,
         {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(2 * kChunk, 3 * kChunk - 1),
          range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 5)}},
        {"the file cut inside its last recorded chunk", false, 0, 0, Between::CutInsideLastRecordedChunk,
         {range(2 * kChunk, 3 * kChunk - 1), range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 4)}},
        {"the file cut inside its first chunk", false, 0, 0, Between::CutInsideFirstChunk,
         {range(0, kChunk - 1), range(kChunk, 2 * kChunk - 1), range(2 * kChunk, 3 * kChunk - 1),
          range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 4)}},
        {"the file grown past the resource", false, 0, 0, Between::Grow,
         {range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 4)}},
        // clang-format on
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++index;
        const std::string path = "/same-etag" + std::to_string(index);
        const std::string gate = "same-etag" + std::to_string(index);
        const ScriptedResource first = heldAfterThreeChunks(70, gate);
        server_.on(path, first.handler());
        const std::string file = (dir_ / ("same-etag" + std::to_string(index))).string();
        const std::string base = dir_.str() + "/base-same-etag" + std::to_string(index);
        const ::testing::AssertionResult cancelled =
            cancelWithThreeChunksRecorded(server_, options(2), base, path, file, gate);
        server_.release(gate);
        ASSERT_TRUE(cancelled);

        ScriptedResource second = first;
        second.faults.clear();
        std::string secondPath = path;
        if (row.secondSize != 0) {
            second.seed = row.secondSeed;
            second.size = row.secondSize;
            if (row.otherPath) {
                secondPath += "-other";
            }
            server_.on(secondPath, second.handler());
        } else {
            server_.on(path, second.handler());
        }
        std::error_code error;
        switch (row.between) {
            case Between::Nothing:
                break;
            case Between::CutInsideLastRecordedChunk:
                std::filesystem::resize_file(file, 3 * kChunk - 65536, error);
                break;
            case Between::CutInsideFirstChunk:
                std::filesystem::resize_file(file, 1000, error);
                break;
            case Between::Grow:
                std::filesystem::resize_file(file, first.size + 1004, error);
                break;
        }
        ASSERT_FALSE(error) << error.message();
        std::vector<std::string> expected{range(0, 1)};
        expected.insert(expected.end(), row.secondRanges.begin(), row.secondRanges.end());
        finishWithANewEngine(base, secondPath, file, second, inOrderThenAnyOrder(1, expected));
    }
}

// Records describe the file they were made for, as it was after their last synchronisation: a file
// written since by an engine that could not reach them (its resume database locked past the busy
// time-out, or another base folder), or another file put at the path, is never finished from them.
TEST_P(ChunkedDownloadE2ETest, RecordsAreTakenUpOnlyForTheFileTheyDescribe) {
    enum class Between { LockedDatabase, OtherBaseFolder, ReplacedFile };
    const struct Row {
        const char* name;
        Between between;
    } rows[] = {
        {"an engine ran meanwhile while the database was locked", Between::LockedDatabase},
        {"an engine with another base folder ran meanwhile", Between::OtherBaseFolder},
        {"another file put at the path", Between::ReplacedFile},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "described" + std::to_string(++index);
        const std::string path = "/" + name;
        const std::string gate = name + "-second";
        ScriptedResource resource = heldAfterThreeChunks(150 + static_cast<uint64_t>(index), name);
        // The second run's chunks 1 and 2 wait on a gate of their own.
        for (const uint64_t start : {kChunk, 2 * kChunk}) {
            ResourceFault second = hold(start, gate);
            second.attempt = 2;
            resource.faults.push_back(second);
        }
        server_.on(path, resource.handler());
        const std::string file = (dir_ / name).string();
        const std::string base = dir_.str() + "/base-" + name;
        const ::testing::AssertionResult cancelled =
            cancelWithThreeChunksRecorded(server_, options(2), base, path, file, name);
        server_.release(name);
        ASSERT_TRUE(cancelled);

        if (row.between == Between::ReplacedFile) {
            // A new file (another inode while the old one still exists), renamed onto the path.
            ScriptedResource::writeFile(file + ".new", 160, resource.size);
            std::filesystem::rename(file + ".new", file);
        } else {
            // The second run empties the file and writes chunks 0, 3 and 4; 1 and 2 stay held.
            std::unique_ptr<resumetest::Database> lock;
            if (row.between == Between::LockedDatabase) {
                lock = std::make_unique<resumetest::Database>(base + "/sqliteResumeTransfer.db");
                ASSERT_EQ(lock->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
            }
            const std::string secondBase = row.between == Between::OtherBaseFolder ? base + "-other" : base;
            TransferClientRecorder client;
            {
                DownloadEngine engine(secondBase, options(4));
                unsigned long token = 0;
                ASSERT_EQ(startFileDownload(engine, path, file, client, token), VESK_ERROR_NONE);
                ASSERT_TRUE(server_.waitUntilHeld(gate, std::chrono::seconds(30)));
                const std::string tail = resource.bytes(3 * kChunk, resource.size - 3 * kChunk);
                ASSERT_TRUE(testsupport::eventually(
                    [&] {
                        std::ifstream in(file, std::ios::binary);
                        std::string read(tail.size(), '\0');
                        in.seekg(static_cast<std::streamoff>(3 * kChunk));
                        in.read(read.data(), static_cast<std::streamsize>(read.size()));
                        return in.gcount() == static_cast<std::streamsize>(tail.size()) && read == tail;
                    },
                    std::chrono::seconds(30), std::chrono::milliseconds(5)))
                    << "chunks 3 and 4 were not written";
                ASSERT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_NONE);
                server_.release(gate);
                ASSERT_TRUE(client.waitForFinal(kFinalWait));
            }
            EXPECT_EQ(client.cancellations(), 1);
        }
        server_.release(gate);
        finishWithANewEngine(base, path, file, resource, RangeLog());
    }
}

// Records prove their bytes: a file that is still the one they describe but was written since
// their last synchronisation (by a run killed while chunks were being written) or changed in place
// (by another writer) keeps every recorded chunk whose bytes still match its digest; the other
// chunks are fetched again, and the file ends with the resource's bytes.
TEST_P(ChunkedDownloadE2ETest, RecordedChunksWhoseBytesStillMatchAreTakenUpFromAChangedFile) {
    const struct Row {
        const char* name;
        uint64_t writtenAt;                     // where bytes the records know nothing of were written
        uint64_t written;                       // how many
        std::vector<std::string> secondRanges;  // after the probe, in any order
    } rows[] = {
        // clang-format off
        {"bytes of an unrecorded chunk written after the last records", 3 * kChunk, kChunk / 2,
         {range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 4)}},
        {"bytes of a recorded chunk changed in place", kChunk + 1000, 100,
         {range(kChunk, 2 * kChunk - 1), range(3 * kChunk, 4 * kChunk - 1), range(4 * kChunk, 8 * kMiB + 4)}},
        // clang-format on
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "proven" + std::to_string(++index);
        const ScriptedResource resource = heldAfterThreeChunks(180 + static_cast<uint64_t>(index), name);
        server_.on("/" + name, resource.handler());
        const std::string file = (dir_ / name).string();
        const std::string base = dir_.str() + "/base-" + name;
        const ::testing::AssertionResult cancelled =
            cancelWithThreeChunksRecorded(server_, options(2), base, "/" + name, file, name);
        server_.release(name);
        ASSERT_TRUE(cancelled);

        const auto inode = vesk::VESKUtils::regularFileIdentity(file);
        ASSERT_TRUE(inode.has_value());
        const auto modified = std::filesystem::last_write_time(file);
        {
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(row.writtenAt));
            const std::string other(row.written, 'x');
            out.write(other.data(), static_cast<std::streamsize>(other.size()));
            ASSERT_TRUE(out.good());
        }
        // Whatever the file system's clock resolution, the file's modification time moved on.
        std::filesystem::last_write_time(file, modified + std::chrono::seconds(2));
        const auto after = vesk::VESKUtils::regularFileIdentity(file);
        ASSERT_TRUE(after.has_value());
        ASSERT_EQ(after->inode, inode->inode) << "the file was replaced instead of written";

        const vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
        std::vector<std::string> expected{range(0, 1)};
        expected.insert(expected.end(), row.secondRanges.begin(), row.secondRanges.end());
        finishWithANewEngine(base, "/" + name, file, resource, inOrderThenAnyOrder(1, expected));
        EXPECT_EQ(log.count("3 chunks that are already downloaded for filepath " + file + ", etag \"vesk-resource-1\""),
                  1u)
            << ::testing::PrintToString(log.matching("already downloaded"));
    }
}

// A regular file renamed onto the path while a download runs receives none of its later chunks,
// and the download does not report the path as complete; the file is left as it is.
TEST_P(ChunkedDownloadE2ETest, AFileRenamedOntoThePathDuringTheDownloadIsLeftAlone) {
    ScriptedResource resource;
    resource.seed = 170;
    resource.size = 8 * kMiB + 5;
    const std::string file = (dir_ / "renamed").string();
    TransferClientRecorder client;
    downloadChangingTheFile("renamed", resource, file, client, [&file] {
        ScriptedResource::writeFile(file + ".user", 171, kMiB);
        std::filesystem::rename(file + ".user", file);
    });
    EXPECT_EQ(client.finals(), 1);
    EXPECT_EQ(client.completions(), 0);
    EXPECT_EQ(client.errorCode(), VESK_ERROR_INVALID_OUTPUT_FILE) << client.errorMessage();
    std::string why;
    EXPECT_TRUE(vesktest::fileHoldsResource(file, 171, kMiB, why)) << why;
}

// Records made for one resource are never taken up for another that answers with the same length,
// ETag and Last-Modified: when the URL asked now redirects to another resource, when a parameter
// the client adds chooses another one, or when the ETag is weak (a weak ETag may be shared by other
// bytes, so it proves no range).
TEST_P(ChunkedDownloadE2ETest, RecordsAreTakenUpOnlyForTheResourceThatAnswered) {
    enum class Way { Redirect, Parameter, WeakETag };
    const struct Row {
        const char* name;
        Way way;
    } rows[] = {
        {"the URL asked redirects to another resource", Way::Redirect},
        {"a parameter the client adds chooses another resource", Way::Parameter},
        {"the same weak ETag", Way::WeakETag},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "answered" + std::to_string(++index);
        const std::string path = "/" + name;
        ScriptedResource first = heldAfterThreeChunks(110 + static_cast<uint64_t>(index), name);
        ScriptedResource second = first;
        second.seed = 120 + static_cast<uint64_t>(index);
        second.faults.clear();
        const std::string file = (dir_ / name).string();
        const std::string base = dir_.str() + "/base-" + name;
        Parameters firstParameters;
        Parameters secondParameters;
        switch (row.way) {
            case Way::Redirect: {
                server_.on(path, testsupport::ScriptedResponse::redirect(302, server_.url(path + "-a")));
                server_.on(path + "-a", first.handler());
                const ::testing::AssertionResult cancelled =
                    cancelWithThreeChunksRecorded(server_, options(2), base, path, file, name, path + "-a");
                server_.release(name);
                ASSERT_TRUE(cancelled);
                server_.on(path, testsupport::ScriptedResponse::redirect(302, server_.url(path + "-b")));
                server_.on(path + "-b", second.handler());
                break;
            }
            case Way::Parameter: {
                firstParameters = {{"version", "1"}};
                secondParameters = {{"version", "2"}};
                const LoopbackHttpServer::Handler one = first.handler();
                const LoopbackHttpServer::Handler two = second.handler();
                server_.on(path, [one, two](const testsupport::RecordedRequest& request) {
                    return request.target.find("version=2") != std::string::npos ? two(request) : one(request);
                });
                const ::testing::AssertionResult cancelled =
                    cancelWithThreeChunksRecorded(server_, options(2), base, path, file, name, std::string(),
                                                  firstParameters);
                server_.release(name);
                ASSERT_TRUE(cancelled);
                break;
            }
            case Way::WeakETag: {
                first.etag = "W/\"vesk-weak\"";
                second.etag = first.etag;
                server_.on(path, first.handler());
                // Whether this run records chunks at all is the engine's choice: it is cancelled
                // once chunks 0-2 ended, if it has not ended by then.
                const RecordsWaitForRest waiting;
                const size_t before = testsupport::rangeLog(server_, path).size();
                TransferClientRecorder client;
                {
                    DownloadEngine engine(base, options(2));
                    unsigned long token = 0;
                    ASSERT_EQ(startFileDownload(engine, path, file, client, token), VESK_ERROR_NONE);
                    ASSERT_TRUE(testsupport::eventually(
                        [&] {
                            return client.finals() > 0 || (testsupport::rangeLog(server_, path).size() >= before + 5 &&
                                                           server_.waitUntilHeld(name, std::chrono::milliseconds(1)));
                        },
                        std::chrono::seconds(30), std::chrono::milliseconds(5)));
                    if (client.finals() == 0) {
                        ASSERT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_NONE);
                    }
                    ASSERT_TRUE(client.waitForFinal(kFinalWait));
                }
                server_.release(name);
                server_.on(path, second.handler());
                break;
            }
        }
        finishWithANewEngine(base, path, file, second, RangeLog(), secondParameters);
    }
}

// The answers of one download come from one resource: a redirect that sends a later range to
// another resource (same length, ETag and Last-Modified) ends the download with an error, while
// redirects that only give each answer a query of its own (a signature, say) are the same resource.
TEST_P(ChunkedDownloadE2ETest, AnAnswerFromAnotherResourceEndsTheDownload) {
    const struct Row {
        const char* name;
        Start start;
        const char* laterTarget;  // where the requests after the first are redirected
        vesk_error error;
    } rows[] = {
        {"another resource, to a file", Start::File, "-b", VESK_ERROR_DOWNLOAD_FAILED},
        {"another resource, to memory", Start::Memory, "-b", VESK_ERROR_DOWNLOAD_FAILED},
        {"the same resource under another query", Start::File, "-a?signature=2", VESK_ERROR_NONE},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/moving" + std::to_string(++index);
        ScriptedResource first;
        first.seed = 180 + static_cast<uint64_t>(index);
        first.size = 5 * kMiB + 1;
        ScriptedResource second = first;
        second.seed = 190 + static_cast<uint64_t>(index);
        server_.on(path + "-a", first.handler());
        server_.on(path + "-b", second.handler());
        server_.onSequence(path, {testsupport::ScriptedResponse::redirect(302, server_.url(path + "-a?signature=1")),
                                  testsupport::ScriptedResponse::redirect(302, server_.url(path + row.laterTarget))});
        const std::string file = (dir_ / ("moving" + std::to_string(index))).string();
        TransferClientRecorder client;
        {
            DownloadEngine engine((dir_ / ("base-moving" + std::to_string(index))).string(), options());
            unsigned long token = 0;
            ASSERT_EQ(startDownload(engine.handle(), row.start, server_.url(path), file, VESK_TRANSFER_TYPE_DEFAULT, -1,
                                    0, 0, client, token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        EXPECT_EQ(client.finals(), 1);
        if (row.error == VESK_ERROR_NONE) {
            ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
            std::string why;
            EXPECT_TRUE(vesktest::fileHoldsResource(file, first.seed, first.size, why)) << why;
        } else {
            EXPECT_EQ(client.completions(), 0);
            EXPECT_EQ(client.errorCode(), row.error) << client.errorMessage();
            EXPECT_FALSE(std::filesystem::exists(file)) << "the output file of a failed download is kept";
        }
    }
}

// Under a weak ETag no two answers are joined: a resource whose bytes change between its answers
// (same length, ETag and Last-Modified) is delivered as the bytes of one answer, to a file and to
// memory.
TEST_P(ChunkedDownloadE2ETest, AWeakETagNeverJoinsTwoAnswers) {
    const struct Row {
        const char* name;
        Start start;
        vesk_transfer_type type;
        long long expectedSize;
        uint64_t rangeStart;
        uint64_t rangeLength;
        size_t changesAfter;  // the answers of the first version
        uint64_t secondSize;
    } rows[] = {
        {"to a file", Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, 2, 6 * kMiB},
        {"to a file through the probe", Start::FileWithSize, VESK_TRANSFER_TYPE_CHUNKED, 6 * kMiB, 0, 0, 2, 6 * kMiB},
        {"to memory", Start::Memory, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, 2, 6 * kMiB},
        {"a range to memory", Start::RangeToMemory, VESK_TRANSFER_TYPE_DEFAULT, -1, 1000, 3 * kMiB, 1, 6 * kMiB},
        // The one request's whole answer is the whole resource: nothing past its first chunk is
        // asked again, and the file is that answer's.
        {"to a file, grown before its one request", Start::File, VESK_TRANSFER_TYPE_DEFAULT, -1, 0, 0, 1,
         6 * kMiB + 5000},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/weak" + std::to_string(++index);
        ScriptedResource first;
        first.seed = 130 + static_cast<uint64_t>(index);
        first.size = 6 * kMiB;
        first.etag = "W/\"vesk-weak\"";
        ScriptedResource second = first;
        second.seed = 140 + static_cast<uint64_t>(index);
        second.size = row.secondSize;
        const LoopbackHttpServer::Handler one = first.handler();
        const LoopbackHttpServer::Handler two = second.handler();
        auto answers = std::make_shared<std::atomic<size_t>>(0);
        const size_t changesAfter = row.changesAfter;
        server_.on(path, [one, two, answers, changesAfter](const testsupport::RecordedRequest& request) {
            return ++*answers <= changesAfter ? one(request) : two(request);
        });
        const std::string file = (dir_ / ("weak" + std::to_string(index))).string();
        TransferClientRecorder client;
        {
            DownloadEngine engine((dir_ / ("base-weak" + std::to_string(index))).string(), options());
            unsigned long token = 0;
            ASSERT_EQ(startDownload(engine.handle(), row.start, server_.url(path), file, row.type, row.expectedSize,
                                    row.rangeStart, row.rangeLength, client, token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        EXPECT_EQ(client.finals(), 1);
        ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
        if (row.start == Start::File || row.start == Start::FileWithSize) {
            std::string whyNotFirst;
            std::string whyNotSecond;
            EXPECT_TRUE(vesktest::fileHoldsResource(file, first.seed, first.size, whyNotFirst) ||
                        vesktest::fileHoldsResource(file, second.seed, second.size, whyNotSecond))
                << whyNotFirst << "; " << whyNotSecond;
        } else {
            const uint64_t start = row.rangeStart;
            const uint64_t length = row.start == Start::RangeToMemory ? row.rangeLength : first.size;
            const std::string body = client.body();
            ASSERT_EQ(body.size(), start + length);
            EXPECT_TRUE(body.compare(start, length, first.bytes(start, length)) == 0 ||
                        body.compare(start, length, second.bytes(start, length)) == 0)
                << "the body joins the bytes of two versions";
        }
    }
}

// A resource without an ETag replaced between two answers (same length, a later Last-Modified) ends
// in an error rather than a completion with chunks of both versions.
TEST_P(ChunkedDownloadE2ETest, ResourceReplacedWithoutAnETagEndsInAnError) {
    const struct Row {
        const char* name;
        Start start;
        vesk_transfer_type type;
    } rows[] = {
        {"to a file", Start::File, VESK_TRANSFER_TYPE_DEFAULT},
        {"to a file through the probe", Start::FileWithSize, VESK_TRANSFER_TYPE_CHUNKED},
        {"to memory", Start::Memory, VESK_TRANSFER_TYPE_DEFAULT},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/replaced" + std::to_string(++index);
        ScriptedResource resource;
        resource.seed = 80 + static_cast<uint64_t>(index);
        resource.size = 5 * kMiB + 1;
        resource.etag.clear();
        resource.lastModifiedChangesAfter = 1;
        server_.on(path, resource.handler());
        const std::string file = (dir_ / ("replaced" + std::to_string(index))).string();
        TransferClientRecorder client;
        {
            DownloadEngine engine((dir_ / ("base-replaced" + std::to_string(index))).string(), options());
            unsigned long token = 0;
            ASSERT_EQ(startDownload(engine.handle(), row.start, server_.url(path), file, row.type,
                                    static_cast<long long>(resource.size), 0, 0, client, token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.completions(), 0);
        EXPECT_EQ(client.errorCode(), VESK_ERROR_DOWNLOAD_FAILED) << client.errorMessage();
        if (row.start != Start::Memory) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "the output file of a failed download is kept";
        }
    }
}

// An answer that carries an ETag where the first had none, or none where the first had one, is
// another version (same length and Last-Modified, other bytes): the download ends with 7 rather
// than joining the bytes of both.
TEST_P(ChunkedDownloadE2ETest, AnETagOnOnlyOneSideOfTwoAnswersEndsWith7) {
    const struct Row {
        const char* name;
        Start start;
        const char* firstETag;
        const char* secondETag;
    } rows[] = {
        {"an ETag appears, to a file", Start::File, "", "\"vesk-appears\""},
        {"an ETag appears, to memory", Start::Memory, "", "\"vesk-appears\""},
        {"the ETag vanishes, to a file", Start::File, "\"vesk-vanishes\"", ""},
        {"the ETag vanishes, to memory", Start::Memory, "\"vesk-vanishes\"", ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/one-side" + std::to_string(++index);
        ScriptedResource first;
        first.seed = 150 + static_cast<uint64_t>(index);
        first.size = 5 * kMiB + 1;
        first.etag = row.firstETag;
        ScriptedResource second = first;
        second.seed = 160 + static_cast<uint64_t>(index);
        second.etag = row.secondETag;
        serveTwoVersions(path, first, second, 1);
        const std::string file = (dir_ / ("one-side" + std::to_string(index))).string();
        TransferClientRecorder client;
        downloadWithANewEngine("one-side" + std::to_string(index), row.start, path, file, client);
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.completions(), 0) << "the bytes of two versions were reported as one resource";
        EXPECT_EQ(client.errorCode(), VESK_ERROR_DOWNLOAD_FAILED) << client.errorMessage();
    }
}

// A memory download whose first answer (a weak ETag) reached the client is fetched again as one
// request, which rewrites every offset of that answer only when it serves the same total: a total
// that changed, or one short of the bytes handed when the first named none, ends the download with
// 7 instead of a completion that leaves the first answer's blocks past the resource's end.
TEST_P(ChunkedDownloadE2ETest, AWeakETagResourceThatShrinksBeforeItsOneRequestLeavesNoBlockPastItsEnd) {
    const struct Row {
        const char* name;
        Start start;
        bool firstNamesNoTotal;
        uint64_t secondSize;
        vesk_error error;
    } rows[] = {
        {"shrinks below the first answer", Start::Memory, false, 1000, VESK_ERROR_DOWNLOAD_FAILED},
        {"shrinks past the first answer", Start::Memory, false, 5 * kMiB, VESK_ERROR_DOWNLOAD_FAILED},
        {"grows", Start::Memory, false, 8 * kMiB, VESK_ERROR_DOWNLOAD_FAILED},
        {"a range shrinks into the first answer", Start::RangeToMemory, false, kChunk, VESK_ERROR_DOWNLOAD_FAILED},
        {"no total first, shrinks below the first answer", Start::Memory, true, 1000, VESK_ERROR_DOWNLOAD_FAILED},
        {"no total first, reaches past the first answer", Start::Memory, true, 3 * kMiB, VESK_ERROR_NONE},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "shrinks" + std::to_string(++index);
        ScriptedResource first;
        first.seed = 180 + static_cast<uint64_t>(index);
        first.size = 3 * kChunk;
        first.etag = "W/\"vesk-shrinks\"";
        if (row.firstNamesNoTotal) {
            first.faults.push_back(fault(Kind::UnknownTotal));
        }
        ScriptedResource second;
        second.seed = 190 + static_cast<uint64_t>(index);
        second.size = row.secondSize;
        second.etag = first.etag;
        serveTwoVersions("/" + name, first, second, 1);
        const uint64_t rangeStart = row.start == Start::RangeToMemory ? 1000 : 0;
        const uint64_t rangeLength = row.start == Start::RangeToMemory ? 3 * kMiB : 0;
        TransferClientRecorder client;
        {
            DownloadEngine engine(dir_.str() + "/base-" + name, options());
            unsigned long token = 0;
            ASSERT_EQ(startDownload(engine.handle(), row.start, server_.url("/" + name), "", VESK_TRANSFER_TYPE_DEFAULT,
                                    -1, rangeStart, rangeLength, client, token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
        }
        EXPECT_EQ(client.finals(), 1);
        if (row.error == VESK_ERROR_NONE) {
            ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
            EXPECT_TRUE(client.body() == second.all()) << "the body is not the one answer's bytes alone";
        } else {
            EXPECT_EQ(client.completions(), 0) << "a completion with " << client.body().size() << " bytes";
            EXPECT_EQ(client.errorCode(), row.error) << client.errorMessage();
        }
    }
}

// Another program renames a file over the download's path or removes it: a pause, a cancel, or a
// resume after a pause that came to rest first, still ends the transfer with exactly one final
// callback. The download's file can no longer be the one at the path, so a pause or resume ends
// with 16 rather than a paused callback, and the other program's file is left as it put it.
TEST_P(ChunkedDownloadE2ETest, APauseAfterAnotherFileWasPutAtThePathStillEnds) {
    enum class Change { RenamedOver, Removed };
    enum class Then { Pause, Cancel, PauseThenResume };
    const struct Row {
        const char* name;
        uint64_t heldAt;
        Change change;
        Then then;
    } rows[] = {
        {"renamed over, paused while the first answer is held", 0, Change::RenamedOver, Then::Pause},
        {"removed, paused while the first answer is held", 0, Change::Removed, Then::Pause},
        {"renamed over, paused while a later chunk is held", kChunk, Change::RenamedOver, Then::Pause},
        {"removed, paused while a later chunk is held", kChunk, Change::Removed, Then::Pause},
        {"renamed over, cancelled while the first answer is held", 0, Change::RenamedOver, Then::Cancel},
        {"removed, cancelled while a later chunk is held", kChunk, Change::Removed, Then::Cancel},
        {"renamed over while paused, then resumed", 0, Change::RenamedOver, Then::PauseThenResume},
        {"removed while paused, then resumed", 0, Change::Removed, Then::PauseThenResume},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "pause-put" + std::to_string(++index);
        ScriptedResource resource;
        resource.seed = 195 + static_cast<uint64_t>(index);
        resource.size = 4 * kChunk + 5;
        resource.faults.push_back(hold(row.heldAt, name));
        server_.on("/" + name, resource.handler());
        const std::string file = (dir_ / name).string();
        const auto change = [&] {
            if (row.change == Change::Removed) {
                std::filesystem::remove(file);
            } else {
                ScriptedResource::writeFile(file + ".user", 171, kMiB);
                std::filesystem::rename(file + ".user", file);
            }
        };
        TransferClientRecorder client;
        DownloadEngine engine(dir_.str() + "/base-" + name, options());
        unsigned long token = 0;
        ASSERT_EQ(startFileDownload(engine, "/" + name, file, client, token), VESK_ERROR_NONE);
        ASSERT_TRUE(server_.waitUntilHeld(name, std::chrono::seconds(30)));
        switch (row.then) {
            case Then::Pause:
                change();
                ASSERT_EQ(veskPause(engine.handle(), token), VESK_ERROR_NONE);
                server_.release(name);
                break;
            case Then::Cancel:
                change();
                ASSERT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_NONE);
                server_.release(name);
                break;
            case Then::PauseThenResume: {
                ASSERT_EQ(veskPause(engine.handle(), token), VESK_ERROR_NONE);
                server_.release(name);
                ASSERT_TRUE(client.waitForPaused(kFinalWait));
                change();
                unsigned long resumed = 0;
                ASSERT_EQ(veskResume(engine.handle(), token, nullptr, &resumed), VESK_ERROR_NONE);
                break;
            }
        }
        const bool ended = client.waitForFinal(kFinalWait);
        if (!ended) {
            // What is left of a hung transfer must not outlive this row.
            veskCancel(engine.handle(), token);
        }
        ASSERT_TRUE(ended) << "neither a final callback came (paused callbacks: " << client.paused() << ")";
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.pausedAfterFinal(), 0);
        EXPECT_EQ(client.paused(), row.then == Then::PauseThenResume ? 1 : 0);
        if (row.then == Then::Cancel) {
            EXPECT_EQ(client.cancellations(), 1) << client.errorCode() << " " << client.errorMessage();
        } else {
            EXPECT_EQ(client.errorCode(), VESK_ERROR_INVALID_OUTPUT_FILE) << client.errorMessage();
        }
        if (row.change == Change::Removed) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "the download put a file back at a path it lost";
        } else {
            std::string why;
            EXPECT_TRUE(vesktest::fileHoldsResource(file, 171, kMiB, why)) << why;
        }
    }
}

// Another writer grows, cuts or changes the download's own file where it lies (same device and
// inode), while chunks are still to come or once the last one was written: the download never
// reports the file complete unless it holds exactly the resource. A cut followed by later chunks
// leaves zeros where it fell, inside a block the file system keeps; growth past the end is cut off
// at the end. A download whose file was changed ends with 16 and removes its file and its records,
// and a new engine then fetches the whole resource again.
TEST_P(ChunkedDownloadE2ETest, AFileGrownOrCutInPlaceDuringTheDownloadIsNotReportedComplete) {
    enum class When { WhileChunksAreHeld, AfterTheLastWrite };
    enum class Change { CutTo, GrownTo, Overwritten };
    constexpr uint64_t kSize = 4 * kChunk + 5;
    const struct Row {
        const char* name;
        When when;
        Change change;
        uint64_t at;  // the new length, or where bytes are written
        bool completes;
    } rows[] = {
        {"cut inside the first chunk, then the later chunks written", When::WhileChunksAreHeld, Change::CutTo,
         kChunk / 2 + 123, false},
        {"cut after the last write", When::AfterTheLastWrite, Change::CutTo, kSize - kChunk - 7, false},
        {"bytes of the first chunk written over", When::WhileChunksAreHeld, Change::Overwritten, kChunk / 2, false},
        {"grown while chunks are still to come", When::WhileChunksAreHeld, Change::GrownTo, kSize + 1000, true},
        {"grown after the last write", When::AfterTheLastWrite, Change::GrownTo, kSize + 1000, false},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "in-place" + std::to_string(++index);
        ScriptedResource resource;
        resource.seed = 190 + static_cast<uint64_t>(index);
        resource.size = kSize;
        const std::string file = (dir_ / name).string();
        const std::string base = dir_.str() + "/base-" + name;
        const auto change = [&] {
            if (row.change == Change::Overwritten) {
                std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
                out.seekp(static_cast<std::streamoff>(row.at));
                const std::string other(100, 'x');
                out.write(other.data(), static_cast<std::streamsize>(other.size()));
                ASSERT_TRUE(out.good());
            } else {
                std::filesystem::resize_file(file, row.at);
            }
        };
        TransferClientRecorder client;
        if (row.when == When::WhileChunksAreHeld) {
            downloadChangingTheFile(name, resource, file, client, change);
        } else {
            // The first slice the proof of the file reads comes after every write of the download.
            const ReadBackGate gate(change);
            server_.on("/" + name, resource.handler());
            DownloadEngine engine(base, options());
            unsigned long token = 0;
            ASSERT_EQ(startFileDownload(engine, "/" + name, file, client, token), VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
            EXPECT_TRUE(gate.reached()) << "the file was never read back";
        }
        EXPECT_EQ(client.finals(), 1);
        if (row.completes) {
            ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
            std::string why;
            EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, resource.size, why)) << why;
            continue;
        }
        EXPECT_EQ(client.completions(), 0);
        EXPECT_EQ(client.errorCode(), VESK_ERROR_INVALID_OUTPUT_FILE) << client.errorMessage();
        EXPECT_FALSE(std::filesystem::exists(file)) << "the download left a file it could not prove";
        EXPECT_LE(chunkRecords(base), 0) << "records of bytes that were changed outlived the download";
        server_.on("/" + name, resource.handler());
        finishWithANewEngine(base, "/" + name, file, resource, RangeLog());
    }
}

// A cancel or a pause that comes while the download reads its file back (a resume checking the
// chunks its records name in a file written since, or the proof of the file before its completion)
// does not wait for the rest of the read-back: no slice is read after it. A cancel ends the
// download with one cancellation; a pause rests it with one paused callback, and the resumed
// download reads its file back again and completes with the resource's bytes.
TEST_P(ChunkedDownloadE2ETest, ACancelOrPauseDuringAReadBackOfTheFileDoesNotWaitForIt) {
    enum class ReadBack { RecordsOfAResume, ProofOfTheFile };
    enum class Then { Cancel, PauseThenResume };
    const struct Row {
        const char* name;
        ReadBack readBack;
        Then then;
    } rows[] = {
        {"the records of a resume, cancelled", ReadBack::RecordsOfAResume, Then::Cancel},
        {"the records of a resume, paused", ReadBack::RecordsOfAResume, Then::PauseThenResume},
        {"the proof of the file, cancelled", ReadBack::ProofOfTheFile, Then::Cancel},
        {"the proof of the file, paused", ReadBack::ProofOfTheFile, Then::PauseThenResume},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "read-back" + std::to_string(++index);
        const ScriptedResource resource = heldAfterThreeChunks(200 + static_cast<uint64_t>(index), name);
        server_.on("/" + name, resource.handler());
        const std::string file = (dir_ / name).string();
        const std::string base = dir_.str() + "/base-" + name;
        if (row.readBack == ReadBack::RecordsOfAResume) {
            const ::testing::AssertionResult cancelled =
                cancelWithThreeChunksRecorded(server_, options(2), base, "/" + name, file, name);
            ASSERT_TRUE(cancelled);
            // Written since its records, as far as its modification time tells: the three recorded
            // chunks (six slices) are read back before they count.
            std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2));
        }
        server_.release(name);
        ReadBackGate gate({}, true);
        TransferClientRecorder client;
        DownloadEngine engine(base, options());
        unsigned long token = 0;
        ASSERT_EQ(startFileDownload(engine, "/" + name, file, client, token), VESK_ERROR_NONE);
        const bool held = gate.waitUntilHeld(std::chrono::seconds(30));
        if (!held) {
            veskCancel(engine.handle(), token);
        }
        ASSERT_TRUE(held) << "the file was never read back";
        if (row.then == Then::Cancel) {
            EXPECT_EQ(veskCancel(engine.handle(), token), VESK_ERROR_NONE);
            gate.release();
            ASSERT_TRUE(client.waitForFinal(kFinalWait));
            EXPECT_EQ(gate.stopCounting(), 0) << "slices read back after the cancel";
            EXPECT_EQ(client.cancellations(), 1) << client.errorCode() << " " << client.errorMessage();
            EXPECT_EQ(client.finals(), 1);
            EXPECT_EQ(client.paused(), 0);
            continue;
        }
        ASSERT_EQ(veskPause(engine.handle(), token), VESK_ERROR_NONE);
        gate.release();
        const bool paused = client.waitForPaused(kFinalWait);
        EXPECT_EQ(gate.stopCounting(), 0) << "slices read back after the pause";
        if (!paused) {
            veskCancel(engine.handle(), token);
        }
        ASSERT_TRUE(paused);
        EXPECT_EQ(client.finals(), 0);
        unsigned long resumed = 0;
        ASSERT_EQ(veskResume(engine.handle(), token, nullptr, &resumed), VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForFinal(kFinalWait));
        EXPECT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
        EXPECT_EQ(client.finals(), 1);
        EXPECT_EQ(client.paused(), 1);
        std::string why;
        EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, resource.size, why)) << why;
    }
}

// A chunk that ends after a group of records was written starts the next group, which is written
// when its time is up although no other chunk ends meanwhile (here the only worker is held on the
// next range).
TEST_P(ChunkedDownloadE2ETest, AChunkThatEndsAloneIsRecordedWhenItsGroupIsDue) {
    ScriptedResource resource;
    resource.seed = 10;
    resource.size = 3 * kChunk;
    resource.faults.push_back(hold(kChunk, "second"));
    resource.faults.push_back(hold(2 * kChunk, "third"));
    server_.on("/alone", resource.handler());
    const std::string file = (dir_ / "alone").string();
    const std::string base = dir_.str() + "/base-alone";
    const RecordsWaitFor waiting(std::chrono::milliseconds(200));
    TransferClientRecorder client;
    {
        DownloadEngine engine(base, options(1));
        unsigned long token = 0;
        ASSERT_EQ(startFileDownload(engine, "/alone", file, client, token), VESK_ERROR_NONE);
        // Chunk 0 ends and its group is written while chunk 1 is held.
        ASSERT_TRUE(server_.waitUntilHeld("second", std::chrono::seconds(30)));
        ASSERT_TRUE(testsupport::eventually([&] { return chunkRecords(base) == 1; }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(10)));
        // Chunk 1 ends alone: the worker goes on to chunk 2, which is held.
        server_.release("second");
        ASSERT_TRUE(server_.waitUntilHeld("third", std::chrono::seconds(30)));
        EXPECT_TRUE(testsupport::eventually([&] { return chunkRecords(base) == 2; }, std::chrono::seconds(10),
                                            std::chrono::milliseconds(10)))
            << "chunk 1's record still waits with " << chunkRecords(base) << " written";
        server_.release("third");
        ASSERT_TRUE(client.waitForFinal(kFinalWait));
    }
    EXPECT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
    std::string why;
    EXPECT_TRUE(vesktest::fileHoldsResource(file, resource.seed, resource.size, why)) << why;
}

INSTANTIATE_TEST_SUITE_P(BothStacks, ChunkedDownloadE2ETest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Stream ? std::string("Stream") : std::string("Session");
                         });

}  // namespace
