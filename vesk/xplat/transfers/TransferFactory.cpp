/*
 * Implements the engine's transfer factory. Each create method turns a possibly null C-string URL
 * (null becomes an empty string) and the client's options into a ChunkedDownload, ChunkedUpload or
 * SerialTransfer. Each transfer gets the engine's shared connection and a callback handler made
 * for that call, which carries the client's context. The stored request makers go to every
 * transfer, but the range maker goes only to the chunked kinds. Nothing is scheduled here; the
 * returned WorkProvider goes back to the engine to submit.
 */
#include "vesk/xplat/transfers/TransferFactory.h"

#include <string>
#include <utility>

#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/VeskEngine.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"
#include "vesk/xplat/transfers/ChunkedUpload.h"
#include "vesk/xplat/transfers/SerialTransfer.h"

namespace vesk {

// Both makers are moved into const members, so every transfer made later gets the same pair, fixed
// for the factory's lifetime.
TransferFactory::TransferFactory(RequestMaker requestMaker, RangeRequestMaker rangeRequestMaker)
    : requestMaker_(std::move(requestMaker)), rangeRequestMaker_(std::move(rangeRequestMaker)) {}

// Each call builds a new handler, so no two transfers share one, even when the client passes the
// same context pointer.
std::shared_ptr<ClientCallbackHandler> TransferFactory::makeCallbackHandler(VeskEngine& engine, void* context) {
    // The registry is held weakly, so callbacks stop once the engine drops it.
    return std::make_shared<ClientCallbackHandler>(&engine, engine.getCallbackRegistry(), context);
}

// Uses the ChunkedDownload constructor without a file path or size, which selects the to-memory
// form.
std::shared_ptr<WorkProvider> TransferFactory::createDownloadToMemoryTransfer(VeskEngine& engine, const char* url,
                                                                              vesk_transfer_type type,
                                                                              vesk_priority priority, void* context) {
    return std::make_shared<ChunkedDownload>(engine, engine.getSharedConnection(),
                                             std::string(url != nullptr ? url : ""), type, priority,
                                             makeCallbackHandler(engine, context), requestMaker_, rangeRequestMaker_);
}

// Builds the same to-memory download as createDownloadToMemoryTransfer, then narrows it to one
// byte range.
std::shared_ptr<WorkProvider> TransferFactory::createDownloadRangeToMemoryTransfer(
    VeskEngine& engine, const char* url, uint64_t start, uint64_t length, vesk_transfer_type type,
    vesk_priority priority, void* context) {
    auto transfer =
        std::make_shared<ChunkedDownload>(engine, engine.getSharedConnection(), std::string(url != nullptr ? url : ""),
                                          type, priority, makeCallbackHandler(engine, context), requestMaker_,
                                          rangeRequestMaker_);
    // The range is set before the transfer is returned, so the engine never holds it unranged;
    // start 100 and length 50, for example, yield VeskRange(100, 50), taken as given without
    // checks here.
    transfer->setSourceRange(VeskRange(start, length));
    return transfer;
}

// There is no type parameter: the transfer type is always VESK_TRANSFER_TYPE_SERIAL. An empty
// std::string stands where a file path goes, which is what separates this from
// createUploadTransfer.
std::shared_ptr<WorkProvider> TransferFactory::createUploadFromMemoryTransfer(VeskEngine& engine, vesk_http_verb verb,
                                                                              const char* url, vesk_priority priority,
                                                                              void* context) {
    // The body comes from the client's request-body callbacks, in one request.
    return std::make_shared<ChunkedUpload>(engine, engine.getSharedConnection(), verb,
                                           std::string(url != nullptr ? url : ""), std::string(),
                                           VESK_TRANSFER_TYPE_SERIAL, priority, makeCallbackHandler(engine, context),
                                           requestMaker_, rangeRequestMaker_);
}

std::shared_ptr<WorkProvider> TransferFactory::createSendRequestTransfer(VeskEngine& engine, vesk_http_verb verb,
                                                                         const char* url, vesk_priority priority,
                                                                         bool requestCompression, void* context) {
    // The handler is built into a local first and then moved into the transfer.
    std::shared_ptr<ClientCallbackHandler> handler = makeCallbackHandler(engine, context);
    // This is the only kind that receives the requestCompression flag, and the only one given no
    // range maker. Its type is always VESK_TRANSFER_TYPE_DEFAULT, whatever the caller wants.
    return std::make_shared<SerialTransfer>(engine, engine.getSharedConnection(), verb,
                                            std::string(url != nullptr ? url : ""), VESK_TRANSFER_TYPE_DEFAULT,
                                            priority, requestCompression, std::move(handler), requestMaker_);
}

// `size` is passed through unchanged; a null filePath becomes an empty string, as the URL does.
std::shared_ptr<WorkProvider> TransferFactory::createDownloadTransfer(VeskEngine& engine, const char* url,
                                                                      const char* filePath, vesk_transfer_type type,
                                                                      vesk_priority priority, long long size,
                                                                      void* context) {
    return std::make_shared<ChunkedDownload>(engine, engine.getSharedConnection(),
                                             std::string(url != nullptr ? url : ""),
                                             std::string(filePath != nullptr ? filePath : ""), type, priority, size,
                                             makeCallbackHandler(engine, context), requestMaker_, rangeRequestMaker_);
}

// Unlike the from-memory upload, the caller's transfer type is kept here, and the file path is
// passed as the body source.
std::shared_ptr<WorkProvider> TransferFactory::createUploadTransfer(VeskEngine& engine, vesk_http_verb verb,
                                                                    const char* url, const char* filePath,
                                                                    vesk_transfer_type type, vesk_priority priority,
                                                                    void* context) {
    return std::make_shared<ChunkedUpload>(engine, engine.getSharedConnection(), verb,
                                           std::string(url != nullptr ? url : ""),
                                           std::string(filePath != nullptr ? filePath : ""), type, priority,
                                           makeCallbackHandler(engine, context), requestMaker_, rangeRequestMaker_);
}

}  // namespace vesk
