// The flusher of a download's durability: it writes the groups that come due while chunks run, on
// a thread of its own, racing the workers that note chunks and the download that replaces its
// file, and it is joined when the durability stops or goes. Every wait is bounded.

#include "vesk/xplat/transfers/DownloadDurability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/vesk/xplat/transfers/DurabilityDisk.h"

namespace {

using namespace std::chrono_literals;
using Groups = std::vector<std::vector<uint64_t>>;
using vesktest::DurabilityDisk;
using vesktest::ManualClock;

// Counts the flushers started and those whose loop has returned.
struct FlusherCount {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    vesk::DownloadDurability::StartThread starter() {
        return [this](std::function<void()> run) {
            ++started;
            return std::thread([this, run = std::move(run)] {
                run();
                ++ended;
            });
        };
    }
};

// A due group is written by the flusher, with no further chunk and no flush asked for: by its
// bytes at once, by its age when the injected clock says its delay has run out (the flusher's
// own wait is real time, measured on that clock), or by a later chunk that finds it due. A
// flusher that wrote a group waits without a deadline until the next group's first chunk.
TEST(DownloadDurabilityConcurrencyTest, TheFlusherWritesEachGroupWhenItComesDue) {
    const struct Row {
        const char* name;
        std::chrono::milliseconds delay;
        uint64_t firstLength;
        int64_t advanceMs;
        bool laterChunk;
        bool afterAnEarlierGroup;
        Groups stored;
    } rows[] = {
        {"by its bytes", 1h, 100, 0, false, false, {{0}}},
        {"by its age, alone", 20ms, 1, 20, false, false, {{0}}},
        {"by its age, found by a later chunk", 1h, 1, 3'600'000, true, false, {{0, 1}}},
        {"the next group by its age, alone", 20ms, 1, 20, false, true, {{9}, {0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DurabilityDisk disk;
        ManualClock clock;
        std::atomic<int> reads{0};
        FlusherCount flushers;
        auto durability = disk.durability(
            100, row.delay,
            [&] {
                ++reads;
                return clock.now();
            },
            flushers.starter());
        // The clock is read once by each noted chunk and once by each look of the flusher.
        int readsBefore = 0;
        if (row.afterAnEarlierGroup) {
            disk.write(9);
            durability->noteChunk(9, 100);
            ASSERT_TRUE(disk.waitForGroups(1));
            // Its look after the group: the batch is empty, so it waits without a deadline.
            ASSERT_TRUE(testsupport::eventually([&] { return reads.load() >= 3; }));
            readsBefore = 3;
        }
        disk.write(0);
        durability->noteChunk(0, row.firstLength);
        // Once the flusher has looked at the group, it waits with the lock released only in its
        // wait: the clock moves on after it found the group not due yet.
        ASSERT_TRUE(testsupport::eventually([&] { return reads.load() >= readsBefore + 2; }));
        clock.advance(row.advanceMs);
        if (row.laterChunk) {
            disk.write(1);
            durability->noteChunk(1, 1);
        }
        ASSERT_TRUE(disk.waitForGroups(row.stored.size()));
        EXPECT_EQ(disk.groups(), row.stored);
        EXPECT_EQ(disk.storingThreads().count(std::this_thread::get_id()), 0u);
        EXPECT_EQ(disk.undurableRecords(), 0);
        EXPECT_EQ(flushers.started.load(), 1);
    }
}

// The flusher ends with the durability: stopping joins it and leaves the waiting chunks to an
// explicit flush (a download that keeps its records asks for one); destruction joins it too and
// drops them.
TEST(DownloadDurabilityConcurrencyTest, StoppingOrDestroyingJoinsTheFlusher) {
    const struct Row {
        const char* name;
        bool stopFirst;
        bool flushAfterStop;
        Groups stored;
    } rows[] = {
        {"destroyed while chunks wait: dropped", false, false, {}},
        {"stopped, then destroyed: dropped", true, false, {}},
        {"stopped, then flushed: stored", true, true, {{0, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DurabilityDisk disk;
        ManualClock clock;
        FlusherCount flushers;
        auto durability = disk.durability(1 << 20, 1h, clock.clock(), flushers.starter());
        disk.write(0);
        durability->noteChunk(0, 1);
        if (row.stopFirst) {
            durability->stop();
            EXPECT_EQ(flushers.ended.load(), 1);
            // A chunk after the stop starts no flusher again.
            disk.write(1);
            durability->noteChunk(1, 1);
            EXPECT_EQ(flushers.started.load(), 1);
            if (row.flushAfterStop) durability->flush();
        }
        durability.reset();
        EXPECT_EQ(flushers.started.load(), 1);
        EXPECT_EQ(flushers.ended.load(), 1);
        EXPECT_EQ(disk.groups(), row.stored);
    }
}

// Workers note chunks while the flusher writes groups: every chunk is recorded exactly once, and
// no record names a chunk written after its group's synchronisation began.
TEST(DownloadDurabilityConcurrencyTest, ChunksFromManyWorkersAreEachRecordedOnceAfterTheirBytesAreSynchronised) {
    DurabilityDisk disk;
    FlusherCount flushers;
    auto durability = disk.durability(8, 1ms, vesk::steadyClockMilliseconds(), flushers.starter());
    constexpr int kWorkers = 4;
    constexpr uint64_t kChunksEach = 300;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (uint64_t i = 0; i < kChunksEach; ++i) {
                const uint64_t firstByte = (i * kWorkers + w) * 4;
                disk.write(firstByte);
                durability->noteWritten();
                durability->noteChunk(firstByte, 4);
                if (i % 50 == 0) durability->flush();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    durability->flush();
    const std::map<uint64_t, int> records = disk.recordsOf();
    EXPECT_EQ(records.size(), kWorkers * kChunksEach);
    for (const auto& [firstByte, count] : records) {
        EXPECT_EQ(count, 1) << firstByte;
    }
    EXPECT_EQ(disk.undurableRecords(), 0);
    durability.reset();
    EXPECT_EQ(flushers.ended.load(), flushers.started.load());
}

// The file is not replaced while a flush is between its synchronisation and its records: those
// records would name bytes the new file does not hold.
TEST(DownloadDurabilityConcurrencyTest, ReplacingTheFileWaitsForAFlushInProgress) {
    DurabilityDisk disk;
    ManualClock clock;
    FlusherCount flushers;
    vesktest::Gate inSynchronisation;
    vesktest::Gate release;
    disk.duringSynchronisation = [&] {
        inSynchronisation.open();
        EXPECT_TRUE(release.wait());
    };
    auto durability = disk.durability(100, 1h, clock.clock(), flushers.starter());
    disk.write(0);
    durability->noteChunk(0, 100);
    ASSERT_TRUE(inSynchronisation.wait());
    std::atomic<bool> replaced{false};
    std::atomic<size_t> groupsSeenByReplace{0};
    std::thread replacer([&] {
        durability->replaceFile([&] {
            groupsSeenByReplace = disk.groups().size();
            replaced = true;
        });
    });
    // Bounded: a replacement that did not wait would have run by now.
    EXPECT_FALSE(testsupport::eventually([&] { return replaced.load(); }, 200ms));
    release.open();
    replacer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(groupsSeenByReplace.load(), 1u);
    EXPECT_EQ(disk.groups(), (Groups{{0}}));
}

// A flush asked for at a download's end, its group not due, is made by the flusher while the
// asking thread goes on (it reads the file back meanwhile); that thread's own flush then waits for
// the flusher's synchronisation and stores nothing twice. With no flusher, the asking thread
// flushes itself.
TEST(DownloadDurabilityConcurrencyTest, AFlushAskedForIsMadeByTheFlusherWhileTheAskerGoesOn) {
    for (const bool flusher : {true, false}) {
        SCOPED_TRACE(flusher ? "with the flusher" : "with no flusher to be had");
        DurabilityDisk disk;
        ManualClock clock;
        FlusherCount flushers;
        int tries = 0;
        vesktest::Gate inSynchronisation;
        vesktest::Gate release;
        disk.duringSynchronisation = [&] {
            inSynchronisation.open();
            if (flusher) {
                EXPECT_TRUE(release.wait());
            }
        };
        auto durability = disk.durability(1 << 20, 1h, clock.clock(),
                                          flusher ? flushers.starter() : vesktest::noThreadToBeHad(tries));
        disk.write(0);
        durability->noteChunk(0, 1);
        durability->flushSoon();
        ASSERT_TRUE(inSynchronisation.wait());
        if (flusher) {
            EXPECT_EQ(disk.groups(), Groups{}) << "the asker waited for the synchronisation";
            std::atomic<bool> flushed{false};
            std::thread asker([&] {
                durability->flush();
                flushed = true;
            });
            // Bounded: a flush that did not wait for the flusher's would have returned by now.
            EXPECT_FALSE(testsupport::eventually([&] { return flushed.load(); }, 200ms));
            release.open();
            asker.join();
        }
        EXPECT_EQ(disk.groups(), Groups{{0}});
        EXPECT_EQ(disk.synchronisations(), 1);
        EXPECT_EQ(disk.storingThreads().count(std::this_thread::get_id()), flusher ? 0u : 1u);
        EXPECT_EQ(disk.undurableRecords(), 0);
    }
}

}  // namespace
