/*
 * Only passes the persistent-connections setting on to the engine's base class.
 */
#include "vesk/mac/SharedConnection.h"

namespace vesk {

SharedConnection::SharedConnection(bool usePersistentConnections) : EngineSharedConnection(usePersistentConnections) {}

SharedConnection::~SharedConnection() = default;

}  // namespace vesk
