/*
 * Uploads a file or a client-supplied body through a state machine whose hooks the ChunkedTransfer
 * base calls. start() reads the server type and the file's size and time, claims the resume rows
 * and builds the framing factory. createInitialWork() then makes either one whole-body request or
 * an initialise request, or reuses an initialise answer from the resume cache.
 * processInitResponse() turns that answer into a serial first part, parallel parts or a serial
 * body, and the part hooks lead to createFinaliseWork(), which rechecks the file before the
 * finalise request. ownsRows_ gates every resume-cache access, and md5Sum_, partSize_ and
 * uploadedParts_ are set before the first part request is made.
 */
#include "vesk/xplat/transfers/ChunkedUpload.h"

#include <exception>
#include <utility>

#include "vesk/mac/DataSources/DatasourcesCrossPlatform.h"
#include "vesk/mac/DataSources/DatasourcesFactory.h"
#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"
#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/VeskEngine.h"
#include "vesk/xplat/transfers/UploadRowClaim.h"

namespace vesk {

namespace {

// Status passed to processInitResponse for an initialise answer taken from the resume cache, and
// in place of a live 413.
constexpr vesk_http_status kAccepted = 202;

}  // namespace

// filePath is copied into filePath_ and rowKey_ in the initialiser list and moved away only in the
// body. getUrl() is usable here because the base class, which took the url, is built first.
ChunkedUpload::ChunkedUpload(VeskEngine& engine, EngineSharedConnection& connection, vesk_http_verb verb,
                             std::string url, std::string filePath, vesk_transfer_type type, vesk_priority priority,
                             std::shared_ptr<ClientCallbackHandler> handler, RequestMaker requestMaker,
                             RangeRequestMaker rangeRequestMaker)
    : ChunkedTransfer(engine, connection, std::move(url), type, priority, std::move(handler), std::move(requestMaker),
                      std::move(rangeRequestMaker)),
      verb_(verb),
      filePath_(filePath),
      rowKey_(filePath, getUrl()) {
    if (std::shared_ptr<EngineResumeCache> cache = getResumeCache()) {
        cache->clearOutdatedCacheTimer();
    }
    setAbsoluteFilePath(std::move(filePath));
}

// Keeps the rows only for a client cancel of a resumable upload whose finalise request was never
// made. For example, a cancel while parts run with resumable transfers on keeps them. A finished
// upload, an error cancel, or any cancel after the finalise request was constructed deletes them.
ChunkedUpload::~ChunkedUpload() {
    try {
        std::shared_ptr<EngineResumeCache> cache = getResumeCache();
        if (!cache || filePath_.empty()) {
            return;
        }
        const bool cancelled = wasCancelled();
        const bool dueToError = wasCancelledDueToError();
        const bool resumable = isResumabilityAllowed();
        const bool finalising = isFinalizationRequestConstructed_.load();
        // An upload that never took the claim, or gave it up after a failed insert, must not
        // delete rows that the holder, or another process, may be using.
        if (!ownsRows_.load()) {
            // The rows, if there are any, are another upload's.
            return;
        }
        if (cancelled && !dueToError && resumable && !finalising) {
            // Kept for a later run that resumes the upload.
            return;
        }
        VESK_LOG_WARN("Delete the sqliteResumeTransfer cache for file : %s", filePath_.c_str());
        VESK_LOG_WARN("wasCancelled : %d", cancelled ? 1 : 0);
        VESK_LOG_WARN("wasCancelledDueToError : %d", dueToError ? 1 : 0);
        VESK_LOG_WARN("isResumabilityAllowed : %d", resumable ? 1 : 0);
        VESK_LOG_WARN("_isFinalizationRequestConstructed : %d", finalising ? 1 : 0);
        cache->deleteFromCacheUpload(rowKey_);
    } catch (const std::exception& e) {
        VESK_LOG_ERROR("~ChunkedUpload() - Unexpected exception caught: %s", e.what());
    } catch (...) {
        VESK_LOG_ERROR("~ChunkedUpload() - Unexpected exception caught.");
    }
}

// Without a configuration nothing resumes. The chunked test also passes for a SERIAL type when
// chunkedUpload is 1, so SERIAL with chunkedUpload=1, resumableTransfers=1 and a cache gives true.
bool ChunkedUpload::isResumabilityAllowed() {
    const vesk_configuration* configuration = getEngine().getConfiguration();
    if (configuration == nullptr) {
        return false;
    }
    const bool chunked = getTransferType() == VESK_TRANSFER_TYPE_CHUNKED || configuration->chunkedUpload == 1;
    return chunked && configuration->resumableTransfers == 1 && getResumeCache() != nullptr;
}

// Can change during the transfer: ownsRows_ becomes true in start() and may drop back to false
// when the initialise answer cannot be stored.
int ChunkedUpload::framingResumability() {
    return !filePath_.empty() && isResumabilityAllowed() && ownsRows_.load() ? 1 : 0;
}

// ---- Questions of the running requests ------------------------------------------------------------

Transfer::PairList ChunkedUpload::getRequestHeaders() {
    // The chunk type comes from the state of the moment, so every request made in a part state
    // gets an empty header list.
    if (getChunkType() == VESK_CHUNK_TYPE_CHUNK) {
        // Parts go to the cloud store, which must not see the client's headers for the service.
        return PairList();
    }
    return Transfer::getRequestHeaders();
}

// The configuration is consulted only at or above the engine's multipart threshold, for CHUNKED
// (always) or DEFAULT (when chunkedUpload is 1). For example, 10 MB against a 5 MB threshold with
// DEFAULT and chunkedUpload=1 gives true. The factory's mayChunkUploads gets the final word either
// way.
bool ChunkedUpload::isChunkingAllowed() {
    bool allowed = false;
    if (getRequestRange().length >= getEngine().getMultipartUploadThreshold()) {
        const vesk_configuration* configuration = getEngine().getConfiguration();
        switch (getTransferType()) {
            case VESK_TRANSFER_TYPE_CHUNKED:
                allowed = true;
                break;
            case VESK_TRANSFER_TYPE_DEFAULT:
                allowed = configuration != nullptr && configuration->chunkedUpload == 1;
                break;
            default:
                allowed = false;
                break;
        }
    }
    if (MimeSourceFactory* factory = getMimeSourceFactory()) {
        allowed = factory->mayChunkUploads(allowed);
    }
    return allowed;
}

// INIT maps to SERIAL like WAITING_SERIAL, and unknown states are logged and also treated as
// serial.
vesk_chunk_type ChunkedUpload::getChunkType() {
    const TRANSFER_STATE state = getState();
    switch (state) {
        case TRANSFER_STATE_INIT:
            return VESK_CHUNK_TYPE_SERIAL;
        case TRANSFER_STATE_WAITING_FOR_INIT:
            return VESK_CHUNK_TYPE_INITIALISE;
        case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK:
        case TRANSFER_STATE_WAITING_FIRST_CHUNK:
        case TRANSFER_STATE_TRANSFERRING_CHUNKS:
        case TRANSFER_STATE_WAITING_CHUNKS:
        case TRANSFER_STATE_TRANSFERRING_LAST_CHUNK:
        case TRANSFER_STATE_WAITING_LAST_CHUNK:
            return VESK_CHUNK_TYPE_CHUNK;
        case TRANSFER_STATE_WAITING_FINALISE:
            return VESK_CHUNK_TYPE_FINALISE;
        case TRANSFER_STATE_WAITING_SERIAL:
            return VESK_CHUNK_TYPE_SERIAL;
        default:
            VESK_LOG_WARN("Unexpected upload state for chunked header selector: %d", static_cast<int>(state));
            return VESK_CHUNK_TYPE_SERIAL;
    }
}

vesk_http_status ChunkedUpload::filterHttpStatus(vesk_http_status status) {
    // Any status from 401 to 598, on any request while the rows are held, drops them so a later
    // run starts afresh. 400 and below, and 599 and above, keep them.
    if (status >= 401 && status <= 598 && ownsRows_.load()) {
        if (std::shared_ptr<EngineResumeCache> cache = getResumeCache()) {
            VESK_LOG_ERROR("HttpRequest not success %d for file %s", static_cast<int>(status), filePath_.c_str());
            cache->deleteFromCacheUpload(rowKey_);
        }
    }
    // Counted for every response, before any rewrite; isCancellable reads this count.
    incrementResponsesFromActiveWork();
    // Only an initialise response may have its status rewritten by the factory.
    if (getState() == TRANSFER_STATE_WAITING_FOR_INIT) {
        if (MimeSourceFactory* factory = getMimeSourceFactory()) {
            return factory->filterUploadInitHttpStatus(status);
        }
    }
    return status;
}

// Cancelling is allowed while no response has arrived for the current request, or while another
// step (a serial last part or a finalise) still follows. For example, WAITING_LAST_CHUNK with
// finalisation needed gives true; without it, true only until the first response. FINISHING and
// FINISHED never allow it.
bool ChunkedUpload::isCancellable() {
    MimeSourceFactory* factory = getMimeSourceFactory();
    const bool finalisationFollows = factory != nullptr && factory->isFinalisationNeeded();
    const bool noResponseYet = getResponsesFromActiveWork() == 0;
    switch (getState()) {
        case TRANSFER_STATE_WAITING_FOR_INIT:
            return (factory != nullptr && factory->initialisationWillCompleteTransfer()) ? true : noResponseYet;
        case TRANSFER_STATE_WAITING_CHUNKS:
            // In the parallel phase, without a later step, cancelling is allowed until every
            // active part has its response.
            if (lastChunkSerial() || finalisationFollows) {
                return true;
            }
            return !haveResponsesForAllActiveWork();
        case TRANSFER_STATE_WAITING_LAST_CHUNK:
            return finalisationFollows ? true : noResponseYet;
        case TRANSFER_STATE_WAITING_FINALISE:
        case TRANSFER_STATE_WAITING_SERIAL:
            return noResponseYet;
        case TRANSFER_STATE_FINISHING:
        case TRANSFER_STATE_FINISHED:
            return false;
        default:
            return true;
    }
}

// Error responses always pass. When a finalise request is needed, headers of every other request
// are suppressed, so the client sees the finalise headers. Without a factory nothing is
// suppressed.
bool ChunkedUpload::suppressResponseHeaders(bool isErrorResponse) {
    if (isErrorResponse) {
        return false;
    }
    MimeSourceFactory* factory = getMimeSourceFactory();
    return factory != nullptr && factory->isFinalisationNeeded() && getState() != TRANSFER_STATE_WAITING_FINALISE;
}

void ChunkedUpload::processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) {
    MimeSourceFactory* factory = getMimeSourceFactory();
    if (factory == nullptr || request == nullptr) {
        return;
    }
    const VeskNumberedRange* range = request->numberedRange();
    // Requests without a numbered range (initialise, whole body, finalise) report chunk number -1
    // to the factory.
    const int chunkNumber = range != nullptr ? range->chunkNumber : -1;
    std::shared_ptr<VeskError> error;
    factory->addResponseHeader(chunkNumber, request->lastReceivedStatusCode(), header, &error);
    if (error) {
        notifyError(error);
    }
}

