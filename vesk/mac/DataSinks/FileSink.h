#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/core/ChunkDigest.h"

class PlatformFileOStream;

namespace vesk {

class RangeDigests;

// A whole response body into a file, each block at the next position.
//
// The body goes into the file its download created, emptied or resumed when the download hands
// that file over (`file`): a file put at the path since then receives nothing. Without one the
// path is opened at the first block. Either way the file is kept open until the body is complete:
// haveFinished cuts the file to the bytes the body wrote (a longer file kept from before would
// otherwise end in bytes the response never had), synchronises it with the disk once and lets it
// go, so the bytes are on the disk before the request can report its data as done. A file that
// cannot be opened or written is the request's error, never data quietly dropped: putData raises
// platform::ErrorException with VESK_ERROR_INVALID_OUTPUT_FILE (a directory, not writable, not
// creatable), VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST, VESK_ERROR_INSUFFICIENT_DISK_SPACE or
// VESK_ERROR_OPERATION_ERROR (any other write failure); haveFinished raises
// VESK_ERROR_INSUFFICIENT_DISK_SPACE or VESK_ERROR_OPERATION_ERROR when the bytes may not have
// reached the disk or the file cannot be cut.
//
// With `digests`, the sink hashes its bytes as it writes them (ChunkDigest), and haveFinished
// leaves there the digest of the whole body, from offset 0: the download proves its file against
// it before it reports the file complete.
//
// Threads: one thread at a time, like every sink; a whole download has a single writer, so no
// lock is taken. Lifetime: owned by its request; a sink given up before haveFinished closes the
// file it opened on destruction, and lets go of a file it was handed.
class FileSink : public DataSink {
public:
    explicit FileSink(std::string path, std::shared_ptr<PlatformFileOStream> file = nullptr,
                      std::shared_ptr<RangeDigests> digests = nullptr);
    ~FileSink() override;

    void haveFinished() override;
    void putData(const void* data, uint64_t length) override;
    // The body starts again at offset 0; the file stays open.
    void resetRange() override;

    const std::string& path() const { return path_; }
    uint64_t writePosition() const { return writePosition_; }

protected:
    // Lets the file go, synchronising it with the disk first when `synchronise`; a file this sink
    // opened is closed. Raises as haveFinished does.
    void closeStream(bool synchronise);
    // The file to write, opened now when it is not yet; raises as putData does.
    PlatformFileOStream& openStream();
    // Writes at the write position and moves it on; raises as putData does.
    void writeAtPosition(const void* data, uint64_t length);
    // Cuts the file to the write position, unless no file was handed over or opened; raises as
    // haveFinished does.
    void cutAtPosition();
    // Hashes bytes just written (with digests only).
    void digestWritten(const void* data, uint64_t length);
    // Leaves in the digests the digest of the bytes written from `firstByte` to the write position.
    void leaveDigest(uint64_t firstByte);
    // Forgets the bytes hashed so far: the body starts again.
    void resetDigest() { digest_.reset(); }

    std::string path_;
    uint64_t writePosition_ = 0;

private:
    // The download's own file, when it handed one over.
    const std::shared_ptr<PlatformFileOStream> given_;
    std::shared_ptr<PlatformFileOStream> stream_;
    const std::shared_ptr<RangeDigests> digests_;
    // The bytes written since the body began (or began again); fed only with `digests_`.
    ChunkDigest digest_;
};

}  // namespace vesk
