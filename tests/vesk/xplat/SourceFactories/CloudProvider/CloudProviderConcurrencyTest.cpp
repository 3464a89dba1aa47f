/*
 * Stress test: sixteen threads hand out URLs, acknowledge parts and read the part list at the same
 * time. The run must end with each of the 64 parts recorded once, both in memory and in the resume
 * cache, for both the S3 and the Azure provider. Both tests share one template, and the only
 * difference between them is the header that counts as a receipt.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"

namespace vesk {
namespace {

using providertest::CacheFolder;
using providertest::fill;

constexpr int kThreads = 16;
constexpr int kParts = 64;

// Every thread acknowledges every part, so each part's receipt arrives 16 times at once, from
// different threads, while the others hand out URLs and read the parts: each part must end up
// recorded once, in memory and in the resume cache.
template <typename Provider>
void recordFromSixteenThreads(Provider& provider, const std::pair<std::string, std::string>& header,
                              std::vector<std::pair<int, std::string>>& stored, CacheFolder& folder) {
    // A start barrier: each thread spins until all 16 have started, so their calls overlap instead
    // of running one after another.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kParts; ++i) {
                // Adding 7 * t staggers each thread's starting chunk (thread 1 starts at 7, thread
                // 2 at 14), while each thread still visits all 64 chunks once.
                const int chunk = (i + t * 7) % kParts;
                provider.getUrl("", chunk, false);
                provider.addResponseHeader(chunk, 200, header);
                // At i = 0, 16, 32 and 48 the part list is read, so reads race with writes.
                if (i % 16 == 0) {
                    provider.getParts();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::string text;
    // The finalise check only passes when parts 1 to 64 are each present once.
    EXPECT_TRUE(provider.processChunksForFinalise(text, kParts)) << text;
    EXPECT_EQ(provider.getParts().size(), static_cast<size_t>(kParts));
    stored = folder.receipts();
    EXPECT_EQ(stored.size(), static_cast<size_t>(kParts));
    // A failed cache write ends resumability, so this also shows that no concurrent write to the
    // cache failed.
    EXPECT_TRUE(provider.isResumable());
}

TEST(CloudProviderConcurrencyTest, SixteenThreadsRecordEachS3PartOnce) {
    CacheFolder folder;
    AmazonCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 1));
    std::vector<std::pair<int, std::string>> stored;
    recordFromSixteenThreads(provider, {"ETag", "\"same\""}, stored, folder);
}

TEST(CloudProviderConcurrencyTest, SixteenThreadsRecordEachAzureBlockOnce) {
    CacheFolder folder;
    AzureCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageAzureResponse(), folder.cache,
                     1));
    std::vector<std::pair<int, std::string>> stored;
    // AzureCloud counts a block only after its URL was handed out; the loop calls getUrl before
    // addResponseHeader for this reason.
    recordFromSixteenThreads(provider, {"x-ms-request-id", "R"}, stored, folder);
}

}  // namespace
}  // namespace vesk
