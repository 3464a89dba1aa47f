/*
 * Tests both sha256 overloads on published vectors, padding-boundary lengths and a million-byte
 * input. It also checks that a null pointer with zero length hashes as empty and that embedded NUL
 * bytes are hashed.
 */
#include "platform/crypto/Sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/crypto/HexText.h"

namespace {

using platform::crypto::sha256;

struct Sha256Case {
    const char* name;
    std::string input;
    const char* digest;
};

TEST(Sha256Test, MatchesPublishedVectorsAndBlockBoundaries) {
    // Each case is hashed through both the string and the pointer overloads, which must agree with
    // the same hex digest.
    const Sha256Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // Lengths around the point where the length field no longer fits into the last block.
        {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"exactly one block", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"one over a block", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cryptotest::hex(sha256(c.input)), c.digest);
        EXPECT_EQ(cryptotest::hex(sha256(c.input.data(), c.input.size())), c.digest);
    }
}

TEST(Sha256Test, NullPointerWithZeroLengthIsTheEmptyDigest) {
    // A null pointer with zero length must hash the same as the empty string.
    EXPECT_EQ(cryptotest::hex(sha256(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256Test, EmbeddedNulBytesAreHashed) {
    // The string is built with an explicit length of 3 so the NUL is counted. Its digest must
    // differ both from "a", where hashing would stop at the NUL, and from "ab", where the NUL
    // would be dropped.
    const std::string withNul("a\0b", 3);
    EXPECT_NE(sha256(withNul), sha256(std::string("a")));
    EXPECT_NE(sha256(withNul), sha256(std::string("ab")));
}

}  // namespace
