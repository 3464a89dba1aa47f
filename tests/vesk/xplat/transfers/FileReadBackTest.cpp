// Reading a download's own file back: the digest of each extent's bytes as the file holds them
// now, through the descriptor the download keeps.

#include "vesk/xplat/transfers/FileReadBack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/KeptFile.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/core/ChunkDigest.h"

namespace {

using testsupport::ScriptedResource;

constexpr uint64_t kReadBackSeed = 31;
constexpr uint64_t kReadBackSize = (uint64_t{3} << 20) + 5;

std::string readBackDigestOf(const std::string& bytes) {
    vesk::ChunkDigest digest;
    digest.update(bytes.data(), bytes.size());
    return digest.text();
}

// Every extent's digest is that of its bytes, read in slices, and handed over in the extents'
// order; an extent the file ends before the end of has none. The bytes are those of the kept file
// even once another file has taken its path.
TEST(FileReadBackTest, EachExtentIsReadBackFromTheKeptFile) {
    testsupport::TempDir dir;
    const std::string path = (dir / "chunks.bin").string();
    const std::shared_ptr<PlatformFileOStream> file = vesktest::keptFileOf(path, kReadBackSeed, kReadBackSize);
    ASSERT_NE(file, nullptr);
    const struct Row {
        const char* name;
        uint64_t firstByte;
        uint64_t length;
        bool whole;
    } rows[] = {
        {"an extent over three slices", 17, (uint64_t{2} << 20) + 3, true},
        {"the last bytes", kReadBackSize - 5, 5, true},
        {"an extent one byte past the end", kReadBackSize - 5, 6, false},
        {"an extent past the end", kReadBackSize + 10, 10, false},
        {"no bytes", 100, 0, true},
    };
    std::vector<vesk::FileReadBack::Extent> extents;
    for (const Row& row : rows) {
        extents.push_back(vesk::FileReadBack::Extent{row.firstByte, row.length});
    }
    for (const bool renamedOver : {false, true}) {
        SCOPED_TRACE(renamedOver ? "another file renamed over the path" : "the file at its path");
        if (renamedOver) {
            ScriptedResource::writeFile(path + ".other", kReadBackSeed + 1, kReadBackSize);
            std::filesystem::rename(path + ".other", path);
        }
        std::vector<std::optional<std::string>> digests(extents.size());
        std::vector<size_t> order;
        EXPECT_TRUE(vesk::FileReadBack::readBack(
            *file, extents, [] { return false; },
            [&](size_t index, const std::optional<std::string>& digest) {
                order.push_back(index);
                digests[index] = digest;
                return true;
            }));
        EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
        for (size_t i = 0; i < extents.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            ASSERT_EQ(digests[i].has_value(), rows[i].whole);
            if (rows[i].whole) {
                EXPECT_EQ(*digests[i],
                          readBackDigestOf(ScriptedResource::bytes(kReadBackSeed, rows[i].firstByte, rows[i].length)));
            }
        }
    }
}

// A stop asked for is heard before the next slice, which is not read; an extent whose digest
// ends the read-back is the last one read.
TEST(FileReadBackTest, AStopEndsTheReadBackBeforeTheNextSlice) {
    testsupport::TempDir dir;
    const std::string path = (dir / "chunks.bin").string();
    const std::shared_ptr<PlatformFileOStream> file = vesktest::keptFileOf(path, kReadBackSeed, kReadBackSize);
    ASSERT_NE(file, nullptr);
    const std::vector<vesk::FileReadBack::Extent> extents{{0, uint64_t{2} << 20}, {uint64_t{2} << 20, 1 << 20}};
    std::vector<uint64_t> slices;
    vesk::FileReadBack::setSliceHookForTest([&](uint64_t offset) { slices.push_back(offset); });
    size_t handed = 0;
    const bool whole = vesk::FileReadBack::readBack(
        *file, extents, [&] { return slices.size() > 2; },
        [&](size_t, const std::optional<std::string>&) {
            ++handed;
            return true;
        });
    EXPECT_FALSE(whole);
    EXPECT_EQ(handed, 1u) << "the second extent's digest came from a read-back that was stopped";
    EXPECT_EQ(slices, (std::vector<uint64_t>{0, 1 << 20, 2 << 20}));

    slices.clear();
    handed = 0;
    EXPECT_TRUE(vesk::FileReadBack::readBack(
        *file, extents, [] { return false; },
        [&](size_t, const std::optional<std::string>&) {
            ++handed;
            return false;
        }));
    vesk::FileReadBack::setSliceHookForTest(nullptr);
    EXPECT_EQ(handed, 1u);
    EXPECT_EQ(slices, (std::vector<uint64_t>{0, 1 << 20}));
}

}  // namespace
