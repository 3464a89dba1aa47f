#pragma once

#include <cstdint>
#include <memory>

#include "vesk/xplat/api/vesk_callbacks.h"

namespace vesk {

class VeskEngine;
class WorkProvider;

// Makes the transfer of each start operation of the engine, with the transfer's own callback
// handler; the engine has checked the arguments and hands the result to its scheduler. The
// transfer layer implements it; tests give the engine providers of their own through it.
//
// Threads: called on the client thread that starts the transfer.
class EngineTransferFactory {
public:
    virtual ~EngineTransferFactory() = default;

    virtual std::shared_ptr<WorkProvider> createDownloadToMemoryTransfer(VeskEngine& engine, const char* url,
                                                                         vesk_transfer_type type,
                                                                         vesk_priority priority, void* context) = 0;
    virtual std::shared_ptr<WorkProvider> createDownloadRangeToMemoryTransfer(
        VeskEngine& engine, const char* url, uint64_t start, uint64_t length, vesk_transfer_type type,
        vesk_priority priority, void* context) = 0;
    virtual std::shared_ptr<WorkProvider> createUploadFromMemoryTransfer(VeskEngine& engine, vesk_http_verb verb,
                                                                         const char* url, vesk_priority priority,
                                                                         void* context) = 0;
    virtual std::shared_ptr<WorkProvider> createSendRequestTransfer(VeskEngine& engine, vesk_http_verb verb,
                                                                    const char* url, vesk_priority priority,
                                                                    bool requestCompression, void* context) = 0;
    // `size` is the expected length in bytes, -1 when unknown.
    virtual std::shared_ptr<WorkProvider> createDownloadTransfer(VeskEngine& engine, const char* url,
                                                                 const char* filePath, vesk_transfer_type type,
                                                                 vesk_priority priority, long long size,
                                                                 void* context) = 0;
    virtual std::shared_ptr<WorkProvider> createUploadTransfer(VeskEngine& engine, vesk_http_verb verb, const char* url,
                                                               const char* filePath, vesk_transfer_type type,
                                                               vesk_priority priority, void* context) = 0;
};

}  // namespace vesk
