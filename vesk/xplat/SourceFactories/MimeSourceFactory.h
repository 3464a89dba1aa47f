#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/api/vesk_http.h"
#include "vesk/xplat/seams/UploadCacheData.h"

namespace vesk {

class ClientCallbackHandler;
class DataSink;
class DataSource;
class EngineResumeCache;
class VeskError;

// How one transfer frames its upload for the kind of server the client chose: whether an
// initialise request comes before the body and a finalise request after it, the method, URL, body
// and extra headers of each request, the part size, where each part goes and what the responses
// mean. The chunked upload drives it through the initialise, part and finalise phases; the request
// classes ask it for bodies, sinks and headers.
//
// Calling order of a service upload: isInitialisationNeeded; setMD5Sum (when the MD5 is known) or
// setFileMD5 (when the transfer read the file's);
// for the initialise request getInitialisationMethod, getInitialisationUrl,
// requiresSourceOnInitialisation, createInitialisationSource, createSink, getHeaders(0),
// filterUploadInitHttpStatus, addResponseHeader(-1) per header; getCloudProvider,
// uploadInitFinished, firstChunkSerial; per part getUrl, createSource, getHeaders(1),
// addResponseHeader(chunkNumber); isFinalisationNeeded, processChunks, getFinalisationMethod,
// getFinalisationUrl, createFinalisationSource, getHeaders(2).
//
// Threads: the initialise and finalise operations run on one worker at a time (each phase is one
//   request). During the part phase several workers call getUrl, createSource, getHeaders for a
//   part and addResponseHeader with a chunk number at once; those only read what the initialise
//   phase wrote and reach the cloud provider, which guards its own lists.
// Lifetime: owned by its transfer, made once by create.
class MimeSourceFactory {
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    // 3 gives the storage service's factory, 2 the sync service's, any other value the plain one.
    // `resumeCache` may be empty; `filePath` is empty for an upload from memory; `resumable` is
    // non-zero when part receipts may be kept in the resume cache; `multipartUploadThreshold` (bytes)
    // matters only to the sync service. `serviceUrl` is the transfer's URL: links that a service
    // answer gives are followed only when they are https, or http when `serviceUrl` is http.
    static std::unique_ptr<MimeSourceFactory> create(
        vesk_server_type serverType, std::shared_ptr<EngineResumeCache> resumeCache, std::string filePath,
        int resumable, unsigned long long multipartUploadThreshold, const std::string& serviceUrl = std::string());

    virtual ~MimeSourceFactory() = default;

    // The body of a part (or of a whole-body request), `source` wrapped as the server expects.
    virtual std::unique_ptr<DataSource> createSource(const std::string& path, std::unique_ptr<DataSource> source) = 0;
    // The body of the initialise request; `source` is the upload's whole body.
    virtual std::unique_ptr<DataSource> createInitialisationSource(std::unique_ptr<DataSource> source) = 0;
    // The body of the finalise request; `contentType` is the transfer's custom content type and
    // `contentLength` the length of its request range.
    virtual std::unique_ptr<DataSource> createFinalisationSource(const std::string& path,
                                                                 const std::string& contentType,
                                                                 unsigned long long contentLength) = 0;
    // Where the initialise response's body goes.
    virtual std::unique_ptr<DataSink> createSink(std::shared_ptr<ClientCallbackHandler> handler) = 0;
    virtual vesk_http_verb getFinalisationMethod() = 0;
    virtual std::string getInitialisationUrl(const std::string& url) = 0;
    virtual std::string getFinalisationUrl(const std::string& url) = 0;
    virtual bool isInitialisationNeeded(bool chunkingAllowed) = 0;
    virtual bool initialisationWillCompleteTransfer() = 0;
    virtual vesk_http_verb getInitialisationMethod() = 0;
    // The verb of a part request of a transfer whose own verb is `transferVerb`.
    virtual vesk_http_verb getPartMethod(vesk_http_verb transferVerb) = 0;
    virtual bool requiresSourceOnInitialisation() = 0;
    virtual bool mayChunkUploads(bool chunkingAllowed) = 0;
    virtual bool isFinalisationNeeded() = 0;
    virtual bool firstChunkSerial() = 0;
    virtual bool lastChunkSerial() = 0;
    // The URL of part `chunkNumber` (counted from 0; -1 for a request that is not a part).
    virtual std::string getUrl(const std::string& url, int chunkNumber, bool isLast) = 0;
    // One header of a response answered with `status`; `chunkNumber` is -1 for the initialise,
    // finalise and whole-body requests. An error to record is left in `*error` (when not null).
    virtual void addResponseHeader(int chunkNumber, vesk_http_status status,
                                   const std::pair<std::string, std::string>& header,
                                   std::shared_ptr<VeskError>* error) = 0;
    // Bytes per part for an upload of `totalLength` bytes.
    virtual unsigned long long getChunkSize(unsigned long long totalLength, unsigned long long configuredChunkSize) = 0;
    // Appends the extra headers of a request of `chunkType` (the plain factory empties the list).
    virtual void getHeaders(vesk_chunk_type chunkType, const std::string& contentType, const std::string& url,
                            unsigned int chunkNumber, HeaderList& headers) = 0;
    // Reads the initialise exchange that ended with `status`. `completesTransfer` is set when
    // nothing follows (the exchange did the whole upload, or failed); the result is false when
    // the exchange failed.
    virtual bool uploadInitFinished(vesk_http_status status, const UploadCacheData& record,
                                    bool& completesTransfer) = 0;
    // False when the factory does not send the MD5 itself (the client's header then stays).
    virtual bool setMD5Sum(const std::string& md5) = 0;
    // The base64 MD5 of the whole file, when the transfer has already read it for its resume
    // records: a factory that would read the file for its MD5 takes this instead. Unlike setMD5Sum
    // it sends no MD5 where the factory would send none. Before the initialise request.
    virtual void setFileMD5(const std::string& md5) {}
    // From now on no part receipt is written to the resume cache (the upload could not keep its
    // initialise answer there). Before the initialise answer is processed.
    virtual void keepNoReceipts() {}
    // The cloud provider's name found in the initialise exchange; false when none.
    virtual bool getCloudProvider(const UploadCacheData& record, std::string& name) = 0;
    virtual vesk_http_status filterUploadInitHttpStatus(vesk_http_status status) = 0;
    // True when parts 1 to expectedParts were each acknowledged once; else the reason in errorText.
    virtual bool processChunks(std::string& errorText, unsigned long long expectedParts) = 0;

protected:
    MimeSourceFactory() = default;
    MimeSourceFactory(const MimeSourceFactory&) = delete;
    MimeSourceFactory& operator=(const MimeSourceFactory&) = delete;
};

}  // namespace vesk
