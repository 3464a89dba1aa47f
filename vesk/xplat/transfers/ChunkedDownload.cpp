#include "vesk/xplat/transfers/ChunkedDownload.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/OwnThreadMark.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/scheduling/LocalWork.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/VeskEngine.h"
#include "vesk/xplat/transfers/FileReadBack.h"

namespace vesk {

namespace {

const char kNeverResumedSuffix[] = ".kvxtmp";
// The platform status of a network that went down: the partial file is kept for a later try.
constexpr vesk_error kNetworkDownError = static_cast<vesk_error>(VESK_ERROR_PLATFORM_BASE + 50);
constexpr uint64_t kProbeLength = 2;

std::atomic<uint64_t> gRecordBatchBytes{ChunkRecordBatch::kDefaultByteBound};
std::atomic<int64_t> gRecordBatchDelayMs{ChunkRecordBatch::kDefaultDelay.count()};

// A weak validator may be shared by different bytes of the resource.
bool isWeakETag(const std::string& etag) { return etag.rfind("W/", 0) == 0; }

DownloadFileState stateOfDownloadFile(const PlatformFileOStream::State& state) {
    DownloadFileState file;
    file.device = state.device;
    file.inode = state.inode;
    file.size = state.size;
    file.modified = state.modified;
    return file;
}

}  // namespace

void ChunkedDownload::setRecordBatchBoundsForTest(uint64_t bytes, std::chrono::milliseconds delay) {
    gRecordBatchBytes.store(bytes);
    gRecordBatchDelayMs.store(delay.count());
}

ChunkedDownload::ChunkedDownload(VeskEngine& engine, EngineSharedConnection& connection, std::string url,
                                 vesk_transfer_type type, vesk_priority priority,
                                 std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                                 RangeRequestMaker rangeRequestMaker)
    : ChunkedTransfer(engine, connection, std::move(url), type, priority, std::move(handler), std::move(requestMaker),
                      rangeRequestMaker),
      expectedSize_(-1),
      probeMaker_(std::move(rangeRequestMaker)),
      durability_(makeDurability()) {}

ChunkedDownload::ChunkedDownload(VeskEngine& engine, EngineSharedConnection& connection, std::string url,
                                 std::string filePath, vesk_transfer_type type, vesk_priority priority, long long size,
                                 std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                                 RangeRequestMaker rangeRequestMaker)
    : ChunkedTransfer(engine, connection, std::move(url), type, priority, std::move(handler), std::move(requestMaker),
                      rangeRequestMaker),
      filePath_(std::move(filePath)),
      expectedSize_(size),
      rangeDigests_(std::make_shared<RangeDigests>()),
      probeMaker_(std::move(rangeRequestMaker)),
      durability_(makeDurability()) {
    setAbsoluteFilePath(filePath_);
    resumeCache_ = getResumeCache();
    if (resumeCache_) {
        resumeCache_->clearOutdatedCacheTimer();
    }
    if (!pathMayResume()) {
        return;
    }
    if (isResumabilityAllowed()) {
        const bool partial = resumeCache_->isFilePartiallyDownloaded(filePath_);
        {
            MutexGuard guard(resumeMutex_);
            partiallyDownloaded_ = partial;
            resuming_ = partial;
        }
        if (partial) {
            VESK_LOG_WARN("File is partially downloaded for filepath: %s", filePath_.c_str());
        } else {
            VESK_LOG_WARN("File is not downloaded prior for filepath: %s", filePath_.c_str());
            resumeCache_->deleteFromCacheDownload(filePath_);
        }
    } else {
        VESK_LOG_WARN("File download need not be resumed for filepath: %s", filePath_.c_str());
        if (resumeCache_) {
            resumeCache_->deleteFromCacheDownload(filePath_);
        }
    }
}

ChunkedDownload::~ChunkedDownload() {
    // First: the flusher uses every member below.
    durability_.stop();
    try {
        if (resumeCache_ && pathMayResume()) {
            const bool cancelled = wasCancelled();
            const bool dueToError = wasCancelledDueToError();
            const bool resumable = isResumabilityAllowed();
            if (cancelled && !dueToError && resumable) {
                // Chunks still waiting when no unit's end settled them (engine teardown): the
                // records stay, so they are worth keeping too.
                durability_.flush(false);
            }
            VESK_LOG_WARN("Delete the sqliteResumeTransfer cache for file : %s", filePath_.c_str());
            VESK_LOG_WARN("wasCancelled : %d", cancelled ? 1 : 0);
            VESK_LOG_WARN("wasCancelledDueToError : %d", dueToError ? 1 : 0);
            VESK_LOG_WARN("isResumabilityAllowed : %d", resumable ? 1 : 0);
            // A download the client cancelled keeps its records for a later run.
            if (!(cancelled && !dueToError && resumable)) {
                resumeCache_->deleteFromCacheDownload(filePath_);
            }
        }
    } catch (const std::exception& e) {
        VESK_LOG_ERROR("~ChunkedDownload() - Unexpected exception caught: %s", e.what());
    } catch (...) {
        VESK_LOG_ERROR("~ChunkedDownload() - Unexpected exception caught.");
    }
}

void ChunkedDownload::setSourceRange(VeskRange range) {
    setRequestRange(range);
    keptStatus_.store(206);
}

// ---- Policies -----------------------------------------------------------------------------------

bool ChunkedDownload::chunkingAllowedFor(uint64_t rangeLength, bool sizeKnown) {
    const vesk_configuration* configuration = getEngine().getConfiguration();
    const uint64_t chunkSize = configuration->chunkSize;
    if (rangeLength > 0 && rangeLength < chunkSize) {
        return false;
    }
    if (sizeKnown && rangeLength == 0) {
        return false;
    }
    switch (getTransferType()) {
        case VESK_TRANSFER_TYPE_CHUNKED:
            return true;
        case VESK_TRANSFER_TYPE_DEFAULT:
            return configuration->chunkedDownload == 1;
        default:
            return false;
    }
}

bool ChunkedDownload::isChunkingAllowed() { return chunkingAllowedFor(getRequestRange().length, false); }

bool ChunkedDownload::computeChunkingEnabled(bool sizeKnown) {
    return chunkingAllowedFor(getRequestRange().length, sizeKnown);
}

bool ChunkedDownload::pathMayResume() const {
    return !filePath_.empty() && !boost::algorithm::ends_with(filePath_, kNeverResumedSuffix);
}

bool ChunkedDownload::isResumabilityAllowed() {
    return pathMayResume() && computeChunkingEnabled(false) &&
           getEngine().getConfiguration()->resumableTransfers == 1 && resumeCache_ != nullptr;
}

bool ChunkedDownload::isResumabilityAllowedWithFileSize() {
    return pathMayResume() && computeChunkingEnabled(true) && getEngine().getConfiguration()->resumableTransfers == 1 &&
           resumeCache_ != nullptr;
}

vesk_chunk_type ChunkedDownload::getChunkType() {
    return isChunkingAllowed() ? VESK_CHUNK_TYPE_CHUNK : VESK_CHUNK_TYPE_SERIAL;
}

bool ChunkedDownload::isCancellable() {
    const TRANSFER_STATE state = getState();
    return state != TRANSFER_STATE_FINISHING && state != TRANSFER_STATE_FINISHED;
}

void ChunkedDownload::setIntermediateStatus(vesk_http_status status) {
    int kept = keptStatus_.load();
    while (kept == 0 || (status != 0 && status < kept)) {
        if (keptStatus_.compare_exchange_weak(kept, status)) {
            return;
        }
    }
}

vesk_http_status ChunkedDownload::getCompletionStatus() {
    const int kept = keptStatus_.load();
    return kept == 206 && !isRangeTransfer() ? 200 : kept;
}

// ---- Resume records -----------------------------------------------------------------------------

std::optional<DownloadRecordKey> ChunkedDownload::resumeKey() {
    const std::string etag = getEtag();
    if (etag.empty() || isWeakETag(etag) || !totalKnown_.load()) {
        return std::nullopt;
    }
    DownloadRecordKey key;
    // A record says "this chunk's bytes are in the file" only for the chunk size it was made with,
    // and only for the resource it came from: two resources may share an ETag.
    key.eTag = etag + "|chunk=" + std::to_string(getEngine().getConfiguration()->chunkSize);
    {
        MutexGuard guard(resumeMutex_);
        key.url = answeringUrl_.empty() ? getUrl() : answeringUrl_;
    }
    key.total = total_.load();
    key.lastModified = getLastModified();
    return key;
}

bool ChunkedDownload::lookUpResumeRecords() {
    std::optional<DownloadRecordKey> key = resumeKey();
    std::shared_ptr<PlatformFileOStream> file;
    {
        MutexGuard guard(resumeMutex_);
        if (chunkEntriesLoaded_ || !resuming_) {
            return false;
        }
        chunkEntriesLoaded_ = true;
        file = outputFile_;
    }
    DownloadRecords records;
    PlatformFileOStream::State state;
    const bool looked = key && resumeCache_ != nullptr && file != nullptr && file->state(state);
    if (looked) {
        key->file = stateOfDownloadFile(state);
        resumeCache_->getChunkRecords(filePath_, *key, records);
        VESK_LOG_WARN("%ld chunks that are already downloaded for filepath %s, etag %s",
                      static_cast<long>(records.chunks.size()), filePath_.c_str(), getEtag().c_str());
    }
    auto check = std::make_shared<RecordCheck>();
    if (looked && !records.chunks.empty()) {
        uint64_t size = state.size;
        if (size > key->total) {
            // Bytes past the resource's end would stay behind the last chunk in the completed file.
            std::string errorText;
            const vesk_error cut = VESKUtils::cutOutputFile(*file, key->total, errorText);
            if (cut != VESK_ERROR_NONE) {
                notifyError(VeskError::MakeShared(cut, errorText));
                return false;
            }
            size = key->total;
        }
        check->key = *key;
        check->fileAsNoted = records.fileAsNoted;
        check->recorded = records.chunks.size();
        // A chunk counts only when all of its bytes are still in the file: one that was cut (or lies
        // past the end) is fetched again.
        const uint64_t chunkSize = getEngine().getConfiguration()->chunkSize;
        for (const DownloadedChunk& chunk : records.chunks) {
            const uint64_t start = chunk.firstByte;
            if (start < key->total && start + std::min(chunkSize, key->total - start) <= size) {
                check->chunks.push_back(chunk);
            }
        }
    }
    const bool readBackOwed = std::any_of(check->chunks.begin(), check->chunks.end(),
                                          [&](const DownloadedChunk& chunk) { return needsReadBack(*check, chunk); });
    if (readBackOwed) {
        MutexGuard guard(resumeMutex_);
        recordCheck_ = std::move(check);
        return true;
    }
    takeUpRecordedChunks(*check);
    return false;
}

bool ChunkedDownload::needsReadBack(const RecordCheck& check, const DownloadedChunk& chunk) {
    // A file written since its records must still hold each chunk's bytes; a record without a
    // digest is taken as the file holds it, and its digest is taken now for the end's proof.
    return !check.fileAsNoted || chunk.digest.empty();
}

bool ChunkedDownload::readBackRecordedChunks(RecordCheck& check, const PlatformFileOStream& file,
                                             const std::function<bool()>& stopAsked) {
    const uint64_t chunkSize = getEngine().getConfiguration()->chunkSize;
    const uint64_t total = check.key.total;
    std::vector<FileReadBack::Extent> extents;
    std::vector<size_t> owners;
    for (size_t i = 0; i < check.chunks.size(); ++i) {
        if (needsReadBack(check, check.chunks[i])) {
            const uint64_t start = check.chunks[i].firstByte;
            extents.push_back(FileReadBack::Extent{start, std::min(chunkSize, total - start)});
            owners.push_back(i);
        }
    }
    std::vector<std::optional<std::string>> read(check.chunks.size());
    const bool done = FileReadBack::readBack(
        file, extents, [&] { return stopAsked() || isPausing() || wasCancelled(); },
        [&](size_t index, const std::optional<std::string>& digest) {
            read[owners[index]] = digest;
            return true;
        },
        FileReadBack::lanesFor(extents.size() * chunkSize), readBackLane());
    if (done) {
        MutexGuard guard(resumeMutex_);
        check.read = std::move(read);
        check.readBack = true;
    }
    return done;
}

void ChunkedDownload::takeUpRecordedChunks(const RecordCheck& check) {
    const uint64_t chunkSize = getEngine().getConfiguration()->chunkSize;
    const uint64_t total = check.key.total;
    std::vector<DownloadedChunk> proven;
    std::vector<RangeDigests::Extent> whole;
    {
        MutexGuard guard(resumeMutex_);
        for (size_t i = 0; i < check.chunks.size(); ++i) {
            const DownloadedChunk& chunk = check.chunks[i];
            std::string digest = chunk.digest;
            if (needsReadBack(check, chunk)) {
                const std::optional<std::string>& read = i < check.read.size() ? check.read[i] : std::nullopt;
                if (!read || (!chunk.digest.empty() && *read != chunk.digest)) {
                    continue;
                }
                digest = *read;
                if (!check.fileAsNoted) {
                    proven.push_back(chunk);
                }
            }
            const uint64_t start = chunk.firstByte;
            whole.push_back(RangeDigests::Extent{start, std::min(chunkSize, total - start), std::move(digest)});
        }
    }
    std::shared_ptr<PlatformFileOStream> file = getOutputFile();
    PlatformFileOStream::State now;
    if (!check.fileAsNoted && !whole.empty() && file != nullptr && file->state(now)) {
        VESK_LOG_INFO("%zu of %zu recorded chunks still hold their bytes for filepath: %s", proven.size(),
                      check.recorded, filePath_.c_str());
        // The records of chunks that no longer hold their bytes must not outlive this check.
        DownloadRecordKey key = check.key;
        key.file = stateOfDownloadFile(now);
        resumeCache_->replaceChunkRecords(filePath_, key, proven);
    }
    if (whole.empty()) {
        VESK_LOG_INFO("File modified for filepath: %s", filePath_.c_str());
        {
            MutexGuard guard(resumeMutex_);
            resuming_ = false;
        }
        // Whatever the kept file holds, no record vouches for it: the download writes from byte 0
        // into it, and bytes of what it held before would stay past the end of what it writes.
        recreateOutputFile();
        return;
    }
    for (RangeDigests::Extent& extent : whole) {
        // The end proves these chunks by the digests their records vouched for.
        rangeDigests_->put(extent.firstByte, extent.length, std::move(extent.digest));
    }
    MutexGuard guard(resumeMutex_);
    for (const RangeDigests::Extent& extent : whole) {
        downloadedChunkStarts_.insert(extent.firstByte);
    }
    recordsKept_ = true;
}

DownloadDurability ChunkedDownload::makeDurability() {
    return DownloadDurability([this] { return synchroniseOutputFile(); },
                              [this](const std::vector<uint64_t>& firstBytes) { storeChunkRecords(firstBytes); },
                              [this](const std::shared_ptr<VeskError>& error) { notifyError(error); },
                              [this] { return getAsyncToken(); }, gRecordBatchBytes.load(),
                              std::chrono::milliseconds(gRecordBatchDelayMs.load()), steadyClockMilliseconds(),
                              // The flusher logs and records: a thread the engine's teardown waits for.
                              OwnThreadMark::starterFor(static_cast<const VeskEngine*>(&getEngine())));
}

void ChunkedDownload::noteChunkDone(uint64_t firstByte, uint64_t length) {
    if (filePath_.empty()) {
        return;
    }
    durability_.noteWritten();
    {
        MutexGuard guard(resumeMutex_);
        if (!downloadedChunkStarts_.insert(firstByte).second) {
            return;
        }
    }
    durability_.noteChunk(firstByte, length);
}

DownloadDurability::Synchronisation ChunkedDownload::synchroniseOutputFile() {
    DownloadDurability::Synchronisation synchronised;
    if (hasError()) {
        // The download ends with its error: its records and (mostly) its file go.
        synchronised.abandoned = true;
        return synchronised;
    }
    std::shared_ptr<PlatformFileOStream> file;
    {
        MutexGuard guard(resumeMutex_);
        file = outputFile_;
    }
    if (file == nullptr) {
        return synchronised;
    }
    synchronised.error = VESKUtils::synchroniseOutputFile(*file, synchronised.errorText);
    if (synchronised.error == VESK_ERROR_NONE && !file->isAtPath(filePath_)) {
        // The chunks went into the file this download made; the path no longer names it, so the
        // download cannot say the file at the path is the resource.
        synchronised.error = VESK_ERROR_INVALID_OUTPUT_FILE;
        synchronised.errorText = replacedOrRemovedText();
    }
    PlatformFileOStream::State state;
    if (synchronised.error == VESK_ERROR_NONE && file->state(state)) {
        synchronisedFile_ = stateOfDownloadFile(state);
    }
    if (synchronised.error != VESK_ERROR_NONE) {
        VESK_LOG_ERROR("ChunkedDownload %lu: the output file could not be synchronised: %s", getAsyncToken(),
                       synchronised.errorText.c_str());
    }
    return synchronised;
}

void ChunkedDownload::storeChunkRecords(const std::vector<uint64_t>& firstBytes) {
    std::optional<DownloadRecordKey> key = resumeKey();
    if (!key || !isResumabilityAllowed()) {
        return;
    }
    {
        MutexGuard guard(resumeMutex_);
        if (firstBytes.empty() && !recordsKept_) {
            // No record of the file to bring up to date.
            return;
        }
        recordsKept_ = true;
    }
    key->file = synchronisedFile_;
    // Each chunk with the digest its sink took of the bytes as it wrote them, over the extent a
    // resume checks; a chunk written otherwise (a whole answer) has none, and counts only while the
    // file is exactly as its records noted it.
    const uint64_t chunkSize = getEngine().getConfiguration()->chunkSize;
    std::vector<DownloadedChunk> chunks;
    chunks.reserve(firstBytes.size());
    for (const uint64_t firstByte : firstBytes) {
        const uint64_t length = firstByte < key->total ? std::min(chunkSize, key->total - firstByte) : 0;
        chunks.push_back(DownloadedChunk{firstByte, rangeDigests_ ? rangeDigests_->find(firstByte, length) : ""});
    }
    resumeCache_->storeChunkRecords(filePath_, *key, chunks);
}

void ChunkedDownload::settleBeforeRestLocked() {
    stateMutex().assertHeld();
    durability_.flush();
}

bool ChunkedDownload::recreateOutputFile() {
    std::string errorText;
    vesk_error created = VESK_ERROR_NONE;
    durability_.replaceFile([&] {
        std::shared_ptr<PlatformFileOStream> file;
        {
            MutexGuard guard(resumeMutex_);
            file = outputFile_;
        }
        if (file != nullptr) {
            // Through the download's own descriptor: a file that has taken the path since is not
            // this download's to empty.
            created = VESKUtils::cutOutputFile(*file, 0, errorText);
        } else {
            created = VESKUtils::openOutputFile(filePath_, false, errorText, file);
        }
        {
            MutexGuard guard(resumeMutex_);
            if (created == VESK_ERROR_NONE) {
                keepOutputFileLocked(file);
            }
            downloadedChunkStarts_.clear();
            recordsKept_ = false;
            recordCheck_.reset();
            fileProven_ = false;
        }
        if (rangeDigests_) {
            rangeDigests_->clear();
        }
        // Records of bytes that are no longer in the file must not survive it.
        if (resumeCache_ && pathMayResume()) {
            resumeCache_->deleteFromCacheDownload(filePath_);
        }
    });
    if (created != VESK_ERROR_NONE) {
        notifyError(VeskError::MakeShared(created, errorText));
        return false;
    }
    return true;
}

void ChunkedDownload::keepOutputFileLocked(std::shared_ptr<PlatformFileOStream> file) {
    resumeMutex_.assertHeld();
    VESKUtils::FileIdentity identity;
    if (file != nullptr && file->fileIdentity(identity.device, identity.inode)) {
        outputFileMade_ = identity;
    }
    outputFile_ = std::move(file);
}

std::shared_ptr<PlatformFileOStream> ChunkedDownload::getOutputFile() {
    MutexGuard guard(resumeMutex_);
    return outputFile_;
}

std::shared_ptr<RangeDigests> ChunkedDownload::getRangeDigests() { return rangeDigests_; }

// ---- Hand-out -----------------------------------------------------------------------------------

Work* ChunkedDownload::getNextWorkForState() {
    switch (getState()) {
        case TRANSFER_STATE_INIT:
            invokeVeskAssert(getActiveWorkCount() == 0, "this->getActiveWorkCount() == 0");
            return createWorkForInit();
        case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK:
            return createWorkForRecordCheck();
        case TRANSFER_STATE_TRANSFERRING_CHUNKS:
            return createWorkForNextChunk();
        case TRANSFER_STATE_FINALISING:
            return createWorkForProof();
        default: {
            Work* work = nullptr;
            setStateLocked(createWorkForBadState(work));
            return work;
        }
    }
}

Work* ChunkedDownload::createWorkForInit() {
    bool resuming = false;
    {
        MutexGuard guard(resumeMutex_);
        resuming = resuming_;
    }
    if (!filePath_.empty()) {
        bool keep = false;
        if (resuming && isResumabilityAllowed()) {
            MutexGuard guard(resumeMutex_);
            keep = outputFile_ != nullptr;
            if (!keep) {
                // Only a regular file is resumed; anything else at the path is refused below.
                std::shared_ptr<PlatformFileOStream> resumed;
                std::string ignored;
                keep = VESKUtils::openOutputFile(filePath_, true, ignored, resumed) == VESK_ERROR_NONE;
                if (keep) {
                    keepOutputFileLocked(std::move(resumed));
                }
            }
        }
        if (!keep && !recreateOutputFile()) {
            setStateLocked(TRANSFER_STATE_FINISHING);
            return nullptr;
        }
    }
    totalKnown_.store(false);
    {
        // A new first answer says anew which URL answers, unless blocks of an earlier one reached
        // the client: they are that resource's, and no other's may join them.
        MutexGuard guard(resumeMutex_);
        if (!firstAnswerHanded_) {
            answeringUrl_.clear();
        }
        fileProven_ = false;
    }
    // A first request sent again (after a failure the client retried) is answered afresh: what an
    // earlier answer said it would bring (a whole resource to a range that was ignored, say) never
    // arrived, and counting it would end the download with only this answer's bytes.
    forgetDownloadedLength();
    VeskNumberedRange first;
    getFirstByteRange(first);
    const Request::OperationType whole =
        filePath_.empty() ? Request::OP_DOWNLOAD_TO_MEMORY : Request::OP_DOWNLOAD_TO_FILE;
    const Request::OperationType ranged =
        filePath_.empty() ? Request::OP_DOWNLOAD_RANGE_TO_MEMORY : Request::OP_DOWNLOAD_RANGE_TO_FILE;
    const long long chunkSize = static_cast<long long>(getEngine().getConfiguration()->chunkSize);
    const bool small = expectedSize_ <= chunkSize;
    Work* work = nullptr;
    if (wholeRequestOnly_.load()) {
        // A range download asks for its whole range in one request.
        const VeskRange asked = getRequestRange();
        work = isRangeTransfer() ? makeRangeRequest(VESK_HTTP_VERB_GET, getUrl(), ranged, filePath_,
                                                    VeskNumberedRange(asked.startRange, asked.length, 0))
                                 : makeRequest(VESK_HTTP_VERB_GET, getUrl(), whole, filePath_);
    } else if (!resuming && (small || getTransferType() != VESK_TRANSFER_TYPE_CHUNKED)) {
        work = first.startRange == 0 && first.length == 0
                   ? makeRequest(VESK_HTTP_VERB_GET, getUrl(), whole, filePath_)
                   : makeRangeRequest(VESK_HTTP_VERB_GET, getUrl(), ranged, filePath_, first);
    } else {
        VESK_LOG_INFO("Create head request to get file details for filepath: %s", filePath_.c_str());
        probeMade_.store(true);
        // The probe's two bytes are not the client's: its body goes to a handler that reaches no
        // client callback.
        auto discarding =
            std::make_shared<ClientCallbackHandler>(&getEngine(), std::weak_ptr<CallbackRegistry>(), nullptr);
        if (probeMaker_) {
            work = probeMaker_(shared_from_this(), VESK_HTTP_VERB_GET, getUrl(), Request::OP_DOWNLOAD_RANGE_TO_MEMORY,
                               std::string(), VeskNumberedRange(0, kProbeLength, -1), false, discarding);
        }
    }
    if (work != nullptr) {
        setStateLocked(TRANSFER_STATE_WAITING_FOR_INIT);
    }
    return work;
}

Work* ChunkedDownload::createWorkForChunk(const VeskNumberedRange& range) {
    {
        MutexGuard guard(resumeMutex_);
        if (isResumabilityAllowed() && downloadedChunkStarts_.count(range.startRange) != 0) {
            return nullptr;
        }
        // Bytes written after a proof are not proven by it.
        fileProven_ = false;
    }
    Work* work =
        makeRangeRequest(VESK_HTTP_VERB_GET, getUrl(),
                         filePath_.empty() ? Request::OP_DOWNLOAD_RANGE_TO_MEMORY : Request::OP_DOWNLOAD_RANGE_TO_FILE,
                         filePath_, range);
    if (work == nullptr) {
        // A range dropped here would leave a hole reported as a complete file.
        notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR,
                                          "No request could be made for chunk " + std::to_string(range.chunkNumber)));
    }
    return work;
}

