#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSink.h"

class PlatformFileOStream;

namespace vesk {

class ClientCallbackHandler;
class Mutex;
class RangeDigests;
struct VeskRange;

// Makes the response sinks the request classes use; each call gives a new, exclusively owned sink.
class DataSinkFactory {
public:
    DataSinkFactory() = delete;

    // One byte range of a chunked download, written at its place in the shared output file under
    // the transfer's file-handle mutex: into `file`, the download's own open file, when it gives
    // one, else into the path opened at the first block and closed by haveFinished. haveFinished
    // does not synchronise the file with the disk: the download does, once for a group of finished
    // ranges. putData raises the platform's error when the file cannot be opened
    // (VESK_ERROR_INVALID_OUTPUT_FILE, VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST) or written
    // (VESK_ERROR_INSUFFICIENT_DISK_SPACE, VESK_ERROR_OPERATION_ERROR), or when the body overruns
    // the range (VESK_ERROR_TOO_MUCH_DATA). A range whose body ended leaves the digest of the
    // bytes it wrote in `digests` when given.
    static std::unique_ptr<DataSink> NewByteRangeFileSink(const std::string& path, VeskRange range,
                                                          std::shared_ptr<Mutex> fileHandleMutex,
                                                          std::shared_ptr<PlatformFileOStream> file = nullptr,
                                                          std::shared_ptr<RangeDigests> digests = nullptr);
    // A whole response body into `file` or the path as above, cut to the body's length and
    // synchronised with the disk once, by haveFinished; raises the same errors but
    // VESK_ERROR_TOO_MUCH_DATA. The body's digest goes to `digests` when given.
    static std::unique_ptr<DataSink> NewFileSink(const std::string& path,
                                                 std::shared_ptr<PlatformFileOStream> file = nullptr,
                                                 std::shared_ptr<RangeDigests> digests = nullptr);
    // The body to the client's response-body callback, the first block at startOffset.
    static std::unique_ptr<DataSink> NewMemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler,
                                                   uint64_t startOffset);
    // The body of a ranged download to the client's response-body callback, the first block at the
    // range's start; a block reaching past the range's end raises VESK_ERROR_TOO_MUCH_DATA (see
    // MemorySink).
    static std::unique_ptr<DataSink> NewMemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler,
                                                   VeskRange range);
    // The body kept in memory for getData.
    static std::unique_ptr<DataSink> NewStringStreamSink();
    // The sink behind a gzip (or zlib) inflater with a 1 MiB output buffer; takes the sink over.
    static std::unique_ptr<DataSink> NewGzipFilteredSink(std::unique_ptr<DataSink> sink);
};

}  // namespace vesk
