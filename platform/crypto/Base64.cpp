#include "platform/crypto/Base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace platform::crypto {

namespace {

// Input taken per call of the encoder: a multiple of 3 so that no padding appears mid-text, and
// small enough for the encoder's int length.
constexpr size_t kEncodeBlock = 3 * 1024;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(const void* data, size_t len) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    const auto* in = static_cast<const unsigned char*>(data);
    unsigned char buf[kEncodeBlock / 3 * 4 + 1];
    for (size_t done = 0; done < len;) {
        size_t n = len - done < kEncodeBlock ? len - done : kEncodeBlock;
        int written = EVP_EncodeBlock(buf, in + done, static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(written));
        done += n;
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + static_cast<size_t>(j)];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and only trailing.
                if (!last || j < 2) {
                    return std::nullopt;
                }
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad > 0) {
                return std::nullopt;
            }
            v[j] = kDecode[static_cast<unsigned char>(c)];
            if (v[j] < 0) {
                return std::nullopt;
            }
        }
        uint32_t triple = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                          (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        // The bits below the padding must be zero, so each text has exactly one decoding.
        if ((pad == 1 && (triple & 0xFF) != 0) || (pad == 2 && (triple & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((triple >> 16) & 0xFF));
        if (pad < 2) {
            out.push_back(static_cast<char>((triple >> 8) & 0xFF));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(triple & 0xFF));
        }
    }
    return out;
}

}  // namespace platform::crypto
