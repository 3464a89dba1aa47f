#include "vesk/xplat/engine/BaseDirConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace {

using vesk::BaseDirConfig;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class BaseDirConfigTest : public ::testing::Test {
protected:
    void SetUp() override { previousUmask_ = ::umask(0); }  // modes must not depend on the umask
    void TearDown() override { ::umask(previousUmask_); }

    testsupport::ScopedHome home_;
    mode_t previousUmask_ = 0;
};

TEST_F(BaseDirConfigTest, ConfiguredFolderIsCreatedPrivateWithItsParents) {
    const auto configured = home_.path() / "engine" / "nested" / "base";
    EXPECT_EQ(BaseDirConfig::initBaseDir(configured.string()), configured.string());
    for (const auto& created : {home_.path() / "engine", home_.path() / "engine" / "nested", configured}) {
        SCOPED_TRACE(created);
        EXPECT_TRUE(std::filesystem::is_directory(created));
        EXPECT_EQ(modeOf(created), 0700u);
    }
}

TEST_F(BaseDirConfigTest, ExistingConfiguredFolderIsUsedAsItIs) {
    const auto existing = home_.path() / "shared";
    std::filesystem::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    const struct {
        const char* name;
        std::string configured;
    } rows[] = {
        {"plain", existing.string()},
        {"trailing slash", existing.string() + "/"},
        {"dot component", (home_.path() / "." / "shared").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BaseDirConfig::initBaseDir(row.configured), existing.string());
    }
    EXPECT_EQ(modeOf(existing), 0755u) << "a folder the client made keeps its mode";
}

// A folder that others may write to would let them plant links or pipes under the engine's file
// names: one of the user's own is made private, as the folders the engine makes are.
TEST_F(BaseDirConfigTest, AnExistingFolderOthersMayWriteToIsMadePrivate) {
    const auto defaultFolder = home_.path() / ".local/share/Orvex/VESK";
    const struct {
        const char* name;
        std::filesystem::path folder;
        std::string configured;
        mode_t mode;
    } rows[] = {
        {"configured, writable by all", home_.path() / "open", (home_.path() / "open").string(), 0777},
        {"configured, writable by its group", home_.path() / "group", (home_.path() / "group").string(), 0775},
        {"configured, sticky and writable by all", home_.path() / "sticky", (home_.path() / "sticky").string(), 01777},
        {"the default, writable by all", defaultFolder, "", 0777},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::create_directories(row.folder);
        ASSERT_EQ(::chmod(row.folder.c_str(), row.mode), 0);
        EXPECT_EQ(BaseDirConfig::initBaseDir(row.configured), row.folder.string());
        EXPECT_EQ(modeOf(row.folder), 0700u);
    }
}

// Another user's folder that others may write to is not used: the engine takes the default.
TEST_F(BaseDirConfigTest, AnotherUsersFolderOthersMayWriteToIsNotUsed) {
    const auto shared = home_.path() / "shared-by-all";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    if (::chown(shared.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only a privileged test can give a folder to another user";
    }
    EXPECT_EQ(BaseDirConfig::initBaseDir(shared.string()), (home_.path() / ".local/share/Orvex/VESK").string());
    EXPECT_EQ(modeOf(shared), 01777u);
}

TEST_F(BaseDirConfigTest, DefaultIsTheDataFolder) {
    const auto expected = home_.path() / ".local/share/Orvex/VESK";
    EXPECT_EQ(BaseDirConfig::initBaseDir(""), expected.string());
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(modeOf(expected.parent_path()), 0700u);
}

TEST_F(BaseDirConfigTest, FolderThatCannotBeCreatedFallsBackToTheDefault) {
    std::ofstream(home_.path() / "plainfile") << "x";
    const auto blocked = home_.path() / "plainfile" / "base";
    EXPECT_EQ(BaseDirConfig::initBaseDir(blocked.string()), (home_.path() / ".local/share/Orvex/VESK").string());
}

TEST_F(BaseDirConfigTest, DataFolderFollowsTheEnvironment) {
    const std::string home = home_.path().string();
    const std::string fromHome = home + "/.local/share/Orvex/VESK";
    const struct {
        const char* name;
        std::optional<std::string> dataHome;  // nullopt: unset
        std::optional<std::string> homeValue;
        std::string expected;
    } rows[] = {
        {"XDG_DATA_HOME wins", home + "/data", home, home + "/data/Orvex/VESK"},
        {"relative XDG_DATA_HOME is ignored", std::string("relative/share"), home, fromHome},
        {"empty XDG_DATA_HOME falls back to HOME", std::string(), home, fromHome},
        {"no XDG_DATA_HOME", std::nullopt, home, fromHome},
        {"neither gives no base directory", std::nullopt, std::nullopt, ""},
        {"a data folder that is a file gives none", home + "/plainfile", home, ""},
    };
    std::ofstream(home_.path() / "plainfile") << "x";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.dataHome) {
            ::setenv("XDG_DATA_HOME", row.dataHome->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        if (row.homeValue) {
            ::setenv("HOME", row.homeValue->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(BaseDirConfig::initBaseDir(""), row.expected);
        if (!row.expected.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(row.expected));
        }
    }
}

}  // namespace
