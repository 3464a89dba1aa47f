/*
 * Logs an assertion failure in the platform's wording, journals it and throws it; the handler has
 * no state, so the single instance serves every thread.
 */
#include "platform/foundation/AssertionHandler.h"

#include "platform/foundation/Journal.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Path.h"

namespace platform {

AssertionHandler& AssertionHandler::currentHandler() {
    // Never deleted, so the handler outlives static destruction and stays usable while other
    // statics are torn down.
    static auto* handler = new AssertionHandler;
    return *handler;
}

void AssertionHandler::handleFailureInMethod(std::string_view method, const Object* object, std::string_view file,
                                             int line, const std::string& description) {
    // A failure reported with no object still gets a class slot, shown as "(null)".
    const std::string className = object != nullptr ? object->className() : std::string("(null)");
    Log::log("*** Assertion failure in -[%@ %@], %@:%d",
             {className, method, Path::lastComponent(std::string(file)), std::to_string(line)});
    Log::log("%@", {description});
    Journal::record("assertion", {className, method, description});
    // The throw comes last, after both log lines and the journal entry are written.
    throw InternalInconsistencyException(description);
}

}  // namespace platform