// SERIAL, or DEFAULT without chunkedUpload=1 (or without a configuration), yields the whole length
// as one part. For example, DEFAULT, chunkedUpload 0 and 20 MB gives 20 MB. Otherwise the base
// size applies, reshaped by the factory only when chunking is allowed.
uint64_t ChunkedUpload::calculateChunkSize() {
    const vesk_configuration* configuration = getEngine().getConfiguration();
    const vesk_transfer_type type = getTransferType();
    const uint64_t length = getRequestRange().length;
    if (type == VESK_TRANSFER_TYPE_SERIAL ||
        (type == VESK_TRANSFER_TYPE_DEFAULT && (configuration == nullptr || configuration->chunkedUpload != 1))) {
        return length;
    }
    const uint64_t size = ChunkedTransfer::calculateChunkSize();
    MimeSourceFactory* factory = getMimeSourceFactory();
    if (factory == nullptr || !isChunkingAllowed()) {
        return size;
    }
    return factory->getChunkSize(length, size);
}

bool ChunkedUpload::lastChunkSerial() {
    MimeSourceFactory* factory = getMimeSourceFactory();
    // False without a factory.
    return factory != nullptr && factory->lastChunkSerial();
}

// ---- Status --------------------------------------------------------------------------------------

void ChunkedUpload::setIntermediateStatus(vesk_http_status status) {
    // In the request states the first status is always kept, and a later nonzero status replaces
    // it only if lower. A 0 never replaces a recorded status; for example, parts answering 201,
    // 200, 0 leave 200.
    const TRANSFER_STATE state = getState();
    if (state >= TRANSFER_STATE_WAITING_FOR_INIT && state <= TRANSFER_STATE_FINALISING) {
        if (!haveCompletionStatus_ || (status != 0 && status < completionStatus_)) {
            completionStatus_ = status;
            haveCompletionStatus_ = true;
        }
    } else if (state == TRANSFER_STATE_SERIAL || state == TRANSFER_STATE_WAITING_SERIAL) {
        if (!haveCompletionStatus_ || (status != 0 && status < completionStatus_)) {
            completionStatus_ = status;
            haveCompletionStatus_ = true;
        }
    } else if (state == TRANSFER_STATE_WAITING_FINALISE) {
        // When this branch runs, the finalise status replaces a stored status below 400 but not
        // one of 400 or more. For example, stored 403 and finalise 200 keeps 403.
        if (!haveCompletionStatus_ || completionStatus_ <= 399) {
            completionStatus_ = status;
            haveCompletionStatus_ = true;
        }
    } else if (state != TRANSFER_STATE_INIT && state != TRANSFER_STATE_FINISHING && state != TRANSFER_STATE_FINISHED) {
        VESK_LOG_ERROR("ChunkedUpload::setIntermediateStatus: Unexpected state %d", static_cast<int>(state));
    }
}

