// The durability of a download's records on its own, driven by hand: a fake file and resume cache
// (DurabilityDisk) and a clock the test advances. No flusher thread runs here (the system has none
// to give, so the chunk that makes a group due flushes it on the caller's thread); the flusher is
// tested in DownloadDurabilityConcurrencyTest.

#include "vesk/xplat/transfers/DownloadDurability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/vesk/ManualClock.h"
#include "tests/vesk/xplat/transfers/DurabilityDisk.h"

namespace {

using namespace std::chrono_literals;
using Groups = std::vector<std::vector<uint64_t>>;
using vesktest::DurabilityDisk;
using vesktest::ManualClock;

// A durability that gets no flusher thread, in groups of `byteBound` bytes or one second on a
// clock of the test's.
struct Unflushed {
    explicit Unflushed(uint64_t byteBound = 1 << 20)
        : durability(disk.durability(byteBound, 1000ms, clock.clock(), vesktest::noThreadToBeHad(tries))) {}

    DurabilityDisk disk;
    ManualClock clock;
    int tries = 0;
    std::unique_ptr<vesk::DownloadDurability> durability;
};

// When a group is due: by its bytes or by the age of its oldest chunk on the injected clock,
// whichever comes first; the next group's age starts with its own first chunk.
TEST(DownloadDurabilityTest, AGroupIsDueByItsBytesOrByItsOldestChunksAgeOnTheInjectedClock) {
    struct Chunk {
        int64_t afterMs;  // advanced on the clock before the chunk is noted
        uint64_t length;
    };
    const struct Row {
        const char* name;
        std::vector<Chunk> chunks;
        Groups storedWhenDue;
    } rows[] = {
        {"under the bytes and the delay", {{0, 40}, {999, 59}}, {}},
        {"exactly the byte bound", {{0, 40}, {0, 60}}, {{0, 1}}},
        {"one chunk over the byte bound", {{0, 101}}, {{0}}},
        {"the oldest chunk's delay has just run out", {{0, 1}, {1000, 1}}, {{0, 1}}},
        {"one millisecond short of the delay", {{0, 1}, {999, 1}}, {}},
        {"the next group's age starts with its first chunk", {{0, 1}, {1000, 1}, {999, 1}, {1, 1}}, {{0, 1}}},
        {"two groups due in turn", {{0, 60}, {0, 40}, {5, 1}, {1000, 1}}, {{0, 1}, {2, 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Unflushed unflushed(100);
        auto& [disk, clock, tries, durability] = unflushed;
        Groups all;
        uint64_t next = 0;
        for (const Chunk& chunk : row.chunks) {
            clock.advance(chunk.afterMs);
            disk.write(next);
            durability->noteChunk(next++, chunk.length);
        }
        EXPECT_EQ(disk.groups(), row.storedWhenDue);
        // What was not due waits for the next flush, whole.
        durability->flush();
        Groups expected = row.storedWhenDue;
        std::vector<uint64_t> rest;
        for (uint64_t firstByte = 0; firstByte < next; ++firstByte) {
            bool stored = false;
            for (const auto& group : row.storedWhenDue) {
                for (uint64_t s : group) stored = stored || s == firstByte;
            }
            if (!stored) rest.push_back(firstByte);
        }
        if (!rest.empty()) expected.push_back(rest);
        EXPECT_EQ(disk.groups(), expected);
        EXPECT_EQ(disk.undurableRecords(), 0);
        EXPECT_EQ(tries, 1);
    }
}

// A chunk that finishes while the file is being synchronised may not be on the disk after it: it
// waits for a synchronisation that begins after it.
TEST(DownloadDurabilityTest, RecordsAreStoredOnlyAfterASynchronisationThatBeganAfterTheirChunks) {
    Unflushed unflushed;
    auto& [disk, clock, tries, durability] = unflushed;
    disk.write(0);
    durability->noteChunk(0, 10);
    bool once = false;
    disk.duringSynchronisation = [&] {
        if (once) return;
        once = true;
        disk.write(10);
        durability->noteChunk(10, 10);
    };
    durability->flush();
    EXPECT_EQ(disk.groups(), (Groups{{0}}));
    durability->flush();
    EXPECT_EQ(disk.groups(), (Groups{{0}, {10}}));
    EXPECT_EQ(disk.synchronisations(), 2);
    EXPECT_EQ(disk.undurableRecords(), 0);
}

// Bytes written by a request that finished no chunk are synchronised too, and the store step hears
// of it with no chunk (the file's state after it is worth noting); nothing written since the last
// synchronisation needs none.
TEST(DownloadDurabilityTest, WrittenBytesAreSynchronisedOnceWithoutRecords) {
    Unflushed unflushed;
    auto& [disk, clock, tries, durability] = unflushed;
    durability->flush();
    EXPECT_EQ(disk.synchronisations(), 0);
    durability->noteWritten();
    durability->flush();
    durability->flush();
    EXPECT_EQ(disk.synchronisations(), 1);
    EXPECT_EQ(disk.stores(), 1);
    EXPECT_TRUE(disk.groups().empty());
}

// A synchronisation that failed, or a download that has failed, records nothing; only a failure
// the caller asks to hear of is reported; the group's chunks are gone either way.
TEST(DownloadDurabilityTest, AFailedSynchronisationStoresNothingAndIsReported) {
    const struct Row {
        const char* name;
        vesk_error failWith;
        bool abandon;
        bool reportFailure;
        std::vector<vesk_error> reported;
    } rows[] = {
        {"a failed synchronisation, reported",
         VESK_ERROR_WRITE_STREAM_FAILURE,
         false,
         true,
         {VESK_ERROR_WRITE_STREAM_FAILURE}},
        {"a failed synchronisation while the download ends", VESK_ERROR_WRITE_STREAM_FAILURE, false, false, {}},
        {"a download that has failed", VESK_ERROR_NONE, true, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Unflushed unflushed;
        auto& [disk, clock, tries, durability] = unflushed;
        disk.failWith = row.failWith;
        disk.abandon = row.abandon;
        disk.write(0);
        durability->noteChunk(0, 10);
        durability->flush(row.reportFailure);
        EXPECT_EQ(disk.synchronisations(), 1);
        EXPECT_TRUE(disk.groups().empty());
        EXPECT_EQ(disk.reported(), row.reported);
        if (!row.reported.empty()) {
            EXPECT_EQ(disk.reportedText(), "the disk is gone");
        }
        disk.failWith = VESK_ERROR_NONE;
        disk.abandon = false;
        durability->flush();
        EXPECT_EQ(disk.synchronisations(), 1);
        EXPECT_TRUE(disk.groups().empty());
    }
}

// A flush that comes while another one's failed synchronisation is not yet reported (the failure
// is handed over after the flush lock is let go) finds nothing left to write, yet must not return
// as if the file were safe: it sees the failure too, and no later flush records anything.
TEST(DownloadDurabilityTest, AFlushInTheGapBeforeAFailureIsReportedSeesTheFailure) {
    Unflushed unflushed;
    auto& [disk, clock, tries, durability] = unflushed;
    disk.failWith = VESK_ERROR_WRITE_STREAM_FAILURE;
    disk.write(0);
    durability->noteChunk(0, 10);
    bool once = false;
    std::vector<vesk_error> seenWhenTheSecondReturned;
    disk.beforeReport = [&] {
        if (once) return;
        once = true;
        // Another thread's flush, in the gap: the first failure has reached nobody yet.
        durability->flush();
        seenWhenTheSecondReturned = disk.reported();
    };
    durability->flush();
    EXPECT_EQ(seenWhenTheSecondReturned, std::vector<vesk_error>{VESK_ERROR_WRITE_STREAM_FAILURE});
    // The disk lost the bytes once; a later synchronisation that succeeds does not bring them back.
    disk.failWith = VESK_ERROR_NONE;
    disk.write(10);
    durability->noteChunk(10, 10);
    durability->flush();
    EXPECT_TRUE(disk.groups().empty());
    EXPECT_EQ(disk.reported().back(), VESK_ERROR_WRITE_STREAM_FAILURE);
}

// The file emptied or made anew holds none of the waiting chunks' bytes: they are never recorded,
// and what was written into the old file needs no synchronisation.
TEST(DownloadDurabilityTest, ReplacingTheFileDropsTheWaitingChunksAndThePendingSynchronisation) {
    Unflushed unflushed;
    auto& [disk, clock, tries, durability] = unflushed;
    disk.write(0);
    durability->noteWritten();
    durability->noteChunk(0, 10);
    int replaced = 0;
    durability->replaceFile([&] { ++replaced; });
    EXPECT_EQ(replaced, 1);
    durability->flush();
    EXPECT_EQ(disk.synchronisations(), 0);
    EXPECT_TRUE(disk.groups().empty());
    disk.write(10);
    durability->noteChunk(10, 10);
    durability->flush();
    EXPECT_EQ(disk.groups(), (Groups{{10}}));
}

// When no flusher thread can be made, the chunk that makes its group due flushes it before its
// caller goes on, and no thread is asked for again.
TEST(DownloadDurabilityTest, WithoutAFlusherTheChunkThatMakesTheGroupDueFlushesItOnItsCallersThread) {
    Unflushed unflushed(100);
    auto& [disk, clock, tries, durability] = unflushed;
    for (uint64_t i = 0; i < 5; ++i) {
        disk.write(i);
        durability->noteChunk(i, 50);
    }
    EXPECT_EQ(disk.groups(), (Groups{{0, 1}, {2, 3}}));
    EXPECT_EQ(disk.storingThreads(), (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(disk.undurableRecords(), 0);
}

}  // namespace
