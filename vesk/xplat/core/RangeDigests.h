#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/core/Mutex.h"

namespace vesk {

// The digests (ChunkDigest) of the extents a file download's sinks wrote, each kept under its first
// byte for as long as its bytes are the file's (until the download empties the file): the sink
// hashes the bytes on the thread that writes them, so that a record proves its chunk's bytes
// without the file being read again, and the download proves its whole file against them before
// it reports it complete. The download adds the digests of the recorded chunks it takes up. The
// extent written last at a first byte replaces the one before.
//
// Threads: any; the sinks put from their workers (or the session's delegate queue), the download
//   reads from its flusher and from the worker that proves the file.
// Locks: its own mutex, the innermost: nothing is called out under it.
// Lifetime: shared by the download and the sinks of its ranges.
class RangeDigests {
public:
    struct Extent {
        uint64_t firstByte = 0;
        uint64_t length = 0;
        std::string digest;
    };

    void put(uint64_t firstByte, uint64_t length, std::string digest);
    // The digest of the extent of `length` bytes at `firstByte`; empty when no extent of that
    // length was written there.
    std::string find(uint64_t firstByte, uint64_t length) const;
    // Every extent, in the order of their first bytes.
    std::vector<Extent> extents() const;
    void clear();

private:
    mutable Mutex mutex_;
    // By first byte: the length and the digest. Guarded by mutex_.
    std::map<uint64_t, std::pair<uint64_t, std::string>> ranges_;
};

}  // namespace vesk
