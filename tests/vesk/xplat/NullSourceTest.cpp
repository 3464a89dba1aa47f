/*
 * Checks that the null source has no data and a length of 0, that getData succeeds without
 * touching the caller's count or the provided count, and that it gives the default content type
 * and an empty MD5.
 */
#include "vesk/xplat/NullSource.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/xplat/DataSourceFactory.h"

namespace vesk {
namespace {

TEST(NullSourceTest, HasNothingAndLeavesTheCountAlone) {
    auto source = DataSourceFactory::NewNullSource();
    EXPECT_FALSE(source->hasMoreData());
    EXPECT_EQ(source->getLength(), 0u);
    uint64_t got = 77;
    char buffer[4];
    EXPECT_TRUE(source->getData(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 77u);
    EXPECT_EQ(source->getLengthProvided(), 0u);
    EXPECT_EQ(source->getContentType(), "application/octet-stream");
    EXPECT_EQ(source->getMD5Sum(), "");
}

}  // namespace
}  // namespace vesk
