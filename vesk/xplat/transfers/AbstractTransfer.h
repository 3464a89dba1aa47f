#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/VeskRange.h"
#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/api/vesk_http.h"
#include "vesk/xplat/scheduling/WorkProvider.h"

class PlatformFileOStream;

namespace vesk {

class EngineResumeCache;
class EngineSession;
class EngineSharedConnection;
class MimeSourceFactory;
class Mutex;
class ProxyConfig;
class RangeDigests;
class Request;
class VESKStatsAggregator;
class VeskError;
class VeskHTTPError;

// What the requests of a transfer ask of it while they run: headers, parameters, time-outs,
// ranges, the certificate policy, and where their status, headers, data and errors go.
//
// Threads: workers running the transfer's requests call everything below; the session stack also
//   calls from its delegate queue. Implementations guard their own state.
// Lifetime: always held by shared pointer; a request holds one for its whole run.
class AbstractTransfer : public WorkProvider, public std::enable_shared_from_this<AbstractTransfer> {
public:
    typedef std::vector<std::pair<std::string, std::string>> PairList;

    ~AbstractTransfer() override = default;

    virtual std::shared_ptr<EngineSession> getSessionPtr() = 0;
    // Appends the client's parameters to `params`; what is there stays.
    virtual void copyRequestParameters(PairList& params) = 0;
    virtual std::string getUrl() = 0;
    // Records `error` when it is the first one and cancels the transfer quietly.
    virtual void notifyError(std::shared_ptr<VeskError> error) = 0;
    virtual EngineSharedConnection& getSharedConnection() = 0;
    // Adds {user: password} when proxy credentials are set.
    virtual void getSecureProxyCredentials(std::map<std::string, std::string>& credentials) = 0;
    virtual bool hasSecureProxyCredentials() = 0;
    virtual bool shouldValidateCertificateChain() = 0;
    // A copy: requests of one transfer ask from several workers at once.
    virtual PairList getRequestHeaders() = 0;
    virtual void getChunkHeaders(const char* url, unsigned chunkNumber, PairList& headers) = 0;
    virtual VESKStatsAggregator& getStatsAggregator() = 0;
    virtual ProxyConfig& getProxyConfig() const = 0;
    virtual std::string getEtag() = 0;
    virtual std::string getLastModified() = 0;
    // A copy, for the same reason as the headers.
    virtual VeskRange getRequestRange() = 0;
    // Null while the transfer frames no upload.
    virtual MimeSourceFactory* getMimeSourceFactory() = 0;
    // Empty when resumable transfers are off.
    virtual std::shared_ptr<EngineResumeCache> getResumeCache() = 0;
    virtual std::string getCustomContentType() const = 0;
    virtual bool isChunkingAllowed() = 0;
    // Seconds.
    virtual uint32_t getTimeout() = 0;
    // Seconds.
    virtual uint32_t getTimeoutResource() = 0;
    virtual void setAbsoluteFilePath(std::string path) = 0;
    virtual std::string getAbsoluteFilePath() = 0;
    virtual vesk_chunk_type getChunkType() = 0;
    // Sees every response status first; answers the status the request goes on with.
    virtual vesk_http_status filterHttpStatus(vesk_http_status status) = 0;
    // True when the failed chunk is to be sent again.
    virtual bool retryChunkError(int chunkNumber, std::shared_ptr<VeskError> error,
                                 std::shared_ptr<VeskHTTPError> httpError) = 0;
    virtual void dataTransferred(uint64_t bytes, bool upload) = 0;
    // `isErrorResponse`: the request has recorded an error for this response.
    virtual void processResponseHeaders(Request* request, const PairList& headers, bool isErrorResponse,
                                        const char* url) = 0;
    virtual void processResponseStatus(Request* request, const char* httpVersion, vesk_http_status status,
                                       const char* reasonPhrase) = 0;
    virtual uint32_t getActiveWorkCount() = 0;
    virtual bool isRangeTransfer() const = 0;
    virtual bool usePersistentConnections() const = 0;
    virtual bool shouldRequestCompression() const = 0;
    // Bytes per second.
    virtual uint64_t getTargetDownloadDataRate() const = 0;
    // Bytes per second.
    virtual uint64_t getTargetUploadDataRate() const = 0;
    virtual uint32_t getMaxWorkerThreadCount() const = 0;
    virtual uint32_t getActiveTransferLimit() const = 0;
    // Shared with the byte-range file sinks: one chunk at a time writes the output file.
    virtual std::shared_ptr<Mutex> getFileHandleMutex() const = 0;
    // The output file a download created, emptied or resumed, open, for its file sinks to write
    // into rather than whatever the path names by then; none for other transfers (their sinks open
    // the path).
    virtual std::shared_ptr<PlatformFileOStream> getOutputFile() { return nullptr; }
    // Where a file download's sinks leave the digest of each body they wrote into its file, for
    // the download's records and its proof of the file; none for other transfers.
    virtual std::shared_ptr<RangeDigests> getRangeDigests() { return nullptr; }
    // True: requests use the session stack; false: the stream stack.
    virtual bool getTryNSUrlImplementationEnabled() const = 0;
    virtual bool wasCancelledDueToError() = 0;
    virtual void setRequestRange(VeskRange range) = 0;
    virtual bool isCancellable() = 0;
    virtual bool suppressResponseHeaders(bool isErrorResponse) = 0;
    virtual void processResponseHeader(Request* request, const std::pair<std::string, std::string>& header) = 0;
};

}  // namespace vesk
