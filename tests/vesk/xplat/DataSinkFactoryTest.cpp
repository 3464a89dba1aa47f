#include "vesk/xplat/DataSinkFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/mac/DataSinks/ByteRangeFileSink.h"
#include "vesk/mac/DataSinks/FileSink.h"
#include "vesk/xplat/VeskRange.h"
#include "vesk/xplat/core/Mutex.h"

namespace {

using filetest::readFile;

// The file sinks as the request classes get them: the kind that fits, for the path, the range and
// the transfer's file-handle mutex it was given.
TEST(DataSinkFactoryTest, FileSinksAreMadeForTheirPathAndRange) {
    testsupport::TempDir dir;
    const std::string path = (dir / "out.bin").string();
    const auto mutex = std::make_shared<vesk::Mutex>();

    // The whole body first: it is the whole file, so it is cut where it ends.
    std::unique_ptr<vesk::DataSink> whole = vesk::DataSinkFactory::NewFileSink(path);
    auto* fileSink = dynamic_cast<vesk::FileSink*>(whole.get());
    ASSERT_NE(fileSink, nullptr);
    EXPECT_EQ(dynamic_cast<vesk::ByteRangeFileSink*>(whole.get()), nullptr);
    EXPECT_EQ(fileSink->path(), path);
    whole->putData("AAAA", 4);
    whole->haveFinished();

    std::unique_ptr<vesk::DataSink> ranged =
        vesk::DataSinkFactory::NewByteRangeFileSink(path, vesk::VeskRange(4, 3), mutex);
    auto* rangeSink = dynamic_cast<vesk::ByteRangeFileSink*>(ranged.get());
    ASSERT_NE(rangeSink, nullptr);
    EXPECT_EQ(rangeSink->path(), path);
    EXPECT_EQ(rangeSink->range().startRange, 4u);
    EXPECT_EQ(rangeSink->range().length, 3u);
    EXPECT_EQ(rangeSink->writePosition(), 4u);
    ranged->putData("BBB", 3);
    ranged->haveFinished();

    EXPECT_EQ(readFile(path), "AAAABBB");
    EXPECT_EQ(mutex.use_count(), 2) << "the range sink keeps the transfer's mutex while it lives";
    ranged.reset();
    EXPECT_EQ(mutex.use_count(), 1);
}

}  // namespace
