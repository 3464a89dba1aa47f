#pragma once

#include <memory>

#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace vesktest {

// A real engine whose transfers are made by a TransferFactory with scripted requests, with every
// callback of TransferClientRecorder registered; destroyed with the object. Tests that play the
// scheduler's part call getNextWork and onFinish themselves.
struct ScriptedFactoryEngine {
    ScriptedFactoryEngine()
        : scene(std::make_shared<RequestScene>()), factory(std::make_shared<vesk::TransferFactory>(scene->maker())) {
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory;
        engine = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, parts));
        TransferClientRecorder::registerAll(engine);
    }
    ~ScriptedFactoryEngine() { veskDestroy(&engine); }
    ScriptedFactoryEngine(const ScriptedFactoryEngine&) = delete;
    ScriptedFactoryEngine& operator=(const ScriptedFactoryEngine&) = delete;

    std::shared_ptr<RequestScene> scene;
    std::shared_ptr<vesk::TransferFactory> factory;
    vesk_engine_handle engine;
};

}  // namespace vesktest
