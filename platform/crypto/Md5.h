#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::crypto {

// MD5 of `len` bytes at `data` (RFC 1321). Used for content checksums only, never for security.
std::array<uint8_t, 16> md5(const void* data, size_t len);

// Incremental MD5: feed any number of `update` calls, then `finish` once. After `finish` the
// object starts over as if new, so it may be reused for another digest. A moved-from object may
// only be destroyed or assigned to.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;

    void update(const void* data, size_t len);
    std::array<uint8_t, 16> finish();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

}  // namespace platform::crypto
