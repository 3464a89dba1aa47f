#include "vesk/mac/DataSinks/ByteRangeFileSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/DataSinkFactory.h"
#include "vesk/xplat/core/ChunkDigest.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/RangeDigests.h"

namespace {

// A chunked download's workers at full stretch: 8 threads write the 64 ranges of one 64 MiB file,
// which none of them finds there at first, taking the ranges in a random order and each range in
// blocks of random sizes, every sink made as a request makes it: each opening the path, or all
// writing into the one open file their download hands them. The file must equal the source byte
// for byte, and no range may cost a synchronisation with the disk. Every range leaves the digest of
// its bytes where its download finds them, while another thread (the download's flusher) reads
// them as they come.
TEST(ByteRangeFileSinkConcurrencyTest, EightWorkersWriteSixtyFourRangesOfOneFile) {
    constexpr uint64_t kRangeSize = 1024 * 1024;
    constexpr uint64_t kRanges = 64;
    constexpr int kWorkers = 8;
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "every sink writes into the download's open file" : "each sink opens the path");
        testsupport::TempDir dir;
        const std::string path = (dir / "download.bin").string();
        const std::string source = filetest::patterned(kRanges * kRangeSize, 64);
        const auto fileHandleMutex = std::make_shared<vesk::Mutex>();
        std::shared_ptr<PlatformFileOStream> file;
        if (handedOver) {
            file = PlatformFileOStream::fromPath(path, PlatformFileOStream::kWriteModeTruncate, nullptr);
            ASSERT_NE(file, nullptr);
        }

        std::mt19937 random(20240611);
        std::vector<uint64_t> order(kRanges);
        for (uint64_t i = 0; i < kRanges; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        std::vector<uint32_t> seeds(kWorkers);
        for (auto& seed : seeds) seed = random();

        const auto digests = std::make_shared<vesk::RangeDigests>();
        // Written only by the taker until it is joined.
        std::vector<std::string> taken(kRanges);
        std::atomic<bool> writing{true};
        std::thread taker([&] {
            while (writing.load()) {
                for (uint64_t i = 0; i < kRanges; ++i) {
                    if (taken[i].empty()) {
                        taken[i] = digests->find(i * kRangeSize, kRangeSize);
                    }
                }
                std::this_thread::yield();
            }
        });

        const uint64_t syncsBefore = PlatformFileOStream::syncCountForTest();
        std::atomic<uint64_t> next{0};
        std::atomic<int> failures{0};
        std::barrier start(kWorkers);
        auto worker = [&](int index) {
            std::mt19937 blocks(seeds[index]);
            std::uniform_int_distribution<uint64_t> blockSize(1, 64 * 1024);
            start.arrive_and_wait();
            for (uint64_t taken = next++; taken < kRanges; taken = next++) {
                const uint64_t begin = order[taken] * kRangeSize;
                std::unique_ptr<vesk::DataSink> sink =
                    vesk::DataSinkFactory::NewByteRangeFileSink(path, vesk::VeskRange(begin, kRangeSize),
                                                                fileHandleMutex, file, digests);
                try {
                    for (uint64_t offset = 0; offset < kRangeSize;) {
                        const uint64_t length = std::min(blockSize(blocks), kRangeSize - offset);
                        sink->putData(source.data() + begin + offset, length);
                        offset += length;
                    }
                    sink->haveFinished();
                } catch (...) {
                    ++failures;
                }
            }
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker, i);
        for (auto& thread : workers) thread.join();
        writing.store(false);
        taker.join();
        for (uint64_t i = 0; i < kRanges; ++i) {
            if (taken[i].empty()) {
                taken[i] = digests->find(i * kRangeSize, kRangeSize);
            }
            vesk::ChunkDigest expected;
            expected.update(source.data() + i * kRangeSize, kRangeSize);
            EXPECT_EQ(taken[i], expected.text()) << "range " << i;
        }

        EXPECT_EQ(failures.load(), 0);
        // The ranges leave the synchronisation to their download, which makes one for all of them.
        EXPECT_EQ(PlatformFileOStream::syncCountForTest() - syncsBefore, 0u);
        const std::string written = filetest::readFile(path);
        ASSERT_EQ(written.size(), source.size());
        EXPECT_TRUE(platform::crypto::sha256(written) == platform::crypto::sha256(source));
    }
}

}  // namespace
