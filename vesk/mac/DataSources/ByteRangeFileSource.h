#pragma once

#include <cstdint>
#include <string>

#include "vesk/mac/DataSources/FileSource.h"
#include "vesk/xplat/VeskRange.h"

namespace vesk {

// One byte range of a file, the body of one chunk of a chunked upload: the bytes
// [chunk start, chunk start + chunk length) of the file. Construction raises as FileSource's does.
// A range that reaches past the end of the file fails its read at the file's end
// (VESK_ERROR_NOT_ENOUGH_DATA for the request) instead of sending a short body.
//
// The digest is that of the whole file, not of the range. Threads and lifetime as FileSource.
class ByteRangeFileSource : public FileSource {
public:
    // `transferRange` is the transfer's requested range, `chunkRange` this chunk's.
    ByteRangeFileSource(VeskRange transferRange, const std::string& path, VeskRange chunkRange);

    // The chunk's length.
    uint64_t getLength() override;
    // Whether the chunk starts where the transfer's range starts.
    bool isFirstInTransfer() const override;
    // Whether the chunk ends where the transfer's range ends.
    bool isLastInTransfer() const override;

    const VeskRange& chunkRange() const { return chunkRange_; }

private:
    VeskRange chunkRange_;
    bool firstInTransfer_ = false;
    bool lastInTransfer_ = false;
};

}  // namespace vesk
