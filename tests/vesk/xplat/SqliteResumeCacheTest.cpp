/*
 * Tests SqliteResumeCache against a real database file. The checks cover its exact schema and
 * statement texts; opening from every starting state (no file, an empty or foreign file, an older
 * layout, a link or folder in its place, a lock held elsewhere); upload rows keyed by path and
 * destination with their receipts; ageing by time; and download records matched against a resource
 * and against the file they describe. Further checks cover migration of earlier layouts, values
 * written by other programs, and failures from a busy database, a read-only folder or a full disk.
 * Helpers hold locks through a connection of this process or a sqlite3 child process, drop the
 * file-permission capabilities on one thread, or run code in a forked child with a file-size
 * limit. The fixture supplies the folder, the clock value now_, open(create, wait) and the log
 * searches.
 */
#include "vesk/xplat/SqliteResumeCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/CommandLineTool.h"
#include "tests/support/Eventually.h"
#include "tests/support/vesk/ResumeCacheTestSupport.h"
#include "vesk/xplat/core/VeskError.h"

// Passed to posix_spawnp, so the sqlite3 tool runs with this process's environment.
extern char** environ;

namespace {

using resumetest::Database;
using resumetest::expectedSchema;
using vesk::SqliteResumeCache;
using vesk::UploadCacheData;
using vesk::VeskError;
using namespace std::chrono_literals;

// Short names for the log levels the tests check lines at.
constexpr vesk_log_level kError = VESK_LOG_LEVEL_ERROR;
constexpr vesk_log_level kWarn = VESK_LOG_LEVEL_WARN;
constexpr vesk_log_level kInfo = VESK_LOG_LEVEL_INFO;

// A missing file reads as an empty string.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // trunc replaces any earlier contents, so writing "" leaves a zero-length file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Masks to the permission and special bits; a failed stat gives 0, so a missing file never
// compares equal to 0600.
mode_t permissions(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets both access and modification time to the given second, with zero nanoseconds; the download
// ageing reads the modification time.
void setModificationTime(const std::string& path, long seconds) {
    struct timespec times[2] = {};
    times[0].tv_sec = seconds;
    times[1].tv_sec = seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A nonzero exit of the tool fails the test, but its output is still returned.
std::string sqliteTool(const std::string& database, const std::string& command) {
    const auto result = testsupport::runCommandLineTool({"sqlite3", database, command});
    EXPECT_EQ(result.exitStatus, 0) << command;
    return result.standardOutput;
}

// An exclusive lock on a database, held by a connection of this process until destroyed. Nothing
// of the test may open and close the file itself meanwhile: closing any descriptor of a file
// drops every lock this process holds on it.
class ConnectionLock {
public:
    // BEGIN EXCLUSIVE takes the lock at once rather than at the first write; the destructor's
    // ROLLBACK releases it.
    explicit ConnectionLock(const std::string& path) : db_(path) { EXPECT_EQ(db_.exec("BEGIN EXCLUSIVE"), SQLITE_OK); }
    ~ConnectionLock() { db_.exec("ROLLBACK"); }

private:
    Database db_;
};

// Whether another connection holds `path` locked: a read without waiting is refused as busy.
bool lockedElsewhere(const std::string& path) {
    // A new connection of its own, so its busy answer shows a lock held by someone else.
    Database probe(path);
    int status = 0;
    probe.query("SELECT count(*) FROM sqlite_master", &status);
    // SQLITE_BUSY (5) is the answer when another connection holds the lock.
    return status == SQLITE_BUSY;
}

// An exclusive lock held by the sqlite3 tool, a process of its own, until destroyed: the tool
// reads "BEGIN EXCLUSIVE;" from a pipe and waits for more; closing the pipe ends it (the
// transaction is rolled back).
class ProcessLock {
public:
    explicit ProcessLock(const std::string& path) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of the child; the copy that dup2 makes on standard input
        // is not close-on-exec, so the child gets only that one.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        // The tool's output goes to /dev/null, so nothing it prints reaches the test's output.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::string tool = "sqlite3";
        std::string batch = "-batch";
        std::string database = path;
        // argv must be mutable char pointers; the strings own the storage and outlive the spawn.
        char* argv[] = {tool.data(), batch.data(), database.data(), nullptr};
        const int rc = posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        // Kept even when spawning fails, so the destructor still closes it.
        input_ = fds[1];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start sqlite3";
            pid_ = 0;
            return;
        }
        // The tool waits for the test's own probes below instead of failing at once.
        const std::string begin = ".timeout 10000\nBEGIN EXCLUSIVE;\n";
        EXPECT_EQ(::write(input_, begin.data(), begin.size()), static_cast<ssize_t>(begin.size()));
        // The constructor returns only once the lock is held, so the opening that follows never
        // runs before the tool has taken it.
        EXPECT_TRUE(testsupport::eventually([&path] { return lockedElsewhere(path); }))
            << "the sqlite3 tool did not take the lock";
    }
    ~ProcessLock() {
        // Closing the write end gives the tool end of input: it rolls back and exits.
        if (input_ >= 0) {
            ::close(input_);
        }
        // No process was started, so there is nothing to wait for.
        if (pid_ <= 0) {
            return;
        }
        int status = 0;
        const bool ended =
            testsupport::eventually([this, &status] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        // A tool that outlives its input is killed and reaped, so no child is left behind.
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            ADD_FAILURE() << "the sqlite3 tool did not end when its input closed";
        }
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
};

class SqliteResumeCacheTest : public ::testing::Test, public resumetest::ResumeCacheFixture {
protected:
    // The database holds the four tables exactly, each empty, and the one version row "3.1".
    void expectFreshDatabase() {
        // The tables' SQL is read in creation order and compared whole, so any change of text or
        // of creation order fails.
        Database db(databasePath());
        std::vector<std::string> tables;
        for (const auto& row : db.query("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
            tables.push_back(row[0]);
        }
        EXPECT_EQ(tables, expectedSchema());
        // VersionTable is left out here because it holds exactly one row, checked next.
        for (const char* table : {"DownloadChunkStatus", "ResponseTable", "UploadChunkStatus"}) {
            EXPECT_EQ(db.count(table), 0) << table;
        }
        EXPECT_EQ(db.query("SELECT version FROM VersionTable"), (std::vector<std::vector<std::string>>{{"3.1"}}));
    }

    // A current database holding one upload row for "/kept".
    void makeCurrentDatabase() {
        // The cache is destroyed when the function returns, closing its connection before the test
        // goes on.
        auto cache = open();
        ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
        ASSERT_TRUE(cache->insertResponse("/kept", {"{\"multipart-href\":\"h\"}", "aws"}, "md5", nullptr));
    }

    // A new connection on every call, so the count shows what has been committed by then.
    long rowsOf(const std::string& table) {
        Database db(databasePath());
        return db.count(table);
    }
};

// --- The schema and the statements ---

TEST_F(SqliteResumeCacheTest, SchemaIsExactlyTheFourTablesAndTheVersion) {
    auto cache = open();
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    // Closes the cache before the file is read by other connections.
    cache.reset();
    expectFreshDatabase();

    // The sqlite3 tool reads the same back.
    std::string expected;
    for (const std::string& statement : expectedSchema()) {
        expected += statement + ";\n";
    }
    // The tool prints each stored CREATE statement followed by ";" and a newline.
    EXPECT_EQ(sqliteTool(databasePath(), ".schema"), expected);
    EXPECT_EQ(sqliteTool(databasePath(), "SELECT version FROM VersionTable"), "3.1\n");
    // The database is created readable and writable by its owner only.
    EXPECT_EQ(permissions(databasePath()), 0600u);

    EXPECT_TRUE(logged(kInfo,
                       "SqliteResumeCache::createTables sqliteResumeTransfer.db being created in " + databasePath()));
    for (const char* line : {"SqliteResumeCache::createTables downloadChunkStatus successfully created",
                             "SqliteResumeCache::createTables Response table successfully created",
                             "SqliteResumeCache::createTables uploadChunkStatus successfully created",
                             "SqliteResumeCache::createTables VersionTable successfully created",
                             "SqliteResumeCache::createTables insertVersion successful",
                             "SQL success in enabling foreign key constraint"}) {
        EXPECT_TRUE(logged(kInfo, line)) << line;
    }
    EXPECT_TRUE(logged(kWarn, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully created"));
    EXPECT_TRUE(logged(kWarn, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened"));
}

// Each constant must match its SQL text exactly; any edit to a constant fails here.
TEST_F(SqliteResumeCacheTest, StatementConstantsAreTheDatabaseContract) {
    struct Row {
        const char* name;
        const char* constant;
        const char* expected;
    };
// A row names the constant once.
#define STATEMENT(constant, text) \
    { #constant, SqliteResumeCache::constant, text }
    // The macro's # turns the constant's name into the row's name for the trace.
    const Row rows[] = {
        // clang-format off
        STATEMENT(DOWNLOADCHUNKSTATUS_TABLE_SCHEMA, expectedSchema()[0].c_str()),
        STATEMENT(RESPONSE_TABLE_SCHEMA, expectedSchema()[1].c_str()),
        STATEMENT(UPLOADCHUNKSTATUS_TABLE_SCHEMA, expectedSchema()[2].c_str()),
        STATEMENT(VERSION_TABLE_SCHEMA, expectedSchema()[3].c_str()),
        STATEMENT(INSERT_VERSION_QUERY, "INSERT INTO VersionTable(version) VALUES (?)"),
        STATEMENT(GET_VERSION_QUERY, "SELECT version FROM VersionTable"),
        STATEMENT(ENABLE_FOREIGNKEYS_CONSTRAINT, "PRAGMA foreign_keys = ON"),
        STATEMENT(CLEAR_OUTDATED_UPLOADCACHE_QUERY, "SELECT filePath, timeUploaded, destination from ResponseTable"),
        STATEMENT(CLEAR_OUTDATED_DOWNLOADEDCHUNKS_QUERY, "SELECT filePath from DownloadChunkStatus"),
        STATEMENT(DELETE_RESPONSE_CACHE_QUERY, "DELETE from ResponseTable where filePath = ? and destination = ?"),
        STATEMENT(DELETE_DOWNLOADCHUNKSTATUS_CACHE_QUERY, "DELETE from DownloadChunkStatus where filePath = ?"),
        STATEMENT(INSERT_RESPONSE_QUERY, "INSERT INTO ResponseTable (filePath, response, timeUploaded, md5Sum, cloudProvider, destination, partSize) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        STATEMENT(GET_RESPONSE_QUERY, "SELECT response, cloudProvider, partSize from ResponseTable where filePath = ? and destination = ?"),
        STATEMENT(GET_UPLOAD_TIME_QUERY, "SELECT timeUploaded from ResponseTable where filePath = ? and destination = ?"),
        STATEMENT(GET_MD5SUM_QUERY, "SELECT md5Sum from ResponseTable where filePath = ? and destination = ?"),
        STATEMENT(GET_CHUNKS_UPLOADED_QUERY, "SELECT chunkNumber from UploadChunkStatus where filePath = ? and destination = ?"),
        STATEMENT(INSERT_UPLOADCHUNK_QUERY, "INSERT INTO UploadChunkStatus(filePath, chunkNumber, eTag, destination) VALUES (?, ?, ?, ?)"),
        STATEMENT(GET_ETAGS_QUERY, "SELECT chunkNumber, eTag from UploadChunkStatus where filePath = ? and destination = ?"),
        STATEMENT(GET_ID_QUERY, "SELECT id from DownloadChunkStatus where filePath = ?"),
        STATEMENT(GET_CHUNKS_DOWNLOADED_QUERY, "SELECT id, firstByte from DownloadChunkStatus where filePath = ? and eTag = ?"),
        STATEMENT(STORE_DOWNLOADEDCHUNK_QUERY, "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES (?, ?, ?)"),
        STATEMENT(DOWNLOADCHUNKSTATUS_COLUMNS_QUERY, "PRAGMA table_info(DownloadChunkStatus)"),
        STATEMENT(ADD_DOWNLOAD_URL_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN url text"),
        STATEMENT(ADD_DOWNLOAD_TOTAL_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN total integer"),
        STATEMENT(ADD_DOWNLOAD_LASTMODIFIED_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN lastModified text"),
        STATEMENT(ADD_DOWNLOAD_FILEDEVICE_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN fileDevice integer"),
        STATEMENT(ADD_DOWNLOAD_FILEINODE_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN fileInode integer"),
        STATEMENT(ADD_DOWNLOAD_FILESIZE_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN fileSize integer"),
        STATEMENT(ADD_DOWNLOAD_FILEMODIFIED_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN fileModified integer"),
        STATEMENT(ADD_DOWNLOAD_DIGEST_COLUMN, "ALTER TABLE DownloadChunkStatus ADD COLUMN digest text"),
        STATEMENT(GET_FILE_CHUNK_RECORDS_QUERY, "SELECT id, firstByte, fileSize, fileModified, digest from DownloadChunkStatus where filePath = ? and eTag = ? and url = ? and total = ? and lastModified = ? and fileDevice = ? and fileInode = ?"),
        STATEMENT(STORE_RESOURCE_DOWNLOADEDCHUNK_QUERY, "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte, url, total, lastModified, digest) VALUES (?, ?, ?, ?, ?, ?, ?)"),
        STATEMENT(NOTE_DOWNLOADED_FILE_QUERY, "UPDATE DownloadChunkStatus SET fileDevice = ?, fileInode = ?, fileSize = ?, fileModified = ? where filePath = ?"),
        // clang-format on
    };
#undef STATEMENT
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(row.constant, row.expected);
    }
}

// --- Opening ---

enum class Existing {
    noFile,
    emptyFile,
    current,
    olderVersion,
    noVersionTable,
    randomBytes,
    // The two locked rows start from a current database whose lock is taken only after its bytes
    // are recorded.
    lockedByConnection,
    lockedByProcess
};
// absent: no file; fresh: the four empty tables and the version row; untouched: the same bytes as
// before the opening; emptied: the file is still there with zero bytes.
enum class FileAfter { absent, fresh, untouched, emptied };

// Without creation, anything but a current database is refused, and an unusable non-empty file is
// left empty; with creation, an unusable file is replaced by a fresh database. A locked database
// is refused either way and left byte for byte.
TEST_F(SqliteResumeCacheTest, OpeningTable) {
    struct Row {
        const char* name;
        Existing setup;
        bool create;
        FileAfter after;
        bool couldNotOpen;
    };
    const Row rows[] = {
        {"no file, create", Existing::noFile, true, FileAfter::fresh, false},
        {"no file, no create", Existing::noFile, false, FileAfter::absent, true},
        {"empty file, create", Existing::emptyFile, true, FileAfter::fresh, false},
        {"empty file, no create", Existing::emptyFile, false, FileAfter::emptied, true},
        {"current, create", Existing::current, true, FileAfter::untouched, false},
        {"current, no create", Existing::current, false, FileAfter::untouched, false},
        {"older version, create", Existing::olderVersion, true, FileAfter::fresh, false},
        {"older version, no create", Existing::olderVersion, false, FileAfter::emptied, true},
        {"no version table, create", Existing::noVersionTable, true, FileAfter::fresh, false},
        {"no version table, no create", Existing::noVersionTable, false, FileAfter::emptied, true},
        {"random bytes, create", Existing::randomBytes, true, FileAfter::fresh, false},
        {"random bytes, no create", Existing::randomBytes, false, FileAfter::emptied, true},
        {"locked by a connection, create", Existing::lockedByConnection, true, FileAfter::untouched, true},
        {"locked by a connection, no create", Existing::lockedByConnection, false, FileAfter::untouched, true},
        {"locked by another process, create", Existing::lockedByProcess, true, FileAfter::untouched, true},
        {"locked by another process, no create", Existing::lockedByProcess, false, FileAfter::untouched, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with no file at all, whatever the row before it left.
        std::filesystem::remove(databasePath());
        switch (row.setup) {
            case Existing::noFile:
                break;
            case Existing::emptyFile:
                writeBytes(databasePath(), "");
                break;
            case Existing::current:
            case Existing::lockedByConnection:
            case Existing::lockedByProcess:
                makeCurrentDatabase();
                break;
            case Existing::olderVersion: {
                Database db(databasePath());
                for (const std::string& statement : expectedSchema()) {
                    ASSERT_EQ(db.exec(statement), SQLITE_OK);
                }
                // A version row of "3.0" and one upload row: a database the cache must not take as
                // current.
                ASSERT_EQ(db.exec("INSERT INTO VersionTable VALUES ('3.0');"
                                  "INSERT INTO ResponseTable (filePath, response, md5Sum, timeUploaded, cloudProvider) "
                                  "VALUES ('/old', 'r', 'm', 1, 'aws')"),
                          SQLITE_OK);
                break;
            }
            case Existing::noVersionTable: {
                Database db(databasePath());
                // A real database, but one with no VersionTable.
                ASSERT_EQ(db.exec("CREATE TABLE Other (x text); INSERT INTO Other VALUES ('x')"), SQLITE_OK);
                break;
            }
            case Existing::randomBytes: {
                // A fixed seed gives the same 8192 bytes on every run.
                std::mt19937 random(7);
                std::string bytes(8192, '\0');
                for (char& byte : bytes) {
                    byte = static_cast<char>(random());
                }
                writeBytes(databasePath(), bytes);
                break;
            }
        }
        const bool existed = std::filesystem::exists(databasePath());
        // Read before any lock is taken, so untouched compares with the file as it was before the
        // opening.
        const std::string before = existed ? readBytes(databasePath()) : std::string();
        // Cleared so the error line and the counts below come from this opening alone.
        log_.clear();
        {
            // The locks live in this block and end after the cache is destroyed, so the file is
            // checked with nobody holding it.
            std::unique_ptr<ConnectionLock> connectionLock;
            std::unique_ptr<ProcessLock> processLock;
            if (row.setup == Existing::lockedByConnection) {
                connectionLock = std::make_unique<ConnectionLock>(databasePath());
            } else if (row.setup == Existing::lockedByProcess) {
                processLock = std::make_unique<ProcessLock>(databasePath());
            }
            // The second argument is how long the opening waits on a lock; 200 ms keeps the locked
            // rows short.
            auto cache = open(row.create, 200ms);
            EXPECT_EQ(cache->getDatabaseCouldNotOpen(), row.couldNotOpen);
            // The error line is logged exactly for the rows that fail to open.
            EXPECT_EQ(logged(kError, "SqliteResumeCache::SqliteResumeCache Can't open database"), row.couldNotOpen);
        }
        switch (row.after) {
            case FileAfter::absent:
                EXPECT_FALSE(std::filesystem::exists(databasePath()));
                break;
            case FileAfter::fresh:
                expectFreshDatabase();
                EXPECT_EQ(permissions(databasePath()), 0600u);
                break;
            case FileAfter::untouched:
                EXPECT_EQ(readBytes(databasePath()), before);
                break;
            case FileAfter::emptied:
                EXPECT_TRUE(std::filesystem::exists(databasePath()));
                EXPECT_EQ(std::filesystem::file_size(databasePath()), 0u);
                break;
        }
        if (row.setup == Existing::lockedByConnection || row.setup == Existing::lockedByProcess) {
            // The version read is refused as busy (5) once, and the upload row made earlier is
            // still there.
            EXPECT_EQ(countContaining("version of sqliteResumeTransfer.db could not be read, status: 5"), 1u);
            EXPECT_EQ(rowsOf("ResponseTable"), 1);
        }
        if (row.setup == Existing::olderVersion || row.setup == Existing::noVersionTable ||
            row.setup == Existing::randomBytes) {
            // Each of the three files that are not version-3.1 databases is reported once.
            EXPECT_EQ(countContaining("is not a database of version 3.1"), 1u);
        }
    }
}

TEST_F(SqliteResumeCacheTest, NullBaseFolderLeavesTheCacheClosed) {
    SqliteResumeCache cache(nullptr, true);
    EXPECT_TRUE(cache.getDatabaseCouldNotOpen());
    // The message text, spelling included, is matched as the cache logs it.
    EXPECT_TRUE(logged(kError, "SqliteResumeCache::SqliteResumeCache basdirectory is null"));
}

TEST_F(SqliteResumeCacheTest, ALockReleasedWithinTheBusyTimeOutIsWaitedFor) {
    makeCurrentDatabase();
    auto holder = std::make_unique<Database>(databasePath());
    // The lock is taken before the opening starts, so the opening finds the file locked.
    ASSERT_EQ(holder->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // The holder lets go while the cache is already waiting: the opening must wait, not give up.
    std::thread release([&holder] {
        // 300 ms into a 10 s wait, so the opening is already waiting when the lock goes.
        std::this_thread::sleep_for(300ms);
        holder->exec("COMMIT");
    });
    auto cache = open(true, 10s);
    // Joined after the opening, so the commit happened while the opening was still waiting.
    release.join();
    EXPECT_FALSE(cache->getDatabaseCouldNotOpen());
    UploadCacheData data;
    cache->getResponse("/kept", data);
    // The row written before the lock is readable, showing that the opening went on to completion.
    EXPECT_EQ(data.cloudProvider, "aws");
}

TEST_F(SqliteResumeCacheTest, AnExistingDatabaseIsMadePrivate) {
    makeCurrentDatabase();
    // Widens the permissions of a database the cache has already made.
    ASSERT_EQ(::chmod(databasePath().c_str(), 0644), 0);
    auto cache = open(false);
    EXPECT_FALSE(cache->getDatabaseCouldNotOpen());
    // An opening without creation still narrows the file back to owner-only.
    EXPECT_EQ(permissions(databasePath()), 0600u);
}

TEST_F(SqliteResumeCacheTest, AStaleJournalIsRemovedWithTheOldFile) {
    // Long enough to be read as a database file, but not one.
    writeBytes(databasePath(), "not a database at all, but long enough to be read as one................");
    writeBytes(databasePath() + "-journal", "a journal of some earlier file");
    auto cache = open(true);
    EXPECT_FALSE(cache->getDatabaseCouldNotOpen());
    // The journal is removed together with the file it belonged to, not left beside the new
    // database.
    EXPECT_FALSE(std::filesystem::exists(databasePath() + "-journal"));
    cache.reset();
    expectFreshDatabase();
}

// The database's name in the engine's folder may be taken by a link to a user's file, or by a
// folder: the cache is then not used, and what is there is left as it is.
TEST_F(SqliteResumeCacheTest, ADatabaseNameThatIsNotARegularFileIsLeftAlone) {
    enum class Planted { LinkToAFile, LinkToNothing, Folder };
    const struct {
        const char* name;
        Planted planted;
    } rows[] = {
        {"a link to a user's file", Planted::LinkToAFile},
        {"a link to no file", Planted::LinkToNothing},
        {"a folder", Planted::Folder},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir elsewhere;
        // The user's file lives in another folder, outside the cache's own.
        const std::string usersFile = (elsewhere.path() / "notes.txt").string();
        const std::string usersText = "a user's notes, which are not a database of any kind..........";
        if (row.planted == Planted::LinkToAFile) {
            writeBytes(usersFile, usersText);
            // 0644 differs from the cache's own 0600, so a change of permissions through the link
            // would show.
            ASSERT_EQ(::chmod(usersFile.c_str(), 0644), 0);
        }
        std::filesystem::remove_all(databasePath());
        switch (row.planted) {
            case Planted::LinkToAFile:
            case Planted::LinkToNothing:
                std::filesystem::create_symlink(usersFile, databasePath());
                break;
            case Planted::Folder:
                std::filesystem::create_directory(databasePath());
                break;
        }
        // Both opening modes must refuse the planted name.
        for (const bool create : {false, true}) {
            SCOPED_TRACE(create ? "creating" : "opening");
            auto cache = open(create);
            EXPECT_TRUE(cache->getDatabaseCouldNotOpen());
        }
        if (row.planted == Planted::LinkToAFile) {
            std::ifstream in(usersFile, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == usersText) << "the user's file changed";
            EXPECT_EQ(permissions(usersFile), 0644u);
        } else {
            // The link to no file is not followed: no file appears at its target.
            EXPECT_FALSE(std::filesystem::exists(usersFile));
        }
        // symlink_status does not follow the link, so this checks that the name itself is still
        // the link or the folder.
        EXPECT_EQ(std::filesystem::symlink_status(databasePath()).type(), row.planted == Planted::Folder
                                                                              ? std::filesystem::file_type::directory
                                                                              : std::filesystem::file_type::symlink);
        // No journal is left beside the planted name.
        EXPECT_FALSE(std::filesystem::exists(databasePath() + "-journal"));
        std::filesystem::remove_all(databasePath());
    }
}

// --- Uploads ---

TEST_F(SqliteResumeCacheTest, UploadRoundTrip) {
    auto cache = open();
    // The row records the fixture's time when it is inserted, kStart + 10.
    now_ = kStart + 10;
    ASSERT_TRUE(cache->insertResponse("/photos/a.jpg", {"{\"body\":1}", "azure"}, "bWQ1", nullptr));
    // SQLite status 101 is SQLITE_DONE, the end of a completed insert.
    EXPECT_TRUE(logged(kInfo, "SQL success inserting response for file /photos/a.jpg:sqlite status 101"));

    UploadCacheData data;
    cache->getResponse("/photos/a.jpg", data);
    EXPECT_EQ(data.response, "{\"body\":1}");
    EXPECT_EQ(data.cloudProvider, "azure");
    std::string md5 = "stale";
    // Starts as "stale" so the check shows the read overwrote it.
    cache->getMd5Sum("/photos/a.jpg", md5);
    EXPECT_EQ(md5, "bWQ1");
    long uploaded = -1;
    cache->getUploadedDate("/photos/a.jpg", uploaded);
    EXPECT_EQ(uploaded, kStart + 10);

    // No row: the record stays as it was, the date and digest read as none.
    UploadCacheData kept{"earlier", "aws"};
    cache->getResponse("/photos/none.jpg", kept);
    EXPECT_EQ(kept.response, "earlier");
    EXPECT_EQ(kept.cloudProvider, "aws");
    cache->getUploadedDate("/photos/none.jpg", uploaded);
    // A missing row reads as 0 and an empty digest, while getResponse leaves its record unchanged.
    EXPECT_EQ(uploaded, 0);
    cache->getMd5Sum("/photos/none.jpg", md5);
    EXPECT_EQ(md5, "");
}

// The same file sent to two destinations has two sets of rows, each with its own part size; the
// operations on one never see or remove the other's.
TEST_F(SqliteResumeCacheTest, UploadRowsBelongToOneFileAndOneDestination) {
    auto cache = open();
    const vesk::UploadRowKey toA("/f.bin", "http://127.0.0.1/storage/s3/a");
    const vesk::UploadRowKey toB("/f.bin", "http://127.0.0.1/storage/s3/b");
    // The third field is the part size, stored per destination.
    ASSERT_TRUE(cache->insertResponse(toA, {"answer-a", "aws", 6291456}, "m", nullptr));
    ASSERT_TRUE(cache->insertResponse(toB, {"answer-b", "azure", 8388608}, "m", nullptr));
    ASSERT_TRUE(cache->insertUploadedChunkEtag(toA, 1, "a1", nullptr));
    ASSERT_TRUE(cache->insertUploadedChunkEtag(toB, 1, "b1", nullptr));
    ASSERT_TRUE(cache->insertUploadedChunkEtag(toB, 2, "b2", nullptr));

    const struct {
        const char* name;
        vesk::UploadRowKey key;
        const char* response;
        uint64_t partSize;
        std::vector<std::pair<int, std::string>> receipts;
    } rows[] = {
        {"destination a", toA, "answer-a", 6291456, {{1, "a1"}}},
        {"destination b", toB, "answer-b", 8388608, {{1, "b1"}, {2, "b2"}}},
        {"no destination", vesk::UploadRowKey("/f.bin"), "", 0, {}},
        {"another destination", vesk::UploadRowKey("/f.bin", "http://127.0.0.1/storage/s3/c"), "", 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UploadCacheData data;
        cache->getResponse(row.key, data);
        EXPECT_EQ(data.response, row.response);
        EXPECT_EQ(data.partSize, row.partSize);
        std::vector<std::pair<int, std::string>> receipts;
        cache->getUploadedChunksEtags(row.key, receipts);
        EXPECT_EQ(receipts, row.receipts);
    }

    // Deleting one destination's row leaves the other destination's row and receipts in place.
    EXPECT_TRUE(cache->deleteFromCacheUpload(toA));
    UploadCacheData gone;
    cache->getResponse(toA, gone);
    EXPECT_EQ(gone.response, "");
    UploadCacheData kept;
    cache->getResponse(toB, kept);
    EXPECT_EQ(kept.response, "answer-b");
    std::set<int> parts;
    cache->getChunksUploaded(toB, parts);
    EXPECT_EQ(parts, (std::set<int>{1, 2}));
}

// A database of version "3.1" written before rows named their destination opens with its upload
// tables in the current layout and its rows kept; those rows name no destination or part size, so
// an upload to a real destination finds nothing of them.
TEST_F(SqliteResumeCacheTest, UploadTablesOfTheEarlierLayoutAreRebuiltKeepingTheirRows) {
    {
        // The earlier layout: ResponseTable keyed by filePath alone and UploadChunkStatus without
        // a destination, in a database whose version row already reads "3.1".
        Database db(databasePath());
        ASSERT_EQ(db.exec(expectedSchema()[0]), SQLITE_OK);
        ASSERT_EQ(db.exec("CREATE TABLE ResponseTable (filePath text primary key NOT NULL, response text NOT NULL, "
                          "md5Sum text NOT NULL, timeUploaded integer NOT NULL, cloudProvider text NOT NULL)"),
                  SQLITE_OK);
        ASSERT_EQ(db.exec("CREATE TABLE UploadChunkStatus (filePath text NOT NULL, chunkNumber integer NOT NULL, eTag "
                          "text NOT NULL, FOREIGN KEY (filePath) REFERENCES ResponseTable (filePath) ON DELETE "
                          "CASCADE, CONSTRAINT chunk_info UNIQUE(filePath,chunkNumber))"),
                  SQLITE_OK);
        ASSERT_EQ(db.exec(expectedSchema()[3]), SQLITE_OK);
        ASSERT_EQ(db.exec("INSERT INTO VersionTable VALUES ('3.1');"
                          "INSERT INTO ResponseTable VALUES ('/old', 'r', 'm', " +
                          std::to_string(kStart) +
                          ", 'aws');"
                          "INSERT INTO UploadChunkStatus VALUES ('/old', 1, 'e1');"
                          "INSERT INTO UploadChunkStatus VALUES ('/old', 2, 'e2')"),
                  SQLITE_OK);
    }
    // Opened without creation, the layout is still brought up to date.
    auto cache = open(false);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    EXPECT_EQ(rowsOf("ResponseTable"), 1);
    EXPECT_EQ(rowsOf("UploadChunkStatus"), 2);
    {
        Database db(databasePath());
        EXPECT_EQ(db.query("SELECT version FROM VersionTable"), (std::vector<std::vector<std::string>>{{"3.1"}}));
        // Migrated rows get an empty destination and no part size.
        EXPECT_EQ(db.query("SELECT destination, partSize IS NULL FROM ResponseTable"),
                  (std::vector<std::vector<std::string>>{{"", "1"}}));
    }

    const vesk::UploadRowKey real("/old", "http://127.0.0.1/storage/s3/old");
    UploadCacheData data;
    cache->getResponse(real, data);
    EXPECT_EQ(data.response, "");
    UploadCacheData kept;
    // A key of the path alone matches the empty destination, and a missing part size reads as 0.
    cache->getResponse("/old", kept);
    EXPECT_EQ(kept.response, "r");
    EXPECT_EQ(kept.partSize, 0u);

    // The new layout takes a second destination for the same file, and deleting the old row
    // still takes its receipts with it.
    EXPECT_TRUE(cache->insertResponse(real, {"new", "aws", 5242880}, "m", nullptr));
    EXPECT_TRUE(cache->insertUploadedChunkEtag(real, 1, "n1", nullptr));
    EXPECT_TRUE(cache->deleteFromCacheUpload("/old"));
    // Deleting "/old" leaves only the new row: 2 responses become 1, and 3 receipts become 1 as
    // the old row's two go with it.
    EXPECT_EQ(rowsOf("ResponseTable"), 1);
    EXPECT_EQ(rowsOf("UploadChunkStatus"), 1);
    cache.reset();

    // Opening again changes nothing more.
    auto again = open(false);
    ASSERT_FALSE(again->getDatabaseCouldNotOpen());
    UploadCacheData reopened;
    again->getResponse(real, reopened);
    EXPECT_EQ(reopened.response, "new");
    EXPECT_EQ(reopened.partSize, 5242880u);
}

TEST_F(SqliteResumeCacheTest, ReceiptsNeedTheirUploadAndGoWithIt) {
    auto cache = open();
    std::shared_ptr<VeskError> error;
    // With no upload row, the receipt breaks the foreign key: status 19, SQLITE_CONSTRAINT.
    EXPECT_FALSE(cache->insertUploadedChunkEtag("/up", 1, "\"e1\"", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getCode(), VESK_ERROR_SQLITE_OPERATION);
    const std::string foreignKey =
        "SQL error inserting etag. status: 19 errMsg: FOREIGN KEY constraint failed partNumber: 1 filePath: /up";
    // The error's message is the same text as the error line in the log.
    EXPECT_EQ(error->getMessage(), foreignKey);
    EXPECT_TRUE(logged(kError, foreignKey));
    EXPECT_EQ(rowsOf("UploadChunkStatus"), 0);

    ASSERT_TRUE(cache->insertResponse("/up", {"r", "aws"}, "m", nullptr));
    ASSERT_TRUE(cache->insertResponse("/other", {"r", "aws"}, "m", nullptr));
    for (int part : {1, 2, 3}) {
        error.reset();
        EXPECT_TRUE(cache->insertUploadedChunkEtag("/up", part, "\"e" + std::to_string(part) + "\"", &error));
        // Success leaves the error pointer empty.
        EXPECT_EQ(error, nullptr);
    }
    EXPECT_TRUE(cache->insertUploadedChunkEtag("/other", 1, "o1", nullptr));
    EXPECT_TRUE(logged(kInfo, "SQL success inserting etag \"e2\" for file /up :sqlite status 101"));

    std::set<int> parts{7};
    // Found parts are added to the set without clearing it, so the 7 already there stays.
    cache->getChunksUploaded("/up", parts);
    EXPECT_EQ(parts, (std::set<int>{1, 2, 3, 7}));
    std::vector<std::pair<int, std::string>> etags{{9, "x"}};
    // Receipts are appended after what the vector already holds, in part order.
    cache->getUploadedChunksEtags("/up", etags);
    EXPECT_EQ(etags, (std::vector<std::pair<int, std::string>>{{9, "x"}, {1, "\"e1\""}, {2, "\"e2\""}, {3, "\"e3\""}}));

    // The same part twice.
    EXPECT_FALSE(cache->insertUploadedChunkEtag("/up", 2, "\"again\"", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getMessage(),
              "SQL error inserting etag. status: 19 errMsg: UNIQUE constraint failed: UploadChunkStatus.filePath, "
              "UploadChunkStatus.destination, UploadChunkStatus.chunkNumber partNumber: 2 filePath: /up");

    // Deleting the upload takes its receipts, and only its own.
    error.reset();
    EXPECT_TRUE(cache->deleteFromCacheUpload("/up", &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(logged(kInfo, "Delete from cache upload for file /up"));
    EXPECT_TRUE(logged(kInfo, "Sql success in deleting response for file /up::sqlite status 101"));
    Database db(databasePath());
    // Only the other upload's receipt is left.
    EXPECT_EQ(db.query("SELECT filePath, chunkNumber FROM UploadChunkStatus"),
              (std::vector<std::vector<std::string>>{{"/other", "1"}}));
    parts.clear();
    cache->getChunksUploaded("/up", parts);
    EXPECT_TRUE(parts.empty());
}

TEST_F(SqliteResumeCacheTest, ASecondResponseForTheSamePathFails) {
    auto cache = open();
    ASSERT_TRUE(cache->insertResponse("/up", {"first", "aws"}, "m1", nullptr));
    std::shared_ptr<VeskError> error;
    // The second insert for the same path and destination is refused, whatever its answer or
    // provider.
    EXPECT_FALSE(cache->insertResponse("/up", {"second", "azure"}, "m2", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getCode(), VESK_ERROR_SQLITE_OPERATION);
    const std::string expected =
        "SQL error inserting response. status: 19 errMsg: UNIQUE constraint failed: ResponseTable.filePath, "
        "ResponseTable.destination";
    EXPECT_EQ(error->getMessage(), expected);
    EXPECT_TRUE(logged(kError, expected));
    UploadCacheData data;
    cache->getResponse("/up", data);
    // The first row stays as it was.
    EXPECT_EQ(data.response, "first");
    // Without an error pointer the failure is still logged and answered.
    EXPECT_FALSE(cache->insertResponse("/up", {"third", "aws"}, "m3", nullptr));
}

// Every operation refuses an empty path (or ETag, or response) on an open cache with its line and
// 0, and any path on a closed cache with 1, and leaves the database alone.
TEST_F(SqliteResumeCacheTest, InputChecksTable) {
    struct Row {
        const char* name;
        std::function<bool(SqliteResumeCache&, const std::string& path)> call;  // false: refused
        std::string line;  // with %P for the path and %N for 0 or 1
    };
    // %P is the path and %N is 0 for an open cache or 1 for a closed one.
    const std::string common = "Constraints not passed: filepath %P, isdatabasenotopened %N";
    const std::vector<Row> rows = {
        {"deleteFromCacheUpload",
         [](SqliteResumeCache& c, const std::string& p) { return c.deleteFromCacheUpload(p, nullptr); }, common},
        {"deleteFromCacheDownload",
         [](SqliteResumeCache& c, const std::string& p) { return c.deleteFromCacheDownload(p); }, common},
        {"insertResponse",
         [](SqliteResumeCache& c, const std::string& p) {
             return c.insertResponse(p, {"r", "aws"}, "m5", nullptr);
         },
         "Constraints not passed: filepath %P, size of response 1, md5Sum m5, isdatabasenotopened %N"},
        {"insertResponse without a response",
         [](SqliteResumeCache& c, const std::string&) {
             return c.insertResponse("/f", {"", "aws"}, "m5", nullptr);
         },
         "Constraints not passed: filepath /f, size of response 0, md5Sum m5, isdatabasenotopened %N"},
        {"getResponse",
         [](SqliteResumeCache& c, const std::string& p) {
             // The record starts as "as", so a true result would mean the refused call changed it.
             UploadCacheData data{"as", "was"};
             c.getResponse(p, data);
             return data.response != "as";
         },
         common},
        {"getUploadedDate",
         [](SqliteResumeCache& c, const std::string& p) {
             // Starts at 5, and the expected false means the refusal set it to 0.
             long time = 5;
             c.getUploadedDate(p, time);
             return time != 0;
         },
         common},
        {"getMd5Sum",
         [](SqliteResumeCache& c, const std::string& p) {
             // Starts non-empty, and the expected false means the refusal cleared it.
             std::string md5 = "x";
             c.getMd5Sum(p, md5);
             return !md5.empty();
         },
         common},
        {"getChunksUploaded",
         [](SqliteResumeCache& c, const std::string& p) {
             // The expected false means the refusal left the set as {4}.
             std::set<int> parts{4};
             c.getChunksUploaded(p, parts);
             return parts != std::set<int>{4};
         },
         common},
        {"insertUploadedChunkEtag",
         [](SqliteResumeCache& c, const std::string& p) { return c.insertUploadedChunkEtag(p, 3, "e", nullptr); },
         "Constraints not passed: filepath %P, partNumber 3, etag e, isdatabasenotopened %N"},
        {"insertUploadedChunkEtag without an ETag",
         [](SqliteResumeCache& c, const std::string&) { return c.insertUploadedChunkEtag("/f", 3, "", nullptr); },
         "Constraints not passed: filepath /f, partNumber 3, etag , isdatabasenotopened %N"},
        {"getUploadedChunksEtags",
         [](SqliteResumeCache& c, const std::string& p) {
             std::vector<std::pair<int, std::string>> etags;
             c.getUploadedChunksEtags(p, etags);
             return !etags.empty();
         },
         common},
        {"isFilePartiallyDownloaded",
         [](SqliteResumeCache& c, const std::string& p) { return c.isFilePartiallyDownloaded(p); }, common},
        {"getFirstBytesDownlaodedChunks",
         [](SqliteResumeCache& c, const std::string& p) {
             std::set<uint64_t> bytes;
             return c.getFirstBytesDownlaodedChunks(p, "e", bytes);
         },
         "Constraints not passed: filepath %P, etag e, isdatabasenotopened %N"},
        {"getFirstBytesDownlaodedChunks without an ETag",
         [](SqliteResumeCache& c, const std::string&) {
             std::set<uint64_t> bytes;
             return c.getFirstBytesDownlaodedChunks("/f", "", bytes);
         },
         "Constraints not passed: filepath /f, etag , isdatabasenotopened %N"},
        {"storeDownloadedChunkDetails",
         [](SqliteResumeCache& c, const std::string& p) { return c.storeDownloadedChunkDetails(p, "e", 0); },
         "Constraints not passed: filepath %P, etag e, isdatabasenotopened %N"},
        {"storeDownloadedChunkDetails without an ETag",
         [](SqliteResumeCache& c, const std::string&) { return c.storeDownloadedChunkDetails("/f", "", 0); },
         "Constraints not passed: filepath /f, etag , isdatabasenotopened %N"},
        {"storeDownloadedChunks",
         [](SqliteResumeCache& c, const std::string& p) {
             return c.storeDownloadedChunks(p, "e", {0, 10});
         },
         "Constraints not passed: filepath %P, etag e, isdatabasenotopened %N"},
        {"storeDownloadedChunks without an ETag",
         [](SqliteResumeCache& c, const std::string&) { return c.storeDownloadedChunks("/f", "", {0}); },
         "Constraints not passed: filepath /f, etag , isdatabasenotopened %N"},
    };
    // Replaces the first %P and the first %N, each template holding at most one of each.
    auto expand = [](std::string line, const std::string& path, int notOpen) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"%P", path}, {"%N", std::to_string(notOpen)}}) {
            const size_t at = line.find(key);
            if (at != std::string::npos) {
                line.replace(at, key.size(), value);
            }
        }
        return line;
    };
    auto openCache = open();
    testsupport::TempDir elsewhere;
    // An empty folder opened without creation has no database, so the cache stays closed and
    // reports isdatabasenotopened 1.
    auto closedCache = std::make_unique<SqliteResumeCache>(elsewhere.str().c_str(), false);
    ASSERT_TRUE(closedCache->getDatabaseCouldNotOpen());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        // The open cache refuses the empty path and logs 0; the closed cache refuses "/f" and logs
        // 1.
        EXPECT_FALSE(row.call(*openCache, ""));
        EXPECT_TRUE(logged(kError, expand(row.line, "", 0)));
        log_.clear();
        EXPECT_FALSE(row.call(*closedCache, "/f"));
        EXPECT_TRUE(logged(kError, expand(row.line, "/f", 1)));
    }
    // Nothing reached the open database.
    Database db(databasePath());
    // None of the refused calls wrote a row.
    for (const char* table : {"DownloadChunkStatus", "ResponseTable", "UploadChunkStatus"}) {
        EXPECT_EQ(db.count(table), 0) << table;
    }
}

// --- Ageing ---

TEST_F(SqliteResumeCacheTest, UploadsAgeByTheirInitialisationTime) {
    // A row is outdated once its age reaches kPeriod: exactly kPeriod is removed, and kPeriod - 1
    // stays.
    struct Row {
        const char* name;
        long age;
        bool kept;
    };
    const Row rows[] = {
        {"exactly five days", kPeriod, false},
        {"a second less", kPeriod - 1, true},
        {"long ago", 40 * kPeriod, false},
        {"just now", 0, true},
    };
    const long now = kStart + 100 * kPeriod;
    {
        auto cache = open();
        for (const Row& row : rows) {
            // Each row is stamped at now minus its age, e.g. "exactly five days" at now - kPeriod.
            now_ = now - row.age;
            ASSERT_TRUE(cache->insertResponse(std::string("/") + row.name, {"r", "aws"}, "m", nullptr));
            ASSERT_TRUE(cache->insertUploadedChunkEtag(std::string("/") + row.name, 1, "e", nullptr));
        }
    }
    now_ = now;
    log_.clear();
    // The opening clears outdated rows, measured against now.
    auto cache = open(false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = std::string("/") + row.name;
        long uploaded = 0;
        cache->getUploadedDate(path, uploaded);
        // A read date of 0 means the row was removed.
        EXPECT_EQ(uploaded != 0, row.kept);
        std::set<int> parts;
        cache->getChunksUploaded(path, parts);
        // Receipts are removed with their upload row.
        EXPECT_EQ(parts.size(), row.kept ? 1u : 0u);
        EXPECT_EQ(logged(kInfo, "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : " +
                                    path + ", timeStampPresent: " + std::to_string(now) +
                                    ", timeUploadedRow: " + std::to_string(now - row.age)),
                  !row.kept);
    }
    EXPECT_TRUE(logged(kWarn, "SqliteResumeCache::clearOutdatedCache deleting outdated cache"));
}

// A read finds an outdated row, removes it and answers with empty strings, while a row that was
// never there leaves the record as it was.
TEST_F(SqliteResumeCacheTest, AnOutdatedResponseIsRemovedWhenRead) {
    struct Row {
        const char* name;
        long later;
        bool kept;
    };
    const Row rows[] = {{"a second short of five days", kPeriod - 1, true}, {"five days", kPeriod, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        now_ = kStart;
        auto cache = open();
        ASSERT_TRUE(cache->insertResponse("/up", {"body", "aws"}, "m", nullptr));
        now_ = kStart + row.later;
        UploadCacheData data{"old", "old"};
        cache->getResponse("/up", data);
        EXPECT_EQ(data.response, row.kept ? "body" : "");
        EXPECT_EQ(data.cloudProvider, row.kept ? "aws" : "");
        EXPECT_EQ(logged(kInfo, "Delete outdated SqliteResumeCache for file : /up"), !row.kept);
        EXPECT_EQ(rowsOf("ResponseTable"), row.kept ? 1 : 0);
        // Clears the row, so the next row's insert of "/up" is not refused as a duplicate.
        cache->deleteFromCacheUpload("/up");
    }
}

// Download records age by their file's modification time, and a missing file counts as outdated.
TEST_F(SqliteResumeCacheTest, DownloadsAgeByTheirFileTime) {
    struct Row {
        const char* name;
        long age;  // of the file; -1: no file
        bool kept;
    };
    const Row rows[] = {
        {"five days", kPeriod, false},
        {"a second less", kPeriod - 1, true},
        {"no file", -1, false},
    };
    const long now = kStart + 10 * kPeriod;
    {
        auto cache = open();
        for (const Row& row : rows) {
            const std::string path = filePath(row.name);
            ASSERT_TRUE(cache->storeDownloadedChunkDetails(path, "e", 0));
            // Two records per file, so removal has to take all of them.
            ASSERT_TRUE(cache->storeDownloadedChunkDetails(path, "e", 1024));
            if (row.age >= 0) {
                writeBytes(path, std::string(2048, 'x'));
                // The file's time is set to its age before now, e.g. now - kPeriod for "five
                // days".
                setModificationTime(path, now - row.age);
            }
        }
    }
    now_ = now;
    log_.clear();
    auto cache = open(false);
    Database db(databasePath());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = filePath(row.name);
        EXPECT_EQ(db.query("SELECT count(*) FROM DownloadChunkStatus WHERE filePath = '" + path + "'")[0][0],
                  row.kept ? "2" : "0");
        if (row.age < 0) {
            EXPECT_TRUE(logged(kInfo,
                               "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for "
                               "file : " +
                                   path + " because of failed to get modification time"));
        } else {
            EXPECT_EQ(logged(kInfo,
                             "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for "
                             "file : " +
                                 path + ", timeStampPresent: " + std::to_string(now) +
                                 ", timeLastUsedRow: " + std::to_string(now - row.age)),
                      !row.kept);
        }
    }
}

// The period runs from the last clearing, not from kStart: after clearing at kStart + kPeriod,
// kStart + 2 * kPeriod - 1 is still a second short, so the next clearing waits for kStart + 2 *
// kPeriod + 5.
TEST_F(SqliteResumeCacheTest, TheClearingTimerRunsOncePerPeriod) {
    auto cache = open();
    // This row was uploaded at kStart.
    ASSERT_TRUE(cache->insertResponse("/up", {"r", "aws"}, "m", nullptr));
    const std::string line = "SqliteResumeCache::clearOutdatedCacheTimer timeStampPresent: ";
    struct Step {
        long at;
        size_t clearings;  // so far
    };
    const Step steps[] = {
        {kStart, 0},           {kStart + kPeriod - 1, 0},     {kStart + kPeriod, 1},
        {kStart + kPeriod, 1}, {kStart + 2 * kPeriod - 1, 1}, {kStart + 2 * kPeriod + 5, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        now_ = step.at;
        cache->clearOutdatedCacheTimer();
        EXPECT_EQ(countContaining(line), step.clearings);
    }
    // The first timed clearing reports its own time and the time it last cleared, kStart.
    EXPECT_TRUE(logged(kInfo,
                       line + std::to_string(kStart + kPeriod) + ", lastClearedTime : " + std::to_string(kStart)));
    // The row was five days old at the first timed clearing.
    EXPECT_EQ(rowsOf("ResponseTable"), 0);
}

// --- Downloads ---

TEST_F(SqliteResumeCacheTest, PartialDownloadTable) {
    // A file counts as partially downloaded only when it has records and a non-empty file;
    // otherwise its records are deleted and the reason is logged.
    enum class File { missing, empty, written };
    struct Row {
        const char* name;
        bool recorded;
        File file;
        bool partial;
        const char* line;  // INFO, with %s for the path; empty: none
    };
    const Row rows[] = {
        {"nothing recorded", false, File::written, false, ""},
        {"recorded, file written", true, File::written, true, "File %s partially downloaded"},
        {"recorded, file empty", true, File::empty, false,
         "File size is zero forg filepath: %s. Delete cache for filepath"},
        {"recorded, file gone", true, File::missing, false, "File missing at filepath: %s. Delete cache for filepath"},
    };
    auto cache = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = filePath(row.name);
        if (row.recorded) {
            // One record starting at byte 0.
            ASSERT_TRUE(cache->storeDownloadedChunkDetails(path, "\"etag\"", 0));
        }
        if (row.file != File::missing) {
            writeBytes(path, row.file == File::written ? "abc" : "");
        }
        log_.clear();
        EXPECT_EQ(cache->isFilePartiallyDownloaded(path), row.partial);
        std::string line = row.line;
        if (!line.empty()) {
            // Puts the row's path in place of %s.
            line.replace(line.find("%s"), 2, path);
            EXPECT_TRUE(logged(kInfo, line));
        }
        Database db(databasePath());
        // Records stay only where the answer was partial.
        EXPECT_EQ(db.query("SELECT count(*) FROM DownloadChunkStatus WHERE filePath = '" + path + "'")[0][0],
                  row.partial ? "1" : "0");
    }
}

// Three records at 0, 1000 and 2000 of a 2500-byte file come back only while the ETag matches and
// every first byte lies within the file; otherwise the call still returns true, with no bytes, and
// all three records are deleted. Cut to 2000 bytes, the record at 2000 starts at the file's end.
TEST_F(SqliteResumeCacheTest, RecordedChunksTable) {
    enum class File { asWritten, deleted, madeAnewEmpty, cutShort };
    struct Row {
        const char* name;
        File file;
        const char* askedETag;
        std::set<uint64_t> expected;
        bool recordsKept;
        const char* line;  // INFO with %s for the path; empty: none
    };
    const Row rows[] = {
        // clang-format off
        {"same ETag, file as written", File::asWritten, "\"v1\"", {0, 1000, 2000}, true, ""},
        {"another ETag", File::asWritten, "\"v2\"", {}, false,
         "File details missmatch for filepath: %s. Delete cache for filepath"},
        {"file deleted", File::deleted, "\"v1\"", {}, false, "File missing at filepath: %s. Delete cache for filepath"},
        {"file made anew, empty", File::madeAnewEmpty, "\"v1\"", {}, false,
         "File missing at filepath: %s. Delete cache for filepath"},
        {"file cut short of a recorded chunk", File::cutShort, "\"v1\"", {}, false,
         "File %s is shorter than its recorded chunks. Delete cache for filepath"},
        // clang-format on
    };
    auto cache = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = filePath(row.name);
        // Each row's file starts at 2500 bytes, past every recorded first byte.
        writeBytes(path, std::string(2500, 'd'));
        for (uint64_t first : {0, 1000, 2000}) {
            ASSERT_TRUE(cache->storeDownloadedChunkDetails(path, "\"v1\"", first));
        }
        switch (row.file) {
            case File::asWritten:
                break;
            case File::deleted:
                std::filesystem::remove(path);
                break;
            case File::madeAnewEmpty:
                // Removed and written again, so the file is new as well as empty.
                std::filesystem::remove(path);
                writeBytes(path, "");
                break;
            case File::cutShort:
                std::filesystem::resize_file(path, 2000);
                break;
        }
        log_.clear();
        std::set<uint64_t> bytes;
        EXPECT_TRUE(cache->getFirstBytesDownlaodedChunks(path, row.askedETag, bytes));
        EXPECT_EQ(bytes, row.expected);
        std::string line = row.line;
        if (!line.empty()) {
            line.replace(line.find("%s"), 2, path);
            EXPECT_TRUE(logged(kInfo, line));
        }
        Database db(databasePath());
        EXPECT_EQ(db.query("SELECT count(*) FROM DownloadChunkStatus WHERE filePath = '" + path + "'")[0][0],
                  row.recordsKept ? "3" : "0");
    }
}

// A database of this version written before the download records named their resource keeps
// opening as it is: its upload rows stay, its download table gains the columns, and its download
// rows count for no resource (the download starts afresh).
TEST_F(SqliteResumeCacheTest, ADatabaseWrittenBeforeTheResourceColumnsKeepsItsUploads) {
    // A file long enough for any recorded chunk, so only the missing resource columns decide the
    // outcome.
    const std::string path = filePath("earlier.bin");
    writeBytes(path, std::string(3000, 'e'));
    {
        Database db(databasePath());
        ASSERT_EQ(db.exec("CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, "
                          "eTag text DEFAULT \"\", firstByte integer);"
                          "CREATE TABLE ResponseTable (filePath text primary key NOT NULL, response text NOT NULL, "
                          "md5Sum text NOT NULL, timeUploaded integer NOT NULL, cloudProvider text NOT NULL);"
                          "CREATE TABLE UploadChunkStatus (filePath text NOT NULL, chunkNumber integer NOT NULL, eTag "
                          "text NOT NULL, FOREIGN KEY (filePath) REFERENCES ResponseTable (filePath) ON DELETE "
                          "CASCADE, CONSTRAINT chunk_info UNIQUE(filePath,chunkNumber));"
                          "CREATE TABLE VersionTable (version text NOT NULL);"
                          "INSERT INTO VersionTable(version) VALUES ('3.1');"
                          "INSERT INTO ResponseTable VALUES ('/kept', '{}', 'md5', " +
                          std::to_string(now_.load()) +
                          ", 'aws');"
                          "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES ('" +
                          path + "', '\"v1\"|chunk=1000', 0)"),
                  SQLITE_OK);
    }
    auto cache = open(false);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    {
        Database db(databasePath());
        // Its upload tables of the earlier layout are rebuilt too: SQLite keeps a renamed table's
        // text with its name quoted, and lists it after the tables that stayed.
        std::vector<std::string> tables;
        for (const auto& row : db.query("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
            std::string text = row[0];
            // A renamed table's text reads CREATE TABLE "Name": the name starts after "CREATE
            // TABLE " (13 characters) and its opening quote, at 14, and the closing quote is
            // searched from there. The closing quote is erased first, so the opening quote's index
            // 13 still holds.
            if (const size_t open = text.find("CREATE TABLE \""); open == 0) {
                const size_t close = text.find('"', open + 14);
                text.erase(close, 1);
                text.erase(open + 13, 1);
            }
            tables.push_back(text);
        }
        std::vector<std::string> expected = expectedSchema();
        // Sorted, because the renamed tables are listed after the ones that stayed.
        std::sort(tables.begin(), tables.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tables, expected);
        EXPECT_EQ(db.query("SELECT version FROM VersionTable"), (std::vector<std::vector<std::string>>{{"3.1"}}));
        EXPECT_EQ(db.count("ResponseTable"), 1);
    }
    std::string md5;
    cache->getMd5Sum("/kept", md5);
    EXPECT_EQ(md5, "md5");

    // The key holds URL, ETag, total, Last-Modified and the file's details; the earlier record has
    // no URL or total, so it matches no key.
    const vesk::DownloadRecordKey key{"http://127.0.0.1:1/earlier.bin?v=1", "\"v1\"|chunk=1000", 3000, "", {}};
    std::set<uint64_t> bytes;
    EXPECT_TRUE(cache->getDownloadedChunks(path, key, bytes));
    EXPECT_TRUE(bytes.empty());
    // A refused record is deleted, not left behind for a later read.
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 0) << "the earlier record outlived its refusal";

    // Opened again, nothing is added twice.
    cache.reset();
    cache = open(false);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    Database db(databasePath());
    // 12 columns: the earlier four (id, filePath, eTag, firstByte) and the eight ADD_ columns,
    // each added only once.
    EXPECT_EQ(db.query("SELECT count(*) FROM pragma_table_info('DownloadChunkStatus')")[0][0], "12");
}

// Download records count only for the resource, total and version they were made for; any other
// answer drops every record of the file.
TEST_F(SqliteResumeCacheTest, RecordsNamingTheirResourceTable) {
    // The file details are device, inode, size and modification time, in that order.
    const vesk::DownloadRecordKey made{"http://127.0.0.1:1/a.bin?sig=x",
                                       "\"v1\"|chunk=1000",
                                       3000,
                                       "Mon, 14 Dec 2026 10:00:00 GMT",
                                       {64769, 1234567, 2500, 1781431200123456789}};
    struct Row {
        const char* name;
        vesk::DownloadRecordKey asked;
        std::set<uint64_t> expected;
    };
    // A copy of made with one change applied.
    auto with = [&made](auto change) {
        vesk::DownloadRecordKey key = made;
        change(key);
        return key;
    };
    const Row rows[] = {
        {"the same resource", made, {0, 1000, 2000}},
        {"another URL", with([](auto& k) { k.url = "http://127.0.0.1:1/b.bin?sig=x"; }), {}},
        {"another query", with([](auto& k) { k.url = "http://127.0.0.1:1/a.bin?sig=y"; }), {}},
        {"another total", with([](auto& k) { k.total = 3001; }), {}},
        {"another ETag", with([](auto& k) { k.eTag = "\"v2\"|chunk=1000"; }), {}},
        {"another Last-Modified", with([](auto& k) { k.lastModified = "Mon, 14 Dec 2026 10:00:01 GMT"; }), {}},
        // The file the records describe, as it was after their last synchronisation.
        {"another device", with([](auto& k) { k.file.device += 1; }), {}},
        {"another inode", with([](auto& k) { k.file.inode += 1; }), {}},
        {"another file size", with([](auto& k) { k.file.size += 1; }), {}},
        {"another modification time", with([](auto& k) { k.file.modified += 1; }), {}},
    };
    auto cache = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = filePath(row.name);
        writeBytes(path, std::string(2500, 'd'));
        // Every row stores the same three records for a file of its own.
        ASSERT_TRUE(cache->storeDownloadedChunks(path, made, {0, 1000, 2000}));
        std::set<uint64_t> bytes;
        EXPECT_TRUE(cache->getDownloadedChunks(path, row.asked, bytes));
        EXPECT_EQ(bytes, row.expected);
        Database db(databasePath());
        // Any difference from the stored key drops all three records.
        EXPECT_EQ(db.query("SELECT count(*) FROM DownloadChunkStatus WHERE filePath = '" + path + "'")[0][0],
                  row.expected.empty() ? "0" : "3");
        // The URL is kept but never logged: its query may be a signature.
        EXPECT_EQ(countContaining("sig="), 0u) << "a record's URL was logged";
    }
}

// Every group of records notes the file as it is after the synchronisation that made them durable,
// and so does a synchronisation with no new record: every record of the file then describes that
// state, and none the one before it.
TEST_F(SqliteResumeCacheTest, EachGroupNotesTheFileItDescribesForEveryRecordOfTheFile) {
    // The first group notes size 1000, time 100; the second notes 2000, 200; the third stores
    // nothing but notes time 300. Only the third key matches all records, and asking with the
    // second key drops both of them.
    auto cache = open();
    const std::string path = filePath("noted");
    writeBytes(path, std::string(2500, 'n'));
    vesk::DownloadRecordKey first{"http://127.0.0.1:1/n.bin", "\"v1\"|chunk=1000", 3000, "", {7, 8, 1000, 100}};
    ASSERT_TRUE(cache->storeDownloadedChunks(path, first, {0}));
    vesk::DownloadRecordKey second = first;
    second.file.size = 2000;
    second.file.modified = 200;
    ASSERT_TRUE(cache->storeDownloadedChunks(path, second, {1000}));
    vesk::DownloadRecordKey third = second;
    third.file.modified = 300;
    ASSERT_TRUE(cache->storeDownloadedChunks(path, third, {}));

    std::set<uint64_t> bytes;
    EXPECT_TRUE(cache->getDownloadedChunks(path, third, bytes));
    EXPECT_EQ(bytes, (std::set<uint64_t>{0, 1000}));
    bytes.clear();
    EXPECT_TRUE(cache->getDownloadedChunks(path, second, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 0) << "records of a file they no longer describe outlived it";
}

// A database whose download records name their resource but not their file keeps opening: the
// table gains the file's columns, and its records describe no file.
TEST_F(SqliteResumeCacheTest, RecordsWrittenBeforeTheFileColumnsDescribeNoFile) {
    const std::string path = filePath("before-file-columns.bin");
    writeBytes(path, std::string(3000, 'f'));
    {
        auto cache = open();
        ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    }
    {
        Database db(databasePath());
        ASSERT_EQ(db.exec("DROP TABLE DownloadChunkStatus;"
                          "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag "
                          "text DEFAULT \"\", firstByte integer, url text, total integer, lastModified text);"
                          "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte, url, total, lastModified) VALUES "
                          "('" +
                          path + "', '\"v1\"|chunk=1000', 0, 'http://127.0.0.1:1/f.bin', 3000, '')"),
                  SQLITE_OK);
    }
    auto cache = open(false);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    {
        Database db(databasePath());
        EXPECT_EQ(db.query("SELECT sql FROM sqlite_master WHERE name = 'DownloadChunkStatus'")[0][0],
                  expectedSchema()[0]);
    }
    // The key gives no file details, and the record has none either, so the record describes no
    // file and is refused.
    const vesk::DownloadRecordKey key{"http://127.0.0.1:1/f.bin", "\"v1\"|chunk=1000", 3000, "", {}};
    std::set<uint64_t> bytes;
    EXPECT_TRUE(cache->getDownloadedChunks(path, key, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 0) << "a record that describes no file outlived its refusal";
}

// What records came back: each chunk's digest by its first byte.
std::map<uint64_t, std::string> digestsByFirstByte(const vesk::DownloadRecords& records) {
    std::map<uint64_t, std::string> found;
    for (const vesk::DownloadedChunk& chunk : records.chunks) {
        found[chunk.firstByte] = chunk.digest;
    }
    return found;
}

// Records of the file they describe whose length or modification time has changed since (a run
// killed after its last records, another writer) come back only with their digests, for the caller
// to check each against the file; records of another file (device, inode) never come back.
TEST_F(SqliteResumeCacheTest, RecordsOfTheirFileChangedSinceComeBackOnlyWithTheirDigests) {
    // A change of size or modification time gives back only the records that hold a digest, with
    // fileAsNoted false; a change of device or inode gives back nothing and removes all three
    // rows.
    const vesk::DownloadRecordKey made{
        "http://127.0.0.1:1/p.bin", "\"v1\"|chunk=1000", 3000, "", {64769, 1234567, 2500, 1781431200123456789}};
    // The record at 1000 has no digest, so it cannot be checked once the file changes.
    const std::vector<vesk::DownloadedChunk> stored{{0, "d0"}, {1000, ""}, {2000, "d2"}};
    struct Row {
        const char* name;
        vesk::DownloadRecordKey asked;
        bool fileAsNoted;
        std::map<uint64_t, std::string> expected;
    };
    auto with = [&made](auto change) {
        vesk::DownloadRecordKey key = made;
        change(key);
        return key;
    };
    const Row rows[] = {
        {"the file as noted", made, true, {{0, "d0"}, {1000, ""}, {2000, "d2"}}},
        {"another file size", with([](auto& k) { k.file.size += 1; }), false, {{0, "d0"}, {2000, "d2"}}},
        {"another modification time", with([](auto& k) { k.file.modified += 1; }), false, {{0, "d0"}, {2000, "d2"}}},
        {"another inode", with([](auto& k) { k.file.inode += 1; }), false, {}},
        {"another device", with([](auto& k) { k.file.device += 1; }), false, {}},
    };
    auto cache = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = filePath(row.name);
        writeBytes(path, std::string(2500, 'p'));
        ASSERT_TRUE(cache->storeChunkRecords(path, made, stored));
        vesk::DownloadRecords records;
        EXPECT_TRUE(cache->getChunkRecords(path, row.asked, records));
        EXPECT_EQ(digestsByFirstByte(records), row.expected);
        EXPECT_EQ(records.fileAsNoted, row.fileAsNoted);
        // Only the records that may still be taken up stay: the caller keeps those that prove their
        // bytes (replaceChunkRecords).
        EXPECT_EQ(rowsOf("DownloadChunkStatus"), row.expected.empty() ? 0 : 3);
        // Clears this file's records before the next row.
        ASSERT_TRUE(cache->deleteFromCacheDownload(path));
    }

    // Only records without a digest, and the file changed: none can prove its bytes.
    const std::string path = filePath("undigested");
    writeBytes(path, std::string(2500, 'u'));
    // Neither record holds a digest.
    ASSERT_TRUE(cache->storeChunkRecords(path, made, {{0, ""}, {1000, ""}}));
    vesk::DownloadRecords records;
    EXPECT_TRUE(cache->getChunkRecords(path, with([](auto& k) { k.file.size += 1; }), records));
    EXPECT_TRUE(records.chunks.empty());
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 0) << "records that prove nothing outlived their refusal";
}

// The chunks a resume checked replace every record of the file, noted with the file as it is now:
// a record whose bytes did not match is gone, and the rest match the file exactly again.
TEST_F(SqliteResumeCacheTest, CheckedChunksReplaceEveryRecordOfTheFile) {
    auto cache = open();
    const std::string path = filePath("checked");
    writeBytes(path, std::string(2500, 'c'));
    // Noted with size 2000 and time 100.
    const vesk::DownloadRecordKey made{"http://127.0.0.1:1/c.bin", "\"v1\"|chunk=1000", 3000, "", {7, 8, 2000, 100}};
    ASSERT_TRUE(cache->storeChunkRecords(path, made, {{0, "d0"}, {1000, "d1"}}));
    vesk::DownloadRecordKey now = made;
    now.file.size = 2500;
    now.file.modified = 200;
    // The file now reads 2500 bytes at time 200, and only the chunk at 0 proved its bytes.
    ASSERT_TRUE(cache->replaceChunkRecords(path, now, {{0, "d0"}}));

    vesk::DownloadRecords records;
    EXPECT_TRUE(cache->getChunkRecords(path, now, records));
    // The replacing records note the file as it is now, so the same key finds it as noted.
    EXPECT_TRUE(records.fileAsNoted);
    EXPECT_EQ(digestsByFirstByte(records), (std::map<uint64_t, std::string>{{0, "d0"}}));
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 1);
}

// A database whose download records name their file but carry no digest keeps opening, with its
// uploads: the table gains the digest column, and its records are taken up only while the file is
// exactly as they noted it.
TEST_F(SqliteResumeCacheTest, RecordsWrittenBeforeTheDigestColumnCountOnlyForTheFileAsNoted) {
    const std::string same = filePath("before-digest-same.bin");
    const std::string changed = filePath("before-digest-changed.bin");
    writeBytes(same, std::string(3000, 's'));
    writeBytes(changed, std::string(3000, 'c'));
    makeCurrentDatabase();
    {
        Database db(databasePath());
        std::string sql =
            "DROP TABLE DownloadChunkStatus;"
            "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag text DEFAULT "
            "\"\", firstByte integer, url text, total integer, lastModified text, fileDevice integer, fileInode "
            "integer, fileSize integer, fileModified integer);";
        // Both files get one record noting device 7, inode 8, size 3000, time 100.
        for (const std::string& path : {same, changed}) {
            sql +=
                "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte, url, total, lastModified, fileDevice, "
                "fileInode, fileSize, fileModified) VALUES ('" +
                path + "', '\"v1\"|chunk=1000', 0, 'http://127.0.0.1:1/d.bin', 3000, '', 7, 8, 3000, 100);";
        }
        ASSERT_EQ(db.exec(sql), SQLITE_OK);
    }
    auto cache = open(false);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    {
        Database db(databasePath());
        EXPECT_EQ(db.query("SELECT sql FROM sqlite_master WHERE name = 'DownloadChunkStatus'")[0][0],
                  expectedSchema()[0]);
    }
    std::string md5;
    cache->getMd5Sum("/kept", md5);
    EXPECT_EQ(md5, "md5");

    vesk::DownloadRecordKey key{"http://127.0.0.1:1/d.bin", "\"v1\"|chunk=1000", 3000, "", {7, 8, 3000, 100}};
    vesk::DownloadRecords records;
    EXPECT_TRUE(cache->getChunkRecords(same, key, records));
    EXPECT_TRUE(records.fileAsNoted);
    // A record without a digest still comes back while the file matches its note exactly.
    EXPECT_EQ(digestsByFirstByte(records), (std::map<uint64_t, std::string>{{0, ""}}));

    // Time 101 no longer matches the noted 100.
    key.file.modified = 101;
    records = vesk::DownloadRecords();
    EXPECT_TRUE(cache->getChunkRecords(changed, key, records));
    EXPECT_TRUE(records.chunks.empty());
    // Only the changed file's record is deleted; the other file's stays.
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 1) << "a record without a digest outlived a changed file";
}

TEST_F(SqliteResumeCacheTest, NothingRecordedAnswersAnEmptySet) {
    auto cache = open();
    const std::string path = filePath("fresh");
    writeBytes(path, "abc");
    ASSERT_TRUE(cache->storeDownloadedChunkDetails(path, "e", 0));
    EXPECT_TRUE(logged(kInfo, "SQL success in storeData downloadChunkStatus for file " + path + ": status 101"));
    ASSERT_TRUE(cache->deleteFromCacheDownload(path));
    // Records are gone, so the read adds nothing: the 42 already in the set stays.
    std::set<uint64_t> bytes{42};
    EXPECT_TRUE(cache->getFirstBytesDownlaodedChunks(path, "e", bytes));
    EXPECT_EQ(bytes, (std::set<uint64_t>{42}));
    EXPECT_EQ(countContaining("missmatch"), 0u);
    // Deleting with nothing left still succeeds.
    EXPECT_TRUE(cache->deleteFromCacheDownload(path));
    EXPECT_TRUE(logged(kInfo, "Delete from cache download for file " + path));
    EXPECT_TRUE(logged(kInfo, "Sql success in deleteing chunks for file " + path + "::sqlite status 101"));
}

// --- Rows written by another program ---

TEST_F(SqliteResumeCacheTest, ValuesOfTheWrongKindAreSkipped) {
    const std::string download = filePath("download");
    writeBytes(download, std::string(4096, 'x'));
    {
        auto cache = open();
        ASSERT_TRUE(cache->insertResponse("/up", {"r", "aws"}, "m", nullptr));
        ASSERT_TRUE(cache->insertUploadedChunkEtag("/up", 1, "e1", nullptr));
        ASSERT_TRUE(cache->storeDownloadedChunkDetails(download, "e", 0));
    }
    // Another program writes what the cache never would.
    sqliteTool(databasePath(),
               "INSERT INTO UploadChunkStatus(filePath, chunkNumber, eTag) VALUES ('/up', 'two', 'e2');"
               "INSERT INTO UploadChunkStatus(filePath, chunkNumber, eTag) VALUES ('/up', 99999999999, 'e3');"
               "INSERT INTO UploadChunkStatus(filePath, chunkNumber, eTag) VALUES ('/up', 4, 'e4');"
               "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES ('" +
                   download +
                   "', 'e', NULL);"
                   "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES ('" +
                   download +
                   "', 'e', 'x12');"
                   "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES ('" +
                   download +
                   "', 'e', 2.5);"
                   "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES ('" +
                   download +
                   "', 'e', -1);"
                   "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES ('" +
                   download +
                   "', 'e', 2048);"
                   "INSERT INTO ResponseTable(filePath, response, md5Sum, timeUploaded, cloudProvider) "
                   "VALUES ('/later', 'r', 'm', 'soon', 'aws');");
    log_.clear();
    auto cache = open(false);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());

    std::set<int> parts;
    cache->getChunksUploaded("/up", parts);
    EXPECT_EQ(parts, (std::set<int>{1, 4}));
    std::vector<std::pair<int, std::string>> etags;
    cache->getUploadedChunksEtags("/up", etags);
    EXPECT_EQ(etags, (std::vector<std::pair<int, std::string>>{{1, "e1"}, {4, "e4"}}));

    std::set<uint64_t> bytes;
    EXPECT_TRUE(cache->getFirstBytesDownlaodedChunks(download, "e", bytes));
    // Only first bytes that are non-negative whole numbers are taken: 0, and 2048 within the
    // 4096-byte file.
    EXPECT_EQ(bytes, (std::set<uint64_t>{0, 2048}));
    // NULL, "x12", 2.5 and -1; "two" and a number past int, by each of the two readers.
    EXPECT_EQ(countContaining("ignoring a stored firstByte that is not a number"), 4u);
    // "two" and 99999999999, which does not fit an int, are each skipped by getChunksUploaded and
    // by getUploadedChunksEtags: four lines.
    EXPECT_EQ(countContaining("ignoring a stored chunkNumber"), 4u);

    // A time that is not a number reads as none, so the row counted as outdated at the opening.
    EXPECT_EQ(countContaining("ignoring a stored timeUploaded"), 1u);
    EXPECT_EQ(countContaining("Delete outdated SqliteResumeCache for file : /later, timeStampPresent: "), 1u);
    long uploaded = -1;
    cache->getUploadedDate("/later", uploaded);
    EXPECT_EQ(uploaded, 0);
    // "/later" was removed and only "/up" is left.
    EXPECT_EQ(rowsOf("ResponseTable"), 1);
}

// Several chunk records in one transaction: each is read back as if stored one by one, an empty
// group stores nothing, and a group with a record that cannot be stored leaves none of its records.
TEST_F(SqliteResumeCacheTest, AGroupOfChunkRecordsIsStoredWholeOrNotAtAll) {
    auto cache = open();
    const std::string download = filePath("group");
    writeBytes(download, std::string(4000, 'g'));
    // An empty group succeeds and writes nothing.
    EXPECT_TRUE(cache->storeDownloadedChunks(download, "\"v1\"", {}));
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 0);
    // The order of first bytes in a group does not matter.
    ASSERT_TRUE(cache->storeDownloadedChunks(download, "\"v1\"", {2000, 0, 1000}));
    ASSERT_TRUE(cache->storeDownloadedChunkDetails(download, "\"v1\"", 3000));
    std::set<uint64_t> bytes;
    EXPECT_TRUE(cache->getFirstBytesDownlaodedChunks(download, "\"v1\"", bytes));
    EXPECT_EQ(bytes, (std::set<uint64_t>{0, 1000, 2000, 3000}));

    // A trigger of the test's own refuses one record of the next group: the records before it in
    // the same group must not stay.
    resumetest::Database own(databasePath(), 5000);
    // Any insert of first byte 9000 is aborted, after 5000 and 7000 of the same group were already
    // inserted.
    ASSERT_EQ(own.exec("CREATE TRIGGER refuse BEFORE INSERT ON DownloadChunkStatus WHEN NEW.firstByte = 9000 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    log_.clear();
    EXPECT_FALSE(cache->storeDownloadedChunks(download, "\"v1\"", {5000, 7000, 9000, 11000}));
    // Still the four records from before: the group's earlier records were undone too.
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 4);
    // The failed group logs its error once.
    EXPECT_EQ(countContaining("SQL error in storeData downloadChunkStatus."), 1u);
    // The connection is usable afterwards: no transaction was left open.
    EXPECT_TRUE(cache->storeDownloadedChunks(download, "\"v1\"", {5000}));
    EXPECT_EQ(rowsOf("DownloadChunkStatus"), 5);
}

// --- A database others hold, a folder that cannot be written, a full disk ---

TEST_F(SqliteResumeCacheTest, ABusyDatabaseFailsOperationsWithoutLosingAnything) {
    makeCurrentDatabase();
    const std::string download = filePath("download");
    writeBytes(download, "abc");
    {
        auto cache = open();
        ASSERT_TRUE(cache->storeDownloadedChunkDetails(download, "e", 0));
    }
    // 100 ms, so each operation under the tool's lock gives up quickly.
    auto cache = open(false, 100ms);
    ASSERT_FALSE(cache->getDatabaseCouldNotOpen());
    {
        ProcessLock lock(databasePath());
        std::shared_ptr<VeskError> error;
        EXPECT_FALSE(cache->insertResponse("/new", {"r", "aws"}, "m", &error));
        ASSERT_NE(error, nullptr);
        // Status 5 is SQLITE_BUSY, with SQLite's own message.
        EXPECT_EQ(error->getMessage(), "SQL error inserting response. status: 5 errMsg: database is locked");
        error.reset();
        EXPECT_FALSE(cache->deleteFromCacheUpload("/kept", &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->getMessage(),
                  "Sql error in deleting response. status: 5 errMsg: database is locked filePath: /kept");
        EXPECT_FALSE(cache->storeDownloadedChunkDetails(download, "e", 10));
        // A group of records is written whole or not at all.
        EXPECT_FALSE(cache->storeDownloadedChunks(download, "e", {10, 20}));
        EXPECT_TRUE(logged(kError,
                           "SQL error in storeData downloadChunkStatus. status: 5 errMsg: database is locked "
                           "file: " +
                               download));
        UploadCacheData data{"as", "was"};
        cache->getResponse("/kept", data);
        // A refused read leaves the record as it was.
        EXPECT_EQ(data.response, "as");
        // Under the lock the record cannot be read, so the answer is false, but nothing is
        // deleted: after the lock it reads true again.
        EXPECT_FALSE(cache->isFilePartiallyDownloaded(download));
    }
    // Once the other holder is gone, everything is where it was.
    UploadCacheData data;
    cache->getResponse("/kept", data);
    EXPECT_EQ(data.cloudProvider, "aws");
    EXPECT_TRUE(cache->isFilePartiallyDownloaded(download));
    EXPECT_EQ(rowsOf("ResponseTable"), 1);
}

// Runs `body` on a thread of its own that may not override file permissions, as any user but root
// is held by them (capabilities belong to a thread on Linux, so the rest of the test keeps its own).
void withoutPermissionOverride(const std::function<void()>& body) {
    std::thread thread([&body] {
        // Version 3 of the capability interface uses two 32-bit words per set, so data has two
        // entries.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            // All three capability numbers are below 32, so they sit in the first word; only the
            // effective set changes.
            data[0].effective &= ~(1u << capability);
        }
        // capset changes only the calling thread. A failed ASSERT returns from the lambda, so body
        // is then skipped.
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        body();
    });
    thread.join();
}

TEST_F(SqliteResumeCacheTest, AReadOnlyFolder) {
    const std::string folder = filePath("readonly");
    std::filesystem::create_directory(folder);
    const std::string database = folder + "/sqliteResumeTransfer.db";

    // Without a database, nothing can be made in it.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    withoutPermissionOverride([&] {
        // Checks that writing the folder is really refused before relying on it.
        const int probe = ::open((folder + "/probe").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_LT(probe, 0) << "the folder can still be written, so this test would show nothing";
        SqliteResumeCache cache(folder.c_str(), true);
        EXPECT_TRUE(cache.getDatabaseCouldNotOpen());
    });
    EXPECT_TRUE(logged(kError, "SqliteResumeCache::SqliteResumeCache Can't open database"));
    EXPECT_FALSE(std::filesystem::exists(database));

    // With one, it is read but not written: no journal can be made beside it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    {
        SqliteResumeCache cache(folder.c_str(), true);
        // With write permission, the database is made along with one row.
        ASSERT_TRUE(cache.insertResponse("/kept", {"r", "aws"}, "m", nullptr));
    }
    // Read-only again before the second opening.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const std::string before = readBytes(database);
    log_.clear();
    withoutPermissionOverride([&] {
        SqliteResumeCache cache(folder.c_str(), true);
        ASSERT_FALSE(cache.getDatabaseCouldNotOpen());
        UploadCacheData data;
        cache.getResponse("/kept", data);
        EXPECT_EQ(data.cloudProvider, "aws");
        std::shared_ptr<VeskError> error;
        EXPECT_FALSE(cache.insertResponse("/new", {"r", "aws"}, "m", &error));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->getCode(), VESK_ERROR_SQLITE_OPERATION);
        // The status is left unchecked; only the message's start is fixed.
        EXPECT_EQ(error->getMessage().rfind("SQL error inserting response. status: ", 0), 0u) << error->getMessage();
    });
    // The one failed insert logged once.
    EXPECT_EQ(countContaining("SQL error inserting response. status: "), 1u);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Nothing of the read-only opening reached the file.
    EXPECT_EQ(readBytes(database), before);
}

// Runs `body` in a child process whose files may not grow past `limit` bytes (the disk is full for
// it) and returns what the child wrote to its report; the child is bounded by an alarm.
std::string inChildWithFileSizeLimit(rlim_t limit, const std::function<void(std::ostream& report)>& body) {
    // The child writes its report through the pipe, since its test results do not reach the
    // parent's.
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(60);
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft limit is the given size and the hard limit stays unlimited.
        const struct rlimit limits = {limit, RLIM_INFINITY};
        std::ostringstream report;
        if (::setrlimit(RLIMIT_FSIZE, &limits) != 0) {
            report << "setrlimit failed\n";
        } else {
            body(report);
        }
        // _exit ends the child without running exit handlers, so nothing of the parent's test
        // state runs twice.
        const std::string text = report.str();
        const ssize_t written = ::write(fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that was killed, or failed to send its full report, fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    return report;
}

TEST_F(SqliteResumeCacheTest, AFullDisk) {
    // Making the tables on a full disk fails; the cache stays closed and a later opening with room
    // starts over in the same file.
    const std::string made = inChildWithFileSizeLimit(0, [this](std::ostream& report) {
        auto cache = open(true);
        report << "couldNotOpen " << cache->getDatabaseCouldNotOpen() << "\n";
        report << "not created "
               << countContaining(
                      "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db tables could not be "
                      "created")
               << "\n";
        // The tables are made in one transaction, which the full disk refuses as a whole.
        report << "creation failed " << countContaining("SqliteResumeCache::createTables could not ") << "\n";
    });
    EXPECT_EQ(made, "couldNotOpen 1\nnot created 1\ncreation failed 1\n");
    // The file the child created stays, at zero bytes.
    EXPECT_TRUE(std::filesystem::exists(databasePath()));
    {
        // Without a limit, the same file is made into a fresh database.
        auto cache = open(true);
        EXPECT_FALSE(cache->getDatabaseCouldNotOpen());
    }
    expectFreshDatabase();
}

TEST_F(SqliteResumeCacheTest, AFullDiskRefusesWritesAndKeepsTheDatabase) {
    makeCurrentDatabase();
    // The limit is the file's present size, so the database can be rewritten in place but cannot
    // grow.
    const auto size = static_cast<rlim_t>(std::filesystem::file_size(databasePath()));
    const std::string big(256 * 1024, 'r');
    const std::string outcome = inChildWithFileSizeLimit(size, [this, &big](std::ostream& report) {
        auto cache = open(true);
        report << "couldNotOpen " << cache->getDatabaseCouldNotOpen() << "\n";
        std::shared_ptr<VeskError> error;
        // A 256 KiB answer cannot fit without the file growing.
        const bool inserted = cache->insertResponse("/big", {big, "aws"}, "m", &error);
        report << "inserted " << inserted << "\n";
        report << "code " << (error ? error->getCode() : 0) << "\n";
        report << "logged " << countContaining("SQL error inserting response. status: ") << "\n";
        UploadCacheData data;
        cache->getResponse("/kept", data);
        report << "kept " << data.cloudProvider << "\n";
    });
    // The report shows the insert failed with an error code and one logged line, while the earlier
    // row was still readable.
    EXPECT_EQ(outcome, "couldNotOpen 0\ninserted 0\ncode 45\nlogged 1\nkept aws\n");
    // After the refused write the file passes SQLite's own integrity check and still holds only
    // "/kept".
    EXPECT_EQ(sqliteTool(databasePath(), "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqliteTool(databasePath(), "SELECT filePath FROM ResponseTable"), "/kept\n");
}

// Paths, answers and digests reach the database only as bound values: text that would end a
// quoted SQL string or add a statement of its own is stored and read back as it is, and nothing
// else changes.
TEST_F(SqliteResumeCacheTest, TextThatLooksLikeSqlIsStoredAsText) {
    auto cache = open();
    // A single quote, a double quote, a semicolon and a comment marker, all in one path.
    const std::string path = "/photos/it's\"; DROP TABLE ResponseTable; --.jpg";
    const std::string answer = "{\"body\":\"'); DELETE FROM VersionTable; --\"}";
    ASSERT_TRUE(cache->insertResponse(path, {answer, "aws"}, "md5'--", nullptr));
    UploadCacheData data;
    cache->getResponse(path, data);
    EXPECT_EQ(data.response, answer);
    std::string md5;
    cache->getMd5Sum(path, md5);
    EXPECT_EQ(md5, "md5'--");
    EXPECT_EQ(rowsOf("ResponseTable"), 1);
    // No table lost a row: exactly one response and the one version row.
    EXPECT_EQ(rowsOf("VersionTable"), 1);
}

}  // namespace
