/*
 * Wraps an OpenSSL MD5 digest context behind Md5's private Context, so the header needs no OpenSSL
 * types. md5() is one update and one finish on a temporary Md5. Every OpenSSL failure throws
 * std::runtime_error.
 */
#include "platform/crypto/Md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::crypto {

namespace {

[[noreturn]] void md5Failed() { throw std::runtime_error("MD5 digest failed"); }

}  // namespace

struct Md5::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md;
};

std::array<uint8_t, 16> md5(const void* data, size_t len) {
    Md5 digest;
    digest.update(data, len);
    return digest.finish();
}

Md5::Md5() : ctx_(std::make_unique<Context>()) {
    ctx_->md.reset(EVP_MD_CTX_new());
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr) != 1) {
        md5Failed();
    }
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, size_t len) {
    // Zero-length updates never reach OpenSSL, so a null pointer with length 0 is accepted.
    if (len == 0) {
        return;
    }
    if (EVP_DigestUpdate(ctx_->md.get(), data, len) != 1) {
        md5Failed();
    }
}

std::array<uint8_t, 16> Md5::finish() {
    std::array<uint8_t, 16> out{};
    unsigned int outLen = 0;
    // The context is re-initialised right after the final step, which lets the object be reused
    // after finish().
    if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &outLen) != 1 || outLen != out.size() ||
        EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr) != 1) {
        md5Failed();
    }
    return out;
}

}  // namespace platform::crypto
