/*
 * Tests hmacSha256 through both its string and pointer/length overloads on published vectors and
 * key-size edge cases. bytes repeats one value, and counting builds an inclusive ascending run of
 * byte values.
 */
#include "platform/crypto/Hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Sha256.h"
#include "tests/platform/crypto/HexText.h"

namespace {

using platform::crypto::hmacSha256;

std::string bytes(size_t n, unsigned char value) { return std::string(n, static_cast<char>(value)); }

std::string counting(unsigned char from, unsigned char to) {
    std::string out;
    // The counter is unsigned, so a range ending at 0xff still stops; for example, counting(0x01,
    // 0x19) gives 25 bytes.
    for (unsigned v = from; v <= to; ++v) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

struct HmacCase {
    const char* name;
    std::string key;
    std::string data;
    // Holds lower-case hex, which the tests compare against the computed digest's hex.
    const char* mac;  // compared over its own length (the truncation case gives 128 bits)
};

TEST(HmacTest, MatchesRfc4231Vectors) {
    const HmacCase cases[] = {
        {"case 1", bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2 short key", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", bytes(20, 0xaa), bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", counting(0x01, 0x19), bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5 truncated", bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"case 6 131-byte key", bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7 131-byte key and long data", bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"key of exactly one block", std::string(64, 'k'), "data",
         "93244b031118b8060c6619e5900fcf916faefb2d8d020fecb22ae0f62275db08"},
        {"key one over a block", std::string(65, 'k'), "data",
         "a79b53d0bf1cb4bb00c301979e6e60ef792a435cafabd76ab9e8989bbdef2dff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.mac;
        // Only a prefix of the computed hex, as long as the expected text, is compared; case 5
        // checks 32 hex digits, or 128 bits. The 64-byte and 65-byte keys sit on either side of
        // the block size.
        EXPECT_EQ(cryptotest::hex(hmacSha256(c.key, c.data)).substr(0, expected.size()), expected);
        EXPECT_EQ(cryptotest::hex(hmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size()))
                      .substr(0, expected.size()),
                  expected);
    }
}

// A key longer than a block is replaced by its SHA-256 digest, so both calls must give the same
// MAC.
TEST(HmacTest, KeyLongerThanBlockEqualsItsDigestAsKey) {
    const std::string longKey = bytes(131, 0xaa);
    const auto digest = platform::crypto::sha256(longKey);
    EXPECT_EQ(hmacSha256(longKey, "message"), hmacSha256(digest.data(), digest.size(), "message", 7));
}

// Null pointers with zero lengths must give the same MAC as the empty key and data case.
TEST(HmacTest, NullPointersWithZeroLengthsAreAccepted) {
    EXPECT_EQ(cryptotest::hex(hmacSha256(nullptr, 0, nullptr, 0)),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
