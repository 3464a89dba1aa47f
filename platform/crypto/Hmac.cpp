/*
 * Computes HMAC-SHA-256 through OpenSSL's EVP_MAC interface: each call fetches the HMAC algorithm
 * and a new context, both freed by unique_ptr deleters on every path, including a throw. The
 * string_view overload only forwards to the pointer one. Any OpenSSL failure becomes a
 * std::runtime_error.
 */
#include "platform/crypto/Hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace platform::crypto {

namespace {

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

[[noreturn]] void hmacFailed() { throw std::runtime_error("HMAC-SHA-256 failed"); }

}  // namespace

std::array<uint8_t, 32> hmacSha256(const void* key, size_t keyLen, const void* data, size_t len) {
    // A null key tells OpenSSL "no key given", which it refuses; an empty key is a valid key.
    static const unsigned char kEmpty = 0;
    const auto* keyBytes = static_cast<const unsigned char*>(keyLen == 0 ? &kEmpty : key);
    const auto* dataBytes = static_cast<const unsigned char*>(len == 0 ? &kEmpty : data);

    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) {
        hmacFailed();
    }
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) {
        hmacFailed();
    }
    // The digest is chosen by a parameter list given to EVP_MAC_init; the array is non-const
    // because the OSSL_PARAM constructor takes char*, and size 0 makes OpenSSL take the string's
    // length itself.
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    std::array<uint8_t, 32> out{};
    size_t outLen = 0;
    // The checks short-circuit at the first failing step, and a result of any length other than 32
    // bytes also throws.
    if (EVP_MAC_init(ctx.get(), keyBytes, keyLen, params) != 1 || EVP_MAC_update(ctx.get(), dataBytes, len) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != out.size()) {
        hmacFailed();
    }
    return out;
}

std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view data) {
    return hmacSha256(key.data(), key.size(), data.data(), data.size());
}

}  // namespace platform::crypto
