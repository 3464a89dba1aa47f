#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSink.h"

class PlatformFileOStream;

namespace vesk {

// A whole response body into a file, each block at the next position.
//
// The file is opened at the first block and kept open until the body is complete: haveFinished
// synchronises it with the disk once and closes it, so the bytes are on the disk before the
// request can report its data as done. A file that cannot be opened or written is the request's
// error, never data quietly dropped: putData raises platform::ErrorException with
// VESK_ERROR_INVALID_OUTPUT_FILE (a directory, not writable, not creatable),
// VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST, VESK_ERROR_INSUFFICIENT_DISK_SPACE or
// VESK_ERROR_OPERATION_ERROR (any other write failure); haveFinished raises
// VESK_ERROR_INSUFFICIENT_DISK_SPACE or VESK_ERROR_OPERATION_ERROR when the bytes may not have
// reached the disk.
//
// Threads: one thread at a time, like every sink; a whole download has a single writer, so no
// lock is taken. Lifetime: owned by its request; a sink given up before haveFinished closes the
// file on destruction.
class FileSink : public DataSink {
public:
    explicit FileSink(std::string path);
    ~FileSink() override;

    void haveFinished() override;
    void putData(const void* data, uint64_t length) override;
    // The body starts again at offset 0; the file stays open.
    void resetRange() override;

    const std::string& path() const { return path_; }
    uint64_t writePosition() const { return writePosition_; }

protected:
    // Closes the open stream, if any, synchronising it with the disk first when `synchronise`;
    // raises as haveFinished does.
    void closeStream(bool synchronise);
    // The open output stream, opened now when it is not yet; raises as putData does.
    PlatformFileOStream& openStream();
    // Writes at the write position and moves it on; raises as putData does.
    void writeAtPosition(const void* data, uint64_t length);

    std::string path_;
    uint64_t writePosition_ = 0;

private:
    std::unique_ptr<PlatformFileOStream> stream_;
};

}  // namespace vesk
