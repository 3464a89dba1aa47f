#include "vesk/xplat/SqliteResumeCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"

#define RESUME_LOG(level, ...) VESK_LOG(VESK_LOG_LEVEL_##level, __VA_ARGS__)

namespace vesk {

namespace {

// The size of a file that exists; nothing for one that cannot be read.
std::optional<uint64_t> fileSize(const std::string& path) {
    uint64_t size = 0;
    long modified = 0;
    std::shared_ptr<VeskError> error;
    if (!VESKUtils::getFileSizeAndModificationDate(path, size, modified, error)) {
        return std::nullopt;
    }
    return size;
}

// SQLite and the cache speak int lengths; a longer text is refused rather than cut.
bool fitsInt(size_t length) {
    const bool fits = length <= static_cast<size_t>(INT_MAX);
    invokeVeskAssert(fits, "x <= INT_MAX");
    return fits;
}

// A stored value that is not what its column should hold: skipped, and said once per row.
void warnUnreadable(const char* column, const std::string& filePath) {
    RESUME_LOG(WARN, "SqliteResumeCache: ignoring a stored %s that is not a number or is empty, for file %s", column,
               filePath.c_str());
}

}  // namespace

void SqliteResumeCache::ConnectionCloser::operator()(sqlite3* connection) const {
    // Every statement is finalized when its run ends, so the close cannot be refused as busy.
    sqlite3_close(connection);
}

int SqliteResumeCache::Row::columnCount() const { return sqlite3_column_count(statement_); }

std::optional<std::string> SqliteResumeCache::Row::text(int column) const {
    if (column < 0 || column >= columnCount()) {
        return std::nullopt;
    }
    const unsigned char* value = sqlite3_column_text(statement_, column);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(value));
}

std::optional<int64_t> SqliteResumeCache::Row::integer(int column) const {
    // Read as text and parsed whole, so that NULL, "12abc" or "3.5" (which another program can
    // store in any column) are told apart from a number instead of turning into 0.
    const std::optional<std::string> value = text(column);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    int64_t number = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, number, 10);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return number;
}

// --- Opening ---

SqliteResumeCache::SqliteResumeCache(const char* baseDirectory, bool create)
    : SqliteResumeCache(baseDirectory, create, Clock(), DEFAULT_BUSY_TIMEOUT) {}

SqliteResumeCache::SqliteResumeCache(const char* baseDirectory, bool create, Clock clock,
                                     std::chrono::milliseconds busyTimeout)
    : clock_(clock ? std::move(clock) : Clock([] { return static_cast<long>(VESKUtils::getTimeInSecs()); })),
      busyTimeout_(busyTimeout) {
    if (baseDirectory == nullptr) {
        RESUME_LOG(ERROR, "SqliteResumeCache::SqliteResumeCache basdirectory is null");
        return;
    }
    databasePath = std::string(baseDirectory) + "/" + DATABASE_NAME + DATABASE_EXTENSION;
    open(create);
}

SqliteResumeCache::~SqliteResumeCache() = default;