Work* ChunkedDownload::createWorkForNextChunk() {
    Work* work = nullptr;
    VeskNumberedRange range;
    while (work == nullptr && !hasError() && getNextNumberedRange(range)) {
        work = createWorkForChunk(range);
    }
    if (hasError()) {
        setStateLocked(TRANSFER_STATE_FINISHING);
        return work;
    }
    if (hasNumberedRanges()) {
        return work;
    }
    // Every chunk handed out, or (nothing running) every remaining one in the file already: the
    // end of the last unit, or of the empty unit that follows, ends the download as a chunk's end
    // would, through the proof of its file.
    setStateLocked(TRANSFER_STATE_WAITING_CHUNKS);
    return work;
}

Work* ChunkedDownload::createWorkForRecordCheck() {
    std::shared_ptr<RecordCheck> check;
    std::shared_ptr<PlatformFileOStream> file;
    {
        MutexGuard guard(resumeMutex_);
        check = recordCheck_;
        file = outputFile_;
    }
    if (check == nullptr || file == nullptr) {
        return nullptr;
    }
    setStateLocked(TRANSFER_STATE_WAITING_FIRST_CHUNK);
    // The unit holds this download (its parent) for as long as it runs.
    return new LocalWork(shared_from_this(), [this, check, file](const std::function<bool()>& stopAsked) {
        return readBackRecordedChunks(*check, *file, stopAsked);
    });
}