// 0 until a status has been recorded.
vesk_http_status ChunkedUpload::getCompletionStatus() { return completionStatus_; }

// ---- The state machine ---------------------------------------------------------------------------

Work* ChunkedUpload::getNextWorkForState() {
    // Each transferring state makes one request and usually moves to its waiting state.
    // TRANSFERRING_CHUNKS stays put, so repeated calls keep issuing parts in parallel until only
    // the part reserved for last remains.
    Work* work = nullptr;
    switch (getState()) {
        case TRANSFER_STATE_INIT:
            return start();
        case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK:
            invokeVeskAssert(getAvailableWorkCount() > 0, "getAvailableWorkCount() > 0");
            work = createWorkForChunk();
            setStateLocked(TRANSFER_STATE_WAITING_FIRST_CHUNK);
            return work;
        case TRANSFER_STATE_TRANSFERRING_CHUNKS: {
            work = createWorkForChunk();
            const uint32_t mustGoAlone = lastChunkSerial() ? 1 : 0;
            // createWorkForChunk has already taken its range. For example, with a serial last
            // part, the state flips once at most one part remains, leaving that part for
            // TRANSFERRING_LAST_CHUNK.
            if (getNumberOfChunksRemaining() <= mustGoAlone) {
                setStateLocked(TRANSFER_STATE_WAITING_CHUNKS);
            }
            return work;
        }
        case TRANSFER_STATE_TRANSFERRING_LAST_CHUNK:
            invokeVeskAssert(getAvailableWorkCount() > 0, "getAvailableWorkCount() > 0");
            work = createWorkForChunk();
            setStateLocked(TRANSFER_STATE_WAITING_LAST_CHUNK);
            return work;
        case TRANSFER_STATE_FINALISING:
            return createFinaliseWork();
        case TRANSFER_STATE_SERIAL:
            work = createWholeBodyWork();
            setStateLocked(TRANSFER_STATE_WAITING_SERIAL);
            return work;
        default:
            // Any other state goes to createWorkForBadState, and the state it returns becomes the
            // new state.
            setStateLocked(createWorkForBadState(work));
            return work;
    }
}

