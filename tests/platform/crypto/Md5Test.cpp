/*
 * Tests the one-shot md5 and the incremental Md5 (update, then finish) against one shared vector
 * table. The incremental tests split each input at every position, feed it one byte at a time,
 * reuse the object after finish, and move it mid-stream.
 */
#include "platform/crypto/Md5.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/crypto/HexText.h"

namespace {

using platform::crypto::Md5;
using platform::crypto::md5;

struct Md5Case {
    const char* name;
    std::string input;
    const char* digest;
};

// The 55, 56 and 64-byte inputs sit on the padding boundary: 55 bytes plus the 0x80 marker and the
// 8-byte length fill exactly one block, while 56 bytes need a second block.
const Md5Case kRfc1321[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"55 bytes", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {"56 bytes", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {"exactly one block", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
};

TEST(Md5Test, OneShotMatchesRfc1321Vectors) {
    for (const auto& c : kRfc1321) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cryptotest::hex(md5(c.input.data(), c.input.size())), c.digest);
    }
}

TEST(Md5Test, IncrementalSplitAtEveryPositionGivesTheSameDigest) {
    for (const auto& c : kRfc1321) {
        // Splits run from 0 to the input size inclusive, so an empty first or second update is
        // also covered; a 64-byte input gives 65 runs.
        for (size_t split = 0; split <= c.input.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
            Md5 digest;
            digest.update(c.input.data(), split);
            digest.update(c.input.data() + split, c.input.size() - split);
            EXPECT_EQ(cryptotest::hex(digest.finish()), c.digest);
        }
    }
}

TEST(Md5Test, ByteByByteUpdatesGiveTheSameDigest) {
    const std::string input = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    Md5 digest;
    for (char ch : input) {
        digest.update(&ch, 1);
    }
    EXPECT_EQ(cryptotest::hex(digest.finish()), "57edf4a22be3c955ac49da2e2107b67a");
}

// finish resets the state: "a" alone then gives its own digest, and finishing with no input gives
// the empty digest.
TEST(Md5Test, FinishStartsOverForTheNextDigest) {
    Md5 digest;
    digest.update("abc", 3);
    EXPECT_EQ(cryptotest::hex(digest.finish()), "900150983cd24fb0d6963f7d28e17f72");
    digest.update("a", 1);
    EXPECT_EQ(cryptotest::hex(digest.finish()), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(cryptotest::hex(digest.finish()), "d41d8cd98f00b204e9800998ecf8427e");
}

// Move construction carries the bytes buffered so far, so the two halves hash as one message.
TEST(Md5Test, MovedDigestKeepsItsState) {
    Md5 first;
    first.update("message ", 8);
    Md5 second(std::move(first));
    second.update("digest", 6);
    EXPECT_EQ(cryptotest::hex(second.finish()), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
