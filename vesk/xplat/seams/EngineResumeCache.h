#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/seams/UploadCacheData.h"

namespace vesk {

class VeskError;

// The output file a download's records describe, as it was after the synchronisation that made
// their bytes durable: another file at the path, or the same file written since (by a run that
// could not reach the records), has another state.
struct DownloadFileState {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    // The modification time, in nanoseconds since 1970.
    int64_t modified = 0;
};

// What a download's chunk records were made for: they describe the file only while the same
// resource answers with the same total, under the same validators, and the file is as they left
// it.
struct DownloadRecordKey {
    // The URL that answered the download (after redirects), with the query it was sent with and
    // the parameters the client added (they name the resource). Never logged.
    std::string url;
    // The resource's ETag together with the chunk size the records were made with.
    std::string eTag;
    // The resource's length in bytes.
    uint64_t total = 0;
    // The resource's Last-Modified; empty when it gave none.
    std::string lastModified;
    // The file: when records are asked for, as it is now; when they are stored, as it is after
    // the synchronisation that made them durable.
    DownloadFileState file;
};

// One chunk record of a download: where the chunk starts, and the digest of its bytes as the
// download wrote them (ChunkDigest's text); empty for a record made without one, which only a file
// exactly as its records noted it vouches for.
struct DownloadedChunk {
    uint64_t firstByte = 0;
    std::string digest;
};

// The records a resumed download may take up (getChunkRecords).
struct DownloadRecords {
    std::vector<DownloadedChunk> chunks;
    // The file's length and modification time are those noted with the records: every chunk is
    // taken as it is. Otherwise the file is the same one but was written since, the chunks are
    // only those with a digest, and each counts only once the file's bytes match it.
    bool fileAsNoted = false;
};

// The engine's resume database, as the engine and its transfers use it: what a chunked upload
// needs to go on after the process ended (the initialise response, the file's MD5, the time of the
// initialisation, one receipt per acknowledged part) and what a chunked download needs (the
// resource's ETag and the first byte of every chunk written). SqliteResumeCache implements it;
// the engine holds one per engine and hands it out through getResumeCache(), which is empty when
// the engine has none (no base folder, or the database could not be opened). A transfer asks once
// and keeps the shared pointer for its life.
//
// Keys: an upload's rows hang off its file path and destination (one initialise row per pair, any
// number of part receipts); a download's rows are keyed by its output file path. Paths are
// compared as given, so callers pass the same absolute path every time.
//
// Threads: every operation may be called from any thread at any time, also while another thread
// runs one; each statement runs whole under the cache's own recursive mutex.
// Locks: the cache's mutex is the innermost lock: a caller may hold its own locks (the cloud
// provider holds its part-list mutex while it stores a receipt), and the cache takes none of the
// caller's. Log lines and assertions raised under the cache's mutex are handed on when the cache's
// outermost section on that thread ends.
// Callbacks: the cache calls no client callback; it logs and asserts only.
// Lifetime: shared by the engine and every transfer that asked for it; it closes its database when
// the last holder lets go. Nothing it returns refers to its own storage.
//
// Failures: no operation throws for a database failure or for a bad stored value. Every operation
// that names a path first checks it (and the ETag where it takes one, and the response for
// insertResponse): an empty one, or a database that is not open, logs "Constraints not passed: ..."
// at ERROR and returns without touching the database. A read that fails answers as if no row had
// been found; a stored value that is not what its column should hold (NULL, or text where a number
// belongs, written by another program) is skipped with a WARN line. A write that fails is logged at
// ERROR with SQLite's status and message and answers false; the operations that take an error
// pointer also store VESK_ERROR_SQLITE_OPERATION with that message through it when the
// pointer is not null. Nothing is retried, but every statement waits a while for a database that
// another connection holds busy.
class EngineResumeCache {
public:
    virtual ~EngineResumeCache() = default;

    // True when the database could not be opened; such a cache refuses every operation.
    virtual bool getDatabaseCouldNotOpen() = 0;

    // Removes entries older than five days (uploads by the time of their initialisation, downloads
    // by their output file's modification time, downloads whose file is gone), at most once every
    // 432000 seconds however many threads call it; the opening of the database counts as a
    // clearing. The chunked transfers call it when they are made.
    virtual void clearOutdatedCacheTimer() = 0;

    // --- Uploads ---
    // An upload's rows are keyed by its file and its destination (UploadRowKey): the operations
    // below see only the rows of that key. The key's path is checked like any path; an empty
    // destination is a key of its own.

