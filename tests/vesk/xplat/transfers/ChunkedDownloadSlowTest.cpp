// One 1 GiB chunked download from nginx into a file with 2 MiB chunks, compared byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/NginxPeer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/DownloadEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"

namespace {

// One real download of a 1 GiB file, which at 2 MiB a chunk is 512 chunks, checked byte for byte.
TEST(ChunkedDownloadSlowTest, OneGibibyteFromNginxWithTwoMebibyteChunks) {
    testsupport::ScopedHome home;
    testsupport::TempDir dir;
    testsupport::NginxPeer nginx;
    // Without a running nginx the test is skipped, with the peer's failure as the reason, rather
    // than failed.
    if (!nginx.started()) {
        GTEST_SKIP() << nginx.failure();
    }
    constexpr uint64_t kSize = uint64_t{1} << 30;
    constexpr uint64_t kSeed = 1024;
    // The served file is generated from a seed and a size; fileHoldsResource regenerates the same
    // bytes from them to compare.
    testsupport::ScriptedResource::writeFile(nginx.servedFilePath("large.bin"), kSeed, kSize);
    const std::string file = (dir / "large.out").string();
    vesktest::TransferClientRecorder client;
    {
        vesktest::DownloadEngine engine(dir.str() + "/base");
        unsigned long token = 0;
        ASSERT_EQ(veskDownload(engine.handle(), nginx.url("/large.bin").c_str(), file.c_str(),
                               VESK_TRANSFER_TYPE_DEFAULT, 0, &client, &token),
                  VESK_ERROR_NONE);
        // Allows up to four minutes for the final callback of the whole gibibyte.
        ASSERT_TRUE(client.waitForFinal(std::chrono::minutes(4)));
    }
    ASSERT_EQ(client.completions(), 1) << client.errorCode() << " " << client.errorMessage();
    EXPECT_EQ(client.finals(), 1);
    std::string why;
    EXPECT_TRUE(vesktest::fileHoldsResource(file, kSeed, kSize, why)) << why;
}

}  // namespace
