/*
 * Checks that NewFormEncodedParametersSource turns each exact "%20" into "+" and leaves all other
 * text unchanged, including other percent escapes. It also checks the content type and the length,
 * and that a single read drains the body.
 */
#include "vesk/xplat/FormEncodedParametersSource.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/xplat/DataSourceFactory.h"

namespace vesk {
namespace {

TEST(FormEncodedParametersSourceTest, PercentTwentyBecomesPlus) {
    struct Row {
        std::string parameters;
        std::string body;
    };
    // "%%20" becomes "%+" because the first percent sign is not followed by 20 and is kept; in
    // "%2020" only the first three characters match, which gives "+20"; "%2" is too short to
    // match.
    const Row rows[] = {
        {"a=b%20c%20d", "a=b+c+d"}, {"%2", "%2"},     {"%%20", "%+"},         {"", ""},
        {"%20%20", "++"},           {"%2020", "+20"}, {"x=%2B%20", "x=%2B+"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.parameters);
        auto source = DataSourceFactory::NewFormEncodedParametersSource(row.parameters);
        EXPECT_EQ(source->getContentType(), "application/x-www-form-urlencoded");
        EXPECT_EQ(source->getLength(), row.body.size());
        EXPECT_EQ(source->hasMoreData(), !row.body.empty());
        // The 64-byte buffer is larger than any row's body, so one getData call returns the whole
        // body; the empty row returns got 0 and has no data both before and after the read.
        std::string buffer(64, '\0');
        uint64_t got = 0;
        ASSERT_TRUE(source->getData(buffer.data(), buffer.size(), got));
        EXPECT_EQ(buffer.substr(0, got), row.body);
        EXPECT_FALSE(source->hasMoreData());
    }
}

}  // namespace
}  // namespace vesk