Work* ChunkedDownload::createWorkForProof() {
    setStateLocked(TRANSFER_STATE_WAITING_FINALISE);
    return new LocalWork(shared_from_this(),
                         [this](const std::function<bool()>& stopAsked) { return proveOutputFile(stopAsked); });
}

// ---- Answers ------------------------------------------------------------------------------------

std::optional<uint64_t> ChunkedDownload::contentRangeTotal(const std::string& value, bool& unparsable) {
    unparsable = false;
    const size_t slash = value.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    std::string total = value.substr(slash + 1);
    const size_t begin = total.find_first_not_of(" \t");
    if (begin == std::string::npos || total[begin] == '*') {
        return std::nullopt;
    }
    uint64_t parsed = 0;
    if (!VeskHttpUtils::parseDecimalLength(total, parsed)) {
        unparsable = true;
        return std::nullopt;
    }
    return parsed;
}

void ChunkedDownload::processResponseHeaders(Request* request, const PairList& headers, bool isErrorResponse,
                                             const char* url) {
    if (request != nullptr && VeskHttpUtils::isHttpSuccess(request->lastReceivedStatusCode())) {
        noteAnsweringUrl(request, url);
        noteETagPresence(headers);
    }
    ChunkedTransfer::processResponseHeaders(request, headers, isErrorResponse, url);
    if (request != nullptr && VeskHttpUtils::isHttpSuccess(request->lastReceivedStatusCode()) && filePath_.empty() &&
        !probeMade_.load() && getState() == TRANSFER_STATE_WAITING_FOR_INIT) {
        // A first request sent again (after a weak ETag, or a retry of one that broke off) delivers
        // its offsets again: they must be the bytes of the resource whose blocks the client holds.
        checkAnswerRewritesHandedBytes(request->lastReceivedStatusCode());
        noteFirstAnswerHanded(request);
    }
}