Work* ChunkedUpload::start() {
    // The server type comes first because initMimeSourceFactory below needs it.
    const vesk_server_type serverType = getCallbackHandler()->invokeSetServerTypeCallback();
    setServerType(serverType);
    if (!filePath_.empty()) {
        if (!VESKUtils::fileExists(filePath_)) {
            recordError(VESK_ERROR_FILE_NOT_FOUND, "File does not exist at path: " + filePath_);
            setStateLocked(TRANSFER_STATE_FINISHING);
            return nullptr;
        }
        std::shared_ptr<VeskError> error;
        uint64_t size = 0;
        long modified = 0;
        if (!VESKUtils::getFileSizeAndModificationDate(filePath_, size, modified, error)) {
            notifyError(error ? error : VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, "File cannot be read"));
            setStateLocked(TRANSFER_STATE_FINISHING);
            return nullptr;
        }
        // Size and time are kept so createFinaliseWork can detect a change to the file during the
        // upload.
        setContentLength(size);
        fileSize_ = size;
        fileModificationTime_ = modified;
        if (isResumabilityAllowed()) {
            // take returns null when another upload in this process holds the same file and
            // destination. ownsRows_ then stays false, and every row read, write or delete of this
            // upload is skipped.
            rowClaim_ = UploadRowClaim::take(rowKey_);
            ownsRows_ = rowClaim_ != nullptr;
            if (!rowClaim_) {
                VESK_LOG_WARN(
                    "ChunkedUpload %lu: another upload of this file to the same destination is running; "
                    "this one goes on without resume rows",
                    getAsyncToken());
            }
        }
    } else if (serverType == VESK_SERVER_TYPE_STORAGE_SERVICE || serverType == VESK_SERVER_TYPE_SYNC_SERVICE) {
        // A body from memory to a service: the initialise request, the sync threshold and the
        // finalise request's count of parts all need its length before its first request is made.
        uint64_t length = 0;
        // For other server types a memory body's length is learned only when createWholeBodyWork
        // makes its request.
        getCallbackHandler()->invokeRequestBodyContentLengthCallback(&length);
        setContentLength(length);
        fileSize_ = length;
    }
    initMimeSourceFactory(serverType);
    Work* work = createInitialWork();
    // In any other state a null from createInitialWork is returned as it is.
    if (work == nullptr && getState() == TRANSFER_STATE_TRANSFERRING_CHUNKS) {
        // A resumed upload goes straight to its parts: the first one leaves now.
        work = getNextWorkForState();
    }
    return work;
}

