// Feeds arbitrary Content-Range values and requested ranges to the validator. The first 16 bytes
// of an input are the requested start and length; the rest is the header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/DiscardedEngineLog.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::discardEngineLogDownTo(VESK_LOG_LEVEL_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t start = 0;
    uint64_t length = 0;
    if (size >= 16) {
        std::memcpy(&start, data, 8);
        std::memcpy(&length, data + 8, 8);
        data += 16;
        size -= 16;
    }
    const std::string value(reinterpret_cast<const char*>(data), size);
    const bool valid = vesk::VeskHttpUtils::validateContentRangeHeader(value, start, length);
    // An accepted value always names the requested start, so it must hold the "bytes" prefix.
    if (valid && value.find("bytes") == std::string::npos) {
        std::abort();
    }
    return 0;
}
