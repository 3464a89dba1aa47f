#include "vesk/mac/DataSources/DatasourcesFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/vesk/mac/FileTestHelpers.h"
#include "vesk/mac/DataSources/MacDatasourcesCrossPlatform.h"
#include "vesk/xplat/api/vesk_error.h"

namespace {

using filetest::writeFile;

// How a chunked upload learns its file's digest: make the provider, add the file, ask.
TEST(DatasourcesFactoryTest, TheProviderGivesTheDigestOfTheFileAddedLast) {
    testsupport::TempDir dir;
    writeFile(dir / "fox.txt", "The quick brown fox jumps over the lazy dog");
    writeFile(dir / "empty.txt", "");
    std::unique_ptr<vesk::DatasourcesCrossPlatform> provider = vesk::DatasourcesFactory::create();
    ASSERT_NE(dynamic_cast<vesk::MacDatasourcesCrossPlatform*>(provider.get()), nullptr);
    EXPECT_EQ(provider->getMD5Sum(), "") << "no file yet";

    provider->addFile(nullptr, (dir / "fox.txt").string());
    EXPECT_EQ(provider->getMD5Sum(), "nhB9nTcrtoJr2B01QqQZ1g==");
    provider->addFile(nullptr, (dir / "empty.txt").string());
    EXPECT_EQ(provider->getMD5Sum(), "1B2M2Y8AsgTpgAmY7PhCfg==");

    // A file that cannot be read raises as a file source does and leaves the earlier one.
    const std::string missing = (dir / "missing.txt").string();
    const filetest::Raised raised = filetest::raisedBy([&] { provider->addFile(nullptr, missing); });
    EXPECT_TRUE(raised.raised);
    EXPECT_EQ(raised.code, VESK_ERROR_INVALID_INPUT_FILE);
    EXPECT_EQ(raised.reason, "Filepath " + missing + " doesn't exist");
    EXPECT_EQ(provider->getMD5Sum(), "1B2M2Y8AsgTpgAmY7PhCfg==");

    // A new provider each time, which knows nothing of the files added to an earlier one.
    std::unique_ptr<vesk::DatasourcesCrossPlatform> another = vesk::DatasourcesFactory::create();
    EXPECT_EQ(another->getMD5Sum(), "");
    another->addFile(nullptr, (dir / "fox.txt").string());
    EXPECT_EQ(provider->getMD5Sum(), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

}  // namespace
