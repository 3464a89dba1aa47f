#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/mac/DataSinks/FileSink.h"
#include "vesk/xplat/VeskRange.h"

namespace vesk {

class Mutex;

// One byte range of a chunked download, written at its place in the output file that every chunk
// of the transfer shares: the file the download created, emptied or resumed when it hands it over
// (a file put at the path since receives nothing), else the path opened at the first block and
// kept until haveFinished closes it. haveFinished does not synchronise the file with the disk: the download
// that owns the file does, once for every group of finished ranges (and before it records any of
// them as done or reports the file complete), since a synchronisation writes back every range's
// bytes in the file, not just this one's. A sink given up before haveFinished (a failed or stopped
// range, whose bytes never count) closes its file without synchronising it either.
//
// A body longer than the range is refused (VESK_ERROR_TOO_MUCH_DATA) before a byte lands in the
// neighbouring range, which another chunk may already have completed; after resetRange the range is
// the whole resource and has no end. A range with no end (the rest of a resource, or the whole
// one) ends the resource: haveFinished cuts the file where its body ended. Open and write failures
// raise as FileSink's do.
//
// With `digests`, the sink hashes its bytes as it writes them (ChunkDigest), outside the mutex,
// and a range whose body ended (whole, short where the resource ends, or running to the end of a
// range without one) leaves there the digest of the bytes it wrote, from the range's first byte,
// once haveFinished has let the file go: the download records it with the chunk when it is the
// chunk's whole extent, so that a resume can tell the chunk's bytes are still those, and proves
// its file against it before it reports the file complete. A sink that wrote nothing of a range
// with an end (an error answer's) leaves none.
//
// Threads: one thread at a time per sink; the sinks of one transfer run on several workers at
//   once.
// Locks: the transfer's file-handle mutex (recursive, shared by all its sinks) is held for each
//   write, so that the writers of one file take turns. Opening and closing happen outside it;
//   every write names its own position.
// Callbacks: none; nothing but the seek and the write runs under the mutex.
// Lifetime: owned by its request; the mutex and the digests are shared with the transfer.
class ByteRangeFileSink : public FileSink {
public:
    // `fileHandleMutex` should be the transfer's; without one the writes are not serialised.
    ByteRangeFileSink(std::string path, VeskRange range, std::shared_ptr<Mutex> fileHandleMutex,
                      std::shared_ptr<PlatformFileOStream> file = nullptr,
                      std::shared_ptr<RangeDigests> digests = nullptr);
    ~ByteRangeFileSink() override;

    void putData(const void* data, uint64_t length) override;
    // Lets the file go without synchronising it (see above), cut first where a range with no end
    // ended; raises VESK_ERROR_OPERATION_ERROR when the cut or the close fails.
    void haveFinished() override;
    // The body starts again as the whole resource at offset 0 (the range becomes {0, 0}).
    void resetRange() override;

    const VeskRange& range() const { return range_; }

private:
    VeskRange range_;
    std::shared_ptr<Mutex> fileHandleMutex_;
};

}  // namespace vesk
