#include "vesk/xplat/core/ChunkDigest.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <string>

namespace {

// Bytes that differ from one position to the next.
std::string chunkDigestBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    return bytes;
}

std::string digestOf(const std::string& bytes) {
    vesk::ChunkDigest digest;
    digest.update(bytes.data(), bytes.size());
    return digest.text();
}

// The digest's text is XXH3-128's canonical form (the one xxhsum -H2 prints), however the bytes
// are handed over, and a reset forgets what came before.
TEST(ChunkDigestTest, TheTextIsTheCanonicalXXH3Of128BitsOfTheBytes) {
    const std::string bytes = chunkDigestBytes(100000);
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    std::string expected;
    for (const unsigned char byte : canonical.digest) {
        static const char kHex[] = "0123456789abcdef";
        expected += kHex[byte >> 4];
        expected += kHex[byte & 0xf];
    }
    EXPECT_EQ(digestOf(bytes), expected);

    vesk::ChunkDigest pieces;
    pieces.update("stale", 5);
    pieces.reset();
    for (size_t at = 0; at < bytes.size(); at += 4099) {
        pieces.update(bytes.data() + at, std::min<size_t>(4099, bytes.size() - at));
    }
    EXPECT_EQ(pieces.text(), expected);
    EXPECT_NE(digestOf(bytes.substr(1)), expected);
}

}  // namespace
