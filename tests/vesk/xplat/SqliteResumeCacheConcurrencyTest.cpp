/*
 * Races eight threads against SqliteResumeCache to check that its periodic clearing, its row
 * writes, reads and clearing, and its creation of a new database each hold up under overlapping
 * calls. The `race` helper starts every thread behind a latch and joins them all, so each body
 * runs at the same moment as the others. The fixture from ResumeCacheTestSupport supplies the
 * folder, the clock value now_, open() and the log searches; ClockGate additionally holds the
 * timer's callers inside the clock read until all of them are there.
 */
#include "vesk/xplat/SqliteResumeCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/vesk/ResumeCacheTestSupport.h"

namespace {

using vesk::UploadCacheData;

constexpr int kThreads = 8;

class SqliteResumeCacheConcurrencyTest : public ::testing::Test, public resumetest::ResumeCacheFixture {
protected:
    // Starts `kThreads` threads that each run `body(index)` as soon as all of them are ready.
    template <typename Body>
    void race(Body body) {
        // Every thread waits at the latch until all eight have arrived, so no body can finish
        // before another has started.
        std::latch ready(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // ready and body are taken by reference, which holds because every thread is joined
            // before race returns.
            threads.emplace_back([&ready, &body, i] {
                ready.arrive_and_wait();
                body(i);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

// Holds every thread that reads the clock until `count` threads have read it (at most 10 s), so
// that all of them are inside the timer together when they compare the time.
class ClockGate {
public:
    // count_ is how many threads must reach arrive before any of them goes on.
    explicit ClockGate(int count) : count_(count) {}
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        // The wait ends early when enough have arrived; after 10 s without them it records a
        // failure and lets the thread go on, so a gate that never fills cannot hang the test.
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= count_; })) {
            ADD_FAILURE() << "only " << arrived_ << " threads read the clock";
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int count_;
    int arrived_ = 0;
};

TEST_F(SqliteResumeCacheConcurrencyTest, TheClearingTimerRunsOncePerPeriodWhateverTheThreads) {
    std::atomic<ClockGate*> gate{nullptr};
    // Each racing thread waits at the gate the first time it reads the clock.
    auto cache = std::make_unique<vesk::SqliteResumeCache>(
        base_.str().c_str(), true,
        [this, &gate] {
            // thread_local, so each thread stops at the gate only on its first clock read; every
            // race creates new threads, each starting with passed false.
            static thread_local bool passed = false;
            ClockGate* current = gate.load();
            if (current != nullptr && !passed) {
                passed = true;
                current->arrive();
            }
            // Read after the gate, so every thread of the round sees the time set for that round.
            return now_.load();
        },
        std::chrono::seconds(5));
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    const std::string line = "SqliteResumeCache::clearOutdatedCacheTimer timeStampPresent: ";
    // The first clearing is expected to report kStart as the time it last cleared.
    long last = kStart;
    for (int period = 1; period <= 10; ++period) {
        SCOPED_TRACE(period);
        // A second short of the period: nobody clears.
        now_ = last + kPeriod - 1;
        // Each of the eight threads calls the timer once a second before the period ends.
        race([&cache](int) { cache->clearOutdatedCacheTimer(); });
        // The number of clearings logged equals the periods already finished, so this round added
        // none.
        EXPECT_EQ(countContaining(line), static_cast<size_t>(period - 1));
        // The period is over: all eight find it so together, and exactly one of them clears.
        now_ = last + kPeriod + period;
        ClockGate together(kThreads);
        // Set before the race and cleared after it, so only this round's threads wait at the gate.
        gate = &together;
        race([&cache](int) {
            cache->clearOutdatedCacheTimer();
            // The second call must find the period already restarted by whichever thread cleared.
            cache->clearOutdatedCacheTimer();
        });
        gate = nullptr;
        EXPECT_EQ(countContaining(line), static_cast<size_t>(period));
        // The logged line names this round's time and the previous round's, showing the
        // last-cleared time moved to exactly that earlier time.
        EXPECT_TRUE(logged(VESK_LOG_LEVEL_INFO,
                           line + std::to_string(now_.load()) + ", lastClearedTime : " + std::to_string(last)));
        last = now_;
    }
}

TEST_F(SqliteResumeCacheConcurrencyTest, EveryThreadsRowsArriveWhileOthersReadAndClear) {
    auto cache = open();
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    constexpr int kParts = 6;
    std::vector<std::string> downloads;
    for (int i = 0; i < kThreads; ++i) {
        downloads.push_back(filePath("download" + std::to_string(i)));
        // Each download file holds 600 bytes, more than the largest recorded first byte, 500.
        std::ofstream(downloads.back()) << std::string(kParts * 100, 'x');
    }
    race([&](int i) {
        const std::string upload = "/upload" + std::to_string(i);
        // The upload row goes first: its receipts can be stored only once it exists.
        EXPECT_TRUE(cache->insertResponse(upload, {"r" + std::to_string(i), "aws"}, "m", nullptr));
        for (int part = 1; part <= kParts; ++part) {
            EXPECT_TRUE(cache->insertUploadedChunkEtag(upload, part, "e" + std::to_string(part), nullptr));
            EXPECT_TRUE(cache->storeDownloadedChunkDetails(downloads[i], "v", static_cast<uint64_t>(part - 1) * 100));
            // Readers and the clearing of others' rows run in between.
            std::set<int> parts;
            // Reads another thread's upload and another thread's download while those threads are
            // still writing them.
            cache->getChunksUploaded("/upload" + std::to_string((i + 1) % kThreads), parts);
            cache->isFilePartiallyDownloaded(downloads[(i + 3) % kThreads]);
            // Every thread runs the full clearing on every part, so it keeps running across
            // others' inserts.
            cache->clearOutdatedCache();
        }
    });
    // Afterwards each thread's response, its six receipts and its six download records are all
    // present.
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        const std::string upload = "/upload" + std::to_string(i);
        UploadCacheData data;
        cache->getResponse(upload, data);
        EXPECT_EQ(data.response, "r" + std::to_string(i));
        std::vector<std::pair<int, std::string>> etags;
        cache->getUploadedChunksEtags(upload, etags);
        EXPECT_EQ(etags.size(), static_cast<size_t>(kParts));
        std::set<uint64_t> bytes;
        EXPECT_TRUE(cache->getFirstBytesDownlaodedChunks(downloads[i], "v", bytes));
        EXPECT_EQ(bytes.size(), static_cast<size_t>(kParts));
    }
    // No operation on any thread logged an SQL error.
    EXPECT_EQ(countContaining("SQL error"), 0u);
}

TEST_F(SqliteResumeCacheConcurrencyTest, EnginesOpeningANewFolderAtOnceShareOneDatabase) {
    std::vector<std::unique_ptr<vesk::SqliteResumeCache>> caches(kThreads);
    // All eight open the same new folder at once, with creation allowed and up to 20 s to wait.
    race([&](int i) { caches[i] = open(true, std::chrono::seconds(20)); });
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(caches[i]->getDatabaseCouldNotOpen());
        EXPECT_TRUE(caches[i]->insertResponse("/upload" + std::to_string(i), {"r", "aws"}, "m", nullptr));
    }
    // Every cache is closed before the file is read directly.
    caches.clear();
    resumetest::Database db(databasePath());
    std::vector<std::string> tables;
    for (const auto& row : db.query("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
        tables.push_back(row[0]);
    }
    EXPECT_EQ(tables, resumetest::expectedSchema());
    // One version row and one set of tables show that the database was created only once, though
    // eight openings raced to create it.
    EXPECT_EQ(db.count("VersionTable"), 1);
    EXPECT_EQ(db.count("ResponseTable"), kThreads);
    // On failure the message lists the "could not" lines that were logged.
    EXPECT_EQ(countContaining("could not"), 0u) << ::testing::PrintToString(log_.matching("could not"));
}

}  // namespace
