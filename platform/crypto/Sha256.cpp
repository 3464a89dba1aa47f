/*
 * One-shot SHA-256 through OpenSSL's EVP_Digest. The string_view overload forwards, and a failure
 * or an output that is not 32 bytes throws std::runtime_error.
 */
#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::crypto {

std::array<uint8_t, 32> sha256(const void* data, size_t len) {
    std::array<uint8_t, 32> out{};
    static const unsigned char kEmpty = 0;
    unsigned int outLen = 0;
    // An empty input is given a real pointer, so null with length 0 is accepted.
    if (EVP_Digest(len == 0 ? &kEmpty : data, len, out.data(), &outLen, EVP_sha256(), nullptr) != 1 ||
        outLen != out.size()) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) { return sha256(data.data(), data.size()); }

}  // namespace platform::crypto
