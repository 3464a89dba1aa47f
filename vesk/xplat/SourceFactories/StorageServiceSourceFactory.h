#pragma once

#include <string>

#include "vesk/xplat/SourceFactories/OrvexServiceSourceFactory.h"

namespace vesk {

// The storage service (server type 3). Initialise: PUT to the transfer's URL with "mode=initiate"
// and no body; the service answers 202 with the Content-Type of one credential type, which names
// the cloud store, and a JSON object holding "multipart-href" (the parts' base URL) and the store's
// credentials. Parts go to the store. Finalise: PUT to the transfer's URL with "mode=finalize" and
// the provider's JSON list of the parts.
//
// Threads and lifetime: as OrvexServiceSourceFactory. The cloud type is written only by headers of
// the initialise exchange (chunk number -1), never while parts answer on several workers.
class StorageServiceSourceFactory : public OrvexServiceSourceFactory {
public:
    static const std::string QX_STORAGE_AZURE_MIME_TYPE;  // "application/vnd.orvex.azurecredentials+json"
    static const std::string QX_STORAGE_S3_MIME_TYPE;     // "application/vnd.orvex.s3credentials+json"
    static const std::string QX_STORAGE_MIME_TYPE;        // both, joined by ","

    using OrvexServiceSourceFactory::OrvexServiceSourceFactory;

    std::unique_ptr<DataSource> createSource(const std::string& path, std::unique_ptr<DataSource> source) override;
    // Keeps `source` for its MD5 and length; the initialise request itself has no body.
    std::unique_ptr<DataSource> createInitialisationSource(std::unique_ptr<DataSource> source) override;
    std::unique_ptr<DataSource> createFinalisationSource(const std::string& path, const std::string& contentType,
                                                         unsigned long long contentLength) override;
    std::string getInitialisationUrl(const std::string& url) override;
    std::string getFinalisationUrl(const std::string& url) override;
    void addResponseHeader(int chunkNumber, vesk_http_status status, const std::pair<std::string, std::string>& header,
                           std::shared_ptr<VeskError>* error) override;
    void getHeaders(vesk_chunk_type chunkType, const std::string& contentType, const std::string& url,
                    unsigned int chunkNumber, HeaderList& headers) override;
    // The cloud type the initialise response's Content-Type chose; false when none.
    bool getCloudProvider(const UploadCacheData& record, std::string& name) override;
    bool processResponse(const UploadCacheData& record) override;
};

}  // namespace vesk
