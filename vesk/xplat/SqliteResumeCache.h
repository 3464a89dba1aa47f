#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/UploadCacheData.h"

namespace vesk {

class VeskError;

// The resume database of one engine: the SQLite file "sqliteResumeTransfer.db" in the engine's base
// folder, with the four tables made by the *_SCHEMA statements below and the version row "3.1". A
// download table made before it had its URL, total and Last-Modified columns, its file's columns or
// its chunks' digests gains them when the database opens (see DOWNLOADCHUNKSTATUS_COLUMNS_QUERY).
// The operations and what they answer are those of EngineResumeCache (see there); this class adds
// how the file is opened, checked, rebuilt and aged.
//
// Opening (the constructor), with `create` the engine's resumable-transfers flag:
// - an existing database of version "3.1" is used as it is, whatever `create` says;
// - a file that answers another version, has no version table, or is not a database at all is
//   emptied (its stale journal removed with it); with `create` the tables are made anew in it,
//   without it the cache stays closed; the tables are made in one transaction, so several engines
//   or processes that open a new folder at once all end up with the one database;
// - a missing file is made (mode 0600, the tables and the version row) only with `create`;
// - a file whose version cannot be read for any other reason (another connection holds it locked
//   past the busy time-out, an I/O or permission failure) is left exactly as it is, and the cache
//   stays closed: a busy database is never taken for a broken one;
// - a name that is not a regular file (a link, even one to a database, a folder, a pipe) is left
//   exactly as it is, and the cache stays closed.
// Upload tables of an earlier layout in a current database are rebuilt in the current layout on
// opening (see migrateUploadTables), in one transaction, keeping their rows.
// An open cache switches foreign keys on (a part receipt needs its initialise row, and deleting the
// row deletes the receipts) and clears entries five days old or older at once. A cache that could
// not open reports getDatabaseCouldNotOpen(); the engine drops it.
//
// Threads: any, see EngineResumeCache; the constructor and destructor run on one thread with no
// other user.
// Locks: `mutex` (recursive) guards the connection for every statement from prepare to finalize;
// the clearing and the download look-ups delete rows while they still hold it. It is the innermost
// lock of the engine: nothing is called out while it is held, and log lines and assertions raised
// under it are held back until the thread's outermost section ends. `lastClearedTime` is atomic
// and decides, without the mutex, which single caller runs a periodic clearing.
// Lifetime: made by the engine, shared with its transfers; the connection is closed by the
// destructor (or at once when the tables cannot be made).
// Files: the database file and the journals SQLite makes beside it are private to the user (0600).
// Time: "now" comes from the clock given at construction (seconds since 1970), so ages can be
// tested without waiting; the engine uses the wall clock.
class SqliteResumeCache final : public EngineResumeCache {
public:
    // Seconds since 1970.
    using Clock = std::function<long()>;

    static constexpr const char* DATABASE_NAME = "sqliteResumeTransfer";
    static constexpr const char* DATABASE_EXTENSION = ".db";
    static constexpr const char* DATABASE_VERSION = "3.1";
    // Entries this many days old or older are removed; a periodic clearing runs at most once in
    // this many seconds (432000).
    static constexpr int AGE_LIMIT_DAYS = 5;
    static constexpr long CLEARING_PERIOD_SECONDS = AGE_LIMIT_DAYS * 86400L;
    // How long a statement waits for a database another connection holds before it fails.
    static constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

