/*
 * Checks that DataSourceFactory builds a plain FileSource for a whole file and a
 * ByteRangeFileSource for one chunk of it, and that a file that was never written raises
 * VESK_ERROR_INVALID_INPUT_FILE through both functions. The test writes a 1000-byte patterned file
 * into a temporary directory, reads its length through the whole-file source, then reads its last
 * 400 bytes through a chunk source. filetest::raisedBy catches what a call raised, so both kinds
 * are checked in one loop.
 */
#include "vesk/xplat/DataSourceFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/mac/DataSources/ByteRangeFileSource.h"
#include "vesk/mac/DataSources/FileSource.h"
#include "vesk/xplat/VeskRange.h"
#include "vesk/xplat/api/vesk_error.h"

namespace {

// The file sources as the request classes get them: a whole file, or one chunk of it placed in
// the transfer's range; a file that cannot be read raises through the factory unchanged.
TEST(DataSourceFactoryTest, FileSourcesAreMadeForTheirPathAndRanges) {
    testsupport::TempDir dir;
    const std::string path = (dir / "in.bin").string();
    const std::string content = filetest::patterned(1000);
    filetest::writeFile(path, content);

    std::unique_ptr<vesk::DataSource> whole = vesk::DataSourceFactory::NewFileSource(path);
    auto* file = dynamic_cast<vesk::FileSource*>(whole.get());
    ASSERT_NE(file, nullptr);
    // The cast to the range class must fail, so the whole-file source is known to be of the plain
    // kind and not a subclass.
    EXPECT_EQ(dynamic_cast<vesk::ByteRangeFileSource*>(whole.get()), nullptr);
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(whole->getLength(), 1000u);

    // The first range is the transfer, 0 to 1000, which covers the whole file; the chunk starts at
    // 600 with length 400. It therefore ends where the transfer ends, so it is last but not first.
    std::unique_ptr<vesk::DataSource> chunk =
        vesk::DataSourceFactory::NewByteRangeFileSource(vesk::VeskRange(0, 1000), path, vesk::VeskRange(600, 400));
    auto* range = dynamic_cast<vesk::ByteRangeFileSource*>(chunk.get());
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->chunkRange().startRange, 600u);
    EXPECT_EQ(chunk->getLength(), 400u);
    EXPECT_FALSE(chunk->isFirstInTransfer());
    EXPECT_TRUE(chunk->isLastInTransfer());
    // The 500-byte buffer is larger than the 400-byte chunk, so a single getData call returns all
    // of it, with got set to 400, matching the content from offset 600 to the end.
    char buffer[500];
    uint64_t got = 0;
    ASSERT_TRUE(chunk->getData(buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), content.substr(600));

    const std::string missing = (dir / "missing.bin").string();
    // Each pass names a file that was never created: once through the chunk function and once
    // through the whole-file function.
    for (const bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "a chunk" : "a whole file");
        const filetest::Raised raised = filetest::raisedBy([&] {
            if (ranged) {
                vesk::DataSourceFactory::NewByteRangeFileSource(vesk::VeskRange(0, 10), missing,
                                                                vesk::VeskRange(0, 10));
            } else {
                vesk::DataSourceFactory::NewFileSource(missing);
            }
        });
        EXPECT_TRUE(raised.raised);
        EXPECT_EQ(raised.code, VESK_ERROR_INVALID_INPUT_FILE);
    }
}

}  // namespace
