#pragma once

#include "vesk/xplat/JSONBodySource.h"

namespace vesk {

// The body of a sync-service request: a part or a whole file as it is, or the finalise JSON.
class SyncServiceSource : public JSONBodySource {
public:
    using JSONBodySource::JSONBodySource;
};

}  // namespace vesk