void ChunkedDownload::noteFirstAnswerHanded(Request* request) {
    const std::optional<uint64_t> total = totalKnown_.load() ? std::optional<uint64_t>(total_.load()) : std::nullopt;
    // A 206's blocks stay inside the range asked for; a whole answer's reach the resource's end.
    uint64_t end = std::numeric_limits<uint64_t>::max();
    const VeskNumberedRange* range = request->numberedRange();
    if (request->lastReceivedStatusCode() == 206 && range != nullptr && range->length != 0 &&
        range->length <= end - range->startRange) {
        end = range->startRange + range->length;
    }
    MutexGuard guard(resumeMutex_);
    firstAnswerHanded_ = true;
    if (total) {
        handedTotal_ = total;
    }
    handedEnd_ = std::max(handedEnd_, end);
}

void ChunkedDownload::checkAnswerRewritesHandedBytes(int status) {
    std::optional<uint64_t> handedTotal;
    uint64_t handedEnd = 0;
    {
        MutexGuard guard(resumeMutex_);
        if (!firstAnswerHanded_) {
            return;
        }
        handedTotal = handedTotal_;
        handedEnd = handedEnd_;
    }
    // A total that differs, or one that ends before the blocks handed, is another resource. An
    // answer of the same length rewrites every block the client was handed and nothing past them:
    // under a weak ETag its bytes may differ, but the client then holds its bytes alone.
    // A flag and a value, not an optional: gcc's ThreadSanitizer build takes the optional's value
    // for uninitialised where it is printed below.
    const bool total = totalKnown_.load();
    const uint64_t totalValue = total ? total_.load() : 0;
    if (total && (handedTotal ? totalValue == *handedTotal : totalValue >= handedEnd)) {
        return;
    }
    // Without a total, a strong ETag (or a Last-Modified without an ETag) proves the bytes, as it
    // does for any two answers joined (they are compared as for every answer). A weak one proves
    // nothing: its range answer is followed by one request, whose answer must name a total.
    const std::string etag = getEtag();
    const bool weak = isWeakETag(etag);
    const bool proven = etag.empty() ? !getLastModified().empty() : !weak;
    if (!total && (proven || (weak && status == 206 && !wholeRequestOnly_.load()))) {
        return;
    }
    notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED,
                                      "The resource changed during the download (answered again with a total of " +
                                          (total ? std::to_string(totalValue) : std::string("none")) + " after " +
                                          (handedTotal ? "a total of " + std::to_string(*handedTotal)
                                                       : std::to_string(handedEnd) + " bytes") +
                                          " reached the client)"));
}

