#pragma once

#include "vesk/xplat/JSONBodySource.h"

namespace vesk {

// The body of a storage-service request: a part or a whole file as it is, or the finalise JSON.
class StorageServiceSource : public JSONBodySource {
public:
    using JSONBodySource::JSONBodySource;
};

}  // namespace vesk
