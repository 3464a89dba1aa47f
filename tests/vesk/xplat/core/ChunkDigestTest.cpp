#include "vesk/xplat/core/ChunkDigest.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/TempDir.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

// Bytes that differ from one position to the next, so that a slice read from the wrong place
// cannot give the right digest.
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

// A chunk read back from the file, in slices, gives the digest of its bytes; a chunk that runs
// past the file's end, or a path that now names another file, gives none.
TEST(ChunkDigestTest, AChunkIsReadBackFromItsFileOnly) {
    testsupport::TempDir dir;
    const std::string path = (dir / "chunks.bin").string();
    const std::string bytes = chunkDigestBytes((3u << 20) + 5);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::optional<vesk::VESKUtils::FileIdentity> file = vesk::VESKUtils::regularFileIdentity(path);
    ASSERT_TRUE(file.has_value());
    const struct Row {
        const char* name;
        uint64_t offset;
        uint64_t length;
        bool found;
    } rows[] = {
        {"a chunk over three slices", 17, (2u << 20) + 3, true},
        {"the last bytes", bytes.size() - 5, 5, true},
        {"a chunk one byte past the end", bytes.size() - 5, 6, false},
        {"a chunk past the end", bytes.size() + 10, 10, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::string> read =
            vesk::ChunkDigest::ofFile(path, file->device, file->inode, row.offset, row.length);
        ASSERT_EQ(read.has_value(), row.found);
        if (row.found) {
            EXPECT_EQ(*read, digestOf(bytes.substr(row.offset, row.length)));
        }
    }

    // Another file with the same bytes put at the path is not the file the chunks were written to.
    std::filesystem::copy_file(path, path + ".copy");
    std::filesystem::rename(path + ".copy", path);
    EXPECT_FALSE(vesk::ChunkDigest::ofFile(path, file->device, file->inode, 0, 100).has_value());
}

}  // namespace