void ChunkedDownload::noteAnsweringUrl(Request* request, const char* url) {
    std::string answering = request->answeringURL();
    if (answering.empty()) {
        answering = url != nullptr ? url : getUrl();
    }
    std::string first;
    {
        MutexGuard guard(resumeMutex_);
        if (answeringUrl_.empty()) {
            answeringUrl_ = answering;
            return;
        }
        first = answeringUrl_;
    }
    // Redirects may carry a query of their own to each answer (a signature, say), but bytes from
    // two resources must not end up in one file.
    if (VESKUtils::urlWithoutQuery(answering) != VESKUtils::urlWithoutQuery(first)) {
        notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED,
                                          "The resource changed during the download (answered from " +
                                              VESKUtils::urlWithoutQuery(answering) + ", first from " +
                                              VESKUtils::urlWithoutQuery(first) + ")"));
    }
}

void ChunkedDownload::noteETagPresence(const PairList& headers) {
    const bool carried = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return VeskHttpUtils::isHttpHeader(header.first, "ETag");
    });
    bool first = false;
    {
        MutexGuard guard(resumeMutex_);
        if (!etagPresenceKnown_) {
            etagPresenceKnown_ = true;
            firstCarriedETag_ = carried;
            return;
        }
        first = firstCarriedETag_;
    }
    // An ETag where the first answer had none, or none where it had one, is another version: the
    // comparison of two ETags (or of two Last-Modified without one) cannot see it.
    if (carried != first) {
        notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED,
                                          std::string("The resource changed during the download (") +
                                              (carried ? "an ETag where the first answer had none"
                                                       : "no ETag where the first answer had one") +
                                              ")"));
    }
}

