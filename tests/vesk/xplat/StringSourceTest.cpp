/*
 * Tests StringSource, a data source over an in-memory string. The first test reads each body in a
 * loop with several buffer sizes and checks the size of each piece, the joined body, the reported
 * lengths and what a read returns once the body is used up. The second checks the Base64 MD5
 * digest and the fixed answers of the error and transfer-position queries.
 */
#include "vesk/xplat/StringSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(StringSourceTest, DeliversTheBodyInPiecesOfTheBufferSize) {
    // Each row gives a body, a buffer size and the expected byte count of each read; for example
    // "abcde" with a 4-byte buffer reads as 4 then 1.
    struct Row {
        const char* name;
        std::string body;
        uint64_t buffer;
        std::vector<uint64_t> pieces;  // the counts of the reads until hasMoreData is false
    };
    const Row rows[] = {
        {"empty body", "", 4, {}},
        {"smaller than the buffer", "ab", 4, {2}},
        {"exactly the buffer", "abcd", 4, {4}},
        {"one over the buffer", "abcde", 4, {4, 1}},
        {"exact multiple", "abcdefgh", 4, {4, 4}},
        {"one-byte buffer", "abc", 1, {1, 1, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StringSource source(row.body, "text/plain");
        EXPECT_EQ(source.getLength(), row.body.size());
        EXPECT_EQ(source.getContentType(), "text/plain");
        std::string joined;
        std::vector<uint64_t> pieces;
        std::vector<char> buffer(row.buffer);
        while (source.hasMoreData()) {
            // Sentinel: a getData that leaves the count unset would show up as a piece of 12345.
            uint64_t got = 12345;
            ASSERT_TRUE(source.getData(buffer.data(), row.buffer, got));
            pieces.push_back(got);
            joined.append(buffer.data(), got);
            // Each read must deliver at least one byte, so more reads than body bytes means the
            // loop would never end; for the empty body any read at all fails here.
            ASSERT_LE(pieces.size(), row.body.size());
        }
        EXPECT_EQ(pieces, row.pieces);
        EXPECT_EQ(joined, row.body);
        EXPECT_EQ(source.getLengthProvided(), row.body.size());
        // At the end every further read reports 0 bytes and still succeeds.
        uint64_t got = 12345;
        EXPECT_TRUE(source.getData(buffer.data(), row.buffer, got));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(source.getLengthProvided(), row.body.size());
    }
}

TEST(StringSourceTest, TheDigestIsTheBase64Md5OfTheBody) {
    // RFC 1321 test value: MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
    StringSource source("abc", "text/plain");
    EXPECT_EQ(source.getMD5Sum(), "kAFQmDzST7DWlj99KOF/cg==");
    StringSource empty("", "text/plain");
    EXPECT_EQ(empty.getMD5Sum(), "1B2M2Y8AsgTpgAmY7PhCfg==");
    std::string message = "kept";
    // With no error, lastError returns false and leaves the caller's message as it was.
    EXPECT_FALSE(source.lastError(message));
    EXPECT_EQ(message, "kept");
    EXPECT_TRUE(source.isFirstInTransfer());
    EXPECT_TRUE(source.isLastInTransfer());
}

}  // namespace
}  // namespace vesk