    // The text SQLite keeps for the table once the columns below were added to the table first made
    // without them: a new database and an upgraded one hold the same.
    static constexpr const char* DOWNLOADCHUNKSTATUS_TABLE_SCHEMA =
        "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag text DEFAULT "
        "\"\", firstByte integer, url text, total integer, lastModified text, fileDevice integer, fileInode integer, "
        "fileSize integer, fileModified integer, digest text)";
    static constexpr const char* RESPONSE_TABLE_SCHEMA =
        "CREATE TABLE ResponseTable (filePath text NOT NULL, response text NOT NULL, md5Sum text NOT NULL, "
        "timeUploaded integer NOT NULL, cloudProvider text NOT NULL, destination text NOT NULL DEFAULT '', partSize "
        "integer, PRIMARY KEY (filePath, destination))";
    static constexpr const char* UPLOADCHUNKSTATUS_TABLE_SCHEMA =
        "CREATE TABLE UploadChunkStatus (filePath text NOT NULL, chunkNumber integer NOT NULL, eTag text NOT NULL, "
        "destination text NOT NULL DEFAULT '', FOREIGN KEY (filePath, destination) REFERENCES ResponseTable "
        "(filePath, destination) ON DELETE CASCADE, CONSTRAINT chunk_info UNIQUE(filePath,destination,chunkNumber))";
    static constexpr const char* VERSION_TABLE_SCHEMA = "CREATE TABLE VersionTable (version text NOT NULL)";
    static constexpr const char* INSERT_VERSION_QUERY = "INSERT INTO VersionTable(version) VALUES (?)";
    static constexpr const char* GET_VERSION_QUERY = "SELECT version FROM VersionTable";
    static constexpr const char* ENABLE_FOREIGNKEYS_CONSTRAINT = "PRAGMA foreign_keys = ON";
    static constexpr const char* SYNC_AT_CRITICAL_MOMENTS = "PRAGMA synchronous = NORMAL";
    static constexpr const char* CLEAR_OUTDATED_UPLOADCACHE_QUERY =
        "SELECT filePath, timeUploaded, destination from ResponseTable";
    static constexpr const char* CLEAR_OUTDATED_DOWNLOADEDCHUNKS_QUERY = "SELECT filePath from DownloadChunkStatus";
    static constexpr const char* DELETE_RESPONSE_CACHE_QUERY =
        "DELETE from ResponseTable where filePath = ? and destination = ?";
    static constexpr const char* DELETE_DOWNLOADCHUNKSTATUS_CACHE_QUERY =
        "DELETE from DownloadChunkStatus where filePath = ?";
    static constexpr const char* INSERT_RESPONSE_QUERY =
        "INSERT INTO ResponseTable (filePath, response, timeUploaded, md5Sum, cloudProvider, destination, partSize) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)";
    static constexpr const char* GET_RESPONSE_QUERY =
        "SELECT response, cloudProvider, partSize from ResponseTable where filePath = ? and destination = ?";
    static constexpr const char* GET_UPLOAD_TIME_QUERY =
        "SELECT timeUploaded from ResponseTable where filePath = ? and destination = ?";
    static constexpr const char* GET_MD5SUM_QUERY =
        "SELECT md5Sum from ResponseTable where filePath = ? and destination = ?";
    static constexpr const char* GET_CHUNKS_UPLOADED_QUERY =
        "SELECT chunkNumber from UploadChunkStatus where filePath = ? and destination = ?";
    static constexpr const char* INSERT_UPLOADCHUNK_QUERY =
        "INSERT INTO UploadChunkStatus(filePath, chunkNumber, eTag, destination) VALUES (?, ?, ?, ?)";
    static constexpr const char* GET_ETAGS_QUERY =
        "SELECT chunkNumber, eTag from UploadChunkStatus where filePath = ? and destination = ?";
    static constexpr const char* GET_ID_QUERY = "SELECT id from DownloadChunkStatus where filePath = ?";
    static constexpr const char* GET_CHUNKS_DOWNLOADED_QUERY =
        "SELECT id, firstByte from DownloadChunkStatus where filePath = ? and eTag = ?";
    static constexpr const char* STORE_DOWNLOADEDCHUNK_QUERY =
        "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte) VALUES (?, ?, ?)";
    // The columns a download record gained after version "3.1" was first written: added to a table
    // that lacks them when the database opens (the version stays, so no upload's rows are lost);
    // the rows written before have them NULL and never match. A new table is made with them.
    static constexpr const char* DOWNLOADCHUNKSTATUS_COLUMNS_QUERY = "PRAGMA table_info(DownloadChunkStatus)";
    static constexpr const char* ADD_DOWNLOAD_URL_COLUMN = "ALTER TABLE DownloadChunkStatus ADD COLUMN url text";
    static constexpr const char* ADD_DOWNLOAD_TOTAL_COLUMN = "ALTER TABLE DownloadChunkStatus ADD COLUMN total integer";
    static constexpr const char* ADD_DOWNLOAD_LASTMODIFIED_COLUMN =
        "ALTER TABLE DownloadChunkStatus ADD COLUMN lastModified text";
    // The state of the file the records describe (DownloadFileState), added in the same way.
    static constexpr const char* ADD_DOWNLOAD_FILEDEVICE_COLUMN =
        "ALTER TABLE DownloadChunkStatus ADD COLUMN fileDevice integer";
    static constexpr const char* ADD_DOWNLOAD_FILEINODE_COLUMN =
        "ALTER TABLE DownloadChunkStatus ADD COLUMN fileInode integer";
    static constexpr const char* ADD_DOWNLOAD_FILESIZE_COLUMN =
        "ALTER TABLE DownloadChunkStatus ADD COLUMN fileSize integer";
    static constexpr const char* ADD_DOWNLOAD_FILEMODIFIED_COLUMN =
        "ALTER TABLE DownloadChunkStatus ADD COLUMN fileModified integer";
    // The digest of each chunk's bytes (ChunkDigest), added in the same way: NULL (an earlier
    // record) or empty when the chunk was recorded without one.
    static constexpr const char* ADD_DOWNLOAD_DIGEST_COLUMN = "ALTER TABLE DownloadChunkStatus ADD COLUMN digest text";
    // The records of a resource in one file (device and inode), with the length and modification
    // time noted for the file and each chunk's digest.
    static constexpr const char* GET_FILE_CHUNK_RECORDS_QUERY =
        "SELECT id, firstByte, fileSize, fileModified, digest from DownloadChunkStatus where filePath = ? and eTag = "
        "? and url = ? and total = ? and lastModified = ? and fileDevice = ? and fileInode = ?";
    static constexpr const char* STORE_RESOURCE_DOWNLOADEDCHUNK_QUERY =
        "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte, url, total, lastModified, digest) VALUES (?, ?, "
        "?, ?, ?, ?, ?)";
    // Every record of the file describes the file as it is after the last synchronisation.
    static constexpr const char* NOTE_DOWNLOADED_FILE_QUERY =
        "UPDATE DownloadChunkStatus SET fileDevice = ?, fileInode = ?, fileSize = ?, fileModified = ? where filePath "
        "= ?";