Work* ChunkedUpload::createInitialWork() {
    // Needs the factory built by start(), which is used without a null check here.
    invokeVeskAssert(getActiveWorkCount() == 0, "this->getActiveWorkCount() == 0");
    MimeSourceFactory* factory = getMimeSourceFactory();
    if (!factory->isInitialisationNeeded(isChunkingAllowed())) {
        Work* work = createWholeBodyWork();
        setStateLocked(TRANSFER_STATE_WAITING_SERIAL);
        return work;
    }
    // A cached answer is looked up only for a file at or above the multipart threshold, with
    // resumability on and the rows held.
    if (!filePath_.empty() && getRequestRange().length >= getEngine().getMultipartUploadThreshold() &&
        isResumabilityAllowed() && ownsRows_.load()) {
        try {
            std::unique_ptr<DatasourcesCrossPlatform> file = DatasourcesFactory::create();
            file->addFile(getCallbackHandler(), filePath_);
            // The MD5 covers the whole file and is compared with the stored one, so a file with
            // new contents never reuses old receipts.
            md5Sum_ = file->getMD5Sum();
        } catch (const std::exception& e) {
            // Without the MD5 no cached answer can be trusted; the upload starts afresh.
            VESK_LOG_WARN("MD5 of the upload could not be computed: %s", e.what());
            md5Sum_.clear();
        }
        if (!md5Sum_.empty()) factory->setFileMD5(md5Sum_);
        // Computed before the cache lookup, because getInitResponseFromCache compares it with the
        // part size stored with the rows.
        partSize_ = calculateChunkSize();
        const UploadCacheData cached = getInitResponseFromCache();
        if (!cached.response.empty() && !cached.cloudProvider.empty()) {
            VESK_LOG_WARN("Skip initialisation url for file : %s", filePath_.c_str());
            factory->setMD5Sum(md5Sum_);
            // No initialise request is made: the cached answer drives the state as a 202 would,
            // and null tells start() to look at the new state.
            setStateLocked(processInitResponse(cached, kAccepted));
            return nullptr;
        }
    }
    Work* work = makeRequest(factory->getInitialisationMethod(), factory->getInitialisationUrl(getUrl()),
                             Request::OP_INITIALISE_UPLOAD, filePath_);
    setStateLocked(TRANSFER_STATE_WAITING_FOR_INIT);
    return work;
}

