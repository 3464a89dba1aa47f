#pragma once

#include <string>

namespace vesk {

// What the resume cache keeps of a chunked upload's initialise exchange, and what the upload and
// its source factory hand each other: the body of the service's initialise response (it carries
// the cloud store's credentials, so it is never logged) and the cloud provider's name found in it.
// A plain value; empty fields mean "nothing known".
struct UploadCacheData {
    std::string response;
    std::string cloudProvider;
};

}  // namespace vesk
