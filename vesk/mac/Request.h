#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vesk/xplat/api/vesk_http.h"
#include "vesk/xplat/scheduling/Work.h"
#include "vesk/xplat/transfers/VeskNumberedRange.h"

namespace vesk {

class AbstractTransfer;
class ClientCallbackHandler;

// One HTTP request of a transfer, as the transfers see it: a unit of work that also tells the
// range it was made for, the body it kept and the length of its body source.
//
// Threads: `startWork` runs on one worker; `stopWork` may come from any thread while it runs;
//   the rest from the worker that ends it, under its transfer's state mutex.
// Lifetime: made for one transfer, owned by it and deleted once its end has been handled.
class Request : public Work {
public:
    // What one request does; its set-up picks the body source and the response sink by it.
    enum OperationType : int32_t {
        OP_DOWNLOAD_TO_MEMORY = 0,
        OP_DOWNLOAD_RANGE_TO_MEMORY = 1,
        OP_UPLOAD_FROM_FILE = 2,
        OP_DOWNLOAD_TO_FILE = 3,
        OP_DOWNLOAD_RANGE_TO_FILE = 4,
        OP_SEND_REQUEST = 5,
        OP_UPLOAD_FROM_MEMORY = 6,
        OP_INITIALISE_UPLOAD = 7,
        OP_FINALISE_UPLOAD = 8,
    };

    // Whether a request of `operation` may name a local file: the file transfers, and a framed
    // upload's initialise and finalise requests, which name the upload's file (the initialise
    // request may carry it whole, the finalise request its digest).
    static constexpr bool mayNameLocalFile(int32_t operation) {
        return operation == OP_UPLOAD_FROM_FILE || operation == OP_DOWNLOAD_TO_FILE ||
               operation == OP_DOWNLOAD_RANGE_TO_FILE || operation == OP_INITIALISE_UPLOAD ||
               operation == OP_FINALISE_UPLOAD;
    }

    // The range the request was made for; {0, 0, -1} when it was made without one. Valid as long
    // as the request.
    virtual VeskNumberedRange* numberedRange() = 0;
    // Fills `data` with the response body the request's sink kept; leaves it alone without a sink.
    virtual void getCachedResponseData(std::string& data) = 0;
    // The length of the request's body source; 0 without one.
    virtual uint64_t getSourceLength() = 0;
    // The URL whose server gave the response now being handled: after redirects, with the query
    // the request was sent with (the client's parameters included). Empty when unknown. Asked on
    // the request's own worker while it hands the response over.
    virtual std::string answeringURL() { return std::string(); }
};

// How a transfer makes a request that is not cut to a range: (transfer, verb, url, operation,
// local path, unused flag, handler) -> a new Request the caller owns, or null. Shaped like
// RequestFactory::createRequest, which is what the engine passes.
typedef std::function<Work*(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
                            Request::OperationType operation, const std::string& localPath, bool unused,
                            std::shared_ptr<ClientCallbackHandler> handler)>
    RequestMaker;

// How a transfer makes a request for one byte range: as RequestMaker, with the range between the
// local path and the unused flag; the request keeps a copy of it. Shaped like
// RequestFactory::createRangeRequest, which is what the engine passes.
typedef std::function<Work*(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
                            Request::OperationType operation, const std::string& localPath,
                            const VeskNumberedRange& range, bool unused,
                            std::shared_ptr<ClientCallbackHandler> handler)>
    RangeRequestMaker;

}  // namespace vesk
