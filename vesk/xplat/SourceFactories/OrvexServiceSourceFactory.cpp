/*
 * Frames an upload for the service servers: a PUT initialise request carrying the whole body, an
 * answer that either completes the upload or, with 202, leads to parts in a cloud store, then PUT
 * parts and a PUT finalise shaped by a cloud provider. The factory keeps the MD5, its source and
 * the link, and hands them to the provider that makeProvider creates before that provider reads
 * the answer. During the part phase it forwards URLs, headers and the finalise check to the
 * provider. The MD5 fields are guarded by md5Mutex_, and without a provider the forwarding methods
 * answer empty or false.
 */
#include "vesk/xplat/SourceFactories/OrvexServiceSourceFactory.h"

#include "vesk/xplat/BoundedStringSink.h"

#include <algorithm>
#include <cctype>

#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/DataSinkFactory.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

namespace {

// The part-size floor of 5 MiB and the ceiling on the number of parts per upload, both applied by
// getChunkSize.
constexpr unsigned long long kMinimumPartSize = 5242880;
constexpr unsigned long long kMaximumParts = 10000;
constexpr vesk_http_status kAccepted = 202;
// The service refuses to take the whole body in the initialise request.
constexpr vesk_http_status kPayloadTooLarge = 413;

// Byte-wise ASCII case-insensitive prefix test; the cast to unsigned char keeps tolower defined
// for bytes above 0x7F.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

OrvexServiceSourceFactory::OrvexServiceSourceFactory(std::shared_ptr<EngineResumeCache> resumeCache,
                                                     std::string filePath, int resumable, unsigned long long)
    : resumeCache_(std::move(resumeCache)), filePath_(std::move(filePath)), resumable_(resumable) {}

OrvexServiceSourceFactory::~OrvexServiceSourceFactory() = default;

std::unique_ptr<DataSink> OrvexServiceSourceFactory::createSink(std::shared_ptr<ClientCallbackHandler>) {
    // The answer is read whole and kept in the resume database: a service cannot make it unbounded.
    return std::make_unique<BoundedStringSink>(kMaxInitialiseAnswer, "The service's initialise answer");
}

vesk_http_verb OrvexServiceSourceFactory::getFinalisationMethod() { return VESK_HTTP_VERB_PUT; }
bool OrvexServiceSourceFactory::isInitialisationNeeded(bool) { return true; }
bool OrvexServiceSourceFactory::initialisationWillCompleteTransfer() { return initialisationCompletesTransfer_; }
vesk_http_verb OrvexServiceSourceFactory::getInitialisationMethod() { return VESK_HTTP_VERB_PUT; }

vesk_http_verb OrvexServiceSourceFactory::getPartMethod(vesk_http_verb) { return VESK_HTTP_VERB_PUT; }
bool OrvexServiceSourceFactory::requiresSourceOnInitialisation() { return true; }
bool OrvexServiceSourceFactory::mayChunkUploads(bool) { return true; }
bool OrvexServiceSourceFactory::isFinalisationNeeded() { return !initialisationCompletesTransfer_; }
bool OrvexServiceSourceFactory::firstChunkSerial() { return false; }
bool OrvexServiceSourceFactory::lastChunkSerial() { return false; }

std::string OrvexServiceSourceFactory::getUrl(const std::string& url, int chunkNumber, bool isLast) {
    return cloudProvider_ ? cloudProvider_->getUrl(url, chunkNumber, isLast) : std::string();
}

unsigned long long OrvexServiceSourceFactory::getChunkSize(unsigned long long totalLength,
                                                           unsigned long long configuredChunkSize) {
    // Example: 12582912 bytes with a configured 1048576 gives a size of 5242880 and 3 parts. With
    // 107374182400 bytes the floor gives 20480 parts, so the size becomes 107374182400 / 9999 =
    // 10738492, that is 9999 full parts and a last part of 892 bytes.
    unsigned long long size = std::max(configuredChunkSize, kMinimumPartSize);
    const unsigned long long parts = totalLength / size + (totalLength % size != 0 ? 1 : 0);
    if (parts > kMaximumParts) {
        // Dividing by one less than the ceiling leaves room for the remainder: the remainder is
        // below 9999 while the size here is above it, so it adds at most one part, for at most
        // 10000.
        size = totalLength / (kMaximumParts - 1);
    }
    return size;
}

bool OrvexServiceSourceFactory::uploadInitFinished(vesk_http_status status, const UploadCacheData& record,
                                                   bool& completesTransfer) {
    // An initialise that already carried the whole body ends the transfer successfully, whatever
    // the status.
    if (initialisationCompletesTransfer_) {
        completesTransfer = true;
        return true;
    }
    // 202 means parts follow: the answer is read, and when it cannot be, the transfer ends as
    // failed.
    if (status == kAccepted) {
        const bool processed = processResponse(record);
        completesTransfer = !processed;
        return processed;
    }
    // Any other status ends the transfer as failed.
    completesTransfer = true;
    return false;
}

bool OrvexServiceSourceFactory::setMD5Sum(const std::string& md5) {
    MutexGuard guard(md5Mutex_);
    md5_ = md5;
    return true;
}

void OrvexServiceSourceFactory::setFileMD5(const std::string& md5) {
    MutexGuard guard(md5Mutex_);
    fileMD5_ = md5;
}

vesk_http_status OrvexServiceSourceFactory::filterUploadInitHttpStatus(vesk_http_status status) {
    // A 413 means the service would not take the body in one request: the transfer switches to
    // parts and the status is reported as 202, so uploadInitFinished, called after this, reads the
    // answer as a part upload.
    if (status == kPayloadTooLarge) {
        initialisationCompletesTransfer_ = false;
        return kAccepted;
    }
    return status;
}

bool OrvexServiceSourceFactory::processChunks(std::string& errorText, unsigned long long expectedParts) {
    // Without a provider there are no receipts to check, so finalising fails with this text.
    if (!cloudProvider_) {
        errorText = "No cloud store was named for the parts";
        return false;
    }
    return cloudProvider_->processChunksForFinalise(errorText, expectedParts);
}

// The hand-over must reach the provider before its processResponse, which makeProvider calls right
// after this; the resume key pairs the file path with the service URL.
void OrvexServiceSourceFactory::initializeServer(vesk_server_type serverType) {
    if (!cloudProvider_) {
        return;
    }
    cloudProvider_->setMultipartLink(multipartLink_);
    cloudProvider_->setServerType(serverType);
    cloudProvider_->setFilePath(UploadRowKey(filePath_, serviceUrl_));
    cloudProvider_->setResumeCache(resumeCache_);
    cloudProvider_->setResumable(resumable_);
    // getMD5Content may compute the MD5 here from the kept source.
    cloudProvider_->setMD5(getMD5Content());
}

void OrvexServiceSourceFactory::keepMD5Source(std::unique_ptr<DataSource> source) {
    MutexGuard guard(md5Mutex_);
    md5Source_ = std::move(source);
}

bool OrvexServiceSourceFactory::md5SourceLength(uint64_t& length) {
    MutexGuard guard(md5Mutex_);
    if (!md5Source_) {
        return false;
    }
    length = md5Source_->getLength();
    return true;
}

std::string OrvexServiceSourceFactory::getMD5Content() {
    MutexGuard guard(md5Mutex_);
    // md5_ is filled only once, and later calls return the stored value; with no source kept, the
    // result is whatever setMD5Sum left, possibly empty.
    if (md5Source_ && md5_.empty()) {
        // The source is the whole file (or the body from memory): the file's MD5, when the
        // transfer read it already, spares a second pass over a file of any size.
        md5_ = fileMD5_.empty() ? md5Source_->getMD5Sum() : fileMD5_;
    }
    return md5_;
}

std::string OrvexServiceSourceFactory::generateJSONBody(const std::string& contentType,
                                                        unsigned long long contentLength) {
    return cloudProvider_ ? cloudProvider_->generateJSONBody(contentType, contentLength) : std::string();
}

bool OrvexServiceSourceFactory::isLinkAcceptable(const std::string& link) const {
    if (link.empty() || startsWithNoCase(link, "https://")) {
        return true;
    }
    return startsWithNoCase(link, "http://") && startsWithNoCase(serviceUrl_, "http://");
}

void OrvexServiceSourceFactory::appendServiceHeaders(vesk_chunk_type chunkType, const std::string& contentType,
                                                     const std::string& url, unsigned int chunkNumber,
                                                     const std::string& acceptTypes, const HeaderList& finaliseExtras,
                                                     HeaderList& headers) {
    switch (chunkType) {
        case VESK_CHUNK_TYPE_INITIALISE: {
            uint64_t length = 0;
            // The length and accept headers go only on an initialise that leads to parts, and only
            // when the body source was kept.
            if (!initialisationCompletesTransfer_ && md5SourceLength(length)) {
                headers.emplace_back(vesk_http::X_CONTENT_LENGTH_HEADER, std::to_string(length));
                headers.emplace_back(vesk_http::ACCEPT_HEADER, acceptTypes);
            }
            const std::string md5 = getMD5Content();
            if (!md5.empty()) {
                headers.emplace_back(vesk_http::CONTENT_MD5_HEADER, md5);
            }
            return;
        }
        case VESK_CHUNK_TYPE_CHUNK:
            if (cloudProvider_) {
                cloudProvider_->getCloudHeaders(VESK_CHUNK_TYPE_CHUNK, url, chunkNumber, contentType, headers);
            }
            return;
        case VESK_CHUNK_TYPE_FINALISE: {
            // The finalise extras are sent only together with the MD5; with no MD5, neither is
            // sent.
            const std::string md5 = getMD5Content();
            if (!md5.empty()) {
                headers.emplace_back(vesk_http::CONTENT_MD5_HEADER, md5);
                headers.insert(headers.end(), finaliseExtras.begin(), finaliseExtras.end());
            }
            return;
        }
        case VESK_CHUNK_TYPE_SERIAL:
            return;
        default:
            invokeVeskAssert(false, "false");
            return;
    }
}

bool OrvexServiceSourceFactory::makeProvider(const std::string& cloudType, vesk_server_type serverType,
                                             const UploadCacheData& record) {
    cloudType_ = cloudType;
    cloudProvider_ = CloudProvider::CreateCloud(cloudType_);
    initializeServer(serverType);
    return cloudProvider_->processResponse(record);
}

}  // namespace vesk
