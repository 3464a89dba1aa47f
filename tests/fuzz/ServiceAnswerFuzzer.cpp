// Feeds arbitrary initialise answers to the storage and sync service factories, and walks an
// accepted one through the calls a chunked upload makes next. The first byte picks the service
// (and for the storage service the answer's Content-Type) and the answer's HTTP status; the rest
// is the answer's body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/DiscardedEngineLog.h"
#include "vesk/xplat/SourceFactories/StorageServiceSourceFactory.h"
#include "vesk/xplat/SourceFactories/SyncServiceSourceFactory.h"

namespace {

std::unique_ptr<vesk::OrvexServiceSourceFactory> makeFactory(uint8_t selector) {
    if ((selector & 3) == 0) {
        return std::make_unique<vesk::SyncServiceSourceFactory>(nullptr, "/f", 1, 1);
    }
    auto factory = std::make_unique<vesk::StorageServiceSourceFactory>(nullptr, "/f", 1, 0);
    const std::string& type = (selector & 3) == 1   ? vesk::StorageServiceSourceFactory::QX_STORAGE_S3_MIME_TYPE
                              : (selector & 3) == 2 ? vesk::StorageServiceSourceFactory::QX_STORAGE_AZURE_MIME_TYPE
                                                    : std::string("application/json");
    factory->addResponseHeader(-1, (selector & 4) ? 201 : 200, {"Content-Type", type}, nullptr);
    return factory;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardEngineLogDownTo(VESK_LOG_LEVEL_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    std::unique_ptr<vesk::OrvexServiceSourceFactory> factory = makeFactory(selector);
    factory->setServiceUrl("https://svc/up");
    const vesk_http_status status = (selector & 4) ? 201 : 200;
    vesk::UploadCacheData record{std::string(reinterpret_cast<const char*>(data + 1), size - 1), ""};
    factory->getCloudProvider(record, record.cloudProvider);
    bool completes = false;
    if (!factory->uploadInitFinished(factory->filterUploadInitHttpStatus(status), record, completes) || completes) {
        return 0;
    }
    // An accepted answer must lead to usable part and finalise addresses.
    for (int part = 1; part <= 2; ++part) {
        (void)factory->getUrl("https://svc/up", part, part == 2);
    }
    (void)factory->getFinalisationUrl("https://svc/up");
    return 0;
}