void ChunkedDownload::processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) {
    const int status = request != nullptr ? request->lastReceivedStatusCode() : 0;
    if (!VeskHttpUtils::isHttpSuccess(status)) {
        return;
    }
    const std::string& name = header.first;
    const std::string& value = header.second;
    const bool probeAnswer = probeMade_.load() && getState() == TRANSFER_STATE_WAITING_FOR_INIT;
    if (VeskHttpUtils::isHttpHeader(name, "ETag")) {
        const std::string previous = getEtag();
        if (!previous.empty() && previous != value) {
            // Bytes of two versions of the resource must not end up in one file.
            notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED,
                                              "The resource changed during the download (ETag " + value +
                                                  ", first answered " + previous + ")"));
            return;
        }
        setEtag(value);
        return;
    }
    if (VeskHttpUtils::isHttpHeader(name, "Last-Modified")) {
        const std::string previous = getLastModified();
        if (!previous.empty() && previous != value && getEtag().empty()) {
            // Without an ETag the modification time is all that tells two versions apart.
            notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED,
                                              "The resource changed during the download (Last-Modified " + value +
                                                  ", first answered " + previous + ")"));
            return;
        }
        setLastModified(value);
        return;
    }
    if (VeskHttpUtils::isHttpHeader(name, "Content-Range")) {
        bool unparsable = false;
        const std::optional<uint64_t> total = contentRangeTotal(value, unparsable);
        if (unparsable) {
            VESK_LOG_ERROR("Failed to convert content length value in content-range header: %s, %s", value.c_str(),
                           "not a decimal length");
        }
        if (!totalKnown_.load()) {
            if (total) {
                total_.store(*total);
                totalKnown_.store(true);
                setContentLength(*total);
            } else {
                VESK_LOG_WARN("Download %s failed to process content-range header: %s",
                              VESKUtils::urlWithoutQuery(getUrl()).c_str(), value.c_str());
            }
        } else if (total && *total != total_.load()) {
            notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED,
                                              "The resource's length changed during the download: " + value));
        }
        return;
    }
    if (VeskHttpUtils::isHttpHeader(name, "Content-Length")) {
        uint64_t length = 0;
        if (!VeskHttpUtils::parseDecimalLength(value, length)) {
            return;
        }
        // The length of a 206 body is the length of its range, never the resource's.
        if (!totalKnown_.load() && status == 200) {
            total_.store(length);
            totalKnown_.store(true);
            setContentLength(length);
        }
        // The probe's body is two bytes of the resource, not the part of it that is in place.
        if (!isDownloadedLengthKnown() && !probeAnswer) {
            setDownloadedLength(length);
        }
    }
}

