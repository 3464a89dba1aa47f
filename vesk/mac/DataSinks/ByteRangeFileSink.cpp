#include "vesk/mac/DataSinks/ByteRangeFileSink.h"

#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

ByteRangeFileSink::ByteRangeFileSink(std::string path, VeskRange range, std::shared_ptr<Mutex> fileHandleMutex,
                                     std::shared_ptr<PlatformFileOStream> file, std::shared_ptr<RangeDigests> digests)
    : FileSink(std::move(path), std::move(file), std::move(digests)),
      range_(range),
      fileHandleMutex_(std::move(fileHandleMutex)) {
    writePosition_ = range_.startRange;
    VESK_ASSERT(fileHandleMutex_.get());
}

ByteRangeFileSink::~ByteRangeFileSink() {
    try {
        closeStream(false);
    } catch (const std::exception&) {
        // A range given up: nobody is left to hear of a failed close, and its bytes never count.
    }
}

void ByteRangeFileSink::putData(const void* data, uint64_t length) {
    if (range_.length != 0) {
        const uint64_t end = range_.length > std::numeric_limits<uint64_t>::max() - range_.startRange
                                 ? std::numeric_limits<uint64_t>::max()
                                 : range_.startRange + range_.length;
        if (writePosition_ > end || length > end - writePosition_) {
            MacVESKUtils::raiseError(VESK_ERROR_TOO_MUCH_DATA,
                                     "Response body overruns its byte range: " + std::to_string(length) + " bytes at " +
                                         std::to_string(writePosition_) + " for the range " +
                                         std::to_string(range_.startRange) + "-" + std::to_string(end - 1));
        }
    }
    // Opened before the lock is taken: creating the file may wait on the disk.
    openStream();
    {
        std::unique_lock<Mutex> lock;
        if (fileHandleMutex_) {
            lock = std::unique_lock<Mutex>(*fileHandleMutex_);
        }
        writeAtPosition(data, length);
    }
    digestWritten(data, length);
}

void ByteRangeFileSink::haveFinished() {
    if (range_.length == 0) {
        // The body ran to the resource's end: nothing of the file lies beyond it.
        cutAtPosition();
    }
    closeStream(false);
    if (range_.length == 0 || writePosition_ > range_.startRange) {
        leaveDigest(range_.startRange);
    }
}

void ByteRangeFileSink::resetRange() {
    range_.startRange = 0;
    range_.length = 0;
    writePosition_ = 0;
    resetDigest();
}

}  // namespace vesk