    // Removes the key's initialise row and with it every part receipt. No row: nothing happens,
    // true. False (and VESK_ERROR_SQLITE_OPERATION through `error`) when the delete failed.
    virtual bool deleteFromCacheUpload(const UploadRowKey& key, std::shared_ptr<VeskError>* error = nullptr) = 0;
    // Stores the initialise response, its cloud provider, the part size and the file's MD5,
    // stamped with the current time. `data.response` must not be empty. A second insert for the
    // same key fails (VESK_ERROR_SQLITE_OPERATION): delete the old row first.
    virtual bool insertResponse(const UploadRowKey& key, const UploadCacheData& data, const std::string& md5Sum,
                                std::shared_ptr<VeskError>* error) = 0;
    // Fills `data` from the key's row (a part size the row does not hold comes back as 0). A row
    // five days old or older is removed instead and the fields come back empty. Without a row (or
    // when the read fails) `data` is left as it was.
    virtual void getResponse(const UploadRowKey& key, UploadCacheData& data) = 0;
    // The time the row was written, in seconds since 1970; 0 when there is no row or the stored
    // time cannot be read.
    virtual void getUploadedDate(const UploadRowKey& key, long& time) = 0;
    // The stored MD5, exactly as given to insertResponse; empty when there is none.
    virtual void getMd5Sum(const UploadRowKey& key, std::string& md5Sum) = 0;
    // Adds the part numbers of the stored receipts to `chunks` (nothing is removed from it).
    virtual void getChunksUploaded(const UploadRowKey& key, std::set<int>& chunks) = 0;
    // Stores one part's receipt (the S3 ETag or the Azure block id). Fails with
    // VESK_ERROR_SQLITE_OPERATION when the key has no initialise row or the part number is already
    // stored for it.
    virtual bool insertUploadedChunkEtag(const UploadRowKey& key, const int& partNumber, const std::string& eTag,
                                         std::shared_ptr<VeskError>* error) = 0;
    // Appends one (part number, receipt) pair per stored receipt, in the database's order.
    virtual void getUploadedChunksEtags(const UploadRowKey& key, std::vector<std::pair<int, std::string>>& etags) = 0;

    // --- Downloads ---

    // True when chunks are recorded for the file and the file exists and is not empty. A file that
    // is missing or empty drops its records, and the answer is false.
    virtual bool isFilePartiallyDownloaded(const std::string& filePath) = 0;
    // Adds to `firstBytes` the first byte of every chunk recorded under this ETag, and answers
    // true; false only when the inputs are refused. The records are dropped, and nothing is added,
    // when the file is missing or empty, when a recorded chunk starts at or past the file's end
    // (the file was truncated or made anew), or when chunks are recorded only under another ETag
    // (the resource changed). An empty answer therefore means: start the download from the top.
    virtual bool getFirstBytesDownlaodedChunks(const std::string& filePath, const std::string& eTag,
                                               std::set<uint64_t>& firstBytes) = 0;
    // Records a chunk written at `firstByte`, under the resource's ETag. Call it only once the
    // chunk's bytes are in the file. False when the insert failed (logged; no error object).
    virtual bool storeDownloadedChunkDetails(const std::string& filePath, const std::string& eTag,
                                             const uint64_t& firstByte) = 0;
    // Records several chunks at once, each by its first byte, under the resource's ETag: one
    // database transaction, so all of them are recorded or none is. Call it only once every one
    // of their bytes is in the file and synchronised with the disk. An empty list records nothing
    // and answers true. False when the inputs are refused or the insert failed (logged).
    virtual bool storeDownloadedChunks(const std::string& filePath, const std::string& eTag,
                                       const std::vector<uint64_t>& firstBytes) = 0;
    // The forms of the two above that name what the records were made for and the file they
    // describe, without digests. A row counts only when its URL, ETag, total and Last-Modified all
    // equal the key's, and the file's state noted with it equals the key's file; rows written
    // without them (by earlier versions, or by the forms above) never do. The records
    // are dropped, and nothing is added, when the file is missing or empty or when the file has
    // rows but none of them matches. Unlike the form above, a matching chunk is not checked
    // against the file's length: the caller, which knows the chunk size, checks each one. The
    // key's ETag must not be empty.
    virtual bool getDownloadedChunks(const std::string& filePath, const DownloadRecordKey& key,
                                     std::set<uint64_t>& firstBytes) = 0;
    // Records the chunks under the key, and notes the key's file state for every record of the
    // file, in one transaction; an empty list only notes the state (the file was synchronised
    // again without a new chunk). False when the inputs are refused or the write failed (logged).
    virtual bool storeDownloadedChunks(const std::string& filePath, const DownloadRecordKey& key,
                                       const std::vector<uint64_t>& firstBytes) = 0;
    // The records of the file made for the key's resource (URL, ETag, total, Last-Modified) and
    // for the key's file (device and inode). When the file's length and modification time are
    // also those noted, every such record comes back with `fileAsNoted`; when they differ (the
    // file was written since its last records: a process killed while it wrote, another writer)
    // only the records with a digest come back, for the caller to check against the file and keep
    // with replaceChunkRecords. The records are dropped, and nothing is added, when the file is
    // missing or empty or when none comes back. The key's ETag must not be empty.
    virtual bool getChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                                 DownloadRecords& records) = 0;
    // As storeDownloadedChunks with a key, each chunk with its digest.
    virtual bool storeChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                                   const std::vector<DownloadedChunk>& chunks) = 0;
    // Replaces every record of the file with these chunks, noted with the key's file, in one
    // transaction: what a resume keeps after checking the records of a changed file.
    virtual bool replaceChunkRecords(const std::string& filePath, const DownloadRecordKey& key,
                                     const std::vector<DownloadedChunk>& chunks) = 0;
    // Removes every chunk record of the file. False when the delete failed (logged).
    virtual bool deleteFromCacheDownload(const std::string& filePath) = 0;
};

}  // namespace vesk
