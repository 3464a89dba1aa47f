#pragma once

#include <memory>
#include <string>

#include "vesk/mac/Request.h"
#include "vesk/xplat/api/vesk_http.h"
#include "vesk/xplat/transfers/VeskNumberedRange.h"

namespace vesk {

class AbstractTransfer;
class ClientCallbackHandler;
class Work;

// Makes the requests of the transfers: a RequestWrapper around the platform request object of the
// transfer's network stack. The request is made, not started; the scheduler starts it on a
// worker.
//
// Threads: any (the thread on which the transfer makes its next unit of work); no state.
class RequestFactory {
public:
    RequestFactory() = delete;

    // A request without a range (it answers the range {0, 0, -1}). `unused` has no effect. The
    // caller owns the result, which is always a Request.
    static Work* createRequest(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
                               Request::OperationType operation, const std::string& localPath, bool unused,
                               std::shared_ptr<ClientCallbackHandler> callbackHandler);
    // The same for one byte range of the resource; the request keeps a copy of `range`.
    static Work* createRangeRequest(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb,
                                    const std::string& url, Request::OperationType operation,
                                    const std::string& localPath, const VeskNumberedRange& range, bool unused,
                                    std::shared_ptr<ClientCallbackHandler> callbackHandler);
};

}  // namespace vesk
