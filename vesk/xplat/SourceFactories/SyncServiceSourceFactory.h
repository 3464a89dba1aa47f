#pragma once

#include <atomic>
#include <string>

#include "vesk/xplat/SourceFactories/OrvexServiceSourceFactory.h"

namespace vesk {

// The sync service (server type 2). An upload of at most the upload threshold travels whole in
// the initialise request (PUT to the transfer's URL), which then completes the transfer; a larger
// one sends no body there, and the service answers 202 with a HAL document naming the cloud store
// ("cloudProvider"), the parts' base URL and the finalise URL ("_links") and the store's
// credentials. An answer 413 to a whole body turns the upload into a multipart one. The finalise
// request goes to the "finalize" link and carries only "Content-MD5".
//
// The threshold is one value for the whole process: 5 MiB at start, set by the construction of
// every sync factory with a non-zero multipart threshold (so an upload normally compares its length
// with its own engine's threshold), by setUploadThreshold, and by an "X-Upload-Threshold" header
// of a service answer that holds a plain decimal number of at least 1 (anything else is logged and
// ignored, and a cloud store's answer to a part never changes it).
//
// Threads: as OrvexServiceSourceFactory; the threshold is atomic and read and written by any
//   worker and constructor of any engine.
class SyncServiceSourceFactory : public OrvexServiceSourceFactory {
public:
    static const std::string SYNC_SERVICE_MIME_TYPE;  // "application/vnd.syncservice.v3.hal+json"

    SyncServiceSourceFactory(std::shared_ptr<EngineResumeCache> resumeCache, std::string filePath, int resumable,
                             unsigned long long multipartUploadThreshold);

    // Bytes; the largest upload that goes whole.
    static void setUploadThreshold(unsigned long long threshold);
    static unsigned long long getUploadThreshold();

    std::unique_ptr<DataSource> createSource(const std::string& path, std::unique_ptr<DataSource> source) override;
    // Up to the threshold (inclusive): `source` itself, and the initialise request completes the
    // transfer. Above it: `source` is kept for its MD5 and length and the request has no body.
    std::unique_ptr<DataSource> createInitialisationSource(std::unique_ptr<DataSource> source) override;
    std::unique_ptr<DataSource> createFinalisationSource(const std::string& path, const std::string& contentType,
                                                         unsigned long long contentLength) override;
    // `url` unchanged.
    std::string getInitialisationUrl(const std::string& url) override;
    // The "finalize" link of the initialise response (empty before one was read); `url` is unused.
    std::string getFinalisationUrl(const std::string& url) override;
    void addResponseHeader(int chunkNumber, vesk_http_status status, const std::pair<std::string, std::string>& header,
                           std::shared_ptr<VeskError>* error) override;
    void getHeaders(vesk_chunk_type chunkType, const std::string& contentType, const std::string& url,
                    unsigned int chunkNumber, HeaderList& headers) override;
    // The top-level string "cloudProvider" of the initialise response.
    bool getCloudProvider(const UploadCacheData& record, std::string& name) override;
    bool processResponse(const UploadCacheData& record) override;

private:
    static std::atomic<unsigned long long> _uploadThreshold;
};

}  // namespace vesk
