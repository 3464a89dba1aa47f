#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vesk {

// What the resume cache keeps of a chunked upload's initialise exchange, and what the upload and
// its source factory hand each other: the body of the service's initialise response (it carries
// the cloud store's credentials, so it is never logged), the cloud provider's name found in it, and
// the part size the upload cut the file into. A plain value; empty fields and a part size of 0 mean
// "nothing known".
struct UploadCacheData {
    std::string response;
    std::string cloudProvider;
    uint64_t partSize = 0;
};

// Which upload a row of the resume cache belongs to: one file sent to one destination (the URL the
// client named). The same file sent to two places has two sets of rows, and one that names no
// destination (an empty one) shares nothing with those. A path converts to the key of no
// destination.
struct UploadRowKey {
    UploadRowKey(std::string path, std::string to = std::string())
        : filePath(std::move(path)), destination(std::move(to)) {}
    UploadRowKey(const char* path) : filePath(path != nullptr ? path : "") {}

    std::string filePath;
    std::string destination;
};

}  // namespace vesk
