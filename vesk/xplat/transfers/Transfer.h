#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "vesk/xplat/VeskRange.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/scheduling/Work.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

namespace vesk {

class ClientCallbackHandler;
class VeskEngine;

// What every transfer shares: its flags, the first error, the list of running requests, the
// client's headers and the answers to the requests' questions, and the rules by which it is
// cancelled and by which its one final notification is chosen.
//
// Threads: the scheduler calls the work operations on workers; requests call the transfer
//   operations on workers (and the session stack's delegate queue); client threads call cancel
//   and pause through the engine.
// Locks: `stateMutex_` guards the subclasses' state machines; `flagMutex_` the cancelled,
//   pausing and auto-resume flags, the first error and the final-notification mark;
//   `activeWorkMutex_` the list of running requests; `metadataMutex_` the header cache, the
//   range, the lengths, the path, the ETag and the other values that requests set and read from
//   several workers. Order: state, flag, active work, metadata; all recursive; metadata is a leaf.
// Callbacks: no lock but the state mutex is held while a client callback runs; the subclasses
//   give the final notification with the state mutex held (the scheduler's work mutex is held
//   too, so a client function may call back into the engine but must not destroy it).
// Lifetime: held by shared pointer by the scheduler, its queue and each running request. The
//   engine outlives every transfer it made.
class Transfer : public AbstractTransfer {
public:
    Transfer(VeskEngine& engine, EngineSharedConnection& connection, std::string url, vesk_transfer_type type,
             vesk_priority priority, std::shared_ptr<ClientCallbackHandler> handler);
    ~Transfer() override;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // WorkProvider
    // 0 when cancelled now; VESK_ERROR_CANCELLED when it already was (or its final notification was
    // a cancellation); VESK_ERROR_NOT_CANCELLABLE when it may no longer be cancelled or its final
    // notification is made.
    vesk_error cancel(bool suppressNotification) override;
    // Marks the transfer pausing; true when it was not pausing yet. A pause joining one under way
    // keeps auto-resume only when both asked for it, so the client's pause wins.
    bool pause(bool autoResume) override;
    bool wasCancelled() override;
    bool isPausing() override;
    void resetIsPausing() override;
    unsigned long getAsyncToken() override;
    void setAsyncToken(unsigned long token) override;
    bool isSendRequest() override;
    vesk_priority getPriority() override;
    bool shouldAutoResume() override;
    void addMonitoredData(vesk_monitor_callback_selector selector, void* data, uint64_t size) override;

    // AbstractTransfer
    std::shared_ptr<EngineSession> getSessionPtr() override;
    void copyRequestParameters(PairList& params) override;
    std::string getUrl() override;
    void notifyError(std::shared_ptr<VeskError> error) override;
    EngineSharedConnection& getSharedConnection() override;
    void getSecureProxyCredentials(std::map<std::string, std::string>& credentials) override;
    bool hasSecureProxyCredentials() override;
    bool shouldValidateCertificateChain() override;
    PairList getRequestHeaders() override;
    void getChunkHeaders(const char* url, unsigned chunkNumber, PairList& headers) override;
    VESKStatsAggregator& getStatsAggregator() override;
    ProxyConfig& getProxyConfig() const override;
    std::string getEtag() override;
    std::string getLastModified() override;
    VeskRange getRequestRange() override;
    MimeSourceFactory* getMimeSourceFactory() override;
    std::shared_ptr<EngineResumeCache> getResumeCache() override;
    std::string getCustomContentType() const override;
    uint32_t getTimeout() override;
    uint32_t getTimeoutResource() override;
    void setAbsoluteFilePath(std::string path) override;
    std::string getAbsoluteFilePath() override;
    vesk_http_status filterHttpStatus(vesk_http_status status) override;
    bool retryChunkError(int chunkNumber, std::shared_ptr<VeskError> error,
                         std::shared_ptr<VeskHTTPError> httpError) override;
    void dataTransferred(uint64_t bytes, bool upload) override;
    void processResponseHeaders(Request* request, const PairList& headers, bool isErrorResponse,
                                const char* url) override;
    void processResponseStatus(Request* request, const char* httpVersion, vesk_http_status status,
                               const char* reasonPhrase) override;
    uint32_t getActiveWorkCount() override;
    bool isRangeTransfer() const override;
    bool usePersistentConnections() const override;
    bool shouldRequestCompression() const override;
    uint64_t getTargetDownloadDataRate() const override;
    uint64_t getTargetUploadDataRate() const override;
    uint32_t getMaxWorkerThreadCount() const override;
    uint32_t getActiveTransferLimit() const override;
    std::shared_ptr<Mutex> getFileHandleMutex() const override;
    bool getTryNSUrlImplementationEnabled() const override;
    bool wasCancelledDueToError() override;
    void setRequestRange(VeskRange range) override;
    bool suppressResponseHeaders(bool isErrorResponse) override;
    void processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) override;

    VeskEngine& getEngine() { return engine_; }
    std::shared_ptr<ClientCallbackHandler> getCallbackHandler() { return callbackHandler_; }
    bool hasError();
    // hasError() || wasCancelled(), read in one section: the first question of every hand-out.
    bool hasErrorOrWasCancelled();
    std::shared_ptr<VeskError> getLastError();
    // Takes ownership of `work`.
    void addActiveWork(Work* work);
    // Removes `work` from the running list and deletes it.
    void deleteActiveWork(Work* work);
    // Asks every running request to stop, in the order they were handed out.
    void cancelActiveWork();
    // A unit whose startWork ended in an exception comes back without being finished: its
    // request's outcome is unknown, so the transfer records VESK_ERROR_OPERATION_ERROR for it (the
    // first error sticks) and answers true. A unit that finished answers false. No unit counts as
    // done this way.
    bool recordAbnormalEnd(Work* work);
    // Makes the upload framing for `serverType` once, after the client's header callback has run;
    // a second call does nothing. The factory lives until the transfer is destroyed.
    void initMimeSourceFactory(vesk_server_type serverType);
    // Gives the transfer its upload framing before it starts, in place of the server type's.
    void setMimeSourceFactoryForTest(std::unique_ptr<MimeSourceFactory> factory);
    // Copies `in` to `out`, noting the client's Content-Type and Accept-Encoding; a Content-MD5 that
    // the upload framing takes over (setMD5Sum answers true) is not copied.
    void processHeaders(const PairList& in, PairList& out);
    // Fits the request range to a resource of `length` bytes and sets the expected progress total.
    void setContentLength(uint64_t length);
    void setDownloadedLength(uint64_t length);
    // Forgets the downloaded length, so that the next answer sets it again.
    void forgetDownloadedLength();
    bool hasValidRequestRange();
    bool hasAbsoluteFilePath();
    void setEtag(std::string etag);
    void setLastModified(std::string lastModified);
    void setEnableResponseCompression(bool enable);
    void incrementResponsesFromActiveWork();
    uint32_t getResponsesFromActiveWork();
    bool haveResponsesForAllActiveWork();
    vesk_transfer_type getTransferType();
    void revertToSerial();
    bool isContentLengthKnown();
    bool isDownloadedLengthKnown();
    uint64_t getDownloadedLength();

    // Which final notification the transfer ends with.
    enum class FinalNotification { None, Cancellation, Error, Completion };
    // Chooses the final notification by the rule (cancelled and not because of an error, then
    // the first error, then completion) and marks it made, so that it is chosen once and a later
    // cancel answers VESK_ERROR_CANCELLED or VESK_ERROR_NOT_CANCELLABLE; `error` receives the error
    // to report. A second call answers None.
    FinalNotification takeFinalNotification(std::shared_ptr<VeskError>& error);
    // Gives the chosen notification through the handler; nothing for None.
    void deliverFinalNotification(FinalNotification notification, const std::shared_ptr<VeskError>& error);
    bool isFinalNotificationMade();

protected:
    Mutex& stateMutex() { return stateMutex_; }
    // The URL itself, for a request made here: getUrl answers a copy (a heap block for most URLs).
    const std::string& urlText() const { return url_; }
    // Whether the upload framing may keep part receipts in the resume cache: the configuration's
    // resumableTransfers here; a kind that knows its own resumability answers that instead.
    virtual int framingResumability();
    // Milliseconds since 1970 when the transfer was made.
    int64_t getStartTime() const { return startTime_; }

private:
    bool wasCancelledDueToErrorLocked();

    VeskEngine& engine_;
    EngineSharedConnection& sharedConnection_;
    const std::shared_ptr<ClientCallbackHandler> callbackHandler_;
    const std::string url_;
    const vesk_priority priority_;
    const bool trySessionStack_;
    const std::shared_ptr<Mutex> fileHandleMutex_;

    Mutex stateMutex_;

    Mutex flagMutex_;
    // Guarded by flagMutex_:
    bool cancelled_ = false;
    bool pausing_ = false;
    bool autoResume_ = false;
    bool finalNotificationMade_ = false;
    FinalNotification finalNotification_ = FinalNotification::None;
    std::shared_ptr<VeskError> lastError_;

    Mutex activeWorkMutex_;
    // Guarded by activeWorkMutex_.
    std::list<std::unique_ptr<Work>> activeWork_;

    mutable Mutex metadataMutex_;
    // Guarded by metadataMutex_:
    PairList requestHeaders_;
    std::string customContentType_;
    bool clientSetsAcceptEncoding_ = false;
    std::string absoluteFilePath_;
    VeskRange requestRange_;
    bool rangeTransfer_ = false;
    std::string etag_;
    std::string lastModified_;
    bool contentLengthKnown_ = false;
    bool downloadedLengthKnown_ = false;
    uint64_t downloadedLength_ = 0;
    vesk_transfer_type transferType_;
    // Made once by initMimeSourceFactory; null for transfers that frame no upload.
    std::unique_ptr<MimeSourceFactory> mimeSourceFactory_;

    // Read by the scheduler and the requests without a lock.
    std::atomic<uint32_t> responsesFromActiveWork_{0};
    std::atomic<unsigned long> asyncToken_{0};
    std::atomic<bool> responseCompression_{false};

    // Last: taken when everything else is set up.
    const int64_t startTime_;
};

}  // namespace vesk
