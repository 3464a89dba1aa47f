#pragma once

#include <memory>
#include <string>

#include "vesk/xplat/DataSource.h"

namespace vesk {

class ClientCallbackHandler;
struct VeskRange;

// Makes the request body sources the request classes and source factories use; each call gives a
// new, exclusively owned source.
class DataSourceFactory {
public:
    DataSourceFactory() = delete;

    // The body of a request without one.
    static std::unique_ptr<DataSource> NewNullSource();
    // One byte range of a file, the body of one chunk of a chunked upload: requestRange of the
    // file; transferRange, the transfer's requested range, decides first and last in transfer.
    // Raises as NewFileSource does.
    static std::unique_ptr<DataSource> NewByteRangeFileSource(VeskRange transferRange, const std::string& path,
                                                              VeskRange requestRange);
    // A whole file. Raises the platform's error with VESK_ERROR_INVALID_INPUT_FILE when the path
    // names no regular file that can be read (missing, no permission, a directory). A read that
    // fails or finds the file shorter than its length at opening answers false.
    static std::unique_ptr<DataSource> NewFileSource(const std::string& path);
    // Already encoded parameters as a form body.
    static std::unique_ptr<DataSource> NewFormEncodedParametersSource(const std::string& parameters);
    // A body that the client hands over through its request-body callbacks.
    static std::unique_ptr<DataSource> NewMemorySource(std::shared_ptr<ClientCallbackHandler> callbackHandler);
};

}  // namespace vesk
