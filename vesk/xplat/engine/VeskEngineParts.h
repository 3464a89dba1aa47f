#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/scheduling/MillisecondClock.h"

namespace vesk {

class EngineResumeCache;
class EngineSession;
class EngineSharedConnection;
class EngineTransferFactory;

// The parts of an engine that belong to other layers (the resume database, the session stack's
// session, the connection-sharing object, the transfers), made through these functions so that the
// engine depends only on what it calls. VeskEngineFactory fills them with the real ones; a missing
// maker, or one that answers null, leaves the engine without that part.
struct VeskEngineParts {
    // (base directory, open even without an existing database) -> the cache, or null.
    std::function<std::shared_ptr<EngineResumeCache>(const std::string& baseDirectory, bool resumableTransfers)>
        makeResumeCache;
    // (the engine's configuration copy, the engine) -> the session, or null. Every thread the
    // session starts carries the engine's mark (OwnThreadMark, owner the engine's address).
    std::function<std::shared_ptr<EngineSession>(const vesk_configuration& configuration, const void* owner)>
        makeSession;
    // usePersistentConnections -> the connection-sharing object; a plain one when absent.
    std::function<std::unique_ptr<EngineSharedConnection>(bool usePersistentConnections)> makeSharedConnection;
    // Makes every transfer; without it the start operations answer VESK_ERROR_NOT_IMPLEMENTED.
    std::shared_ptr<EngineTransferFactory> transferFactory;
    // The engine's time (currentTimeMilliseconds); the wall clock when absent.
    MillisecondClock clock;
};

}  // namespace vesk