    // Opens (and with `create` makes) the database in `baseDirectory`, as described above, with the
    // wall clock. A null folder leaves the cache closed.
    SqliteResumeCache(const char* baseDirectory, bool create);
    // The same with the clock and the busy time-out given (tests).
    SqliteResumeCache(const char* baseDirectory, bool create, Clock clock, std::chrono::milliseconds busyTimeout);
    ~SqliteResumeCache() override;
    SqliteResumeCache(const SqliteResumeCache&) = delete;
    SqliteResumeCache& operator=(const SqliteResumeCache&) = delete;

    // The database file's path: the base folder, "/", "sqliteResumeTransfer.db". Empty for a null
    // folder.
    const std::string& getDatabasePath() const { return databasePath; }

    // Removes the outdated entries now (see clearOutdatedCacheTimer), without looking at the time
    // of the last clearing.
    void clearOutdatedCache();

    // EngineResumeCache
    bool getDatabaseCouldNotOpen() override;
    void clearOutdatedCacheTimer() override;
    bool deleteFromCacheUpload(const UploadRowKey& key, std::shared_ptr<VeskError>* error = nullptr) override;
    bool insertResponse(const UploadRowKey& key, const UploadCacheData& data, const std::string& md5Sum,
                        std::shared_ptr<VeskError>* error) override;
    void getResponse(const UploadRowKey& key, UploadCacheData& data) override;
    void getUploadedDate(const UploadRowKey& key, long& time) override;
    void getMd5Sum(const UploadRowKey& key, std::string& md5Sum) override;
    void getChunksUploaded(const UploadRowKey& key, std::set<int>& chunks) override;
    bool insertUploadedChunkEtag(const UploadRowKey& key, const int& partNumber, const std::string& eTag,
                                 std::shared_ptr<VeskError>* error) override;
    void getUploadedChunksEtags(const UploadRowKey& key, std::vector<std::pair<int, std::string>>& etags) override;
    bool isFilePartiallyDownloaded(const std::string& filePath) override;
    bool getFirstBytesDownlaodedChunks(const std::string& filePath, const std::string& eTag,
                                       std::set<uint64_t>& firstBytes) override;
    bool storeDownloadedChunkDetails(const std::string& filePath, const std::string& eTag,
                                     const uint64_t& firstByte) override;
    bool storeDownloadedChunks(const std::string& filePath, const std::string& eTag,
                               const std::vector<uint64_t>& firstBytes) override;
    bool getDownloadedChunks(const std::string& filePath, const DownloadRecordKey& key,
                             std::set<uint64_t>& firstBytes) override;
    bool storeDownloadedChunks(const std::string& filePath, const DownloadRecordKey& key,
                               const std::vector<uint64_t>& firstBytes) override;
    bool getChunkRecords(const std::string& filePath, const DownloadRecordKey& key, DownloadRecords& records) override;
    bool storeChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                           const std::vector<DownloadedChunk>& chunks) override;
    bool replaceChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                             const std::vector<DownloadedChunk>& chunks) override;
    bool deleteFromCacheDownload(const std::string& filePath) override;

