#include "vesk/mac/DataSinks/ByteRangeFileSink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/core/ChunkDigest.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/RangeDigests.h"

namespace {

using filetest::patterned;
using filetest::raisedBy;
using filetest::readFile;
using filetest::writeFile;

void writeRange(const std::string& path, const std::string& resource, uint64_t start, uint64_t length,
                const std::shared_ptr<vesk::Mutex>& mutex) {
    vesk::ByteRangeFileSink sink(path, vesk::VeskRange(start, length), mutex);
    for (uint64_t offset = 0; offset < length; offset += 7) {
        sink.putData(resource.data() + start + offset, std::min<uint64_t>(7, length - offset));
    }
    sink.haveFinished();
}

// Two ranges of one file written by two threads, in either order: every byte stays in place, and
// the file is as long as the highest range written so far.
TEST(ByteRangeFileSinkTest, TwoRangesInEitherOrderLeaveEveryByteInPlace) {
    testsupport::TempDir dir;
    const std::string resource = patterned(200);
    const auto mutex = std::make_shared<vesk::Mutex>();
    struct Row {
        const char* name;
        uint64_t firstStart;
        uint64_t secondStart;
    };
    const Row rows[] = {{"low range first", 0, 100}, {"high range first", 100, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = dir / row.name;
        std::thread first(writeRange, path.string(), std::cref(resource), row.firstStart, 100, std::cref(mutex));
        first.join();
        const std::string afterFirst = readFile(path);
        EXPECT_EQ(afterFirst.size(), row.firstStart + 100);
        EXPECT_EQ(afterFirst.substr(row.firstStart), resource.substr(row.firstStart, 100));
        if (row.firstStart > 0) {
            EXPECT_EQ(afterFirst.substr(0, row.firstStart), std::string(row.firstStart, '\0'));
        }
        std::thread second(writeRange, path.string(), std::cref(resource), row.secondStart, 100, std::cref(mutex));
        second.join();
        EXPECT_EQ(readFile(path), resource);
    }
}

// The range bounds the body: a block that would run into the next range is refused whole, before
// a byte of a neighbour that may already be complete is touched.
TEST(ByteRangeFileSinkTest, ABodyLongerThanItsRangeIsRefusedBeforeItReachesTheNextRange) {
    testsupport::TempDir dir;
    const auto path = dir / "out.bin";
    const std::string resource = patterned(300);
    struct Row {
        const char* name;
        uint64_t start;
        uint64_t length;
        std::vector<uint64_t> blocks;
        bool refused;
        uint64_t endPosition;
    };
    const Row rows[] = {
        {"exactly the range", 100, 100, {60, 40}, false, 200},
        {"one byte over in one block", 100, 100, {101}, true, 100},
        {"one byte over in the second block", 100, 100, {100, 1}, true, 200},
        {"an open range has no end", 100, 0, {150, 50}, false, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path, std::string(300, 'N'));
        vesk::ByteRangeFileSink sink(path.string(), vesk::VeskRange(row.start, row.length),
                                     std::make_shared<vesk::Mutex>());
        filetest::Raised raised;
        uint64_t offset = row.start;
        for (uint64_t block : row.blocks) {
            raised = raisedBy([&] { sink.putData(resource.data() + offset, block); });
            if (raised.raised) break;
            offset += block;
        }
        EXPECT_EQ(raised.raised, row.refused);
        if (row.refused) {
            EXPECT_EQ(raised.code, VESK_ERROR_TOO_MUCH_DATA);
            EXPECT_EQ(raised.reason.rfind("Response body overruns its byte range: ", 0), 0u) << raised.reason;
        }
        EXPECT_EQ(sink.writePosition(), row.endPosition);
        sink.haveFinished();
        const std::string file = readFile(path);
        EXPECT_EQ(file.substr(0, row.start), std::string(row.start, 'N'));
        EXPECT_EQ(file.substr(row.start, row.endPosition - row.start),
                  resource.substr(row.start, row.endPosition - row.start));
        EXPECT_EQ(file.substr(row.endPosition), std::string(300 - row.endPosition, 'N'));
    }
}

// A whole resource that came for the transfer's first range starts again at 0, without an end.
TEST(ByteRangeFileSinkTest, AResetTakesTheWholeResourceFromTheStart) {
    testsupport::TempDir dir;
    const auto path = dir / "out.bin";
    const std::string resource = patterned(500);
    vesk::ByteRangeFileSink sink(path.string(), vesk::VeskRange(100, 100), std::make_shared<vesk::Mutex>());
    EXPECT_EQ(sink.writePosition(), 100u);
    sink.putData(resource.data() + 100, 50);
    sink.resetRange();
    EXPECT_EQ(sink.range().startRange, 0u);
    EXPECT_EQ(sink.range().length, 0u);
    EXPECT_EQ(sink.writePosition(), 0u);
    sink.putData(resource.data(), 300);
    sink.putData(resource.data() + 300, 200);
    sink.haveFinished();
    EXPECT_EQ(readFile(path), resource);
}

// A sink whose body ended leaves for its download the digest of the bytes it wrote, taken as they
// were written, under the first byte it wrote: a range written whole, one that ended short (where
// the resource ends), one reset to the whole resource, one without an end, and a whole body. A
// range with an end of which nothing was written (an error answer's) leaves none.
TEST(ByteRangeFileSinkTest, ABodyThatEndedLeavesTheDigestOfWhatItWrote) {
    testsupport::TempDir dir;
    const std::string resource = patterned(500);
    const struct Row {
        const char* name;
        bool wholeBodySink;
        vesk::VeskRange range;
        bool reset;
        uint64_t written;
        // The extent the digest is left under ({0, 0} with `none`).
        uint64_t firstByte;
        bool none;
    } rows[] = {
        {"the whole range", false, vesk::VeskRange(100, 200), false, 200, 100, false},
        {"a range that ended short", false, vesk::VeskRange(100, 200), false, 150, 100, false},
        {"a range reset to the whole resource", false, vesk::VeskRange(100, 200), true, 500, 0, false},
        {"a range without an end", false, vesk::VeskRange(300, 0), false, 200, 300, false},
        {"a range of which nothing was written", false, vesk::VeskRange(100, 200), false, 0, 0, true},
        {"a whole body", true, vesk::VeskRange(0, 0), false, 500, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = dir / row.name;
        const auto digests = std::make_shared<vesk::RangeDigests>();
        {
            std::unique_ptr<vesk::FileSink> sink;
            if (row.wholeBodySink) {
                sink = std::make_unique<vesk::FileSink>(path.string(), nullptr, digests);
            } else {
                sink = std::make_unique<vesk::ByteRangeFileSink>(path.string(), row.range,
                                                                 std::make_shared<vesk::Mutex>(), nullptr, digests);
            }
            if (row.reset) {
                sink->resetRange();
            }
            for (uint64_t offset = 0; offset < row.written; offset += 33) {
                sink->putData(resource.data() + row.firstByte + offset, std::min<uint64_t>(33, row.written - offset));
            }
            sink->haveFinished();
        }
        const std::vector<vesk::RangeDigests::Extent> extents = digests->extents();
        if (row.none) {
            EXPECT_TRUE(extents.empty());
            continue;
        }
        ASSERT_EQ(extents.size(), 1u);
        vesk::ChunkDigest expected;
        expected.update(resource.data() + row.firstByte, row.written);
        EXPECT_EQ(extents[0].firstByte, row.firstByte);
        EXPECT_EQ(extents[0].length, row.written);
        EXPECT_EQ(extents[0].digest, expected.text());
        EXPECT_EQ(digests->find(row.firstByte, row.written), expected.text());
        EXPECT_EQ(digests->find(row.firstByte, row.written + 1), std::string()) << "another extent's length";
    }
}

// Synchronisation costs a disk flush of the whole file: a range's sink makes none, neither per block
// nor at its end; the download that owns the file synchronises it once for many ranges, and that
// one synchronisation covers every range's bytes.
TEST(ByteRangeFileSinkTest, RangesAreLeftForTheirDownloadToSynchroniseOnce) {
    testsupport::TempDir dir;
    const auto path = (dir / "out.bin").string();
    const std::string resource = patterned(3 * 1000);
    const auto mutex = std::make_shared<vesk::Mutex>();
    const uint64_t syncsBefore = PlatformFileOStream::syncCountForTest();
    std::vector<std::unique_ptr<vesk::ByteRangeFileSink>> sinks;
    for (uint64_t range = 0; range < 3; ++range) {
        sinks.push_back(std::make_unique<vesk::ByteRangeFileSink>(path, vesk::VeskRange(range * 1000, 1000), mutex));
    }
    // The ranges' blocks interleave, as they do when several workers run at once.
    for (uint64_t offset = 0; offset < 1000; offset += 100) {
        for (uint64_t range = 0; range < 3; ++range) {
            sinks[range]->putData(resource.data() + range * 1000 + offset, 100);
        }
    }
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore);
    {
        // A range given up half-way (its bytes never count) is closed unsynchronised too.
        vesk::ByteRangeFileSink givenUp(path, vesk::VeskRange(3000, 1000), mutex);
        givenUp.putData(resource.data(), 10);
    }
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore);
    for (auto& sink : sinks) sink->haveFinished();
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore);
    PlatformFileOStream::fromPath(path, PlatformFileOStream::kWriteModeKeep, nullptr)->flushandclose();
    EXPECT_EQ(PlatformFileOStream::syncCountForTest(), syncsBefore + 1);
    EXPECT_EQ(readFile(path).substr(0, resource.size()), resource);
}

}  // namespace
