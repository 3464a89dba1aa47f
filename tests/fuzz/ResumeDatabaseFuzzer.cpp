// Opens a resume database whose rows another program wrote, and reads it through the cache's
// operations. Each input line is one row: its first character names the table (R ResponseTable,
// U UploadChunkStatus, D DownloadChunkStatus, V VersionTable), the rest are its columns separated
// by tabs, in the tables' column order. A column starting with '#' is stored as an integer, '~' as
// NULL, '*' as a blob of the bytes after it, '.' as a real; any other column as text.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fuzz/DiscardedEngineLog.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/seams/UploadCacheData.h"

namespace {

std::string folder;

constexpr long kNow = 2000000000;  // seconds since 1970

const char* insertFor(char table) {
    switch (table) {
        case 'R':
            return "INSERT INTO ResponseTable (filePath, response, timeUploaded, md5Sum, cloudProvider) "
                   "VALUES (?, ?, ?, ?, ?)";
        case 'U':
            return "INSERT INTO UploadChunkStatus (filePath, chunkNumber, eTag) VALUES (?, ?, ?)";
        case 'D':
            return "INSERT INTO DownloadChunkStatus (id, filePath, eTag, firstByte) VALUES (?, ?, ?, ?)";
        case 'V':
            return "INSERT INTO VersionTable (version) VALUES (?)";
        default:
            return nullptr;
    }
}

void bindColumn(sqlite3_stmt* statement, int index, std::string_view column) {
    if (column.empty()) {
        sqlite3_bind_text(statement, index, "", 0, SQLITE_TRANSIENT);
        return;
    }
    const std::string rest(column.substr(1));
    switch (column[0]) {
        case '#':
            sqlite3_bind_int64(statement, index, std::strtoll(rest.c_str(), nullptr, 10));
            return;
        case '~':
            sqlite3_bind_null(statement, index);
            return;
        case '*':
            sqlite3_bind_blob(statement, index, rest.data(), static_cast<int>(rest.size()), SQLITE_TRANSIENT);
            return;
        case '.':
            sqlite3_bind_double(statement, index, std::strtod(rest.c_str(), nullptr));
            return;
        default:
            sqlite3_bind_text(statement, index, column.data(), static_cast<int>(column.size()), SQLITE_TRANSIENT);
    }
}

// Writes the rows as another program would: without the cache's checks, foreign keys off.
// Returns the file paths the rows name, for the look-ups.
std::set<std::string> writeRows(const std::string& path, std::string_view input) {
    std::set<std::string> paths{"/a", ""};
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return paths;
    }
    while (!input.empty()) {
        const size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.empty()) continue;
        const char table = line[0];
        if (table == 'v') {  // the version row replaced rather than added to
            sqlite3_exec(db, "DELETE FROM VersionTable", nullptr, nullptr, nullptr);
            continue;
        }
        const char* sql = insertFor(table);
        if (sql == nullptr) continue;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            continue;
        }
        line.remove_prefix(1);
        const int columns = sqlite3_bind_parameter_count(statement);
        for (int index = 1; index <= columns && !line.empty(); ++index) {
            const size_t tab = line.find('\t');
            const std::string_view column = line.substr(0, tab);
            bindColumn(statement, index, column);
            // The file path is the first column of every table but DownloadChunkStatus's id.
            if ((index == 1 && table != 'D') || (index == 2 && table == 'D')) paths.emplace(column);
            line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        }
        sqlite3_step(statement);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardEngineLogDownTo(VESK_LOG_LEVEL_ERROR);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/resume-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto clock = [] { return kNow; };
    const std::string path =
        folder + "/" + vesk::SqliteResumeCache::DATABASE_NAME + vesk::SqliteResumeCache::DATABASE_EXTENSION;
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
    {
        // A fresh database with the cache's own tables and version row.
        vesk::SqliteResumeCache made(folder.c_str(), true, clock, std::chrono::milliseconds(0));
        if (made.getDatabaseCouldNotOpen()) std::abort();
    }
    const std::set<std::string> paths = writeRows(path, std::string_view(reinterpret_cast<const char*>(data), size));

    vesk::SqliteResumeCache cache(folder.c_str(), false, clock, std::chrono::milliseconds(0));
    if (cache.getDatabaseCouldNotOpen()) return 0;
    for (const std::string& filePath : paths) {
        vesk::UploadCacheData record;
        cache.getResponse(filePath, record);
        long time = 0;
        cache.getUploadedDate(filePath, time);
        std::string md5;
        cache.getMd5Sum(filePath, md5);
        std::set<int> chunks;
        cache.getChunksUploaded(filePath, chunks);
        std::vector<std::pair<int, std::string>> etags;
        cache.getUploadedChunksEtags(filePath, etags);
        (void)cache.isFilePartiallyDownloaded(filePath);
        std::set<uint64_t> firstBytes;
        (void)cache.getFirstBytesDownlaodedChunks(filePath, "e", firstBytes);
        (void)cache.insertUploadedChunkEtag(filePath, 1, "e", nullptr);
        (void)cache.storeDownloadedChunkDetails(filePath, "e", 0);
    }
    cache.clearOutdatedCache();
    for (const std::string& filePath : paths) {
        (void)cache.deleteFromCacheUpload(filePath, nullptr);
        (void)cache.deleteFromCacheDownload(filePath);
    }
    return 0;
}
