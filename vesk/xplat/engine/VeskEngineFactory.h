#pragma once

#include <memory>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/engine/VeskEngineParts.h"

namespace vesk {

class VeskEngine;

// Makes engines. The caller owns the result and wraps it in a shared pointer at once (the flat
// interface's handle), which also sets the engine's weak self-reference.
class VeskEngineFactory {
public:
    VeskEngineFactory() = delete;

    // A new engine from `configuration` (null: the defaults), with the real parts of every layer.
    static VeskEngine* createEngine(const vesk_configuration* configuration);
    // A new engine with the parts given, for tests that bring their own transfers.
    static VeskEngine* createEngineForTest(const vesk_configuration* configuration, VeskEngineParts parts);
    // The parts createEngine uses.
    static VeskEngineParts defaultParts();
    // The handle for a new engine. When its last copy goes where the teardown would wait for the
    // thread it goes on (one of the engine's threads, a callback of it, a thread that another
    // teardown it would wait for waits for), the teardown runs on a thread of its own.
    static std::shared_ptr<VeskEngine> share(VeskEngine* engine);
};

}  // namespace vesk
