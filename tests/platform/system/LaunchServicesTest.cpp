/*
 * Checks that a default role handler set for a dynamic content type is stored in a registry file
 * under the home directory that ScopedHome provides, and that a set call failed through the test
 * hook stores nothing.
 */
#include "platform/system/LaunchServices.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.h"

namespace platform {
namespace {

TEST(LaunchServicesTest, HandlerIsKeptInTheRegistryUnderTheHome) {
    testsupport::ScopedHome home;
    // For this extension the preferred identifier is "dyn." followed by the extension.
    const std::string type = UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, "tscat", kUTTypeData);
    EXPECT_EQ(type, "dyn.tscat");
    EXPECT_FALSE(LSCopyDefaultRoleHandlerForContentType(type, kLSRolesAll));
    EXPECT_EQ(LSSetDefaultRoleHandlerForContentType(type, kLSRolesAll, "com.example.A"), 0);
    EXPECT_EQ(LSCopyDefaultRoleHandlerForContentType(type, kLSRolesAll), "com.example.A");
    // rfind at position 0 returning 0 means the registry path starts with the home path.
    EXPECT_EQ(LaunchServices::registryPath().rfind(home.path().string(), 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(LaunchServices::registryPath()));
}

TEST(LaunchServicesTest, FailedSetStoresNothing) {
    testsupport::ScopedHome home;
    LaunchServices::setNextSetStatusForTest(-54);
    EXPECT_EQ(LSSetDefaultRoleHandlerForContentType("dyn.tscat", kLSRolesAll, "com.example.A"), -54);
    EXPECT_FALSE(LSCopyDefaultRoleHandlerForContentType("dyn.tscat", kLSRolesAll));
    // Only the next call fails.
    EXPECT_EQ(LSSetDefaultRoleHandlerForContentType("dyn.tscat", kLSRolesAll, "com.example.A"), 0);
}

}  // namespace
}  // namespace platform
