// Feeds arbitrary response bodies to the gzip-filtered sink, split into blocks whose sizes come
// from the input: the first byte picks the block size, the rest is the body. Every body must end
// (no spinning on bytes after the end), and a body that cannot be inflated may only raise the
// sink's platform error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/foundation/ErrorException.h"
#include "tests/fuzz/DiscardedEngineLog.h"
#include "vesk/xplat/DataSinkFactory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardEngineLogDownTo(VESK_LOG_LEVEL_WARN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t block = static_cast<size_t>(data[0]) + 1;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    auto sink = vesk::DataSinkFactory::NewGzipFilteredSink(vesk::DataSinkFactory::NewStringStreamSink());
    try {
        for (size_t at = 0; at < length; at += block) {
            sink->putData(body + at, std::min(block, length - at));
        }
        sink->haveFinished();
    } catch (const platform::ErrorException&) {
        return 0;
    }
    std::string inflated;
    sink->getData(inflated);
    return 0;
}