void SqliteResumeCache::open(bool create) {
    // Another program or user may have put a link (to a file of the user's, which would be emptied
    // and made a database) or something that is no file under the database's name: it is left
    // alone, and the engine goes without its cache.
    struct stat info {};
    if (::lstat(databasePath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        RESUME_LOG(ERROR, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db is not a regular file");
        return;
    }
    const bool existed = fileSize(databasePath).has_value();
    if (existed || create) {
        openConnection();
    }
    bool current = false;
    // Tables are made only in a file known to be new or emptied, never in one that merely could
    // not be read.
    bool mayMakeTables = create;
    if (existed && database != nullptr) {
        switch (readVersion()) {
            case VersionAnswer::current:
                current = true;
                break;
            case VersionAnswer::otherOrNotADatabase:
                database.reset();
                // An empty file is an empty database already, perhaps one that another connection
                // is making right now: it is neither emptied nor robbed of its journal.
                if (fileSize(databasePath).value_or(0) > 0) {
                    emptyDatabaseFile();
                }
                if (create) {
                    openConnection();
                }
                break;
            case VersionAnswer::unreadable:
                database.reset();
                mayMakeTables = false;
                break;
        }
    } else if (existed) {
        mayMakeTables = false;
    }

    if (!current && mayMakeTables) {
        if (database != nullptr) {
            createTables();
        }
        if (database != nullptr) {
            RESUME_LOG(WARN, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully created");
        } else {
            RESUME_LOG(ERROR,
                       "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db tables could not be created");
        }
    }

    if (database == nullptr) {
        RESUME_LOG(ERROR, "SqliteResumeCache::SqliteResumeCache Can't open database");
        return;
    }
    relaxSynchronisation();
    migrateUploadTables();
    enableForeignKeys();
    addDownloadRecordColumns();
    lastClearedTime = clock_();
    clearOutdatedCache();
    RESUME_LOG(WARN, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened");
}

void SqliteResumeCache::openConnection() {
    sqlite3* raw = nullptr;
    const int status = sqlite3_open(databasePath.c_str(), &raw);
    // A failed open still hands out a handle, which must be closed.
    Connection connection(raw);
    if (status != SQLITE_OK) {
        RESUME_LOG(ERROR, "SqliteResumeCache::SqliteResumeCache Can't open database");
        RESUME_LOG(ERROR, "SqliteResumeCache::SqliteResumeCache open status: %d errMsg: %s", status,
                   raw != nullptr ? sqlite3_errmsg(raw) : "");
        return;
    }
    // Another engine or process may be writing: wait for it rather than fail at once.
    sqlite3_busy_timeout(connection.get(), static_cast<int>(busyTimeout_.count()));
    // The initialise responses carry the cloud store's credentials: the file (and the journals
    // SQLite makes beside it, which take its mode) is the user's alone.
    if (::chmod(databasePath.c_str(), S_IRUSR | S_IWUSR) != 0) {
        RESUME_LOG(WARN, "SqliteResumeCache::SqliteResumeCache cannot make sqliteResumeTransfer.db private: %s",
                   std::strerror(errno));
    }
    RESUME_LOG(WARN, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened");
    database = std::move(connection);
}

SqliteResumeCache::Outcome SqliteResumeCache::queryVersionLocked(std::string& version) {
    return runLocked(GET_VERSION_QUERY, {},
                     [&version](const Row& row) { version = row.text(row.columnCount() - 1).value_or(""); });
}

SqliteResumeCache::VersionAnswer SqliteResumeCache::readVersion() {
    MutexGuard guard(mutex);
    std::string version;
    const Outcome outcome = queryVersionLocked(version);
    const int code = outcome.status & 0xff;
    // The file answered for itself: it is not a database, it is damaged, or (a failed prepare of
    // this constant query) it has no version table.
    const bool answered = (!outcome.prepared && code == SQLITE_ERROR) || code == SQLITE_NOTADB ||
                          code == SQLITE_CORRUPT || outcome.read();
    if (!answered) {
        RESUME_LOG(ERROR,
                   "SqliteResumeCache::SqliteResumeCache version of sqliteResumeTransfer.db could not be read, status: "
                   "%d errMsg: %s; the file is left as it is",
                   outcome.status, outcome.errorMessage.c_str());
        return VersionAnswer::unreadable;
    }
    if (outcome.read() && version == DATABASE_VERSION) {
        return VersionAnswer::current;
    }
    RESUME_LOG(WARN,
               "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db is not a database of version %s "
               "(status: %d); its entries are dropped",
               DATABASE_VERSION, outcome.status);
    return VersionAnswer::otherOrNotADatabase;
}

void SqliteResumeCache::emptyDatabaseFile() {
    std::string errorText;
    if (VESKUtils::createOutputFile(databasePath, errorText) != VESK_ERROR_NONE) {
        RESUME_LOG(ERROR, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db could not be emptied: %s",
                   errorText.c_str());
        return;
    }
    // A journal left beside the old file would be played back into the emptied one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string sibling = databasePath + suffix;
        if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) {
            RESUME_LOG(WARN, "SqliteResumeCache::SqliteResumeCache cannot remove %s: %s", sibling.c_str(),
                       std::strerror(errno));
        }
    }
}

void SqliteResumeCache::createTables() {
    MutexGuard guard(mutex);
    RESUME_LOG(INFO, "SqliteResumeCache::createTables sqliteResumeTransfer.db being created in %s",
               databasePath.c_str());
    struct Table {
        const char* statement;
        const char* success;
        const char* failure;
    };
    static constexpr Table kTables[] = {
        {DOWNLOADCHUNKSTATUS_TABLE_SCHEMA, "SqliteResumeCache::createTables downloadChunkStatus successfully created",
         "SqliteResumeCache::createTables downloadChunkStatus table not created"},
        {RESPONSE_TABLE_SCHEMA, "SqliteResumeCache::createTables Response table successfully created",
         "SqliteResumeCache::createTables Response table not created."},
        {UPLOADCHUNKSTATUS_TABLE_SCHEMA, "SqliteResumeCache::createTables uploadChunkStatus successfully created",
         "SqliteResumeCache::createTables uploadChunkStatus table not created."},
        {VERSION_TABLE_SCHEMA, "SqliteResumeCache::createTables VersionTable successfully created",
         "SqliteResumeCache::createTables Version table not created."},
    };
    // One transaction, so that no connection ever sees some of the tables without the version
    // row (it would take the file for a foreign one); it also waits for another connection that
    // is making them at the same moment, and then finds them made.
    const Outcome begin = runLocked(BEGIN_CREATION, {});
    if (!begin.wrote()) {
        RESUME_LOG(ERROR, "%s", errorText("SqliteResumeCache::createTables could not begin.", begin).c_str());
        database.reset();
        return;
    }
    std::string existing;
    if (queryVersionLocked(existing).read() && existing == DATABASE_VERSION) {
        runLocked(COMMIT_CREATION, {});
        RESUME_LOG(INFO,
                   "SqliteResumeCache::createTables sqliteResumeTransfer.db made meanwhile by another connection");
        return;
    }
    for (const Table& table : kTables) {
        const Outcome outcome = runLocked(table.statement, {});
        if (outcome.status != SQLITE_DONE) {
            RESUME_LOG(ERROR, "%s", errorText(table.failure, outcome).c_str());
            database.reset();
            return;
        }
        RESUME_LOG(INFO, "%s", table.success);
    }
    const Outcome version = runLocked(INSERT_VERSION_QUERY, {std::string_view(DATABASE_VERSION)});
    if (!version.wrote()) {
        RESUME_LOG(
            ERROR, "%s",
            errorText("SqliteResumeCache::createTables insertVersion SQL error inserting version.", version).c_str());
        database.reset();
        return;
    }
    RESUME_LOG(INFO, "SqliteResumeCache::createTables insertVersion successful");
    const Outcome commit = runLocked(COMMIT_CREATION, {});
    if (!commit.wrote()) {
        RESUME_LOG(ERROR, "%s", errorText("SqliteResumeCache::createTables could not commit.", commit).c_str());
        database.reset();
    }
}

bool SqliteResumeCache::uploadTablesAreEarlierLocked() {
    std::set<std::string> response;
    std::set<std::string> chunks;
    const Outcome responseRead = runLocked("PRAGMA table_info(ResponseTable)", {},
                                           [&](const Row& row) { response.insert(row.text(1).value_or("")); });
    const Outcome chunksRead = runLocked("PRAGMA table_info(UploadChunkStatus)", {},
                                         [&](const Row& row) { chunks.insert(row.text(1).value_or("")); });
    if (!responseRead.read() || !chunksRead.read() || response.empty() || chunks.empty()) {
        return false;
    }
    return response.count("destination") == 0 || response.count("partSize") == 0 || chunks.count("destination") == 0;
}

void SqliteResumeCache::migrateUploadTables() {
    if (database == nullptr) {
        return;
    }
    MutexGuard guard(mutex);
    if (!uploadTablesAreEarlierLocked()) {
        return;
    }
    // The file path alone was the key, which a second destination or a second upload of the same
    // file cannot share; the key and its receipts' reference change, and SQLite changes a key only
    // by making the table anew. Foreign keys are still off here, so the copies keep every row.
    static constexpr const char* kSteps[] = {
        "CREATE TABLE ResponseTableNew (filePath text NOT NULL, response text NOT NULL, md5Sum text NOT NULL, "
        "timeUploaded integer NOT NULL, cloudProvider text NOT NULL, destination text NOT NULL DEFAULT '', partSize "
        "integer, PRIMARY KEY (filePath, destination))",
        "INSERT OR IGNORE INTO ResponseTableNew (filePath, response, md5Sum, timeUploaded, cloudProvider) SELECT "
        "filePath, response, md5Sum, timeUploaded, cloudProvider FROM ResponseTable WHERE filePath IS NOT NULL",
        "CREATE TABLE UploadChunkStatusNew (filePath text NOT NULL, chunkNumber integer NOT NULL, eTag text NOT NULL, "
        "destination text NOT NULL DEFAULT '', FOREIGN KEY (filePath, destination) REFERENCES ResponseTable "
        "(filePath, destination) ON DELETE CASCADE, CONSTRAINT chunk_info UNIQUE(filePath,destination,chunkNumber))",
        "INSERT OR IGNORE INTO UploadChunkStatusNew (filePath, chunkNumber, eTag) SELECT filePath, chunkNumber, eTag "
        "FROM UploadChunkStatus",
        "DROP TABLE UploadChunkStatus",
        "DROP TABLE ResponseTable",
        "ALTER TABLE ResponseTableNew RENAME TO ResponseTable",
        "ALTER TABLE UploadChunkStatusNew RENAME TO UploadChunkStatus",
    };
    const Outcome begin = runLocked(BEGIN_CREATION, {});
    if (!begin.wrote()) {
        RESUME_LOG(ERROR, "%s",
                   errorText("SqliteResumeCache could not begin changing the upload tables.", begin).c_str());
        return;
    }
    // Another connection may have changed them while this one waited for the transaction.
    if (!uploadTablesAreEarlierLocked()) {
        runLocked(COMMIT_CREATION, {});
        return;
    }
    for (const char* step : kSteps) {
        const Outcome outcome = runLocked(step, {});
        if (!outcome.wrote()) {
            // The tables stay as they were; uploads then find no rows to resume from and go on
            // without keeping any.
            RESUME_LOG(ERROR, "%s",
                       errorText("SqliteResumeCache could not change the upload tables.", outcome).c_str());
            runLocked(ROLLBACK_RECORDS, {});
            return;
        }
    }
    const Outcome commit = runLocked(COMMIT_CREATION, {});
    if (!commit.wrote()) {
        RESUME_LOG(ERROR, "%s", errorText("SqliteResumeCache could not commit the upload tables.", commit).c_str());
        runLocked(ROLLBACK_RECORDS, {});
        return;
    }
    RESUME_LOG(INFO, "SqliteResumeCache upload tables now keyed by file and destination");
}

void SqliteResumeCache::enableForeignKeys() {
    if (database == nullptr) {
        RESUME_LOG(ERROR, "Constraints not satisfied: isdatabasenotopened %d", 1);
        return;
    }
    MutexGuard guard(mutex);
    const Outcome outcome = runLocked(ENABLE_FOREIGNKEYS_CONSTRAINT, {});
    if (!outcome.wrote()) {
        RESUME_LOG(ERROR, "%s", errorText("SQL error in enabling foreign key constraint.", outcome).c_str());
        return;
    }
    RESUME_LOG(INFO, "SQL success in enabling foreign key constraint");
}

void SqliteResumeCache::relaxSynchronisation() {
    MutexGuard guard(mutex);
    // A record is written for every finished chunk, and a deleted journal with full syncs costs
    // several disk flushes and a folder sync each. Resume must survive a killed process, not a
    // lost machine, and no sync setting matters to a killed process: what a write handed to the
    // operating system stays. A power cut may cost the last few records (a re-download of those
    // chunks, never a wrong byte: the chunk files are synced before they are recorded), and on
    // an old file system, rarely, a damaged file, which the next open drops as unreadable.
    // The journal itself stays as it was: a write-ahead log needs its shared-memory file beside
    // the database, which a read-only folder or a full disk refuses, and lets readers past a
    // writer's lock; a journal kept between commits would let a read-only folder take writes.
    const Outcome sync = runLocked(SYNC_AT_CRITICAL_MOMENTS, {});
    if (!sync.wrote()) {
        RESUME_LOG(WARN, "%s", errorText("SqliteResumeCache could not relax its synchronisation.", sync).c_str());
    }
}

void SqliteResumeCache::addDownloadRecordColumns() {
    static constexpr struct {
        const char* name;
        const char* statement;
    } kAdded[] = {{"url", ADD_DOWNLOAD_URL_COLUMN},
                  {"total", ADD_DOWNLOAD_TOTAL_COLUMN},
                  {"lastModified", ADD_DOWNLOAD_LASTMODIFIED_COLUMN},
                  {"fileDevice", ADD_DOWNLOAD_FILEDEVICE_COLUMN},
                  {"fileInode", ADD_DOWNLOAD_FILEINODE_COLUMN},
                  {"fileSize", ADD_DOWNLOAD_FILESIZE_COLUMN},
                  {"fileModified", ADD_DOWNLOAD_FILEMODIFIED_COLUMN},
                  {"digest", ADD_DOWNLOAD_DIGEST_COLUMN}};
    MutexGuard guard(mutex);
    // The names of the columns the table lacks; nothing when they cannot be read.
    auto missing = [this]() -> std::optional<std::vector<const char*>> {
        std::set<std::string> columns;
        const Outcome listed = runLocked(DOWNLOADCHUNKSTATUS_COLUMNS_QUERY, {}, [&columns](const Row& row) {
            if (std::optional<std::string> name = row.text(1)) {
                columns.insert(*name);
            }
        });
        if (!listed.read()) {
            return std::nullopt;
        }
        std::vector<const char*> statements;
        for (const auto& column : kAdded) {
            if (columns.count(column.name) == 0) {
                statements.push_back(column.statement);
            }
        }
        return statements;
    };
    // Most opens find them: only a table that lacks them takes the write lock.
    const std::optional<std::vector<const char*>> first = missing();
    if (!first || first->empty()) {
        return;
    }
    // In a transaction, looked at again inside it: another connection that opens the same file now
    // adds them once with this one, not twice.
    const Outcome begin = runLocked(BEGIN_RECORDS, {});
    if (!begin.wrote()) {
        RESUME_LOG(WARN, "%s", errorText("SqliteResumeCache could not add the download columns.", begin).c_str());
        return;
    }
    const std::optional<std::vector<const char*>> statements = missing();
    bool sound = statements.has_value();
    for (const char* statement : statements.value_or(std::vector<const char*>())) {
        const Outcome outcome = runLocked(statement, {});
        if (!outcome.wrote()) {
            // Without the column no download record matches or is written: downloads start afresh.
            RESUME_LOG(WARN, "%s", errorText("SqliteResumeCache could not add a download column.", outcome).c_str());
            sound = false;
            break;
        }
    }
    const Outcome end = runLocked(sound ? COMMIT_RECORDS : ROLLBACK_RECORDS, {});
    if (sound && !end.wrote()) {
        RESUME_LOG(WARN, "%s", errorText("SqliteResumeCache could not add the download columns.", end).c_str());
        runLocked(ROLLBACK_RECORDS, {});
    }
}

bool SqliteResumeCache::getDatabaseCouldNotOpen() { return database == nullptr; }

// --- Statements ---

SqliteResumeCache::Outcome SqliteResumeCache::runLocked(const char* sql, std::initializer_list<Parameter> parameters,
                                                        const RowFunction& onRow) {
    Outcome outcome;
    if (database == nullptr) {
        return outcome;
    }
    sqlite3* connection = database.get();
    auto fail = [&outcome, connection](int status) {
        outcome.status = status;
        const char* message = sqlite3_errmsg(connection);
        outcome.errorMessage = message != nullptr ? message : "";
        return outcome;
    };
    const size_t sqlLength = std::strlen(sql);
    if (!fitsInt(sqlLength)) {
        return fail(SQLITE_TOOBIG);
    }
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(connection, sql, static_cast<int>(sqlLength), &raw, nullptr);
    // Finalized on every way out, also after a failed prepare or bind.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
    if (prepared != SQLITE_OK || raw == nullptr) {
        return fail(prepared != SQLITE_OK ? prepared : SQLITE_MISUSE);
    }
    outcome.prepared = true;
    int index = 1;
    for (const Parameter& parameter : parameters) {
        int bound = SQLITE_OK;
        if (const auto* text = std::get_if<std::string_view>(&parameter)) {
            if (!fitsInt(text->size())) {
                return fail(SQLITE_TOOBIG);
            }
            // Never a null pointer: SQLite would bind NULL instead of the empty text.
            bound = sqlite3_bind_text(raw, index, text->data() != nullptr ? text->data() : "",
                                      static_cast<int>(text->size()), SQLITE_TRANSIENT);
        } else {
            bound = sqlite3_bind_int64(raw, index, std::get<int64_t>(parameter));
        }
        if (bound != SQLITE_OK) {
            return fail(bound);
        }
        ++index;
    }
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(raw)) == SQLITE_ROW) {
        if (onRow) {
            onRow(Row(raw));
        }
    }
    if (status != SQLITE_DONE) {
        return fail(status);
    }
    outcome.status = status;
    return outcome;
}

bool SqliteResumeCache::pathPassesLocked(const std::string& filePath) {
    const bool notOpen = database == nullptr;
    if (filePath.empty() || notOpen) {
        RESUME_LOG(ERROR, "Constraints not passed: filepath %s, isdatabasenotopened %d", filePath.c_str(),
                   notOpen ? 1 : 0);
        return false;
    }
    return true;
}

bool SqliteResumeCache::pathAndETagPassLocked(const std::string& filePath, const std::string& eTag) {
    const bool notOpen = database == nullptr;
    if (filePath.empty() || eTag.empty() || notOpen) {
        RESUME_LOG(ERROR, "Constraints not passed: filepath %s, etag %s, isdatabasenotopened %d", filePath.c_str(),
                   eTag.c_str(), notOpen ? 1 : 0);
        return false;
    }
    return true;
}

std::string SqliteResumeCache::errorText(const char* message, const Outcome& outcome) {
    return std::string(message) + " status: " + std::to_string(outcome.status) + " errMsg: " + outcome.errorMessage;
}

void SqliteResumeCache::storeError(std::shared_ptr<VeskError>* error, const std::string& message) {
    if (error != nullptr) {
        *error = VeskError::MakeShared(VESK_ERROR_SQLITE_OPERATION, message);
    }
}

bool SqliteResumeCache::isOutdated(long time, long now) const {
    return now - time >= static_cast<long>(ageLimitDays) * 86400L;
}

// --- Ageing ---

void SqliteResumeCache::clearOutdatedCacheTimer() {
    long last = lastClearedTime.load();
    const long now = clock_();
    if (now - last < CLEARING_PERIOD_SECONDS) {
        return;
    }
    // Of the threads that find the period over, exactly one moves the time on and clears; the
    // others find it moved (or lose the exchange) and leave.
    if (!lastClearedTime.compare_exchange_strong(last, now)) {
        return;
    }
    RESUME_LOG(INFO, "SqliteResumeCache::clearOutdatedCacheTimer timeStampPresent: %ld, lastClearedTime : %ld", now,
               last);
    clearOutdatedCache();
}

void SqliteResumeCache::clearOutdatedCache() {
    RESUME_LOG(WARN, "SqliteResumeCache::clearOutdatedCache deleting outdated cache");
    if (database == nullptr) {
        RESUME_LOG(ERROR, "Constraints not passed: isdatabasenotopened %d", 1);
        return;
    }
    MutexGuard guard(mutex);
    const long now = clock_();

    std::vector<UploadRowKey> outdatedUploads;
    std::set<std::string> seen;
    std::set<std::pair<std::string, std::string>> seenUploads;
    runLocked(CLEAR_OUTDATED_UPLOADCACHE_QUERY, {}, [&](const Row& row) {
        const std::optional<std::string> path = row.text(0);
        if (!path) {
            return;
        }
        const std::optional<int64_t> uploaded = row.integer(1);
        if (!uploaded) {
            // A time that cannot be read makes the row as old as can be.
            warnUnreadable("timeUploaded", *path);
        }
        const long time = static_cast<long>(uploaded.value_or(0));
        if (isOutdated(time, now)) {
            RESUME_LOG(INFO,
                       "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : %s, "
                       "timeStampPresent: %ld, timeUploadedRow: %ld",
                       path->c_str(), now, time);
            const std::string destination = row.text(2).value_or("");
            if (seenUploads.emplace(*path, destination).second) {
                outdatedUploads.emplace_back(*path, destination);
            }
        }
    });
    for (const UploadRowKey& key : outdatedUploads) {
        deleteFromCacheUpload(key, nullptr);
    }

    // A download has a row per chunk: its file is looked at once.
    std::vector<std::string> downloads;
    seen.clear();
    runLocked(CLEAR_OUTDATED_DOWNLOADEDCHUNKS_QUERY, {}, [&](const Row& row) {
        const std::optional<std::string> path = row.text(0);
        if (path && seen.insert(*path).second) {
            downloads.push_back(*path);
        }
    });
    for (const std::string& path : downloads) {
        uint64_t size = 0;
        long modified = 0;
        std::shared_ptr<VeskError> error;
        if (!VESKUtils::getFileSizeAndModificationDate(path, size, modified, error)) {
            RESUME_LOG(INFO,
                       "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : %s because "
                       "of failed to get modification time",
                       path.c_str());
        } else if (isOutdated(modified, now)) {
            RESUME_LOG(INFO,
                       "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : %s, "
                       "timeStampPresent: %ld, timeLastUsedRow: %ld",
                       path.c_str(), now, modified);
        } else {
            continue;
        }
        deleteFromCacheDownload(path);
    }
}

// --- Uploads ---

bool SqliteResumeCache::deleteFromCacheUpload(const UploadRowKey& key, std::shared_ptr<VeskError>* error) {
    const std::string& filePath = key.filePath;
    MutexGuard guard(mutex);
    RESUME_LOG(INFO, "Delete from cache upload for file %s", filePath.c_str());
    if (!pathPassesLocked(filePath)) {
        return false;
    }
    const Outcome outcome = runLocked(DELETE_RESPONSE_CACHE_QUERY, {filePath, key.destination});
    if (!outcome.wrote()) {
        const std::string message = errorText("Sql error in deleting response.", outcome) + " filePath: " + filePath;
        RESUME_LOG(ERROR, "%s", message.c_str());
        storeError(error, message);
        return false;
    }
    RESUME_LOG(INFO, "Sql success in deleting response for file %s::sqlite status %d", filePath.c_str(),
               outcome.status);
    return true;
}

bool SqliteResumeCache::insertResponse(const UploadRowKey& key, const UploadCacheData& data, const std::string& md5Sum,
                                       std::shared_ptr<VeskError>* error) {
    const std::string& filePath = key.filePath;
    MutexGuard guard(mutex);
    const bool notOpen = database == nullptr;
    if (filePath.empty() || data.response.empty() || notOpen) {
        RESUME_LOG(ERROR,
                   "Constraints not passed: filepath %s, size of response %lu, md5Sum %s, isdatabasenotopened %d",
                   filePath.c_str(), static_cast<unsigned long>(data.response.size()), md5Sum.c_str(), notOpen ? 1 : 0);
        return false;
    }
    const Outcome outcome =
        runLocked(INSERT_RESPONSE_QUERY, {filePath, data.response, static_cast<int64_t>(clock_()), md5Sum,
                                          data.cloudProvider, key.destination, static_cast<int64_t>(data.partSize)});
    if (!outcome.wrote()) {
        const std::string message = errorText("SQL error inserting response.", outcome);
        RESUME_LOG(ERROR, "%s", message.c_str());
        storeError(error, message);
        return false;
    }
    RESUME_LOG(INFO, "SQL success inserting response for file %s:sqlite status %d", filePath.c_str(), outcome.status);
    return true;
}

void SqliteResumeCache::getResponse(const UploadRowKey& key, UploadCacheData& data) {
    const std::string& filePath = key.filePath;
    MutexGuard guard(mutex);
    if (!pathPassesLocked(filePath)) {
        return;
    }
    std::optional<UploadCacheData> found;
    const Outcome outcome = runLocked(GET_RESPONSE_QUERY, {filePath, key.destination}, [&found](const Row& row) {
        // A part size that is missing or not a positive number matches no upload's.
        const int64_t partSize = row.integer(2).value_or(0);
        found = UploadCacheData{row.text(0).value_or(""), row.text(1).value_or(""),
                                partSize > 0 ? static_cast<uint64_t>(partSize) : 0};
    });
    // The age is asked only of a row that is there: without one the record stays as it was.
    if (!outcome.read() || !found) {
        return;
    }
    long uploaded = 0;
    getUploadedDate(key, uploaded);
    if (isOutdated(uploaded, clock_())) {
        RESUME_LOG(INFO, "Delete outdated SqliteResumeCache for file : %s", filePath.c_str());
        data.response.clear();
        data.cloudProvider.clear();
        data.partSize = 0;
        deleteFromCacheUpload(key, nullptr);
        return;
    }
    data = std::move(*found);
}

void SqliteResumeCache::getUploadedDate(const UploadRowKey& key, long& time) {
    const std::string& filePath = key.filePath;
    time = 0;
    MutexGuard guard(mutex);
    if (!pathPassesLocked(filePath)) {
        return;
    }
    std::optional<int64_t> stored;
    bool unreadable = false;
    const Outcome outcome = runLocked(GET_UPLOAD_TIME_QUERY, {filePath, key.destination}, [&](const Row& row) {
        stored = row.integer(0);
        unreadable = !stored;
    });
    if (unreadable) {
        warnUnreadable("timeUploaded", filePath);
    }
    if (outcome.read() && stored) {
        time = static_cast<long>(*stored);
    }
}

void SqliteResumeCache::getMd5Sum(const UploadRowKey& key, std::string& md5Sum) {
    const std::string& filePath = key.filePath;
    md5Sum.clear();
    MutexGuard guard(mutex);
    if (!pathPassesLocked(filePath)) {
        return;
    }
    std::string stored;
    const Outcome outcome = runLocked(GET_MD5SUM_QUERY, {filePath, key.destination},
                                      [&stored](const Row& row) { stored = row.text(0).value_or(""); });
    if (outcome.read()) {
        md5Sum = std::move(stored);
    }
}

void SqliteResumeCache::getChunksUploaded(const UploadRowKey& key, std::set<int>& chunks) {
    const std::string& filePath = key.filePath;
    MutexGuard guard(mutex);
    if (!pathPassesLocked(filePath)) {
        return;
    }
    std::set<int> stored;
    const Outcome outcome = runLocked(GET_CHUNKS_UPLOADED_QUERY, {filePath, key.destination}, [&](const Row& row) {
        const std::optional<int64_t> part = row.integer(0);
        if (!part || *part < INT_MIN || *part > INT_MAX) {
            warnUnreadable("chunkNumber", filePath);
            return;
        }
        stored.insert(static_cast<int>(*part));
    });
    if (outcome.read()) {
        chunks.insert(stored.begin(), stored.end());
    }
}

bool SqliteResumeCache::insertUploadedChunkEtag(const UploadRowKey& key, const int& partNumber, const std::string& eTag,
                                                std::shared_ptr<VeskError>* error) {
    const std::string& filePath = key.filePath;
    MutexGuard guard(mutex);
    const bool notOpen = database == nullptr;
    if (filePath.empty() || eTag.empty() || notOpen) {
        RESUME_LOG(ERROR, "Constraints not passed: filepath %s, partNumber %d, etag %s, isdatabasenotopened %d",
                   filePath.c_str(), partNumber, eTag.c_str(), notOpen ? 1 : 0);
        return false;
    }
    const Outcome outcome =
        runLocked(INSERT_UPLOADCHUNK_QUERY, {filePath, static_cast<int64_t>(partNumber), eTag, key.destination});
    if (!outcome.wrote()) {
        const std::string message = errorText("SQL error inserting etag.", outcome) +
                                    " partNumber: " + std::to_string(partNumber) + " filePath: " + filePath;
        RESUME_LOG(ERROR, "%s", message.c_str());
        storeError(error, message);
        return false;
    }
    RESUME_LOG(INFO, "SQL success inserting etag %s for file %s :sqlite status %d", eTag.c_str(), filePath.c_str(),
               outcome.status);
    return true;
}

void SqliteResumeCache::getUploadedChunksEtags(const UploadRowKey& key,
                                               std::vector<std::pair<int, std::string>>& etags) {
    const std::string& filePath = key.filePath;
    MutexGuard guard(mutex);
    if (!pathPassesLocked(filePath)) {
        return;
    }
    std::vector<std::pair<int, std::string>> stored;
    const Outcome outcome = runLocked(GET_ETAGS_QUERY, {filePath, key.destination}, [&](const Row& row) {
        const std::optional<int64_t> part = row.integer(0);
        const std::optional<std::string> eTag = row.text(1);
        if (!part || *part < INT_MIN || *part > INT_MAX || !eTag || eTag->empty()) {
            warnUnreadable("chunkNumber or eTag", filePath);
            return;
        }
        stored.emplace_back(static_cast<int>(*part), *eTag);
    });
    if (outcome.read()) {
        etags.insert(etags.end(), stored.begin(), stored.end());
    }
}

// --- Downloads ---

bool SqliteResumeCache::isFilePartiallyDownloaded(const std::string& filePath) {
    MutexGuard guard(mutex);
    if (!pathPassesLocked(filePath)) {
        return false;
    }
    bool recorded = false;
    const Outcome outcome = runLocked(GET_ID_QUERY, {filePath}, [&recorded](const Row&) { recorded = true; });
    if (!outcome.read() || !recorded) {
        return false;
    }
    const std::optional<uint64_t> size = fileSize(filePath);
    if (size && *size > 0) {
        RESUME_LOG(INFO, "File %s partially downloaded", filePath.c_str());
        return true;
    }
    if (size) {
        RESUME_LOG(INFO, "File size is zero forg filepath: %s. Delete cache for filepath", filePath.c_str());
    } else {
        RESUME_LOG(INFO, "File missing at filepath: %s. Delete cache for filepath", filePath.c_str());
    }
    deleteFromCacheDownload(filePath);
    return false;
}

std::optional<uint64_t> SqliteResumeCache::fileSizeOrDropRecordsLocked(const std::string& filePath) {
    const std::optional<uint64_t> size = fileSize(filePath);
    if (!size || *size == 0) {
        RESUME_LOG(INFO, "File missing at filepath: %s. Delete cache for filepath", filePath.c_str());
        deleteFromCacheDownload(filePath);
        return std::nullopt;
    }
    return size;
}

SqliteResumeCache::RowFunction SqliteResumeCache::firstBytesInto(std::set<uint64_t>& found,
                                                                 const std::string& filePath) {
    return [&found, &filePath](const Row& row) {
        const std::optional<int64_t> firstByte = row.integer(1);
        if (!firstByte || *firstByte < 0) {
            warnUnreadable("firstByte", filePath);
            return;
        }
        found.insert(static_cast<uint64_t>(*firstByte));
    };
}

bool SqliteResumeCache::getFirstBytesDownlaodedChunks(const std::string& filePath, const std::string& eTag,
                                                      std::set<uint64_t>& firstBytes) {
    MutexGuard guard(mutex);
    if (!pathAndETagPassLocked(filePath, eTag)) {
        return false;
    }
    const std::optional<uint64_t> size = fileSizeOrDropRecordsLocked(filePath);
    if (!size) {
        return true;
    }
    std::set<uint64_t> found;
    const Outcome outcome = runLocked(GET_CHUNKS_DOWNLOADED_QUERY, {filePath, eTag}, firstBytesInto(found, filePath));
    if (!outcome.read()) {
        // An empty answer restarts the download from the top, so no record may outlive it.
        deleteFromCacheDownload(filePath);
        return true;
    }
    if (found.empty()) {
        bool recorded = false;
        const Outcome other = runLocked(GET_ID_QUERY, {filePath}, [&recorded](const Row&) { recorded = true; });
        if (other.read() && recorded) {
            RESUME_LOG(INFO, "File details missmatch for filepath: %s. Delete cache for filepath", filePath.c_str());
            deleteFromCacheDownload(filePath);
        }
        return true;
    }
    // A chunk is recorded only once its bytes are in the file, so one that starts at or past the
    // end means the file was cut short or made anew since: its records no longer describe it.
    if (*found.rbegin() >= *size) {
        RESUME_LOG(INFO, "File %s is shorter than its recorded chunks. Delete cache for filepath", filePath.c_str());
        deleteFromCacheDownload(filePath);
        return true;
    }
    firstBytes.insert(found.begin(), found.end());
    return true;
}

bool SqliteResumeCache::storeDownloadedChunkDetails(const std::string& filePath, const std::string& eTag,
                                                    const uint64_t& firstByte) {
    MutexGuard guard(mutex);
    if (!pathAndETagPassLocked(filePath, eTag)) {
        return false;
    }
    const Outcome outcome = runLocked(STORE_DOWNLOADEDCHUNK_QUERY, {filePath, eTag, static_cast<int64_t>(firstByte)});
    if (!outcome.wrote()) {
        const std::string message =
            errorText("SQL error in storeData downloadChunkStatus.", outcome) + " file: " + filePath;
        RESUME_LOG(ERROR, "%s", message.c_str());
        return false;
    }
    RESUME_LOG(INFO, "SQL success in storeData downloadChunkStatus for file %s: status %d", filePath.c_str(),
               outcome.status);
    return true;
}

bool SqliteResumeCache::storeDownloadedChunks(const std::string& filePath, const std::string& eTag,
                                              const std::vector<uint64_t>& firstBytes) {
    MutexGuard guard(mutex);
    if (!pathAndETagPassLocked(filePath, eTag)) {
        return false;
    }
    return storeRecordsLocked(filePath, firstBytes.size(), [&](size_t index) {
        return runLocked(STORE_DOWNLOADEDCHUNK_QUERY, {filePath, eTag, static_cast<int64_t>(firstBytes[index])});
    });
}

bool SqliteResumeCache::storeRecordsLocked(const std::string& filePath, size_t count,
                                           const std::function<Outcome(size_t index)>& store,
                                           const std::function<Outcome()>& then,
                                           const std::function<Outcome()>& first) {
    if (count == 0 && !then) {
        return true;
    }
    // The mutex is held from the begin to the commit: no other statement of this connection can
    // land inside the transaction.
    const Outcome begin = runLocked(BEGIN_RECORDS, {});
    if (!begin.wrote()) {
        RESUME_LOG(ERROR, "%s file: %s",
                   errorText("SQL error in beginning downloadChunkStatus records.", begin).c_str(), filePath.c_str());
        return false;
    }
    // A step that fails rolls the whole group back.
    auto failed = [&](const Outcome& outcome) {
        if (outcome.wrote()) {
            return false;
        }
        RESUME_LOG(ERROR, "%s file: %s", errorText("SQL error in storeData downloadChunkStatus.", outcome).c_str(),
                   filePath.c_str());
        runLocked(ROLLBACK_RECORDS, {});
        return true;
    };
    if (first && failed(first())) {
        return false;
    }
    for (size_t index = 0; index < count; ++index) {
        if (failed(store(index))) {
            return false;
        }
    }
    if (then && failed(then())) {
        return false;
    }
    const Outcome commit = runLocked(COMMIT_RECORDS, {});
    if (!commit.wrote()) {
        RESUME_LOG(ERROR, "%s file: %s",
                   errorText("SQL error in committing downloadChunkStatus records.", commit).c_str(), filePath.c_str());
        runLocked(ROLLBACK_RECORDS, {});
        return false;
    }
    RESUME_LOG(INFO, "SQL success in storeData downloadChunkStatus for file %s: %zu chunks", filePath.c_str(), count);
    return true;
}

bool SqliteResumeCache::getDownloadedChunks(const std::string& filePath, const DownloadRecordKey& key,
                                            std::set<uint64_t>& firstBytes) {
    MutexGuard guard(mutex);
    DownloadRecords records;
    if (!getChunkRecords(filePath, key, records)) {
        return false;
    }
    if (!records.fileAsNoted) {
        // Without digests to check, only the file exactly as noted vouches for the records.
        if (!records.chunks.empty()) {
            RESUME_LOG(INFO, "File details missmatch for filepath: %s. Delete cache for filepath", filePath.c_str());
            deleteFromCacheDownload(filePath);
        }
        return true;
    }
    for (const DownloadedChunk& chunk : records.chunks) {
        firstBytes.insert(chunk.firstByte);
    }
    return true;
}

bool SqliteResumeCache::getChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                                        DownloadRecords& records) {
    MutexGuard guard(mutex);
    if (!pathAndETagPassLocked(filePath, key.eTag) || !fitsInt(key.url.size())) {
        return false;
    }
    const std::optional<uint64_t> size = fileSizeOrDropRecordsLocked(filePath);
    if (!size) {
        return true;
    }
    const DownloadFileState& file = key.file;
    std::map<uint64_t, std::string> found;
    bool asNoted = true;
    const Outcome outcome = runLocked(GET_FILE_CHUNK_RECORDS_QUERY,
                                      {filePath, key.eTag, key.url, static_cast<int64_t>(key.total), key.lastModified,
                                       static_cast<int64_t>(file.device), static_cast<int64_t>(file.inode)},
                                      [&](const Row& row) {
                                          const std::optional<int64_t> firstByte = row.integer(1);
                                          if (!firstByte || *firstByte < 0) {
                                              warnUnreadable("firstByte", filePath);
                                              return;
                                          }
                                          const std::optional<int64_t> notedSize = row.integer(2);
                                          const std::optional<int64_t> notedModified = row.integer(3);
                                          asNoted = asNoted && notedSize == static_cast<int64_t>(file.size) &&
                                                    notedModified == file.modified;
                                          std::string& digest = found[static_cast<uint64_t>(*firstByte)];
                                          if (digest.empty()) {
                                              digest = row.text(4).value_or(std::string());
                                          }
                                      });
    if (outcome.read() && !asNoted) {
        // The same file written since: only a chunk that can prove its bytes may still count.
        for (auto it = found.begin(); it != found.end();) {
            it = it->second.empty() ? found.erase(it) : std::next(it);
        }
    }
    if (!outcome.read() || found.empty()) {
        // An empty answer restarts the download from the top, so no record may outlive it: also
        // none made for another resource, another total or another version, or describing
        // another file, or the file written since without a digest to prove its bytes.
        RESUME_LOG(INFO, "File details missmatch for filepath: %s. Delete cache for filepath", filePath.c_str());
        deleteFromCacheDownload(filePath);
        return true;
    }
    records.fileAsNoted = asNoted;
    for (auto& [firstByte, digest] : found) {
        records.chunks.push_back(DownloadedChunk{firstByte, std::move(digest)});
    }
    return true;
}