// Returns the stored answer only when the file is readable and not modified after the stored
// upload date, the MD5 is non-empty and equal, and the part size is nonzero and equal. Otherwise
// the rows are deleted and an empty record is returned. For example, rows stored with an 8 MiB
// part size and a 16 MiB size now give a fresh upload.
UploadCacheData ChunkedUpload::getInitResponseFromCache() {
    UploadCacheData record;
    std::shared_ptr<EngineResumeCache> cache = getResumeCache();
    if (!cache) {
        return record;
    }
    cache->getResponse(rowKey_, record);
    if (record.response.empty() || record.cloudProvider.empty()) {
        VESK_LOG_INFO("Amazon s3 credentials not in sqliteResumeTransfer cache for file : %s", filePath_.c_str());
        cache->deleteFromCacheUpload(rowKey_);
        return record;
    }
    std::string storedMd5;
    cache->getMd5Sum(rowKey_, storedMd5);
    VESK_LOG_INFO("Md5Sum for file %s from database %s : ", filePath_.c_str(), storedMd5.c_str());
    long uploadedAt = 0;
    cache->getUploadedDate(rowKey_, uploadedAt);
    uint64_t size = 0;
    long modified = 0;
    std::shared_ptr<VeskError> error;
    // Receipts name parts by number, so they count only for parts cut at the same size.
    const bool unchanged = VESKUtils::getFileSizeAndModificationDate(filePath_, size, modified, error) &&
                           modified <= uploadedAt && !md5Sum_.empty() && storedMd5 == md5Sum_ && partSize_ != 0 &&
                           record.partSize == partSize_;
    if (unchanged) {
        uploadedParts_.clear();
        // Loads the part numbers the store acknowledged; createWorkForChunk matches them
        // one-based.
        cache->getChunksUploaded(rowKey_, uploadedParts_);
        VESK_LOG_WARN("%ld chunks that are already uploaded for filepath %s", static_cast<long>(uploadedParts_.size()),
                      filePath_.c_str());
        return record;
    }
    // Emptied so the check in createInitialWork fails and a fresh initialise request is made.
    record.response.clear();
    record.cloudProvider.clear();
    cache->deleteFromCacheUpload(rowKey_);
    return record;
}

ChunkedTransfer::TRANSFER_STATE ChunkedUpload::transferInitFinished(Work* work) {
    UploadCacheData record;
    // Without a Request the record stays empty and the status is 0.
    auto* request = dynamic_cast<Request*>(work);
    if (request != nullptr) {
        request->getCachedResponseData(record.response);
    }
    MimeSourceFactory* factory = getMimeSourceFactory();
    std::string name;
    const bool named = factory != nullptr && factory->getCloudProvider(record, name);
    if (named) {
        record.cloudProvider = name;
    }
    // The part size is stored with the answer so a later run can refuse receipts cut at another
    // size.
    record.partSize = partSize_;
    if (named && !record.response.empty() && !record.cloudProvider.empty() && isResumabilityAllowed() &&
        !filePath_.empty() && ownsRows_.load()) {
        std::shared_ptr<VeskError> error;
        // getResumeCache() is not null here, since isResumabilityAllowed() just required it.
        if (!getResumeCache()->insertResponse(rowKey_, record, md5Sum_, &error)) {
            // Rows serve only a later resume: the upload goes on without them, and leaves alone
            // whatever rows of its key are there (another process's).
            VESK_LOG_WARN(
                "ChunkedUpload %lu: the initialisation could not be kept for resuming (%s); the upload "
                "goes on without resume rows",
                getAsyncToken(), error ? error->getMessage().c_str() : "");
            // Dropping ownsRows_ also stops the destructor and removeCacheRows from deleting rows
            // this upload never wrote. keepNoReceipts stops the factory from keeping part
            // receipts.
            ownsRows_ = false;
            factory->keepNoReceipts();
        }
    }
    const vesk_http_status status = request != nullptr ? request->lastReceivedStatusCode() : 0;
    // The filter saw this status when it arrived; a 413 there already became 202.
    return processInitResponse(record, status == 413 ? kAccepted : status);
}

