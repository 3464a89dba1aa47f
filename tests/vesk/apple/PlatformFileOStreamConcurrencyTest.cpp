/*
 * Races two writers, each with its own PlatformFileOStream, on one file that does not exist yet,
 * then checks that the file holds both halves byte for byte. A barrier releases both threads to
 * open at the same moment, so either one may create the file. Each writer then writes the 16
 * blocks of 4096 bytes in its own 64 KiB half, in shuffled order.
 */
#include "vesk/apple/PlatformFileOStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// Two writers of one new file, each with its own stream, each writing its half in blocks in a
// random order: whoever creates the file, neither may lose the other's bytes.
TEST(PlatformFileOStreamConcurrencyTest, TwoWritersOfOneNewFileKeepEveryByte) {
    testsupport::TempDir dir;
    constexpr size_t kHalf = 64 * 1024;
    constexpr size_t kBlock = 4096;
    std::string expected(2 * kHalf, '\0');
    for (size_t i = 0; i < expected.size(); ++i) {
        // A known pattern, so a misplaced block shows up: i=0 gives 'a', i=1 gives 'f', i=7 gives
        // 'k'.
        expected[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    }
    // A fixed seed makes every run repeat the same orders; 40 rounds on fresh files vary which
    // thread wins the open.
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string path = (dir / ("file" + std::to_string(round))).string();
        std::barrier start(2);
        std::vector<std::vector<size_t>> orders(2);
        for (size_t w = 0; w < 2; ++w) {
            for (size_t b = 0; b < kHalf / kBlock; ++b) {
                orders[w].push_back(w * kHalf + b * kBlock);
            }
            std::shuffle(orders[w].begin(), orders[w].end(), random);
        }
        // One slot per writer, so the threads never write the same element.
        std::vector<int> failures(2, 0);
        auto writer = [&](size_t w) {
            start.arrive_and_wait();
            // Mode 0 keeps existing content, so the later of the two opens must not erase blocks
            // the first writer has already written.
            auto stream = PlatformFileOStream::fromPath(path, 0, nullptr);
            if (!stream) {
                failures[w] = 1;
                return;
            }
            for (size_t offset : orders[w]) {
                stream->seekToPosition(offset);
                stream->writeData(expected.data() + offset, kBlock);
            }
            // Each stream closes its own descriptor; the file is read only after both threads have
            // joined.
            stream->flushandclose();
        };
        std::thread a(writer, 0);
        std::thread b(writer, 1);
        a.join();
        b.join();
        EXPECT_EQ(failures, (std::vector<int>{0, 0}));
        std::ifstream in(path, std::ios::binary);
        std::string actual((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(actual == expected) << "size " << actual.size();
    }
}

}  // namespace
