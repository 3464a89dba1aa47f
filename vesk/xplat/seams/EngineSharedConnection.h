#pragma once

namespace vesk {

// The connection-sharing object the engine creates once with its usePersistentConnections
// setting and hands by reference to every transfer. On this platform no request consults it, so
// it holds nothing; the request layer may derive its own from it.
class EngineSharedConnection {
public:
    explicit EngineSharedConnection(bool usePersistentConnections = false)
        : usePersistentConnections_(usePersistentConnections) {}
    virtual ~EngineSharedConnection() = default;
    EngineSharedConnection(const EngineSharedConnection&) = delete;
    EngineSharedConnection& operator=(const EngineSharedConnection&) = delete;

    bool usePersistentConnections() const { return usePersistentConnections_; }

private:
    const bool usePersistentConnections_;
};

}  // namespace vesk
