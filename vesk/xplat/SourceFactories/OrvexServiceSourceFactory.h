#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"
#include "vesk/xplat/core/Mutex.h"

namespace vesk {

class CloudProvider;

// The three-phase upload of the storage and sync services: an initialise request to the service,
// whose answer says where the parts go and carries a cloud store's credentials; the parts, sent
// straight to the store through a cloud provider; a finalise request to the service that lists
// the parts. The two services differ in their bodies, headers, links and answers
// (StorageServiceSourceFactory, SyncServiceSourceFactory).
//
// Links from a service answer are followed only when they are https, or http when the service's
// own URL is http: an answer cannot send the store's credentials or the file in clear elsewhere.
//
// Threads: as MimeSourceFactory. The fields below are written in the initialise phase (one worker)
//   and only read in the part phase; the provider guards its own lists. Two exceptions: the
//   completes-transfer flag, which a cancel reads from the client's thread while the initialise
//   answer may clear it (atomic), and the MD5, which a client's per-part Content-MD5 may set from
//   several workers (md5Mutex_, a leaf: nothing is called out under it but the MD5 source).
// Lifetime: owned by the transfer; owns its MD5 source and provider, shares the resume cache.
class OrvexServiceSourceFactory : public MimeSourceFactory {
public:
    // The most of an initialise answer an upload takes, as much as of an error body; a longer
    // answer fails the upload with VESK_ERROR_TOO_MUCH_DATA.
    static constexpr uint64_t kMaxInitialiseAnswer = 1024 * 1024;
    // The threshold is not kept here; only the sync service reads it.
    OrvexServiceSourceFactory(std::shared_ptr<EngineResumeCache> resumeCache, std::string filePath, int resumable,
                              unsigned long long multipartUploadThreshold);
    ~OrvexServiceSourceFactory() override;

    std::unique_ptr<DataSink> createSink(std::shared_ptr<ClientCallbackHandler> handler) override;
    vesk_http_verb getFinalisationMethod() override;
    bool isInitialisationNeeded(bool chunkingAllowed) override;
    bool initialisationWillCompleteTransfer() override;
    vesk_http_verb getInitialisationMethod() override;
    // PUT: parts go to the cloud store, whose part upload (S3's, signed as PUT) and block upload
    // (Azure's) take no other verb, whatever the client's verb for the service.
    vesk_http_verb getPartMethod(vesk_http_verb transferVerb) override;
    bool requiresSourceOnInitialisation() override;
    bool mayChunkUploads(bool chunkingAllowed) override;
    bool isFinalisationNeeded() override;
    bool firstChunkSerial() override;
    bool lastChunkSerial() override;
    // The provider's part URL; empty while no provider exists.
    std::string getUrl(const std::string& url, int chunkNumber, bool isLast) override;
    // At least 5 MiB, and never more than 10,000 parts.
    unsigned long long getChunkSize(unsigned long long totalLength, unsigned long long configuredChunkSize) override;
    bool uploadInitFinished(vesk_http_status status, const UploadCacheData& record, bool& completesTransfer) override;
    bool setMD5Sum(const std::string& md5) override;
    void setFileMD5(const std::string& md5) override;
    void keepNoReceipts() override { resumable_ = 0; }
    // 413 (the service refuses a whole body) is read as 202 and the upload goes on in parts.
    vesk_http_status filterUploadInitHttpStatus(vesk_http_status status) override;
    // False with a text while no provider exists.
    bool processChunks(std::string& errorText, unsigned long long expectedParts) override;

    // Reads the initialise response and makes the cloud provider from it.
    virtual bool processResponse(const UploadCacheData& record) = 0;

    // The transfer's URL, which decides whether http links are acceptable.
    void setServiceUrl(std::string url) { serviceUrl_ = std::move(url); }
    // Hands the factory's data over to its provider; the server type picks the provider's layout.
    void initializeServer(vesk_server_type serverType);
    // The MD5 given by setMD5Sum, else the MD5 source's (fetched once, or the one setFileMD5
    // gave); may be empty.
    std::string getMD5Content();
    // The provider's finalise body; empty while no provider exists.
    std::string generateJSONBody(const std::string& contentType, unsigned long long contentLength);

    // For tests: the provider made from the last answer read, or null.
    CloudProvider* getCloudProviderForTest() { return cloudProvider_.get(); }

protected:
    // Keeps `source` for its MD5 and length (null: none), replacing any kept before.
    void keepMD5Source(std::unique_ptr<DataSource> source);
    // The kept source's length, or nothing when none is kept.
    bool md5SourceLength(uint64_t& length);
    // Whether `link`, taken from a service answer, may be followed (see the class comment). An empty
    // link is not followed at all and counts as acceptable.
    bool isLinkAcceptable(const std::string& link) const;
    // The headers both services' requests share: for the initialise request (chunk type 0)
    // "X-Content-Length" and "Accept" with `acceptTypes` while the body is kept for its MD5, then
    // "Content-MD5" when known; for a part the provider's signing headers; for the finalise request
    // "Content-MD5" when known followed by `finaliseExtras` (only then); nothing for a whole body,
    // and an assertion for an unknown type.
    void appendServiceHeaders(vesk_chunk_type chunkType, const std::string& contentType, const std::string& url,
                              unsigned int chunkNumber, const std::string& acceptTypes,
                              const HeaderList& finaliseExtras, HeaderList& headers);
    // Replaces the provider by a new one for `cloudType` and hands it the factory's data.
    bool makeProvider(const std::string& cloudType, vesk_server_type serverType, const UploadCacheData& record);

    const std::shared_ptr<EngineResumeCache> resumeCache_;
    const std::string filePath_;
    std::atomic<bool> initialisationCompletesTransfer_{false};
    // Cleared by keepNoReceipts, before the cloud provider is made.
    int resumable_;
    std::string finaliseLink_;
    std::string multipartLink_;
    Mutex md5Mutex_;
    // Guarded by md5Mutex_.
    std::string md5_;
    std::unique_ptr<DataSource> md5Source_;
    std::string fileMD5_;
    std::unique_ptr<CloudProvider> cloudProvider_;
    std::string cloudType_;
    std::string serviceUrl_;
};

}  // namespace vesk
