#include "vesk/xplat/VeskEngineFactory.h"

#include <thread>
#include <utility>

#include "vesk/xplat/ClientCallbackHandler.h"
#include "vesk/xplat/EngineSharedConnection.h"
#include "vesk/xplat/VeskEngineImpl.h"

namespace vesk {

VeskEngine* VeskEngineFactory::createEngine(const vesk_configuration* configuration) {
    return new VeskEngineImpl(configuration, defaultParts());
}

VeskEngine* VeskEngineFactory::createEngineForTest(const vesk_configuration* configuration, VeskEngineParts parts) {
    return new VeskEngineImpl(configuration, std::move(parts));
}

VeskEngineParts VeskEngineFactory::defaultParts() {
    VeskEngineParts parts;
    parts.makeSharedConnection = [](bool usePersistentConnections) {
        return std::make_unique<EngineSharedConnection>(usePersistentConnections);
    };
    // The resume database, the session stack's session and the transfers join here as their
    // layers provide them; until then an engine runs without them.
    return parts;
}

std::shared_ptr<VeskEngine> VeskEngineFactory::share(VeskEngine* engine) {
    return std::shared_ptr<VeskEngine>(engine, [](VeskEngine* released) {
        if (ClientCallbackHandler::isInsideClientCallbackOf(released)) {
            // Tearing down here would wait for this very worker, or free the scheduler under it.
            std::thread([released] { delete released; }).detach();
            return;
        }
        delete released;
    });
}

}  // namespace vesk
