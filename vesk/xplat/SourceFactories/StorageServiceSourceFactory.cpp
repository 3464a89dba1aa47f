/*
 * Supplies the storage service's side of the three-phase upload. The initialise and finalise
 * requests go to the transfer's URL with a "mode" query parameter. The initialise request has no
 * body: its source is kept only for its MD5 and length. The finalise request carries the
 * provider's JSON list in a StorageServiceSource. Headers of the initialise answer (chunk number
 * -1) choose the cloud type from its Content-Type, which getCloudProvider then reports; later
 * headers belong to parts and go to the provider.
 */
#include "vesk/xplat/SourceFactories/StorageServiceSourceFactory.h"

#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/DataSourceFactory.h"
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"
#include "vesk/xplat/StorageServiceSource.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/JSONSchema.h"
#include "vesk/xplat/core/JSONString.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

const std::string StorageServiceSourceFactory::QX_STORAGE_AZURE_MIME_TYPE =
    "application/vnd.orvex.azurecredentials+json";
const std::string StorageServiceSourceFactory::QX_STORAGE_S3_MIME_TYPE = "application/vnd.orvex.s3credentials+json";
// Sent as Accept on the initialise request and again among the finalise extras, so the service may
// answer with either store's credentials.
const std::string StorageServiceSourceFactory::QX_STORAGE_MIME_TYPE =
    QX_STORAGE_AZURE_MIME_TYPE + "," + QX_STORAGE_S3_MIME_TYPE;

namespace {

std::string withMode(const std::string& url, const char* mode) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "mode=" + mode;
}

}  // namespace

std::unique_ptr<DataSource> StorageServiceSourceFactory::createSource(const std::string& path,
                                                                      std::unique_ptr<DataSource> source) {
    return std::make_unique<StorageServiceSource>(std::move(source), path);
}

std::unique_ptr<DataSource> StorageServiceSourceFactory::createInitialisationSource(
    std::unique_ptr<DataSource> source) {
    keepMD5Source(std::move(source));
    // Stored on every call because the storage service never finishes an upload in its initialise
    // request, and a cancel may read the flag from the client's thread.
    initialisationCompletesTransfer_ = false;
    return DataSourceFactory::NewNullSource();
}

std::unique_ptr<DataSource> StorageServiceSourceFactory::createFinalisationSource(const std::string& path,
                                                                                  const std::string& contentType,
                                                                                  unsigned long long contentLength) {
    // The body is the provider's JSON, which generateJSONBody leaves empty while no provider
    // exists.
    auto source = std::make_unique<StorageServiceSource>(DataSourceFactory::NewNullSource(), path);
    source->setJSONBody(generateJSONBody(contentType, contentLength));
    return source;
}

std::string StorageServiceSourceFactory::getInitialisationUrl(const std::string& url) {
    return withMode(url, "initiate");
}

std::string StorageServiceSourceFactory::getFinalisationUrl(const std::string& url) {
    return withMode(url, "finalize");
}

void StorageServiceSourceFactory::addResponseHeader(int chunkNumber, vesk_http_status status,
                                                    const std::pair<std::string, std::string>& header,
                                                    std::shared_ptr<VeskError>*) {
    if (chunkNumber == -1) {
        // The credential type is the service's word; a part's answer comes from the store, on
        // several workers at once, and must not change which store the upload talks to.
        if (VeskHttpUtils::isHttpHeader(header.first, vesk_http::CONTENT_TYPE_HEADER)) {
            // The value is looked for inside the type names, so "json" or an empty value name Azure
            // and a value with parameters names nothing: the service sends the bare type.
            if (QX_STORAGE_AZURE_MIME_TYPE.find(header.second) != std::string::npos) {
                cloudType_ = CloudProvider::AZURE_TYPE;
            } else if (QX_STORAGE_S3_MIME_TYPE.find(header.second) != std::string::npos) {
                cloudType_ = CloudProvider::AMAZON_TYPE;
            }
        }
        return;
    }
    // Answers to parts that arrive before a provider exists are dropped.
    if (cloudProvider_) {
        cloudProvider_->addResponseHeader(chunkNumber, status, header);
    }
}

void StorageServiceSourceFactory::getHeaders(vesk_chunk_type chunkType, const std::string& contentType,
                                             const std::string& url, unsigned int chunkNumber, HeaderList& headers) {
    // The finalise request adds these two after Content-MD5, so it names its HAL body and again
    // accepts both credential types.
    appendServiceHeaders(chunkType, contentType, url, chunkNumber, QX_STORAGE_MIME_TYPE,
                         {{vesk_http::CONTENT_TYPE_HEADER, "application/hal+json"},
                          {vesk_http::ACCEPT_HEADER, QX_STORAGE_MIME_TYPE}},
                         headers);
}

bool StorageServiceSourceFactory::getCloudProvider(const UploadCacheData&, std::string& name) {
    // Empty until a Content-Type of the initialise answer matched one of the two types; `name` is
    // then left untouched.
    if (cloudType_.empty()) {
        return false;
    }
    name = cloudType_;
    return true;
}

bool StorageServiceSourceFactory::processResponse(const UploadCacheData& record) {
    std::string link;
    JSONSchema schema("root");
    schema.addMember(new JSONString("multipart-href", &link));
    // Checked before the body is parsed: without a cloud type no provider can be made, whatever
    // the body holds.
    if (record.cloudProvider.empty()) {
        VESK_LOG_ERROR("StorageServiceSourceFactory Failed to parse StorageService JSON response");
        return false;
    }
    if (!schema.parseJSON(record.response)) {
        VESK_LOG_ERROR("StorageServiceSourceFactory failed to parse initialisation multipart href JSON");
        return false;
    }
    // A missing member leaves `link` empty, which passes this check.
    if (!isLinkAcceptable(link)) {
        VESK_LOG_ERROR(
            "StorageServiceSourceFactory refused the multipart link of the initialisation response: "
            "it is neither https nor http like the service");
        return false;
    }
    // Stored before makeProvider hands the factory's data to the new provider.
    multipartLink_ = link;
    return makeProvider(record.cloudProvider, VESK_SERVER_TYPE_STORAGE_SERVICE, record);
}

}  // namespace vesk
