#pragma once

#include "tests/vesk/mac/NetworkStackEngine.h"

namespace requesttest {

// An engine of the flat interface whose transfers make their requests on the stream stack.
struct StreamStackEngine : NetworkStackEngine {
    explicit StreamStackEngine(const vesk_configuration* configuration = nullptr)
        : NetworkStackEngine(NetworkStack::Stream, configuration) {}
};

}  // namespace requesttest
