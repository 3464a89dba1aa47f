#include "vesk/xplat/engine/VeskEngineFactory.h"

#include <utility>

#include "vesk/apple/HttpSession.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/mac/SharedConnection.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/core/OwnThreadMark.h"
#include "vesk/xplat/engine/VeskEngineImpl.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace vesk {

VeskEngine* VeskEngineFactory::createEngine(const vesk_configuration* configuration) {
    return new VeskEngineImpl(configuration, defaultParts());
}

VeskEngine* VeskEngineFactory::createEngineForTest(const vesk_configuration* configuration, VeskEngineParts parts) {
    return new VeskEngineImpl(configuration, std::move(parts));
}

VeskEngineParts VeskEngineFactory::defaultParts() {
    VeskEngineParts parts;
    // The resume database in the base folder; an existing one is opened even when the caller's
    // resumable flag is off, a missing one is made only when it is on.
    parts.makeResumeCache = [](const std::string& baseDirectory, bool resumableTransfers) {
        return std::make_shared<SqliteResumeCache>(baseDirectory.c_str(), resumableTransfers);
    };
    parts.makeSharedConnection = [](bool usePersistentConnections) {
        return std::make_unique<SharedConnection>(usePersistentConnections);
    };
    // Transfers make their requests through the request factory, which picks the network stack.
    parts.transferFactory = std::make_shared<TransferFactory>(
        [](std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
           Request::OperationType operation, const std::string& path, bool unused,
           std::shared_ptr<ClientCallbackHandler> handler) {
            return static_cast<Request*>(RequestFactory::createRequest(std::move(transfer), verb, url, operation, path,
                                                                       unused, std::move(handler)));
        },
        [](std::shared_ptr<AbstractTransfer> transfer, vesk_http_verb verb, const std::string& url,
           Request::OperationType operation, const std::string& path, const VeskNumberedRange& range, bool unused,
           std::shared_ptr<ClientCallbackHandler> handler) {
            return static_cast<Request*>(RequestFactory::createRangeRequest(std::move(transfer), verb, url, operation,
                                                                            path, range, unused, std::move(handler)));
        });
    // The session of the session stack, over the engine's copy of its configuration.
    parts.makeSession = [](const vesk_configuration& configuration,
                           const void* owner) -> std::shared_ptr<EngineSession> {
        return HttpSession::initWithConfig(&configuration, owner);
    };
    return parts;
}

std::shared_ptr<VeskEngine> VeskEngineFactory::share(VeskEngine* engine) {
    return std::shared_ptr<VeskEngine>(engine, [](VeskEngine* released) {
        if (released->shutDown() == VESK_ERROR_OPERATION_ERROR) {
            // Tearing down here would wait for this very thread (or for one that waits for it), or
            // free what it returns into: a thread that no teardown waits for does it.
            OwnThreadMark::startThread(nullptr, [released] { delete released; }).detach();
            return;
        }
        delete released;
    });
}

}  // namespace vesk