// ---- Hand-back ----------------------------------------------------------------------------------

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::transferInitFinished(Work*) {
    const int status = keptStatus_.load();
    if (probeMade_.load() && status == 200) {
        // The server sent the whole resource to a probe, into a body nobody keeps: the download
        // starts again as one whole request into its destination.
        VESK_LOG_INFO("size changed for filepath: %s", filePath_.c_str());
        return restartAsOneRequest();
    }
    if (status == 206 && !wholeRequestOnly_.load() && isWeakETag(getEtag()) &&
        (probeMade_.load() || !totalKnown_.load() || getRequestRange().length > calculateChunkSize())) {
        // A weak ETag may be shared by other bytes of the resource: it cannot prove that the next
        // answers come from the version this one did, so no two answers are joined.
        VESK_LOG_INFO("ChunkedDownload %lu: weak ETag, the resource is fetched in one request", getAsyncToken());
        return restartAsOneRequest();
    }
    if (isRangeTransfer() && status == 200 && getRequestRange().startRange != 0) {
        return failChunk("A range of the resource was answered with the whole resource");
    }
    if (wholeRequestOnly_.load() && (status == 200 || status == 206)) {
        // The one request asked for everything the download wants: no range is asked after it,
        // since under a weak ETag nothing proves that a later answer's bytes belong to this one's.
        return lastWorkFinished();
    }
    if (status == 206 || (status == 200 && isResumabilityAllowedWithFileSize())) {
        if (!probeMade_.load()) {
            noteChunkDone(getRequestRange().startRange, calculateChunkSize());
        } else if (status == 206) {
            // Only now is the probe's whole answer in: the records must match its total too.
            if (lookUpResumeRecords()) {
                // Their bytes are read back by a unit of its own, with no lock held.
                return TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK;
            }
            if (hasError()) {
                return abortedFinished();
            }
        }
        return goOnAfterFirstAnswer();
    }
    if (status == 200) {
        if (computeChunkingEnabled(true)) {
            if (resumeCache_ == nullptr) {
                VESK_LOG_INFO("Resuming and resuming pointer is null for filepath: %s", filePath_.c_str());
                if (!totalKnown_.load()) {
                    revertToSerial();
                }
                const bool nothingLeft = createWorkAfterFirstRequest();
                return nothingLeft || hasError() ? lastWorkFinished() : TRANSFER_STATE_TRANSFERRING_CHUNKS;
            }
            VESK_LOG_INFO("size changed for filepath: %s", filePath_.c_str());
            return lastWorkFinished();
        }
        VESK_LOG_INFO("size changed for filepath: %s", filePath_.c_str());
        bool partial = false;
        {
            MutexGuard guard(resumeMutex_);
            partial = partiallyDownloaded_;
            partiallyDownloaded_ = false;
            resuming_ = false;
        }
        if (partial) {
            if (!recreateOutputFile()) {
                return abortedFinished();
            }
            return TRANSFER_STATE_INIT;
        }
        return lastWorkFinished();
    }
    return lastWorkFinished();
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::goOnAfterFirstAnswer() {
    if (!totalKnown_.load()) {
        revertToSerial();
    }
    if (!isResumabilityAllowed()) {
        calculateByteRanges(true, !probeMade_.load());
        if (hasError() || !hasNumberedRanges()) {
            return lastWorkFinished();
        }
        return TRANSFER_STATE_TRANSFERRING_CHUNKS;
    }
    const bool nothingLeft = createWorkAfterFirstRequest();
    return nothingLeft || hasError() ? lastWorkFinished() : TRANSFER_STATE_TRANSFERRING_CHUNKS;
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::restartAsOneRequest() {
    {
        MutexGuard guard(resumeMutex_);
        partiallyDownloaded_ = false;
        resuming_ = false;
        chunkEntriesLoaded_ = false;
    }
    probeMade_.store(false);
    wholeRequestOnly_.store(true);
    if (!filePath_.empty() && !recreateOutputFile()) {
        return abortedFinished();
    }
    return TRANSFER_STATE_INIT;
}

bool ChunkedDownload::createWorkAfterFirstRequest() {
    bool firstChunkDone = !probeMade_.load();
    if (!firstChunkDone) {
        MutexGuard guard(resumeMutex_);
        firstChunkDone = downloadedChunkStarts_.count(0) != 0;
    }
    if (!firstChunkDone) {
        VESK_LOG_INFO("First chunk not downloaded for filepath: %s", filePath_.c_str());
        calculateByteRanges(true, false);
        // Emptying the file also forgets every chunk recorded for it: none of them is in it now.
        recreateOutputFile();
        return false;
    }
    VESK_LOG_INFO("First chunk already successfully downloaded for filepath: %s", filePath_.c_str());
    calculateByteRanges(true, true);
    return !hasNumberedRanges();
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::failChunk(const std::string& why) {
    VESK_LOG_ERROR("ChunkedDownload %lu: %s", getAsyncToken(), why.c_str());
    notifyError(VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED, why));
    return abortedFinished();
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::finishedChunks() {
    if (hasNumberedRanges()) {
        return TRANSFER_STATE_TRANSFERRING_CHUNKS;
    }
    if (getActiveWorkCount() <= 1) {
        VESK_LOG_INFO("all chunks downloaded for filepath: %s", filePath_.c_str());
        return lastWorkFinished();
    }
    return TRANSFER_STATE_WAITING_CHUNKS;
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::chunkFinished(Work* work) {
    if (auto* request = dynamic_cast<Request*>(work)) {
        const int status = work->lastReceivedStatusCode();
        const VeskNumberedRange* range = request->numberedRange();
        if (status != 206) {
            // A server that ignored the range (200) or no longer has it (416) wrote nothing of it.
            return failChunk("Chunk " + std::to_string(range != nullptr ? range->chunkNumber : -1) +
                             " was answered with status " + std::to_string(status) + " instead of 206");
        }
        if (range != nullptr) {
            noteChunkDone(range->startRange, range->length);
        }
    }
    return finishedChunks();
}

void ChunkedDownload::unitEnded(Work* work) {
    // Here the chunk's own worker runs with no lock held. chunkFinished, under the scheduler's
    // work mutex, notes a chunk this skips; a chunk noted here is not noted again.
    auto* request = dynamic_cast<Request*>(work);
    if (request == nullptr || filePath_.empty()) {
        return;
    }
    durability_.noteWritten();
    const VeskNumberedRange* range = request->numberedRange();
    const TRANSFER_STATE state = getState();
    if (range == nullptr || (state != TRANSFER_STATE_TRANSFERRING_CHUNKS && state != TRANSFER_STATE_WAITING_CHUNKS)) {
        return;
    }
    // Only a complete range is answered 206 without an error: a short body is an error of the
    // request.
    if (work->lastReceivedError() != VESK_ERROR_NONE || work->lastReceivedStatusCode() != 206 || hasError() ||
        wasCancelled() || hasAcceptedRetry(work)) {
        return;
    }
    noteChunkDone(range->startRange, range->length);
    if (!hasNumberedRanges() && getActiveWorkCount() <= 1) {
        // The last chunk: the synchronisation the end needs starts now on the flusher, while the
        // proof of the file reads it back, rather than under the locks its onFinish holds, where it
        // would stall every other transfer's workers. The proof's own flush waits for it.
        durability_.flushSoon();
    }
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::firstChunkFinished() {
    // The read-back of the recorded chunks ended (a unit stopped while pausing is rolled back and
    // runs again; one stopped otherwise leaves the download with its error or cancellation).
    std::shared_ptr<RecordCheck> check;
    {
        MutexGuard guard(resumeMutex_);
        if (recordCheck_ != nullptr && recordCheck_->readBack) {
            check = std::move(recordCheck_);
        }
    }
    if (check == nullptr) {
        return hasErrorOrWasCancelled() ? abortedFinished() : TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK;
    }
    takeUpRecordedChunks(*check);
    if (hasError()) {
        return abortedFinished();
    }
    return goOnAfterFirstAnswer();
}

std::optional<ChunkedTransfer::TRANSFER_STATE> ChunkedDownload::stepBeforeCompletionLocked() {
    if (filePath_.empty()) {
        return std::nullopt;
    }
    MutexGuard guard(resumeMutex_);
    return fileProven_ ? std::nullopt : std::optional<TRANSFER_STATE>(TRANSFER_STATE_FINALISING);
}

bool ChunkedDownload::proveOutputFile(const std::function<bool()>& stopAsked) {
    std::shared_ptr<PlatformFileOStream> file = getOutputFile();
    if (file == nullptr) {
        notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, "The download has no output file to prove"));
        return true;
    }
    // The extents the sinks wrote and the records vouched for must be the resource's bytes, each
    // once, from the first to the last (the total, or where the body ended when none was named).
    const std::vector<RangeDigests::Extent> extents = rangeDigests_->extents();
    uint64_t end = 0;
    bool covered = true;
    for (const RangeDigests::Extent& extent : extents) {
        covered = covered && extent.firstByte == end && !extent.digest.empty();
        end = extent.firstByte + extent.length;
    }
    const uint64_t total = totalKnown_.load() ? total_.load() : end;
    if (!covered || end != total) {
        notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR,
                                          "The download cannot prove the bytes of " + filePath_ + " from " +
                                              std::to_string(std::min(end, total)) + " on"));
        return true;
    }
    // Growth past the end goes, through the kept descriptor: another writer may have grown the
    // file where it lies, and the cut must reach the disk with the rest.
    PlatformFileOStream::State state;
    if (file->state(state) && state.size > total) {
        std::string errorText;
        const vesk_error cut = VESKUtils::cutOutputFile(*file, total, errorText);
        if (cut != VESK_ERROR_NONE) {
            notifyError(VeskError::MakeShared(cut, errorText));
            return true;
        }
        durability_.noteWritten();
    }
    std::vector<FileReadBack::Extent> toRead;
    toRead.reserve(extents.size());
    for (const RangeDigests::Extent& extent : extents) {
        toRead.push_back(FileReadBack::Extent{extent.firstByte, extent.length});
    }
    std::optional<std::string> failure;
    const bool done = FileReadBack::readBack(
        *file, toRead, [&] { return stopAsked() || isPausing() || wasCancelled(); },
        [&](size_t index, const std::optional<std::string>& digest) {
            const RangeDigests::Extent& extent = extents[index];
            if (!digest) {
                failure = "it ends before byte " + std::to_string(extent.firstByte + extent.length);
            } else if (*digest != extent.digest) {
                failure = "the " + std::to_string(extent.length) + " bytes at " + std::to_string(extent.firstByte) +
                          " are no longer those written there";
            }
            return !failure;
        },
        FileReadBack::lanesFor(total), readBackLane());
    if (!done) {
        return false;
    }
    if (failure) {
        failProof(*failure);
        return true;
    }
    // The proven bytes, and a cut, reach the disk before the completion; a failure is the error.
    durability_.flush();
    if (hasError()) {
        return true;
    }
    if (!file->isAtPath(filePath_)) {
        notifyError(VeskError::MakeShared(VESK_ERROR_INVALID_OUTPUT_FILE, replacedOrRemovedText()));
        return true;
    }
    if (!file->state(state) || state.size != total) {
        failProof("it holds " + std::to_string(state.size) + " bytes, not the resource's " + std::to_string(total));
        return true;
    }
    MutexGuard guard(resumeMutex_);
    fileProven_ = true;
    return true;
}

FileReadBack::StartThread ChunkedDownload::readBackLane() {
    // The lanes read for this engine's download: threads its teardown waits for.
    return OwnThreadMark::starterFor(static_cast<const VeskEngine*>(&getEngine()));
}

std::string ChunkedDownload::replacedOrRemovedText() const {
    return "The output file " + filePath_ + " was replaced or removed during the download";
}

void ChunkedDownload::failProof(const std::string& why) {
    const std::string text = "The output file " + filePath_ + " was changed during the download (" + why + ")";
    VESK_LOG_ERROR("ChunkedDownload %lu: %s", getAsyncToken(), text.c_str());
    notifyError(VeskError::MakeShared(VESK_ERROR_INVALID_OUTPUT_FILE, text));
}

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::lastChunkFinished() { return finishedChunks(); }

ChunkedTransfer::TRANSFER_STATE ChunkedDownload::abortedFinished() {
    // Only the end of the last running unit decides; while handing out work nothing is running.
    if (getActiveWorkCount() == 1 && !filePath_.empty()) {
        const bool cancelledByClient = wasCancelled() && !wasCancelledDueToError();
        const std::shared_ptr<VeskError> error = getLastError();
        std::optional<VESKUtils::FileIdentity> made;
        {
            MutexGuard guard(resumeMutex_);
            made = outputFileMade_;
        }
        if (made && !(cancelledByClient && isResumabilityAllowed()) && error != nullptr &&
            error->getCode() != kNetworkDownError) {
            VESKUtils::deleteOutputFile(filePath_, *made);
        }
    }
    return ChunkedTransfer::abortedFinished();
}

}  // namespace vesk
