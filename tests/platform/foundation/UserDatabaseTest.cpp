#include "platform/foundation/UserDatabase.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

class UserDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("VXSTANDIN_USER_HOME");
        hadEnvironment_ = env != nullptr;
        savedEnvironment_ = env != nullptr ? env : "";
        ::unsetenv("VXSTANDIN_USER_HOME");
        UserDatabase::clearForTest();
    }
    void TearDown() override {
        UserDatabase::clearForTest();
        if (hadEnvironment_) {
            ::setenv("VXSTANDIN_USER_HOME", savedEnvironment_.c_str(), 1);
        } else {
            ::unsetenv("VXSTANDIN_USER_HOME");
        }
    }

    bool hadEnvironment_ = false;
    std::string savedEnvironment_;
};

TEST_F(UserDatabaseTest, CurrentUserComesFromTheDatabaseUnlessReplaced) {
    // The real database: only read, never used as a place to write.
    const struct passwd* real = ::getpwuid(::getuid());
    std::optional<UserDatabase::Entry> entry = UserDatabase::entryForCurrentUser();
    ASSERT_EQ(entry.has_value(), real != nullptr);
    if (real != nullptr && real->pw_dir != nullptr) {
        EXPECT_EQ(entry->homeDirectory, std::optional<std::string>(real->pw_dir));
    }

    ::setenv("VXSTANDIN_USER_HOME", "/tmp/headless-home", 1);
    entry = UserDatabase::entryForCurrentUser();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->homeDirectory, std::optional<std::string>("/tmp/headless-home"));

    // A test's setting wins over the environment, including "no entry" and "no home".
    UserDatabase::setCurrentUserEntryForTest(std::nullopt);
    EXPECT_EQ(UserDatabase::entryForCurrentUser().has_value(), false);
    UserDatabase::setCurrentUserEntryForTest(UserDatabase::Entry{std::nullopt});
    entry = UserDatabase::entryForCurrentUser();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->homeDirectory);
    UserDatabase::clearForTest();
    EXPECT_EQ(UserDatabase::entryForCurrentUser()->homeDirectory, std::optional<std::string>("/tmp/headless-home"));
}

}  // namespace
}  // namespace platform
