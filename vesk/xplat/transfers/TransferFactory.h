#pragma once

#include <cstdint>
#include <memory>

#include "vesk/mac/Request.h"
#include "vesk/xplat/seams/EngineTransferFactory.h"

namespace vesk {

class ClientCallbackHandler;

// Makes the transfer of each start operation of the engine, each with its own callback handler
// holding the client's context. It submits nothing: the engine has checked the arguments and
// hands the transfer to its scheduler.
//
// Every kind of transfer is made here: sends, downloads and uploads.
//
// Threads: called on the client thread that starts a transfer; holds no state of its own besides
//   the request makers, which are fixed at construction.
class TransferFactory : public EngineTransferFactory {
public:
    // `requestMaker` makes the requests of the transfers, `rangeRequestMaker` the requests of one
    // byte range that the chunked kinds send.
    explicit TransferFactory(RequestMaker requestMaker, RangeRequestMaker rangeRequestMaker = RangeRequestMaker());

    std::shared_ptr<WorkProvider> createDownloadToMemoryTransfer(VeskEngine& engine, const char* url,
                                                                 vesk_transfer_type type, vesk_priority priority,
                                                                 void* context) override;
    std::shared_ptr<WorkProvider> createDownloadRangeToMemoryTransfer(VeskEngine& engine, const char* url,
                                                                      uint64_t start, uint64_t length,
                                                                      vesk_transfer_type type, vesk_priority priority,
                                                                      void* context) override;
    std::shared_ptr<WorkProvider> createUploadFromMemoryTransfer(VeskEngine& engine, vesk_http_verb verb,
                                                                 const char* url, vesk_priority priority,
                                                                 void* context) override;
    // A SerialTransfer of type 0 with the compression flag.
    std::shared_ptr<WorkProvider> createSendRequestTransfer(VeskEngine& engine, vesk_http_verb verb, const char* url,
                                                            vesk_priority priority, bool requestCompression,
                                                            void* context) override;
    std::shared_ptr<WorkProvider> createDownloadTransfer(VeskEngine& engine, const char* url, const char* filePath,
                                                         vesk_transfer_type type, vesk_priority priority,
                                                         long long size, void* context) override;
    std::shared_ptr<WorkProvider> createUploadTransfer(VeskEngine& engine, vesk_http_verb verb, const char* url,
                                                       const char* filePath, vesk_transfer_type type,
                                                       vesk_priority priority, void* context) override;

private:
    static std::shared_ptr<ClientCallbackHandler> makeCallbackHandler(VeskEngine& engine, void* context);

    const RequestMaker requestMaker_;
    const RangeRequestMaker rangeRequestMaker_;
};

}  // namespace vesk
