// The part phase of a service upload as several workers run it: URLs, signed headers and receipts
// from 8 threads at once, a client's per-part Content-MD5 set from all of them, the process-wide
// threshold read and written by other factories, and a cancel's question racing the initialise
// answer's 413.
#include "vesk/xplat/SourceFactories/SyncServiceSourceFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"
#include "vesk/xplat/StringSource.h"

namespace vesk {
namespace {

const std::string kAnswer =
    "{\"cloudProvider\":\"aws\",\"_links\":{\"multipart\":{\"href\":\"https://store/b/k\"},\"finalize\":{\"href\":"
    "\"https://svc/fin\"}},\"aws\":{\"assetARN\":\"A\",\"uploadId\":\"U\",\"region\":\"us-east-1\","
    "\"authentication\":{\"accessKey\":\"AK\",\"secretKey\":\"SK\",\"sessionToken\":\"ST\"}}}";

TEST(SyncServiceSourceFactoryConcurrencyTest, PartsFromEightWorkersAreEachRecordedOnce) {
    const unsigned long long saved = SyncServiceSourceFactory::getUploadThreshold();
    SyncServiceSourceFactory factory(nullptr, "/f", 0, 5242880);
    factory.setServiceUrl("https://svc/up");
    factory.createInitialisationSource(std::make_unique<StringSource>(std::string(5242881, 'a'), ""));
    bool completes = true;
    ASSERT_TRUE(factory.uploadInitFinished(202, UploadCacheData{kAnswer, "aws"}, completes));

    constexpr int kThreads = 8;
    constexpr int kPartsPerThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&factory, t] {
            for (int i = 0; i < kPartsPerThread; ++i) {
                const int chunk = t * kPartsPerThread + i;
                const std::string url = factory.getUrl("https://svc/up", chunk, false);
                MimeSourceFactory::HeaderList headers;
                factory.getHeaders(VESK_CHUNK_TYPE_CHUNK, "application/octet-stream", url, chunk, headers);
                factory.setMD5Sum("client-md5");
                factory.addResponseHeader(chunk, 200, {"ETag", "\"" + std::to_string(chunk) + "\""}, nullptr);
                factory.addResponseHeader(chunk, 200, {"X-Upload-Threshold", "1048576"}, nullptr);
                // Another engine's sync factory being made meanwhile.
                SyncServiceSourceFactory other(nullptr, "/g", 0, 5242880 + static_cast<unsigned long long>(t));
                (void)SyncServiceSourceFactory::getUploadThreshold();
            }
        });
    }
    // A cancel asks whether the initialise request completes the transfer while its 413 arrives.
    std::thread canceller([&factory] {
        for (int i = 0; i < 1000; ++i) (void)factory.initialisationWillCompleteTransfer();
    });
    for (int i = 0; i < 1000; ++i) factory.filterUploadInitHttpStatus(413);
    canceller.join();
    for (auto& worker : workers) worker.join();

    const auto parts = factory.getCloudProviderForTest()->getParts();
    ASSERT_EQ(parts.size(), static_cast<size_t>(kThreads * kPartsPerThread));
    std::set<int> numbers;
    for (const auto& part : parts) numbers.insert(part.first);
    EXPECT_EQ(numbers.size(), parts.size());
    std::string error;
    EXPECT_TRUE(factory.processChunks(error, kThreads * kPartsPerThread)) << error;
    EXPECT_EQ(factory.getMD5Content(), "client-md5");
    SyncServiceSourceFactory::setUploadThreshold(saved);
}

}  // namespace
}  // namespace vesk
