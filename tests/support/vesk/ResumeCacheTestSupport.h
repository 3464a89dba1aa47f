#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/api/vesk_log.h"

// For tests of the resume cache and of the transfers that keep their state in it: the schema the
// database must hold, a connection of the test's own to look inside or make fixtures, and a fixture
// with a base folder, a hand-moved clock and a log recorder.
namespace resumetest {

// The four tables exactly as the resume database must hold them, written out here rather than
// taken from the cache so that a changed statement cannot pass unnoticed.
inline const std::vector<std::string>& expectedSchema() {
    static const std::vector<std::string> schema = {
        "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag text DEFAULT "
        "\"\", firstByte integer, url text, total integer, lastModified text, fileDevice integer, fileInode integer, "
        "fileSize integer, fileModified integer, digest text)",
        "CREATE TABLE ResponseTable (filePath text NOT NULL, response text NOT NULL, md5Sum text NOT NULL, "
        "timeUploaded integer NOT NULL, cloudProvider text NOT NULL, destination text NOT NULL DEFAULT '', partSize "
        "integer, PRIMARY KEY (filePath, destination))",
        "CREATE TABLE UploadChunkStatus (filePath text NOT NULL, chunkNumber integer NOT NULL, eTag text NOT NULL, "
        "destination text NOT NULL DEFAULT '', FOREIGN KEY (filePath, destination) REFERENCES ResponseTable "
        "(filePath, destination) ON DELETE CASCADE, CONSTRAINT chunk_info UNIQUE(filePath,destination,chunkNumber))",
        "CREATE TABLE VersionTable (version text NOT NULL)",
    };
    return schema;
}

// A connection of the test's own beside the cache's: to make fixtures, look inside, or hold a
// lock. Statements are the test's own constants.
class Database {
public:
    explicit Database(const std::string& path, int busyTimeoutMilliseconds = 0) {
        if (sqlite3_open(path.c_str(), &db_) == SQLITE_OK) {
            sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
        }
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The status of running every statement of `sql`.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

    // Every row of one query, NULL as "NULL"; `status` gets the query's final status.
    std::vector<std::vector<std::string>> query(const std::string& sql, int* status = nullptr) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* statement = nullptr;
        int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
        if (result == SQLITE_OK) {
            while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                    const unsigned char* text = sqlite3_column_text(statement, c);
                    row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(statement);
        if (status != nullptr) {
            *status = result;
        }
        return rows;
    }

    // The count of rows of a table, or -1 when it cannot be read.
    long count(const std::string& table) {
        int status = 0;
        const auto rows = query("SELECT count(*) FROM " + table, &status);
        return status == SQLITE_DONE && rows.size() == 1 ? std::stol(rows[0][0]) : -1;
    }

private:
    sqlite3* db_ = nullptr;
};

// A temporary base folder, a clock the test moves by hand, and a recorder of every log line.
class ResumeCacheFixture {
public:
    static constexpr long kStart = 1700000000;
    static constexpr long kPeriod = 432000;

    std::unique_ptr<vesk::SqliteResumeCache> open(bool create = true,
                                                  std::chrono::milliseconds busyTimeout = std::chrono::seconds(5)) {
        return std::make_unique<vesk::SqliteResumeCache>(
            base_.str().c_str(), create, [this] { return now_.load(); }, busyTimeout);
    }
    std::string databasePath() const { return (base_ / "sqliteResumeTransfer.db").string(); }
    // A path for a transfer's own file, beside the database.
    std::string filePath(const std::string& name) const { return (base_ / name).string(); }

    // Whether a line with exactly this level and text was logged.
    bool logged(vesk_log_level level, const std::string& message) const {
        for (const auto& line : log_.lines()) {
            if (line.level == level && line.message == message) {
                return true;
            }
        }
        return false;
    }
    size_t countContaining(const std::string& text) const { return log_.matching(text).size(); }

protected:
    testsupport::TempDir base_;
    std::atomic<long> now_{kStart};
    vesktest::LogRecorder log_{VESK_LOG_LEVEL_TRACE};
};

}  // namespace resumetest
