#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// The digest a download records with each chunk it writes: XXH3's 128-bit hash of the chunk's
// bytes, as 32 lowercase hexadecimal digits. A resume compares it with the bytes the file holds
// now, so that bytes changed since by accident or by another writer are fetched again, and a
// download compares every chunk's with its file before it reports the file complete. It is fast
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

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk
