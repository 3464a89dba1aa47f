/*
 * Narrows a file source to one chunk: the base constructor opens the whole file and sets its
 * window to the file's length, then the window and read position are moved onto the chunk, so the
 * inherited getData reads only those bytes. Whether the chunk starts or ends the transfer's range
 * is worked out once, here.
 */
#include "vesk/mac/DataSources/ByteRangeFileSource.h"

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

ByteRangeFileSource::ByteRangeFileSource(VeskRange transferRange, const std::string& path, VeskRange chunkRange)
    : FileSource(path), chunkRange_(chunkRange) {
    const uint64_t fileLength = FileSource::getLength();
    invokeVeskAssert(fileLength > 0, "length > 0");
    if (chunkRange_.startRange >= fileLength && chunkRange_.length == 0) {
        VESK_LOG_WARN("Bad range specified for resource of length: %llu, startRange: %llu length %llu",
                      static_cast<unsigned long long>(fileLength),
                      static_cast<unsigned long long>(chunkRange_.startRange),
                      static_cast<unsigned long long>(chunkRange_.length));
    }
    setStartByte(chunkRange_.startRange);
    // For example, chunkRange {100, 50} gives the window [100, 150), read from byte 100; getData
    // stops at 150 even when the file is longer.
    setEndByte(fileLength == 0 ? 0 : chunkRange_.startRange + chunkRange_.length);
    setCurrentByte(chunkRange_.startRange);
    firstInTransfer_ = getStartByte() == transferRange.startRange;
    lastInTransfer_ = getEndByte() == transferRange.startRange + transferRange.length;
}

uint64_t ByteRangeFileSource::getLength() { return chunkRange_.length; }

bool ByteRangeFileSource::isFirstInTransfer() const { return firstInTransfer_; }

bool ByteRangeFileSource::isLastInTransfer() const { return lastInTransfer_; }

}  // namespace vesk
