/*
 * Builds each kind of response sink by handing the arguments straight to the concrete sink's
 * constructor, so every call returns a new, exclusively owned object. The shared_ptr parameters
 * arrive by value and are moved on, so the sink holds the caller's reference without taking an
 * extra one. The gzip variant wraps a sink the caller has already built: make the real sink first,
 * then pass it here, and the returned FilteredSink owns it.
 */
#include "vesk/xplat/DataSinkFactory.h"

#include <utility>

#include "vesk/mac/DataSinks/ByteRangeFileSink.h"
#include "vesk/mac/DataSinks/FileSink.h"
#include "vesk/xplat/FilteredSink.h"
#include "vesk/xplat/GzipInputFilter.h"
#include "vesk/xplat/MemorySink.h"
#include "vesk/xplat/StringStreamSink.h"

namespace vesk {

namespace {

// The inflater's output buffer: allocated once per response, every piece passed on fits in it.
constexpr size_t kGzipBufferSize = 0x100000;

}  // namespace

std::unique_ptr<DataSink> DataSinkFactory::NewByteRangeFileSink(const std::string& path, VeskRange range,
                                                                std::shared_ptr<Mutex> fileHandleMutex,
                                                                std::shared_ptr<PlatformFileOStream> file,
                                                                std::shared_ptr<RangeDigests> digests) {
    // A null file or null digests (the defaults) is passed on unchanged; the sink itself chooses
    // between the given file and the path.
    return std::make_unique<ByteRangeFileSink>(path, range, std::move(fileHandleMutex), std::move(file),
                                               std::move(digests));
}

std::unique_ptr<DataSink> DataSinkFactory::NewFileSink(const std::string& path,
                                                       std::shared_ptr<PlatformFileOStream> file,
                                                       std::shared_ptr<RangeDigests> digests) {
    return std::make_unique<FileSink>(path, std::move(file), std::move(digests));
}

// This overload sets only the first offset and leaves the body unbounded.
std::unique_ptr<DataSink> DataSinkFactory::NewMemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler,
                                                         uint64_t startOffset) {
    return std::make_unique<MemorySink>(std::move(callbackHandler), startOffset);
}

// Unlike the offset overload, blocks past the range's end are refused.
std::unique_ptr<DataSink> DataSinkFactory::NewMemorySink(std::shared_ptr<ClientCallbackHandler> callbackHandler,
                                                         VeskRange range) {
    return std::make_unique<MemorySink>(std::move(callbackHandler), range);
}

std::unique_ptr<DataSink> DataSinkFactory::NewStringStreamSink() { return std::make_unique<StringStreamSink>(); }

std::unique_ptr<DataSink> DataSinkFactory::NewGzipFilteredSink(std::unique_ptr<DataSink> sink) {
    // Each call allocates a separate inflater buffer. The sink must not be null, because
    // FilteredSink binds its handler to *sink.
    return std::make_unique<FilteredSink>(std::move(sink), std::make_unique<GzipInputFilter>(kGzipBufferSize));
}

}  // namespace vesk
