#include "vesk/xplat/engine/BaseDirConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using vesk::BaseDirConfig;
using vesktest::LogRecorder;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The lines of every log file the engine wrote in `folder`.
std::vector<std::string> linesOfLogFilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> lines;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("vesk-", 0) == 0 && entry.path().extension() == ".log") {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
    }
    return lines;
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

// Gives `path` to a user other than the one running the test (65534 unless that is the runner);
// false when this run may not, as only root may.
bool giveToAnotherUser(const std::filesystem::path& path) {
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    return ::lchown(path.c_str(), other, other) == 0;
}

// The engine's own folder inside a folder others may write to: named after the user, so that users
// sharing the folder (as all share /tmp) each have theirs.
std::string privateFolderIn(const std::filesystem::path& folder) {
    return (folder / ("VESK-" + std::to_string(::geteuid()))).string();
}

// A folder others may write to would let them plant links or pipes under the engine's file names,
// and it is not the engine's to close: it keeps its mode. Where its sticky bit keeps others from
// moving what is not theirs (as on /tmp) the engine takes a private folder of its own inside it;
// anywhere else it takes nothing there: a configured folder gives way to the default, the default
// to no folder at all.
TEST_F(BaseDirConfigTest, AFolderOthersMayWriteToKeepsItsModeAndHoldsAtMostAPrivateFolderOfTheEngines) {
    const auto defaultFolder = home_.path() / ".local/share/Orvex/VESK";
    const struct {
        const char* name;
        std::filesystem::path folder;
        std::string configured;
        mode_t mode;
        std::string expected;
    } rows[] = {
        {"configured, writable by all", home_.path() / "open", (home_.path() / "open").string(), 0777,
         defaultFolder.string()},
        {"configured, writable by its group", home_.path() / "group", (home_.path() / "group").string(), 0775,
         defaultFolder.string()},
        {"configured, shared with its group", home_.path() / "project", (home_.path() / "project").string(), 02775,
         defaultFolder.string()},
        {"configured, sticky and writable by all", home_.path() / "sticky", (home_.path() / "sticky").string(), 01777,
         privateFolderIn(home_.path() / "sticky")},
        {"the default, sticky and writable by all", defaultFolder, "", 01777, privateFolderIn(defaultFolder)},
        {"the default, writable by all", defaultFolder, "", 0777, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::create_directories(row.folder);
        ASSERT_EQ(::chmod(row.folder.c_str(), row.mode), 0);
        EXPECT_EQ(BaseDirConfig::initBaseDir(row.configured), row.expected);
        EXPECT_EQ(modeOf(row.folder), row.mode) << "a folder the engine did not make keeps its mode";
        if (row.expected.rfind(row.folder.string() + "/", 0) == 0) {
            EXPECT_EQ(modeOf(row.expected), 0700u);
        }
    }
}

// Another user's folder is not the engine's to use, whoever may write to it: its owner's options
// file would set the level and the user's transfers would be logged into the owner's files.
TEST_F(BaseDirConfigTest, AnotherUsersFolderIsNotUsedWhateverItsMode) {
    const struct {
        const char* name;
        mode_t mode;
    } rows[] = {
        {"closed to others", 0755},
        {"private to its owner", 0700},
        {"sticky and writable by all", 01777},
        {"writable by all", 0777},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto theirs = home_.path() / ("theirs-" + std::to_string(row.mode));
        std::filesystem::create_directory(theirs);
        ASSERT_EQ(::chmod(theirs.c_str(), row.mode), 0);
        if (!giveToAnotherUser(theirs)) {
            GTEST_SKIP() << "giving a folder to another user needs root, which this run lacks";
        }
        EXPECT_EQ(BaseDirConfig::initBaseDir(theirs.string()), (home_.path() / ".local/share/Orvex/VESK").string());
        EXPECT_EQ(modeOf(theirs), row.mode);
        EXPECT_TRUE(std::filesystem::is_empty(theirs)) << "nothing is made in another user's folder";
    }
}

// What stands under the private folder's name in a shared folder may have been put there by
// another user: the engine uses only a folder of the user's that others cannot write to, and
// changes nothing it finds.
TEST_F(BaseDirConfigTest, APrivateFolderTheEngineCannotTrustIsNotUsed) {
    const auto defaultFolder = (home_.path() / ".local/share/Orvex/VESK").string();
    const auto elsewhere = home_.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    const struct {
        const char* name;
        std::function<bool(const std::filesystem::path&)> plant;  // false: this run cannot make it
    } rows[] = {
        {"a link to a folder", [&](const auto& at) { return ::symlink(elsewhere.c_str(), at.c_str()) == 0; }},
        {"a file",
         [](const auto& at) {
             std::ofstream(at) << "x";
             return true;
         }},
        {"a folder others may write to",
         [](const auto& at) { return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0; }},
        {"another user's folder",
         [](const auto& at) { return ::mkdir(at.c_str(), 0700) == 0 && giveToAnotherUser(at); }},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto shared = home_.path() / ("shared-" + std::to_string(index++));
        std::filesystem::create_directory(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const std::filesystem::path planted = privateFolderIn(shared);
        if (!row.plant(planted)) {
            std::printf("[  SKIPPED ] %s: giving a folder to another user needs root\n", row.name);
            continue;
        }
        struct stat before {};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
        EXPECT_EQ(BaseDirConfig::initBaseDir(shared.string()), defaultFolder);
        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(modeOf(shared), 01777u);
    }
}

// A folder of the user's that others cannot write to is still not safe when it lies in a folder
// that lets another user move it away and put one of theirs in its place (after the engine looked,
// before it writes): one others may write to without the sticky bit, or another user's. The
// folder above is left as it is, and so is the folder passed over.
TEST_F(BaseDirConfigTest, AFolderInsideOneAnotherUserCouldSwapItOutOfIsNotUsed) {
    const auto defaultFolder = home_.path() / ".local/share/Orvex/VESK";
    const struct {
        const char* name;
        const char* above;  // below the home folder
        mode_t aboveMode;
        bool aboveIsAnotherUsers;
        bool used;
    } rows[] = {
        {"in a folder others may write to", "open", 0777, false, false},
        {"in a folder its group may write to", "group", 0775, false, false},
        {"two levels below a folder others may write to", "open2/level", 0777, false, false},
        {"in a folder others may write to with the sticky bit", "sticky", 01777, false, true},
        {"in a folder closed to others", "closed", 0755, false, true},
        {"in another user's folder", "theirs", 0755, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path relative(row.above);
        const auto above = home_.path() / *relative.begin();
        const auto folder = home_.path() / relative / "base";
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(above.c_str(), row.aboveMode), 0);
        if (row.aboveIsAnotherUsers && !giveToAnotherUser(above)) {
            std::printf("[  SKIPPED ] %s: giving a folder to another user needs root\n", row.name);
            continue;
        }
        EXPECT_EQ(BaseDirConfig::initBaseDir(folder.string()), row.used ? folder.string() : defaultFolder.string());
        EXPECT_EQ(modeOf(above), row.aboveMode);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
}

// A link to the user's folder that lies in a folder others may write to could be pointed elsewhere
// once the engine has looked: the engine writes into the folder the link named when it looked,
// never through the link.
TEST_F(BaseDirConfigTest, ALinkToTheFolderIsFollowedOnceAndNotUsedAfter) {
    const auto target = home_.path() / "target";
    std::filesystem::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    const auto open = home_.path() / "open";
    std::filesystem::create_directory(open);
    std::filesystem::create_directory_symlink(target, open / "base");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_EQ(BaseDirConfig::initBaseDir((open / "base").string()), target.string());
    EXPECT_EQ(modeOf(open), 0777u);
}

TEST_F(BaseDirConfigTest, DefaultIsTheDataFolder) {
    const auto expected = home_.path() / ".local/share/Orvex/VESK";
    EXPECT_EQ(BaseDirConfig::initBaseDir(""), expected.string());
    EXPECT_EQ(modeOf(expected), 0700u);
    EXPECT_EQ(modeOf(expected.parent_path()), 0700u);
}

TEST_F(BaseDirConfigTest, FolderThatCannotBeHadFallsBackToTheDefault) {
    std::ofstream(home_.path() / "plainfile") << "x";
    const struct {
        const char* name;
        std::filesystem::path configured;
    } rows[] = {
        {"below a file", home_.path() / "plainfile" / "base"},
        {"a file", home_.path() / "plainfile"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BaseDirConfig::initBaseDir(row.configured.string()),
                  (home_.path() / ".local/share/Orvex/VESK").string());
    }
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

// The engine says in a WARN line which folder it passed over and what it uses instead. The line is
// logged once the log is open, so that it reaches the client's logging callback, or else the log
// file in the folder the engine chose, never one in the folder it passed over.
TEST_F(BaseDirConfigTest, TheEngineSaysInAWarnLineWhichFolderItPassedOverAndWhatItUses) {
    const auto defaultFolder = home_.path() / ".local/share/Orvex/VESK";
    const struct {
        const char* name;
        const char* folderName;
        mode_t mode;
        bool anotherUsers;
        bool inside;  // the engine uses its private folder inside; else the default
        const char* why;
    } rows[] = {
        {"sticky and writable by all", "sticky", 01777, false, true, "may be written by others"},
        {"shared with its group", "project", 02775, false, false, "may be written by others"},
        {"another user's", "theirs", 0755, true, false, "belongs to another user"},
    };
    for (const bool withCallback : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (withCallback ? ", to the callback" : ", to the log file"));
            const auto folder = home_.path() / (std::string(row.folderName) + (withCallback ? "-c" : "-f"));
            std::filesystem::create_directory(folder);
            ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
            if (row.anotherUsers && !giveToAnotherUser(folder)) {
                std::printf("[  SKIPPED ] %s: giving a folder to another user needs root\n", row.name);
                continue;
            }
            const std::string used = row.inside ? privateFolderIn(folder) : defaultFolder.string();
            std::filesystem::remove_all(defaultFolder);
            vesktest::closeEveryLogInitialisation();
            auto log = withCallback ? std::make_unique<LogRecorder>(VESK_LOG_LEVEL_WARN) : nullptr;
            vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
            const std::string configured = folder.string();
            configuration.baseDirectory = configured.c_str();
            vesk_engine_handle engine = veskCreate(&configuration);
            ASSERT_TRUE(engine);
            std::vector<std::string> lines;
            if (log) {
                lines = log->lines(VESK_LOG_LEVEL_WARN);
            }
            ASSERT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
            log.reset();
            if (!withCallback) {
                lines = linesOfLogFilesIn(used);
                EXPECT_TRUE(linesOfLogFilesIn(folder).empty()) << "no log file in the folder passed over";
            }
            const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(folder.string() + " " + row.why) != std::string::npos &&
                       line.find(used) != std::string::npos;
            });
            EXPECT_EQ(told, 1) << ::testing::PrintToString(lines);
            EXPECT_EQ(modeOf(folder), row.mode);
        }
    }
}

// Another user's options file would set the log level of the user's engine (here to TRACE): the
// engine reads it no more than it writes beside it.
TEST_F(BaseDirConfigTest, AnotherUsersOptionsFileIsNotObeyed) {
    const auto theirs = home_.path() / "theirs";
    std::filesystem::create_directory(theirs);
    std::ofstream(theirs / "VeskLogOptions.txt") << "level=6\n";
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    if (!giveToAnotherUser(theirs)) {
        GTEST_SKIP() << "giving a folder to another user needs root, which this run lacks";
    }
    vesktest::closeEveryLogInitialisation();
    veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    const std::string configured = theirs.string();
    configuration.baseDirectory = configured.c_str();
    vesk_engine_handle engine = veskCreate(&configuration);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(veskIsLogLevelEnabled(VESK_LOG_LEVEL_INFO));
    ASSERT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs), std::filesystem::directory_iterator()), 1)
        << "the folder holds its owner's options file only";
}

}  // namespace
