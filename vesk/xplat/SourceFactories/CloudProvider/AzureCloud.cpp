/*
 * Uploads an Azure block blob in parts. getUrl turns a chunk into a one-based part with a block
 * id, remembers it as pending under mutex_, and returns the Put Block URL with the SAS token.
 * addResponseHeader moves a pending block into the recorded parts when a 2xx answer carries
 * "x-ms-request-id". processResponse must run first to fill the token, bucket and object id;
 * generateJSONBody later lists the recorded block ids with them.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AzureCloud.h"

#include "vesk/xplat/SourceFactories/CloudProvider/AzureConnection.h"
#include "vesk/xplat/SourceFactories/CloudProvider/JSONText.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/JSONObject.h"
#include "vesk/xplat/core/JSONSchema.h"
#include "vesk/xplat/core/JSONString.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

std::string AzureCloud::getUrl(const std::string&, int chunkNumber, bool) {
    // Chunks are zero-based and parts one-based, so chunk 0 becomes part 1, whose block id encodes
    // "1" padded to 64 characters.
    const int partNumber = chunkNumber + 1;
    const std::string blockId = AzureConnection::generateBlockId(std::to_string(partNumber));
    {
        MutexGuard guard(mutex_);
        // emplace keeps an existing entry, so asking again for the same part leaves the first id
        // pending; that id is the same text anyway.
        pendingBlocks_.emplace(partNumber, blockId);
    }
    // A token handed over with its own "?" would otherwise make the query start with "??".
    const std::string token = !token_.empty() && token_.front() == '?' ? token_.substr(1) : token_;
    return withQuery(multipartLink_, token + "&comp=block&blockid=" + blockId);
}

void AzureCloud::getCloudHeaders(vesk_chunk_type, const std::string&, unsigned int, const std::string&, HeaderPairs&) {}

bool AzureCloud::processResponse(const UploadCacheData& record) {
    JSONSchema schema("root");
    JSONObject* target = &schema;
    if (serverType_ == VESK_SERVER_TYPE_SYNC_SERVICE) {
        // Sync answers nest the fields under "azure"; storage answers keep them at the top level,
        // and any other server type is refused.
        target = new JSONObject("azure");
        schema.addMember(target);
    } else if (serverType_ != VESK_SERVER_TYPE_STORAGE_SERVICE) {
        return false;
    }
    target->addMember(new JSONString("token", &token_))
        .addMember(new JSONString("bucketName", &bucketName_))
        .addMember(new JSONString("objectId", &objectId_));
    // A successful parse writes token_, bucketName_ and objectId_ through the pointers registered
    // above.
    if (!schema.parseJSON(record.response)) {
        VESK_LOG_ERROR("Azure MimeSourceFactory Failed to parse Sync Service JSON response");
        return false;
    }
    return true;
}

std::string AzureCloud::generateJSONBody(const std::string& contentType, unsigned long long contentLength) {
    std::string body =
        finaliseBodyHead([](const Part& part) { return "{ \"blockId\":" + JSONText::quote(part.second) + "}"; });
    body += "\"azure\": { \"token\":" + JSONText::quote(token_) + "," +
            "\"bucketName\":" + JSONText::quote(bucketName_) + ",\"objectId\":" + JSONText::quote(objectId_) + "},";
    return body + finaliseBodyTail(contentType, contentLength);
}

void AzureCloud::addResponseHeader(int chunkNumber, vesk_http_status status,
                                   const std::pair<std::string, std::string>& header) {
    if (!VeskHttpUtils::isHttpSuccess(status) ||
        !VeskHttpUtils::isHttpHeader(header.first, vesk_http::X_AZURE_RESPONSE_REQUEST_ID)) {
        return;
    }
    MutexGuard guard(mutex_);
    // The key is chunkNumber + 1, matching the one-based key used by getUrl; an acknowledgement
    // for a part with no pending block is dropped.
    const auto pending = pendingBlocks_.find(chunkNumber + 1);
    if (pending == pendingBlocks_.end()) {
        return;
    }
    // The part is recorded while mutex_ is held, as recordPartLocked requires, and the entry is
    // then removed so a repeated header records nothing new.
    recordPartLocked(pending->first, pending->second);
    pendingBlocks_.erase(pending);
}

}  // namespace vesk
