// Feeds arbitrary bytes to the reader of the log options file, which reads a file that anyone
// able to write the log folder controls.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesk/xplat/core/LogFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vesk::LogFile::Options options;
    options.retentionDays = 3;
    vesk::LogFile::readOptions(text, options);
    // Without an "=" no block can name a value, so nothing may change.
    if (text.find('=') == std::string_view::npos &&
        (options.level != vesk::LogFile::Options::kNoLevel || options.retentionDays != 3)) {
        __builtin_trap();
    }
    return 0;
}
