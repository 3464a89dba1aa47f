#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "vesk/xplat/core/Mutex.h"

namespace vesk {

// The digests (ChunkDigest) of the byte ranges a file download's sinks wrote whole, each kept
// under the range's first byte until the download records the chunk: the sink hashes the bytes on
// the thread that writes them, so the record proves its bytes without the file being read again.
// The range written last at a first byte replaces the one before.
//
// Threads: any; the sinks put from their workers (or the session's delegate queue), the download
//   takes from its flusher.
// Locks: its own mutex, the innermost: nothing is called out under it.
// Lifetime: shared by the download and the sinks of its ranges.
class RangeDigests {
public:
    void put(uint64_t firstByte, uint64_t length, std::string digest);
    // The digest of the range of `length` bytes at `firstByte`, which is forgotten; empty when no
    // range of that length was written whole there.
    std::string take(uint64_t firstByte, uint64_t length);
    void clear();

private:
    Mutex mutex_;
    // By first byte: the length and the digest. Guarded by mutex_.
    std::map<uint64_t, std::pair<uint64_t, std::string>> ranges_;
};

}  // namespace vesk
