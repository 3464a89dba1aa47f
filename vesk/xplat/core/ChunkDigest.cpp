/*
 * Wraps XXH3's streaming 128-bit hasher for ChunkDigest, kept behind a private State so callers
 * never see xxhash. Bytes are fed through update, and text reads the digest of everything fed so
 * far without ending the stream.
 */
#include "vesk/xplat/core/ChunkDigest.h"

#include <xxhash.h>

#include <new>

namespace vesk {

struct ChunkDigest::State {
    // A failed state allocation surfaces as std::bad_alloc, so a constructed ChunkDigest always
    // holds a usable state.
    State() : xxh(XXH3_createState()) {
        if (xxh == nullptr) {
            throw std::bad_alloc();
        }
        XXH3_128bits_reset(xxh);
    }
    ~State() { XXH3_freeState(xxh); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    XXH3_state_t* xxh;
};

ChunkDigest::ChunkDigest() : state_(std::make_unique<State>()) {}

ChunkDigest::~ChunkDigest() = default;

void ChunkDigest::update(const void* bytes, size_t length) {
    // Null or empty input is skipped, so update(nullptr, 0) leaves the digest unchanged.
    if (bytes != nullptr && length != 0) {
        XXH3_128bits_update(state_->xxh, bytes, length);
    }
}

void ChunkDigest::reset() { XXH3_128bits_reset(state_->xxh); }

std::string ChunkDigest::text() const {
    const XXH128_hash_t hash = XXH3_128bits_digest(state_->xxh);
    static const char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    // Each half is written least significant nibble last: high64 = 0x1f gives text[14] = '1' and
    // text[15] = 'f', with zeros before them.
    for (int i = 0; i < 16; ++i) {
        text[static_cast<size_t>(15 - i)] = kHex[(hash.high64 >> (4 * i)) & 0xf];
        text[static_cast<size_t>(31 - i)] = kHex[(hash.low64 >> (4 * i)) & 0xf];
    }
    return text;
}

}  // namespace vesk