// Shared by live and cached answers. A failure to process the answer is recorded and then handled
// as completion, so the rows are removed and the transfer ends.
ChunkedTransfer::TRANSFER_STATE ChunkedUpload::processInitResponse(const UploadCacheData& record,
                                                                   vesk_http_status status) {
    MimeSourceFactory* factory = getMimeSourceFactory();
    bool completes = false;
    if (!factory->uploadInitFinished(status, record, completes)) {
        // The answer carries the store's credentials: only the provider's name goes into the text.
        recordError(VESK_ERROR_OPERATION_ERROR,
                    "Failed to process upload initialisation response: " + record.cloudProvider);
        completes = true;
    }
    if (completes) {
        removeCacheRows();
        return lastWorkFinished();
    }
    // Byte ranges are cut only after the initialise answer. A serial first part leads to
    // TRANSFERRING_FIRST_CHUNK; otherwise all parts start in parallel.
    if (isChunkingAllowed()) {
        calculateByteRanges(false, false);
        return factory->firstChunkSerial() ? TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK
                                           : TRANSFER_STATE_TRANSFERRING_CHUNKS;
    }
    return TRANSFER_STATE_SERIAL;
}

Request::OperationType ChunkedUpload::uploadOperation() const {
    return filePath_.empty() ? Request::OP_UPLOAD_FROM_MEMORY : Request::OP_UPLOAD_FROM_FILE;
}

// Ranges are zero-based, and the stored part numbers are one-based. For example, with
// uploadedParts_ {1,2} and ranges 0 to 4, ranges 0 and 1 are consumed unsent and range 2 is sent.
// Returns null when every remaining range was uploaded earlier or only the reserved last part
// remains.
Work* ChunkedUpload::createWorkForChunk() {
    const bool resumable = isResumabilityAllowed();
    // In the parallel phase the part that must travel alone stays in the list, however many parts
    // that went in an earlier run are passed over before it: it leaves on its own once the others
    // have ended.
    const uint32_t keptForLast = getState() == TRANSFER_STATE_TRANSFERRING_CHUNKS && lastChunkSerial() ? 1 : 0;
    VeskNumberedRange range;
    while (getNumberOfChunksRemaining() > keptForLast && getNextNumberedRange(range)) {
        if (resumable && uploadedParts_.count(range.chunkNumber + 1) != 0) {
            continue;
        }
        // A part is last when no range is left after taking it.
        const bool isLast = !hasNumberedRanges();
        MimeSourceFactory* factory = getMimeSourceFactory();
        return makeRangeRequest(factory->getPartMethod(verb_), factory->getUrl(getUrl(), range.chunkNumber, isLast),
                                uploadOperation(), filePath_, range);
    }
    return nullptr;
}

Work* ChunkedUpload::createWholeBodyWork() {
    // The whole body is addressed as part -1 and marked last.
    Work* work = makeRequest(verb_, getMimeSourceFactory()->getUrl(getUrl(), -1, true), uploadOperation(), filePath_);
    if (filePath_.empty()) {
        if (auto* request = dynamic_cast<Request*>(work)) {
            // A memory body's length is known only once its request exists, and it is recorded for
            // the finalise part count.
            fileSize_ = request->getSourceLength();
            setContentLength(fileSize_);
        }
    }
    return work;
}

