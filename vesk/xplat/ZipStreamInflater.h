#pragma once

#include <cstddef>

#include "vesk/xplat/ZipStreamHandler.h"

namespace vesk {

// Inflates a zlib stream; with the gzip flag the header is detected from the data, so both gzip
// and zlib-wrapped bodies are accepted. Opened at construction, closed at destruction.
class ZipStreamInflater : public ZipStreamHandler {
public:
    ZipStreamInflater(size_t bufferSize, bool gzip);
    ~ZipStreamInflater() override;

protected:
    int doWrite() override;
    int doClose() override;
    int doOpen() override;
    int doReset() override;
};

}  // namespace vesk
