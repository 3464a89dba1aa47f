#include "vesk/mac/DataSinks/FileSink.h"

#include <utility>

#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/RangeDigests.h"
#include "vesk/xplat/core/VeskError.h"

namespace vesk {

FileSink::FileSink(std::string path, std::shared_ptr<PlatformFileOStream> file, std::shared_ptr<RangeDigests> digests)
    : path_(std::move(path)), given_(std::move(file)), digests_(std::move(digests)) {}

// A stream still open here belongs to a body that never completed; its own destructor closes a
// file this sink opened.
FileSink::~FileSink() = default;

void FileSink::haveFinished() {
    cutAtPosition();
    closeStream(true);
    leaveDigest(0);
}

void FileSink::closeStream(bool synchronise) {
    if (!stream_) {
        return;
    }
    // Given up before the call: a failed synchronisation has let the file go all the same.
    std::shared_ptr<PlatformFileOStream> stream = std::move(stream_);
    if (stream == given_) {
        // The download's file stays open for its other writers; the download closes it.
        if (synchronise) {
            stream->synchronise();
        }
    } else if (synchronise) {
        stream->flushandclose();
    } else {
        stream->close();
    }
}

void FileSink::putData(const void* data, uint64_t length) {
    writeAtPosition(data, length);
    digestWritten(data, length);
}

void FileSink::resetRange() {
    writePosition_ = 0;
    resetDigest();
}

PlatformFileOStream& FileSink::openStream() {
    if (stream_) {
        return *stream_;
    }
    if (given_) {
        stream_ = given_;
        return *stream_;
    }
    std::shared_ptr<VeskError> error;
    stream_ = PlatformFileOStream::fromPath(path_, PlatformFileOStream::kWriteModeKeep, &error);
    if (!stream_) {
        if (!error) {
            error = MacVESKUtils::createVeskError(VESK_ERROR_INVALID_OUTPUT_FILE, "Could not create file");
        }
        VESK_LOG_WARN("Failed to open output stream to write data to %s: %s", path_.c_str(),
                      error->getShortFormattedString().c_str());
        // Dropping the block instead would leave a hole in a file the download goes on to report as
        // complete.
        MacVESKUtils::raiseError(error->getCode(), error->getMessage());
    }
    return *stream_;
}

void FileSink::writeAtPosition(const void* data, uint64_t length) {
    PlatformFileOStream& stream = openStream();
    if (data == nullptr || length == 0) {
        return;
    }
    stream.writeDataAt(writePosition_, data, length);
    writePosition_ += length;
}

void FileSink::cutAtPosition() {
    // A path never opened had no body written: there is nothing of this body to cut it to.
    if (stream_ || given_) {
        openStream().cutTo(writePosition_);
    }
}

void FileSink::digestWritten(const void* data, uint64_t length) {
    if (digests_) {
        digest_.update(data, static_cast<size_t>(length));
    }
}

void FileSink::leaveDigest(uint64_t firstByte) {
    if (digests_ && writePosition_ >= firstByte) {
        digests_->put(firstByte, writePosition_ - firstByte, digest_.text());
    }
}

}  // namespace vesk
