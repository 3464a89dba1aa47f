/*
 * Checks how the engine factory decides whether an engine gets a SQLite resume cache, judged by
 * the configuration's resumable flag and by the database file already lying in the base folder.
 * The fixture clears every counted log initialisation around each test, so that no engine's log
 * from an earlier test is still open. makeEngine fills a configuration the way the public create
 * call does and shares the created engine. The tests then open the database file directly through
 * a test helper to check its tables, its version row and its permissions.
 */
#include "vesk/xplat/engine/VeskEngineFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/ResumeCacheTestSupport.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace {

using resumetest::Database;

using vesktest::closeEveryLogInitialisation;

class VeskEngineFactoryTest : public ::testing::Test {
protected:
    VeskEngineFactoryTest() { closeEveryLogInitialisation(); }
    ~VeskEngineFactoryTest() override {
        closeEveryLogInitialisation();
        // Opening the log sets a process-wide level, so the level is put back for the next test.
        veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
    }

    // An engine as veskCreate makes it, with this folder as its base.
    std::shared_ptr<vesk::VeskEngine> makeEngine(const std::string& folder, int resumableTransfers) {
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        // The configuration only borrows folder's buffer, so folder must outlive createEngine.
        configuration.baseDirectory = folder.c_str();
        configuration.resumableTransfers = resumableTransfers;
        return vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngine(&configuration));
    }

    std::string databaseIn(const std::filesystem::path& folder) const {
        // This is the file name the cache keeps in its base folder, so the tests look for it
        // there.
        return (folder / "sqliteResumeTransfer.db").string();
    }

    // home_.path() is the home folder below which the test without a configuration looks for a
    // default database.
    testsupport::ScopedHome home_;
    testsupport::TempDir base_;
};

TEST_F(VeskEngineFactoryTest, TheResumableFlagAndTheFileDecideTheCache) {
    enum class Existing { none, current, otherVersion };
    enum class FileAfter { absent, fresh, kept, emptied };
    struct Row {
        const char* name;
        int resumableTransfers;
        Existing existing;
        bool expectCache;
        FileAfter after;
    };
    // The flag alone does not decide. With resumable 0, a current-version file still yields a
    // cache that keeps its entry. A file of another version yields no cache and is truncated to
    // zero bytes. With resumable 1, either case ends with a fresh file.
    const Row rows[] = {
        {"resumable, no database", 1, Existing::none, true, FileAfter::fresh},
        {"not resumable, no database", 0, Existing::none, false, FileAfter::absent},
        {"not resumable, a current database", 0, Existing::current, true, FileAfter::kept},
        {"resumable, a database of another version", 1, Existing::otherVersion, true, FileAfter::fresh},
        {"not resumable, a database of another version", 0, Existing::otherVersion, false, FileAfter::emptied},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own folder, so one row's database never reaches the next row.
        testsupport::TempDir folder;
        const std::string database = databaseIn(folder.path());
        if (row.existing == Existing::current) {
            // The earlier cache is closed at the end of this block, before the engine opens the
            // same file.
            vesk::SqliteResumeCache earlier(folder.str().c_str(), true);
            ASSERT_TRUE(earlier.insertResponse("/kept", {"r", "aws"}, "m", nullptr));
        } else if (row.existing == Existing::otherVersion) {
            // Only a VersionTable holding a version other than the fresh file's is written, with
            // no ResponseTable.
            Database db(database);
            ASSERT_EQ(db.exec("CREATE TABLE VersionTable (version text NOT NULL); INSERT INTO VersionTable "
                              "VALUES ('2.0')"),
                      SQLITE_OK);
        }
        auto engine = makeEngine(folder.str(), row.resumableTransfers);
        const std::shared_ptr<vesk::EngineResumeCache> cache = engine->getResumeCache();
        EXPECT_EQ(cache != nullptr, row.expectCache);
        switch (row.after) {
            case FileAfter::absent:
                EXPECT_FALSE(std::filesystem::exists(database));
                break;
            case FileAfter::fresh: {
                Database db(database);
                EXPECT_EQ(db.count("ResponseTable"), 0);
                EXPECT_EQ(db.query("SELECT version FROM VersionTable"),
                          (std::vector<std::vector<std::string>>{{"3.1"}}));
                struct stat info {};
                ASSERT_EQ(::stat(database.c_str(), &info), 0);
                // The fresh database may be read and written by its owner only.
                EXPECT_EQ(info.st_mode & 0777, 0600u);
                break;
            }
            case FileAfter::kept: {
                vesk::UploadCacheData data;
                ASSERT_NE(cache, nullptr);
                cache->getResponse("/kept", data);
                EXPECT_EQ(data.cloudProvider, "aws");
                break;
            }
            case FileAfter::emptied:
                EXPECT_EQ(std::filesystem::file_size(database), 0u);
                break;
        }
        // The engine is released while the row's folder still exists.
        engine.reset();
    }
}

TEST_F(VeskEngineFactoryTest, WithoutAConfigurationRecordNoDatabaseIsMade) {
    // A null configuration record yields an engine with no cache, and no file in the default data
    // folder.
    auto engine = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngine(nullptr));
    EXPECT_EQ(engine->getResumeCache(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(databaseIn(home_.path() / ".local/share/Orvex/VESK")));
}

TEST_F(VeskEngineFactoryTest, EnginesOfOneFolderShareTheirEntries) {
    auto writer = makeEngine(base_.str(), 1);
    // The reader asks for no resumable transfers, yet it gets a cache, because the writer already
    // made a current-version file in the same folder.
    auto reader = makeEngine(base_.str(), 0);
    ASSERT_NE(writer->getResumeCache(), nullptr);
    ASSERT_NE(reader->getResumeCache(), nullptr);
    ASSERT_TRUE(writer->getResumeCache()->insertResponse("/photo.jpg", {"r", "azure"}, "m", nullptr));
    ASSERT_TRUE(writer->getResumeCache()->insertUploadedChunkEtag("/photo.jpg", 1, "block-1", nullptr));
    std::vector<std::pair<int, std::string>> etags;
    reader->getResumeCache()->getUploadedChunksEtags("/photo.jpg", etags);
    EXPECT_EQ(etags, (std::vector<std::pair<int, std::string>>{{1, "block-1"}}));
    // The cache outlives the engine for whoever still holds it, as a transfer does.
    std::shared_ptr<vesk::EngineResumeCache> held = writer->getResumeCache();
    // Only the engine goes. held keeps the cache alive, and its delete is seen through the reader
    // because both use the same file.
    writer.reset();
    EXPECT_TRUE(held->deleteFromCacheUpload("/photo.jpg"));
    etags.clear();
    reader->getResumeCache()->getUploadedChunksEtags("/photo.jpg", etags);
    EXPECT_TRUE(etags.empty());
}

}  // namespace
