// A large read-back of a download's file on several lanes at once: each lane takes the next extent
// none has taken, the digests come back in the extents' order on the calling thread, and a stop
// reaches every lane.

#include "vesk/xplat/transfers/FileReadBack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/KeptFile.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/core/ChunkDigest.h"

namespace {

using testsupport::ScriptedResource;

constexpr uint64_t kLanesSeed = 41;
constexpr uint64_t kLanesExtent = 300 * 1024;
constexpr uint64_t kLanesExtents = 24;

// Lanes on threads of their own, counted; or none, as when the system has no thread to give.
vesk::FileReadBack::StartThread countedLanes(std::atomic<int>& started) {
    return [&started](std::function<void()> run) {
        ++started;
        return std::thread(std::move(run));
    };
}

vesk::FileReadBack::StartThread noLaneToBeHad(std::atomic<int>& tries) {
    return [&tries](std::function<void()>) -> std::thread {
        ++tries;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    };
}

// Whatever the lanes, every extent's digest is that of its bytes (none for the one past the
// file's end), handed over once each in the extents' order on the calling thread; a lane is
// started for no more than the extents after the first.
TEST(FileReadBackConcurrencyTest, LanesHandEveryExtentsDigestOverInOrder) {
    testsupport::TempDir dir;
    const std::string path = (dir / "lanes.bin").string();
    const uint64_t size = kLanesExtents * kLanesExtent - 7;
    const std::shared_ptr<PlatformFileOStream> file = vesktest::keptFileOf(path, kLanesSeed, size);
    ASSERT_NE(file, nullptr);
    const struct Row {
        const char* name;
        unsigned lanes;
        size_t extents;
        bool threads;
        int started;
    } rows[] = {
        {"four lanes", 4, kLanesExtents, true, 3},
        {"more lanes than extents", 4, 2, true, 1},
        {"four lanes asked for, no thread to be had", 4, kLanesExtents, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<vesk::FileReadBack::Extent> extents;
        for (uint64_t i = 0; i < row.extents; ++i) {
            extents.push_back(vesk::FileReadBack::Extent{i * kLanesExtent, kLanesExtent});
        }
        std::atomic<int> started{0};
        const auto caller = std::this_thread::get_id();
        std::vector<size_t> order;
        std::vector<std::optional<std::string>> digests;
        bool elsewhere = false;
        EXPECT_TRUE(vesk::FileReadBack::readBack(
            *file, extents, [] { return false; },
            [&](size_t index, const std::optional<std::string>& digest) {
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                order.push_back(index);
                digests.push_back(digest);
                return true;
            },
            row.lanes, row.threads ? countedLanes(started) : noLaneToBeHad(started)));
        EXPECT_FALSE(elsewhere) << "a digest was handed over on a lane";
        EXPECT_EQ(started.load(), row.threads ? row.started : static_cast<int>(row.lanes > 1));
        ASSERT_EQ(order.size(), row.extents);
        for (size_t i = 0; i < row.extents; ++i) {
            EXPECT_EQ(order[i], i);
            const uint64_t first = i * kLanesExtent;
            if (first + kLanesExtent > size) {
                EXPECT_FALSE(digests[i].has_value()) << "the extent past the end, " << i;
                continue;
            }
            vesk::ChunkDigest expected;
            const std::string bytes = ScriptedResource::bytes(kLanesSeed, first, kLanesExtent);
            expected.update(bytes.data(), bytes.size());
            ASSERT_TRUE(digests[i].has_value()) << i;
            EXPECT_EQ(*digests[i], expected.text()) << i;
        }
    }
}

// A stop asked for while four lanes read is heard by each before the slice it was about to read:
// no lane takes another extent, and no digest is handed over.
TEST(FileReadBackConcurrencyTest, EveryLaneHearsAStop) {
    testsupport::TempDir dir;
    const std::string path = (dir / "lanes.bin").string();
    const std::shared_ptr<PlatformFileOStream> file =
        vesktest::keptFileOf(path, kLanesSeed, kLanesExtents * kLanesExtent);
    ASSERT_NE(file, nullptr);
    std::vector<vesk::FileReadBack::Extent> extents;
    for (uint64_t i = 0; i < kLanesExtents; ++i) {
        extents.push_back(vesk::FileReadBack::Extent{i * kLanesExtent, kLanesExtent});
    }
    std::atomic<int> slices{0};
    std::atomic<bool> stop{false};
    vesk::FileReadBack::setSliceHookForTest([&](uint64_t) {
        if (++slices == 3) {
            stop = true;
        }
    });
    std::atomic<int> started{0};
    int handed = 0;
    const bool whole = vesk::FileReadBack::readBack(
        *file, extents, [&] { return stop.load(); },
        [&](size_t, const std::optional<std::string>&) {
            ++handed;
            return true;
        },
        4, countedLanes(started));
    vesk::FileReadBack::setSliceHookForTest(nullptr);
    EXPECT_FALSE(whole);
    EXPECT_EQ(handed, 0);
    // Each lane reads at most the slices before the stop, then one look at the slice it stops on.
    EXPECT_LE(slices.load(), 3 + started.load() + 1);
}

}  // namespace
