#pragma once

#include "vesk/xplat/seams/EngineSharedConnection.h"

namespace vesk {

// The engine's connection-sharing object, made once with its usePersistentConnections setting.
// On this platform it holds nothing and no request consults it: each worker's network stack keeps
// its own connections.
class SharedConnection : public EngineSharedConnection {
public:
    explicit SharedConnection(bool usePersistentConnections);
    ~SharedConnection() override;
};

}  // namespace vesk
