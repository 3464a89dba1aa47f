#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vesk {

// The digest a download records with each chunk it writes: XXH3's 128-bit hash of the chunk's
// bytes, as 32 lowercase hexadecimal digits. A resume compares it with the bytes the file holds
// now, so that bytes changed since by accident or by another writer are fetched again. It is fast
// and not cryptographic: it does not stand against someone who can write the file and means to
// forge a chunk.
//
// Threads: one thread at a time per object. Lifetime: owned by value; holds XXH3's state.
class ChunkDigest {
public:
    ChunkDigest();
    ~ChunkDigest();
    ChunkDigest(const ChunkDigest&) = delete;
    ChunkDigest& operator=(const ChunkDigest&) = delete;

    // The bytes follow the ones given before.
    void update(const void* bytes, size_t length);
    // Starts again with no byte.
    void reset();
    // The digest of every byte given since the construction or the last reset.
    std::string text() const;

    // The digest of the `length` bytes at `offset` of the regular file at `path` (a final link is
    // not followed), read in slices of 1 MiB; nothing when the path no longer names the file of
    // that device and inode, or when the bytes cannot all be read (the file is shorter).
    static std::optional<std::string> ofFile(const std::string& path, uint64_t device, uint64_t inode, uint64_t offset,
                                             uint64_t length);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk
