/*
 * Builds the engine's request objects. Both public factory functions funnel into makeRequest,
 * which picks the transfer's network stack, makes the platform request object and wraps it in a
 * RequestWrapper that the caller owns through the returned pointer. A request without a range is
 * given the range {0, 0, -1}. A ranged request is given a fresh range built from the caller's
 * fields before the stack sees it.
 */
#include "vesk/mac/RequestFactory.h"

#include <optional>
#include <utility>

#include "vesk/mac/RequestWrapper.h"
#include "vesk/mac/VESKRequestCFNetwork.h"
#include "vesk/mac/VESKRequestNSURL.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

namespace vesk {

namespace {

Work* makeRequest(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
                  Request::OperationType operation, const std::string& localPath, const VeskNumberedRange& range,
                  std::shared_ptr<ClientCallbackHandler> callbackHandler) {
    // An empty local path becomes nullopt, so the request object sees no file at all rather than a
    // file with an empty name.
    std::optional<std::string> path;
    if (!localPath.empty()) path = localPath;
    // The transfer chose its stack when it was made, so all its requests take the same one.
    std::shared_ptr<VESKRequest> request;
    // A null transfer takes the CFNetwork stack, the same as a transfer whose NSURL choice is off.
    if (transfer && transfer->getTryNSUrlImplementationEnabled()) {
        request = VESKRequestNSURL::requestWithTransfer(std::move(transfer), std::move(callbackHandler), verb, url,
                                                        operation, path, range);
    } else {
        request = VESKRequestCFNetwork::requestWithTransfer(std::move(transfer), std::move(callbackHandler), verb, url,
                                                            operation, path, range);
    }
    // The wrapper registers itself with the object through setWrapper and keeps the reference;
    // deleting the returned pointer releases it.
    return new RequestWrapper(std::move(request));
}

}  // namespace

Work* RequestFactory::createRequest(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb,
                                    const std::string& url, Request::OperationType operation,
                                    const std::string& localPath, bool /*unused*/,
                                    std::shared_ptr<ClientCallbackHandler> callbackHandler) {
    // The flag is dropped here, and {0, 0, -1} is the range that marks a request made without one.
    return makeRequest(std::move(transfer), verb, url, operation, localPath, VeskNumberedRange(0, 0, -1),
                       std::move(callbackHandler));
}

Work* RequestFactory::createRangeRequest(std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb,
                                         const std::string& url, Request::OperationType operation,
                                         const std::string& localPath, const VeskNumberedRange& range, bool /*unused*/,
                                         std::shared_ptr<ClientCallbackHandler> callbackHandler) {
    // Only startRange, length and chunkNumber are carried into the new range; any other field of
    // the caller's range is not copied.
    return makeRequest(std::move(transfer), verb, url, operation, localPath,
                       VeskNumberedRange(range.startRange, range.length, range.chunkNumber),
                       std::move(callbackHandler));
}

}  // namespace vesk
