#include "platform/cfnetwork/ContentDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/ContentCodings.h"

// Named for the unity build, which compiles this folder's tests together.
namespace contentdecodertest {
namespace {

using platform::cfnetwork::ContentDecoder;

TEST(ContentDecoderTest, JudgesTheCodingAHeadNames) {
    const struct Row {
        const char* value;
        ContentDecoder::Verdict verdict;
    } rows[] = {
        {"", ContentDecoder::Verdict::Identity},        {" Identity ", ContentDecoder::Verdict::Identity},
        {"gzip", ContentDecoder::Verdict::Known},       {"X-GZIP", ContentDecoder::Verdict::Known},
        {"deflate", ContentDecoder::Verdict::Known},    {"BR", ContentDecoder::Verdict::Known},
        {"zstd", ContentDecoder::Verdict::Unknown},     {"compress", ContentDecoder::Verdict::Unknown},
        {"gzip, br", ContentDecoder::Verdict::Unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(ContentDecoder::judge(row.value), row.verdict);
        EXPECT_EQ(ContentDecoder::forCoding(row.value) != nullptr, row.verdict == ContentDecoder::Verdict::Known);
    }
}

// A body split anywhere (down to a byte a call) decodes to the same bytes, never more than one
// output block a call, and is complete exactly at its end.
TEST(ContentDecoderTest, DecodesInBoundedPiecesWhereverTheBodyIsSplit) {
    std::string plain(3 * ContentDecoder::kOutputBlock + 17, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 7 == 0 ? 'x' : 'a' + i % 3);
    const struct Row {
        const char* name;
        const char* coding;
        std::string coded;
    } rows[] = {
        {"gzip", "gzip", testsupport::gzipCoded(plain)},
        {"deflate", "deflate", testsupport::deflateCoded(plain)},
        {"br", "br", testsupport::brotliCoded(plain)},
    };
    for (const Row& row : rows) {
        for (size_t split : {size_t{1}, size_t{1000}, row.coded.size()}) {
            SCOPED_TRACE(std::string(row.name) + " in pieces of " + std::to_string(split));
            auto decoder = ContentDecoder::forCoding(row.coding);
            ASSERT_NE(decoder, nullptr);
            std::string decoded;
            std::string piece;
            for (size_t at = 0; at < row.coded.size(); at += split) {
                std::string_view input(row.coded.data() + at, std::min(split, row.coded.size() - at));
                while (!input.empty() || decoder->hasMore()) {
                    const size_t before = input.size();
                    ASSERT_TRUE(decoder->decode(input, piece));
                    ASSERT_LE(piece.size(), ContentDecoder::kOutputBlock);
                    ASSERT_TRUE(input.size() < before || !piece.empty() || !decoder->hasMore())
                        << "a call that did nothing";
                    decoded += piece;
                }
                EXPECT_EQ(decoder->complete(), at + split >= row.coded.size() && decoded.size() == plain.size());
            }
            EXPECT_TRUE(decoded == plain) << decoded.size();
            EXPECT_TRUE(decoder->complete());
        }
    }
}

}  // namespace
}  // namespace contentdecodertest