Work* ChunkedUpload::createFinaliseWork() {
    if (!filePath_.empty()) {
        uint64_t size = 0;
        long modified = 0;
        std::shared_ptr<VeskError> error;
        if (!VESKUtils::getFileSizeAndModificationDate(filePath_, size, modified, error)) {
            notifyError(error ? error : VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR, "File cannot be read"));
            setStateLocked(TRANSFER_STATE_FINISHING);
            return nullptr;
        }
        // The size must match, and the modification time must be within two seconds of the values
        // taken in start().
        if (size != fileSize_ || !VESKUtils::datesAreWithinTwoSeconds(static_cast<time_t>(modified),
                                                                      static_cast<time_t>(fileModificationTime_))) {
            recordError(VESK_ERROR_FILE_MODIFIED_DURING_UPLOAD,
                        "Detected a file modification during upload: " + filePath_);
            setStateLocked(TRANSFER_STATE_FINISHING);
            return nullptr;
        }
    }
    MimeSourceFactory* factory = getMimeSourceFactory();
    const uint64_t chunkSize = calculateChunkSize();
    // Ceiling division; for example, 10 MB in 4 MB parts expects 3. A zero chunk size expects 0.
    const uint64_t expected = chunkSize == 0 ? 0 : fileSize_ / chunkSize + (fileSize_ % chunkSize != 0 ? 1 : 0);
    std::string errorText;
    if (!factory->processChunks(errorText, expected)) {
        recordError(VESK_ERROR_FINALISE_FAILED, errorText);
        setStateLocked(TRANSFER_STATE_FINISHING);
        return nullptr;
    }
    Work* work = makeRequest(factory->getFinalisationMethod(), factory->getFinalisationUrl(getUrl()),
                             Request::OP_FINALISE_UPLOAD, filePath_);
    VESK_LOG_INFO("Finalization request constructed for file : %s", filePath_.c_str());
    // From here on the destructor deletes the rows even on a client cancel.
    isFinalizationRequestConstructed_ = true;
    setStateLocked(TRANSFER_STATE_WAITING_FINALISE);
    return work;
}

ChunkedTransfer::TRANSFER_STATE ChunkedUpload::firstChunkFinished() {
    // After the serial first part, more than one remaining part goes parallel, and exactly one
    // becomes the last part.
    if (getNumberOfChunksRemaining() > 1) {
        return TRANSFER_STATE_TRANSFERRING_CHUNKS;
    }
    invokeVeskAssert(getNumberOfChunksRemaining() == 1, "chunksRemaining == 1");
    return TRANSFER_STATE_TRANSFERRING_LAST_CHUNK;
}

ChunkedTransfer::TRANSFER_STATE ChunkedUpload::chunkFinished(Work*) {
    // Runs for each finished part; the finishing part is still counted, so only the last active
    // part in WAITING_CHUNKS moves the state on.
    const uint32_t active = getActiveWorkCount();
    invokeVeskAssert(active > 0, "activeWorkCount > 0");
    const TRANSFER_STATE state = getState();
    if (active > 1 || state != TRANSFER_STATE_WAITING_CHUNKS) {
        return state;
    }
    if (lastChunkSerial()) {
        invokeVeskAssert(getNumberOfChunksRemaining() == 1, "getNumberOfChunksRemaining() == 1");
        return TRANSFER_STATE_TRANSFERRING_LAST_CHUNK;
    }
    invokeVeskAssert(getNumberOfChunksRemaining() == 0 || isPausing(),
                     "getNumberOfChunksRemaining() == 0 || isPausing()");
    // A pause can leave parts unsent, and the state then stays WAITING_CHUNKS.
    if (getNumberOfChunksRemaining() != 0) {
        return state;
    }
    return lastChunkFinished();
}

ChunkedTransfer::TRANSFER_STATE ChunkedUpload::lastChunkFinished() {
    MimeSourceFactory* factory = getMimeSourceFactory();
    // A finalise request follows when the framing needs one; otherwise the transfer ends here.
    if (factory != nullptr && factory->isFinalisationNeeded()) {
        return TRANSFER_STATE_FINALISING;
    }
    return lastWorkFinished();
}

void ChunkedUpload::recordError(vesk_error code, const std::string& message) {
    notifyError(VeskError::MakeShared(code, message));
}

void ChunkedUpload::removeCacheRows() {
    std::shared_ptr<EngineResumeCache> cache = getResumeCache();
    // Same guards as the destructor's deletion, so rows are only removed by the upload that holds
    // them.
    if (cache && !filePath_.empty() && ownsRows_.load()) {
        cache->deleteFromCacheUpload(rowKey_);
    }
}

}  // namespace vesk
