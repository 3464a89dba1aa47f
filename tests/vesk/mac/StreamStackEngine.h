#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tests/support/vesk/RecordingVeskClient.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/mac/SharedConnection.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace requesttest {

// An engine of the flat interface whose transfers make their requests on the stream stack, with
// the callbacks of RecordingVeskClient registered; destroyed with the object.
struct StreamStackEngine {
    explicit StreamStackEngine(const vesk_configuration* configuration = nullptr) {
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.makeSharedConnection = [](bool persistent) { return std::make_unique<vesk::SharedConnection>(persistent); };
        parts.transferFactory = std::make_shared<vesk::TransferFactory>(
            [](std::shared_ptr<vesk::AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
               vesk::Request::OperationType operation, const std::string& path, bool unused,
               std::shared_ptr<vesk::ClientCallbackHandler> handler) {
                return static_cast<vesk::Request*>(vesk::RequestFactory::createRequest(
                    std::move(transfer), verb, url, operation, path, unused, std::move(handler)));
            });
        handle = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(configuration, parts));
        vesktest::RecordingVeskClient::registerCallbacks(handle);
    }
    ~StreamStackEngine() { veskDestroy(&handle); }
    StreamStackEngine(const StreamStackEngine&) = delete;
    StreamStackEngine& operator=(const StreamStackEngine&) = delete;

    vesk_engine_handle handle;
};

}  // namespace requesttest
