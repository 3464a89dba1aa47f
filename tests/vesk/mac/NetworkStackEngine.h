#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tests/support/vesk/RecordingVeskClient.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/mac/SharedConnection.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace requesttest {

enum class NetworkStack { Stream, Session };

inline const char* networkStackName(NetworkStack stack) {
    return stack == NetworkStack::Session ? "Session" : "Stream";
}

// An engine of the flat interface whose transfers make their requests on the stack asked for (the
// configuration's useNSURLSession chooses it, as for a client), with the callbacks of
// RecordingVeskClient registered; destroyed with the object. A null configuration means the defaults.
struct NetworkStackEngine {
    explicit NetworkStackEngine(NetworkStack stack, const vesk_configuration* configuration = nullptr) {
        vesk_configuration chosen = configuration ? *configuration : vesk::VESKUtils::configInit(nullptr);
        chosen.useNSURLSession = stack == NetworkStack::Session ? 1 : 0;
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.makeSharedConnection = [](bool persistent) {
            return std::make_unique<vesk::SharedConnection>(persistent);
        };
        parts.transferFactory = std::make_shared<vesk::TransferFactory>(
            [](std::shared_ptr<vesk::AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
               vesk::Request::OperationType operation, const std::string& path, bool unused,
               std::shared_ptr<vesk::ClientCallbackHandler> handler) {
                return static_cast<vesk::Request*>(vesk::RequestFactory::createRequest(
                    std::move(transfer), verb, url, operation, path, unused, std::move(handler)));
            });
        handle = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(&chosen, parts));
        vesktest::RecordingVeskClient::registerCallbacks(handle);
    }
    ~NetworkStackEngine() { veskDestroy(&handle); }
    NetworkStackEngine(const NetworkStackEngine&) = delete;
    NetworkStackEngine& operator=(const NetworkStackEngine&) = delete;

    vesk_engine_handle handle;
};

}  // namespace requesttest
