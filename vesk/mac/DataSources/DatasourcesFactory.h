#pragma once

#include <memory>

#include "vesk/mac/DataSources/DatasourcesCrossPlatform.h"

namespace vesk {

// Makes the platform's file-digest provider for chunked uploads.
//
// Threads: any; no state.
class DatasourcesFactory {
public:
    DatasourcesFactory() = delete;

    // A new provider with no file added; the caller owns it.
    static std::unique_ptr<DatasourcesCrossPlatform> create();
};

}  // namespace vesk
