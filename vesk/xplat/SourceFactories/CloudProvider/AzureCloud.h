#pragma once

#include <map>
#include <string>
#include <utility>

#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"

namespace vesk {

// The blocks of an Azure block blob: each part is a Put Block to the multipart link with the
// service's SAS token and "&comp=block&blockid=<id>", where the id is made from the part number
// (AzureConnection::generateBlockId). A block's receipt is its id, recorded when a 2xx answer
// carries "x-ms-request-id". The SAS token authorises the request from the URL's query, so no
// header is added, and neither the token nor a part URL is ever logged.
//
// Pending blocks: a block whose URL was handed out and whose acknowledgement has not come; an
// acknowledgement for any other part is ignored.
//
// Threads, locks and lifetime: those of CloudProvider; mutex_ also guards the pending blocks.
class AzureCloud : public CloudProvider {
public:
    AzureCloud() = default;

    std::string getUrl(const std::string&, int chunkNumber, bool) override;
    // Adds nothing: the SAS travels in the URL.
    void getCloudHeaders(vesk_chunk_type, const std::string&, unsigned int, const std::string&, HeaderPairs&) override;
    // Storage (3): top-level "token", "bucketName", "objectId". Sync (2): the same inside the
    // object "azure".
    bool processResponse(const UploadCacheData& record) override;
    std::string generateJSONBody(const std::string& contentType, unsigned long long contentLength) override;
    // Records the block of a pending part on an "x-ms-request-id" (any case) of a 2xx answer.
    void addResponseHeader(int chunkNumber, vesk_http_status status,
                           const std::pair<std::string, std::string>& header) override;

private:
    // Written by processResponse before the part phase; read-only afterwards.
    std::string token_;
    std::string bucketName_;
    std::string objectId_;
    // Guarded by mutex_: part number to block id.
    std::map<int, std::string> pendingBlocks_;
};

}  // namespace vesk
