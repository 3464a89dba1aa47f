#include "vesk/mac/DataSinks/FileSink.h"

#include <utility>

#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskError.h"

namespace vesk {

FileSink::FileSink(std::string path) : path_(std::move(path)) {}

// A stream still open here belongs to a body that never completed; its own destructor closes it.
FileSink::~FileSink() = default;

void FileSink::haveFinished() { closeStream(true); }

void FileSink::closeStream(bool synchronise) {
    if (!stream_) {
        return;
    }
    // Given up before the call: a failed synchronisation has closed the file all the same.
    std::unique_ptr<PlatformFileOStream> stream = std::move(stream_);
    if (synchronise) {
        stream->flushandclose();
    } else {
        stream->close();
    }
}

void FileSink::putData(const void* data, uint64_t length) { writeAtPosition(data, length); }

void FileSink::resetRange() { writePosition_ = 0; }

PlatformFileOStream& FileSink::openStream() {
    if (stream_) {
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
    stream.seekToPosition(writePosition_);
    stream.writeData(data, length);
    writePosition_ += length;
}

}  // namespace vesk
