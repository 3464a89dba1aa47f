/*
 * Supplies the sync service's side of the upload. createInitialisationSource compares the source's
 * length with the process-wide threshold. It either sends the source whole and marks that the
 * initialise request completes the transfer, or keeps it for its MD5 and length and sends nothing.
 * Headers of the initialise answer may move that threshold, while headers of parts go to the
 * provider. processResponse takes the "multipart" and "finalize" links, and the finalise request
 * later goes to the stored "finalize" link rather than the transfer's URL.
 */
#include "vesk/xplat/SourceFactories/SyncServiceSourceFactory.h"

#include <cerrno>
#include <cstdlib>

#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/DataSourceFactory.h"
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"
#include "vesk/xplat/SyncServiceSource.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/JSONObject.h"
#include "vesk/xplat/core/JSONSchema.h"
#include "vesk/xplat/core/JSONString.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

const std::string SyncServiceSourceFactory::SYNC_SERVICE_MIME_TYPE = "application/vnd.syncservice.v3.hal+json";
// 5 * 1024 * 1024 bytes, in force until a constructor, setUploadThreshold or a service header
// changes it.
std::atomic<unsigned long long> SyncServiceSourceFactory::_uploadThreshold{5242880};

namespace {

// A threshold as the service writes it: leading blanks, then decimal digits only, at least 1 and
// within 64 bits. strtoull alone would take "-1" as the largest number and "abc" as 0.
bool parseThreshold(const std::string& text, unsigned long long& value) {
    // An empty text or one of blanks alone gives npos. A sign, a point or a trailing blank is not
    // a digit, so "-1", "1.5" and "12 " are refused, while " 42" passes with start 1.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text.find_first_not_of("0123456789", start) != std::string::npos) {
        return false;
    }
    // strtoull sets errno only on failure, so it is cleared first. Twenty nines exceed 2^64 - 1
    // and give ERANGE, and "0" or "000" give 0; both are refused.
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str() + start, nullptr, 10);
    if (errno == ERANGE || parsed == 0) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

SyncServiceSourceFactory::SyncServiceSourceFactory(std::shared_ptr<EngineResumeCache> resumeCache, std::string filePath,
                                                   int resumable, unsigned long long multipartUploadThreshold)
    : OrvexServiceSourceFactory(std::move(resumeCache), std::move(filePath), resumable, multipartUploadThreshold) {
    // Zero leaves the shared value as it is; any other value replaces it for every sync factory in
    // the process, also those already made.
    if (multipartUploadThreshold != 0) {
        _uploadThreshold.store(multipartUploadThreshold);
    }
}

void SyncServiceSourceFactory::setUploadThreshold(unsigned long long threshold) { _uploadThreshold.store(threshold); }

unsigned long long SyncServiceSourceFactory::getUploadThreshold() { return _uploadThreshold.load(); }

std::unique_ptr<DataSource> SyncServiceSourceFactory::createSource(const std::string& path,
                                                                   std::unique_ptr<DataSource> source) {
    return std::make_unique<SyncServiceSource>(std::move(source), path);
}

std::unique_ptr<DataSource> SyncServiceSourceFactory::createInitialisationSource(std::unique_ptr<DataSource> source) {
    // With the default threshold, a 5242880-byte source goes whole and a 5242881-byte one goes in
    // parts.
    if (source->getLength() <= _uploadThreshold.load()) {
        // Drops any source kept before, since the body itself travels in this request.
        keepMD5Source(nullptr);
        initialisationCompletesTransfer_ = true;
        return source;
    }
    keepMD5Source(std::move(source));
    initialisationCompletesTransfer_ = false;
    return DataSourceFactory::NewNullSource();
}

std::unique_ptr<DataSource> SyncServiceSourceFactory::createFinalisationSource(const std::string& path,
                                                                               const std::string& contentType,
                                                                               unsigned long long contentLength) {
    auto source = std::make_unique<SyncServiceSource>(DataSourceFactory::NewNullSource(), path);
    source->setJSONBody(generateJSONBody(contentType, contentLength));
    return source;
}

std::string SyncServiceSourceFactory::getInitialisationUrl(const std::string& url) { return url; }

std::string SyncServiceSourceFactory::getFinalisationUrl(const std::string&) { return finaliseLink_; }

void SyncServiceSourceFactory::addResponseHeader(int chunkNumber, vesk_http_status status,
                                                 const std::pair<std::string, std::string>& header,
                                                 std::shared_ptr<VeskError>*) {
    if (VeskHttpUtils::isHttpHeader(header.first, vesk_http::X_UPLOAD_THRESHOLD_HEADER)) {
        // Only the initialise exchange may set the threshold: a store's answer to a part, on any
        // worker, is ignored here and not passed to the provider either.
        if (chunkNumber != -1) {
            return;
        }
        unsigned long long threshold = 0;
        if (parseThreshold(header.second, threshold)) {
            _uploadThreshold.store(threshold);
        } else {
            VESK_LOG_WARN("Ignoring an X-Upload-Threshold header that is not a positive decimal number of bytes");
        }
        return;
    }
    // Other headers of the initialise answer are not given to the provider; only those of parts
    // are.
    if (chunkNumber != -1 && cloudProvider_) {
        cloudProvider_->addResponseHeader(chunkNumber, status, header);
    }
}

void SyncServiceSourceFactory::getHeaders(vesk_chunk_type chunkType, const std::string& contentType,
                                          const std::string& url, unsigned int chunkNumber, HeaderList& headers) {
    // The finalise request carries the MD5 alone.
    appendServiceHeaders(chunkType, contentType, url, chunkNumber, SYNC_SERVICE_MIME_TYPE, {}, headers);
}

bool SyncServiceSourceFactory::getCloudProvider(const UploadCacheData& record, std::string& name) {
    JSONSchema schema("root");
    schema.addMember(new JSONString("cloudProvider", &name));
    // `name` is filled through the schema binding while the response is parsed.
    return schema.parseJSON(record.response);
}

bool SyncServiceSourceFactory::processResponse(const UploadCacheData& record) {
    // Works on copies, so an answer refused below leaves both fields as they were; they are
    // written together only after both links pass.
    std::string multipart = multipartLink_;
    std::string finalise = finaliseLink_;
    auto* multipartObject = new JSONObject("multipart");
    multipartObject->addMember(new JSONString("href", &multipart));
    auto* finaliseObject = new JSONObject("finalize");
    finaliseObject->addMember(new JSONString("href", &finalise));
    // Matches {"_links": {"multipart": {"href": ...}, "finalize": {"href": ...}}}; other members
    // of the answer are not read by this schema.
    auto* links = new JSONObject("_links");
    links->addMember(multipartObject).addMember(finaliseObject);
    JSONSchema schema("root");
    schema.addMember(links);
    // A missing link leaves the one known before; only the provider's own members are required.
    schema.parseJSON(record.response);
    if (!isLinkAcceptable(multipart) || !isLinkAcceptable(finalise)) {
        VESK_LOG_ERROR(
            "SyncServiceSourceFactory refused a link of the initialisation response: it is neither "
            "https nor http like the service");
        return false;
    }
    multipartLink_ = multipart;
    finaliseLink_ = finalise;
    // The cloud type comes from the record, not from this parse; makeProvider replaces any
    // provider made before.
    return makeProvider(record.cloudProvider, VESK_SERVER_TYPE_SYNC_SERVICE, record);
}

}  // namespace vesk
