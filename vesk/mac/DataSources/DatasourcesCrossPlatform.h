#pragma once

#include <memory>
#include <string>

namespace vesk {

class ClientCallbackHandler;

// What the platform tells a chunked upload about the file it uploads: its MD5 digest, which the
// resume cache keeps to recognise the same file later. Made by DatasourcesFactory::create().
//
// Threads: one thread at a time. Lifetime: owned by whoever asked the factory for it.
class DatasourcesCrossPlatform {
public:
    DatasourcesCrossPlatform() = default;
    virtual ~DatasourcesCrossPlatform() = default;
    DatasourcesCrossPlatform(const DatasourcesCrossPlatform&) = delete;
    DatasourcesCrossPlatform& operator=(const DatasourcesCrossPlatform&) = delete;

    // Opens the file at `path` in place of any file added before. A file that cannot be read
    // raises the platform's error exception (a std::exception) with VESK_ERROR_INVALID_INPUT_FILE,
    // as a file source does.
    virtual void addFile(std::shared_ptr<ClientCallbackHandler> callbackHandler, const std::string& path) = 0;
    // The base64-encoded MD5 digest of the whole file added last; empty before any was added or
    // when the file cannot be read.
    virtual std::string getMD5Sum() = 0;
};

}  // namespace vesk