private:
    struct ConnectionCloser {
        void operator()(sqlite3* connection) const;
    };
    using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

    // A bound parameter: text (copied by SQLite) or a 64-bit integer.
    using Parameter = std::variant<std::string_view, int64_t>;

    // One row of a running query, valid only inside the row function.
    class Row {
    public:
        explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
        int columnCount() const;
        // The column's text; nothing for NULL or a column the row does not have.
        std::optional<std::string> text(int column) const;
        // The column as a whole decimal number; nothing for NULL, a missing column, or text that is
        // not one.
        std::optional<int64_t> integer(int column) const;

    private:
        sqlite3_stmt* statement_;
    };
    using RowFunction = std::function<void(const Row&)>;

    // How a statement ended: its status (that of the failed prepare or bind, else of the last step)
    // and, when it failed, the connection's message taken before the statement was finalized.
    struct Outcome {
        int status = SQLITE_MISUSE;
        bool prepared = false;
        std::string errorMessage;

        bool wrote() const { return status == SQLITE_OK || status == SQLITE_DONE; }
        bool read() const { return status == SQLITE_DONE; }
    };

    enum class VersionAnswer { current, otherOrNotADatabase, unreadable };

    // The tables are made in one transaction (closing the connection on a failure rolls it back).
    static constexpr const char* BEGIN_CREATION = "BEGIN IMMEDIATE";
    static constexpr const char* COMMIT_CREATION = "COMMIT";
    // A group of records is written in one transaction: one journal commit for all of them.
    static constexpr const char* BEGIN_RECORDS = "BEGIN IMMEDIATE";
    static constexpr const char* COMMIT_RECORDS = "COMMIT";
    static constexpr const char* ROLLBACK_RECORDS = "ROLLBACK";

    void open(bool create);
    void openConnection();
    VersionAnswer readVersion();
    // GET_VERSION_QUERY: the text of the last column of the last row into `version`.
    Outcome queryVersionLocked(std::string& version);
    void emptyDatabaseFile();
    void createTables();
    // Adds the download record columns a table made before them lacks, in one transaction.
    void addDownloadRecordColumns();
    // The size of a download's file; nothing, with its records dropped, when it is missing or empty.
    std::optional<uint64_t> fileSizeOrDropRecordsLocked(const std::string& filePath);
    // Reads the first byte of every row (column 1) into `found`, skipping unreadable ones.
    static RowFunction firstBytesInto(std::set<uint64_t>& found, const std::string& filePath);
    // Records `count` chunks of one file in one transaction: runs `first` (when given), then
    // `store` for each chunk by its index, then `then` (when given), all in the same transaction.
    bool storeRecordsLocked(const std::string& filePath, size_t count,
                            const std::function<Outcome(size_t index)>& store,
                            const std::function<Outcome()>& then = {}, const std::function<Outcome()>& first = {});
    // The chunks with a key and their digests, and the key's file noted for every record of the
    // file, in one transaction; with `replace` every earlier record of the file goes first.
    bool storeKeyedChunksLocked(const std::string& filePath, const DownloadRecordKey& key,
                                const std::vector<DownloadedChunk>& chunks, bool replace);
    void enableForeignKeys();
    // Brings upload tables of an earlier layout (one row per file, no destination or part size)
    // to the current one, keeping their rows: those name no destination and no part size, so no
    // upload resumes from them, and they age out as any row does.
    void migrateUploadTables();
    // Whether the upload tables are of the earlier layout: both there and read, and the key's
    // columns missing. Tables that cannot be read, or are not there, are nothing to rebuild.
    bool uploadTablesAreEarlierLocked();
    void relaxSynchronisation();

    // Runs one statement with the mutex held: prepare, bind in order, step through every row,
    // finalize in every case.
    Outcome runLocked(const char* sql, std::initializer_list<Parameter> parameters, const RowFunction& onRow = {});
    // The input checks: "Constraints not passed" at ERROR, and false, when the path (or the ETag)
    // is empty or the database is not open.
    bool pathPassesLocked(const std::string& filePath);
    bool pathAndETagPassLocked(const std::string& filePath, const std::string& eTag);
    // `message` + " status: " + status + " errMsg: " + SQLite's message.
    static std::string errorText(const char* message, const Outcome& outcome);
    static void storeError(std::shared_ptr<VeskError>* error, const std::string& message);
    // Whether something stamped `time` is at least the age limit old at `now`.
    bool isOutdated(long time, long now) const;

    const Clock clock_;
    const std::chrono::milliseconds busyTimeout_;
    std::string databasePath;
    const int ageLimitDays = AGE_LIMIT_DAYS;

    Mutex mutex;
    // Set by the constructor; closed only by it or the destructor, so reading whether it is there
    // needs no lock.
    Connection database;

    // Seconds since 1970; 0 until the database has been opened.
    std::atomic<long> lastClearedTime{0};
};

}  // namespace vesk
