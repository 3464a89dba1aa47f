#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSink.h"

namespace vesk {

class ClientCallbackHandler;
class Mutex;
struct VeskRange;

// Makes the response sinks the request classes use; each call gives a new, exclusively owned sink.
class DataSinkFactory {
public:
    DataSinkFactory() = delete;

    // One byte range of a chunked download, written at its place in the shared output file under
    // the transfer's file-handle mutex.
    static std::unique_ptr<DataSink> NewByteRangeFileSink(const std::string& path, VeskRange range,
                                                          std::shared_ptr<Mutex> fileHandleMutex);
    // A whole response body into the file.
    static std::unique_ptr<DataSink> NewFileSink(const std::string& path);
    // The body to the client's response-body callback, the first block at startOffset.
    static std::unique_ptr<DataSink> NewMemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler,
                                                   uint64_t startOffset);
    // The body kept in memory for getData.
    static std::unique_ptr<DataSink> NewStringStreamSink();
    // The sink behind a gzip (or zlib) inflater with a 1 MiB output buffer; takes the sink over.
    static std::unique_ptr<DataSink> NewGzipFilteredSink(std::unique_ptr<DataSink> sink);
};

}  // namespace vesk
