/*
 * Picks the factory for the server type given to create: the storage and sync services each get
 * their own service factory, built from the resume cache, file path, resumability and threshold,
 * and any other type gets the plain factory.
 */
#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"

#include "vesk/xplat/SourceFactories/NoMimeSourceFactory.h"
#include "vesk/xplat/SourceFactories/StorageServiceSourceFactory.h"
#include "vesk/xplat/SourceFactories/SyncServiceSourceFactory.h"

namespace vesk {

std::unique_ptr<MimeSourceFactory> MimeSourceFactory::create(
    vesk_server_type serverType, std::shared_ptr<EngineResumeCache> resumeCache, std::string filePath, int resumable,
    unsigned long long multipartUploadThreshold, const std::string& serviceUrl) {
    std::unique_ptr<OrvexServiceSourceFactory> service;
    switch (serverType) {
        case VESK_SERVER_TYPE_STORAGE_SERVICE:
            service = std::make_unique<StorageServiceSourceFactory>(std::move(resumeCache), std::move(filePath),
                                                                    resumable, multipartUploadThreshold);
            break;
        case VESK_SERVER_TYPE_SYNC_SERVICE:
            service = std::make_unique<SyncServiceSourceFactory>(std::move(resumeCache), std::move(filePath), resumable,
                                                                 multipartUploadThreshold);
            break;
        // The plain factory takes none of the arguments, so it does not get the service URL
        // either.
        default:
            return std::make_unique<NoMimeSourceFactory>();
    }
    service->setServiceUrl(serviceUrl);
    return service;
}

}  // namespace vesk