bool SqliteResumeCache::storeDownloadedChunks(const std::string& filePath, const DownloadRecordKey& key,
                                              const std::vector<uint64_t>& firstBytes) {
    std::vector<DownloadedChunk> chunks;
    chunks.reserve(firstBytes.size());
    for (const uint64_t firstByte : firstBytes) {
        chunks.push_back(DownloadedChunk{firstByte, std::string()});
    }
    return storeChunkRecords(filePath, key, chunks);
}

bool SqliteResumeCache::storeChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                                          const std::vector<DownloadedChunk>& chunks) {
    MutexGuard guard(mutex);
    return storeKeyedChunksLocked(filePath, key, chunks, false);
}

bool SqliteResumeCache::replaceChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                                            const std::vector<DownloadedChunk>& chunks) {
    MutexGuard guard(mutex);
    return storeKeyedChunksLocked(filePath, key, chunks, true);
}

bool SqliteResumeCache::storeKeyedChunksLocked(const std::string& filePath, const DownloadRecordKey& key,
                                               const std::vector<DownloadedChunk>& chunks, bool replace) {
    if (!pathAndETagPassLocked(filePath, key.eTag) || !fitsInt(key.url.size())) {
        return false;
    }
    for (const DownloadedChunk& chunk : chunks) {
        if (!fitsInt(chunk.digest.size())) {
            return false;
        }
    }
    const DownloadFileState& file = key.file;
    return storeRecordsLocked(
        filePath, chunks.size(),
        [&](size_t index) {
            const DownloadedChunk& chunk = chunks[index];
            return runLocked(STORE_RESOURCE_DOWNLOADEDCHUNK_QUERY,
                             {filePath, key.eTag, static_cast<int64_t>(chunk.firstByte), key.url,
                              static_cast<int64_t>(key.total), key.lastModified, chunk.digest});
        },
        [&] {
            return runLocked(NOTE_DOWNLOADED_FILE_QUERY,
                             {static_cast<int64_t>(file.device), static_cast<int64_t>(file.inode),
                              static_cast<int64_t>(file.size), file.modified, filePath});
        },
        replace
            ? std::function<Outcome()>([&] { return runLocked(DELETE_DOWNLOADCHUNKSTATUS_CACHE_QUERY, {filePath}); })
            : std::function<Outcome()>());
}

bool SqliteResumeCache::deleteFromCacheDownload(const std::string& filePath) {
    MutexGuard guard(mutex);
    RESUME_LOG(INFO, "Delete from cache download for file %s", filePath.c_str());
    if (!pathPassesLocked(filePath)) {
        return false;
    }
    const Outcome outcome = runLocked(DELETE_DOWNLOADCHUNKSTATUS_CACHE_QUERY, {filePath});
    if (!outcome.wrote()) {
        RESUME_LOG(ERROR, "Sql error in deleteing chunks for file %s::sqlite status %d", filePath.c_str(),
                   outcome.status);
        return false;
    }
    RESUME_LOG(INFO, "Sql success in deleteing chunks for file %s::sqlite status %d", filePath.c_str(), outcome.status);
    return true;
}

}  // namespace vesk
