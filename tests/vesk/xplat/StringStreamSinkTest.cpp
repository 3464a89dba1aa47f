/*
 * Checks that the string stream sink joins written pieces in order, keeps embedded NUL bytes, adds
 * nothing for a null pointer and keeps its data across resetRange.
 */
#include "vesk/xplat/StringStreamSink.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/xplat/DataSinkFactory.h"

namespace vesk {
namespace {

TEST(StringStreamSinkTest, GetDataReturnsEveryPieceJoinedInOrder) {
    auto sink = DataSinkFactory::NewStringStreamSink();
    std::string body = "old";
    // getData replaces the caller's string, so a fresh sink turns "old" into an empty string.
    sink->getData(body);
    EXPECT_EQ(body, "");
    sink->putData("one,", 4);
    sink->putData(std::string("t\0o,", 4).data(), 4);
    sink->putData("three", 5);
    sink->putData(nullptr, 3);
    sink->resetRange();  // keeps what it has
    sink->haveFinished();
    sink->getData(body);
    EXPECT_EQ(body, std::string("one,t\0o,three", 13));
}

}  // namespace
}  // namespace vesk
