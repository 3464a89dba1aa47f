/*
 * Checks ByteRangeFileSource over a 1000-byte file: a chunk range inside a transfer range gives
 * its positions, whether it is first or last in the transfer, and the bytes read through a
 * 256-byte buffer. Chunks at or past the file's end are included. Further tests show that its
 * digest is the whole file's, that an empty file trips the length assertion, and that a missing
 * file raises as FileSource does.
 */
#include "vesk/mac/DataSources/ByteRangeFileSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/mac/DataSources/FileSource.h"
#include "vesk/xplat/api/vesk_error.h"

namespace {

using filetest::patterned;
using filetest::raisedBy;
using filetest::writeFile;

// Start of the warning logged when a chunk begins at the file's end.
constexpr const char* kBadRange = "Bad range specified for resource of length: ";

TEST(ByteRangeFileSourceTest, AChunkIsItsRangeOfTheFileWithItsPlaceInTheTransfer) {
    testsupport::TempDir dir;
    const std::string content = patterned(1000);
    const std::string path = (dir / "in.bin").string();
    writeFile(path, content);
    struct Row {
        const char* name;
        vesk::VeskRange transfer;
        vesk::VeskRange chunk;
        bool first;
        bool last;
        std::vector<uint64_t> reads;  // with a 256-byte buffer, to the first empty or failed read
        bool readsOk;
        bool badRangeLogged;
    };
    // In every row, first holds when the chunk starts where the transfer does, and last when it
    // ends where the transfer ends. For the middle row (300, 100) in (100, 500), both are false
    // and one read of 100 follows. For (400, 200), the chunk ends at 600, which is the transfer's
    // end.
    const Row rows[] = {
        {"the first chunk", {0, 1000}, {0, 400}, true, false, {256, 144, 0}, true, false},
        {"the last chunk", {0, 1000}, {600, 400}, false, true, {256, 144, 0}, true, false},
        {"the only chunk", {0, 1000}, {0, 1000}, true, true, {256, 256, 256, 232, 0}, true, false},
        {"a middle chunk of a transfer range", {100, 500}, {300, 100}, false, false, {100, 0}, true, false},
        {"the end of a transfer range", {100, 500}, {400, 200}, false, true, {200, 0}, true, false},
        {"an empty chunk at the file's end", {0, 1000}, {1000, 0}, false, true, {0}, true, true},
        // Past the end of the file: the read that finds no bytes fails instead of waiting for them.
        {"a chunk past the file's end", {0, 1000}, {2000, 10}, false, false, {0}, false, false},
        {"a chunk reaching past the file's end", {0, 1100}, {900, 200}, false, true, {100, 0}, false, false},
    };
    // For the chunk at 900 of length 200, 100 bytes are read and the next read fails, because 1100
    // lies past the 1000-byte file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
        vesk::ByteRangeFileSource source(row.transfer, path, row.chunk);
        EXPECT_EQ(source.isFirstInTransfer(), row.first);
        EXPECT_EQ(source.isLastInTransfer(), row.last);
        EXPECT_EQ(source.getLength(), row.chunk.length);
        EXPECT_EQ(source.getStartByte(), row.chunk.startRange);
        EXPECT_EQ(source.getCurrentByte(), row.chunk.startRange);
        EXPECT_EQ(source.getEndByte(), row.chunk.startRange + row.chunk.length);
        EXPECT_EQ(log.countLinesContaining(kBadRange), row.badRangeLogged ? 1 : 0);
        if (row.badRangeLogged) {
            EXPECT_TRUE(log.contains("Bad range specified for resource of length: 1000, startRange: 1000 length 0"));
        }
        std::vector<uint64_t> reads;
        std::string bytes;
        std::vector<char> buffer(256);
        bool ok = true;
        // The guard bounds a source that never returns an empty read.
        for (int guard = 0; guard < 100; ++guard) {
            uint64_t got = 0;
            ok = source.getData(buffer.data(), buffer.size(), got);
            reads.push_back(got);
            bytes.append(buffer.data(), got);
            if (!ok || got == 0) break;
        }
        EXPECT_EQ(reads, row.reads);
        EXPECT_EQ(ok, row.readsOk);
        const uint64_t delivered = bytes.size();
        // A chunk starting past the file is compared from 1000, where substr gives an empty
        // string; substr from 2000 would throw.
        EXPECT_EQ(bytes, content.substr(row.chunk.startRange < 1000 ? row.chunk.startRange : 1000, delivered));
        EXPECT_EQ(source.getLengthProvided(), delivered);
    }
}

TEST(ByteRangeFileSourceTest, TheDigestIsThatOfTheWholeFile) {
    testsupport::TempDir dir;
    const std::string path = (dir / "in.bin").string();
    writeFile(path, patterned(5000));
    // Only bytes 1000 to 2000 of 5000 are in the chunk, yet its digest matches the whole file's.
    vesk::ByteRangeFileSource chunk(vesk::VeskRange(0, 5000), path, vesk::VeskRange(1000, 1000));
    vesk::FileSource whole(path);
    EXPECT_FALSE(whole.getMD5Sum().empty());
    EXPECT_EQ(chunk.getMD5Sum(), whole.getMD5Sum());
}

TEST(ByteRangeFileSourceTest, AnEmptyFileIsAssertedAndGivesNoBytes) {
    testsupport::TempDir dir;
    const std::string path = (dir / "empty.bin").string();
    writeFile(path, "");
    vesktest::AssertRecorder asserts;
    // The chunk asks for 400 bytes of an empty file: the assertion "length > 0" is recorded, the
    // end byte is 0 while getLength still reports 400, and no data is provided.
    vesk::ByteRangeFileSource source(vesk::VeskRange(0, 0), path, vesk::VeskRange(0, 400));
    EXPECT_EQ(asserts.failed(), std::vector<std::string>{"length > 0"});
    EXPECT_EQ(source.getEndByte(), 0u);
    EXPECT_EQ(source.getLength(), 400u);
    EXPECT_FALSE(source.hasMoreData());
    EXPECT_EQ(source.getLengthProvided(), 0u);
}

TEST(ByteRangeFileSourceTest, AMissingFileRaisesAsAFileSourceDoes) {
    testsupport::TempDir dir;
    const std::string path = (dir / "missing.bin").string();
    const filetest::Raised raised =
        raisedBy([&] { vesk::ByteRangeFileSource source(vesk::VeskRange(0, 10), path, vesk::VeskRange(0, 10)); });
    EXPECT_TRUE(raised.raised);
    EXPECT_EQ(raised.code, VESK_ERROR_INVALID_INPUT_FILE);
    EXPECT_EQ(raised.reason, "Filepath " + path + " doesn't exist");
}

}  // namespace
