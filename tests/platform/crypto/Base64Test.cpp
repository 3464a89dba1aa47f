/*
 * Tests base64Encode and base64Decode on standard vectors, long inputs and malformed text. The
 * encoder uses the standard alphabet with '=' padding and no line breaks, and the decoder returns
 * nullopt for any text that is not strictly canonical.
 */
#include "platform/crypto/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::crypto::base64Decode;
using platform::crypto::base64Encode;

struct Base64Case {
    const char* name;
    std::string plain;
    std::string encoded;
};

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors) {
    // Inputs of one to six bytes cover every padding length: one byte gives two pads, two bytes
    // give one, and three give none. "high bits" uses '+' and '/', and the NUL case is built with
    // an explicit length so its zeros are kept.
    const Base64Case cases[] = {
        {"empty", "", ""},
        {"one byte", "f", "Zg=="},
        {"two bytes", "fo", "Zm8="},
        {"three bytes", "foo", "Zm9v"},
        {"four bytes", "foob", "Zm9vYg=="},
        {"five bytes", "fooba", "Zm9vYmE="},
        {"six bytes", "foobar", "Zm9vYmFy"},
        {"high bits", "\xfb\xff\xbf", "+/+/"},
        {"nul bytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64Encode(c.plain.data(), c.plain.size()), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), std::optional<std::string>(c.plain));
    }
}

TEST(Base64Test, LongInputHasNoLineBreaksAndRoundTrips) {
    // Long enough to cross the encoder's internal block and any 64- or 76-column wrapping.
    for (size_t len : {57u, 58u, 3071u, 3072u, 3073u, 100000u}) {
        SCOPED_TRACE(len);
        std::string plain(len, '\0');
        for (size_t i = 0; i < len; ++i) {
            // The char cast wraps i * 31 + 7 modulo 256, giving varied byte values that include
            // high bits.
            plain[i] = static_cast<char>(i * 31 + 7);
        }
        const std::string encoded = base64Encode(plain.data(), plain.size());
        // The output length is four characters per started group of three; for example, a length
        // of 3073 gives 1025 groups, or 4100 characters.
        EXPECT_EQ(encoded.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(base64Decode(encoded), std::optional<std::string>(plain));
    }
}

TEST(Base64Test, DecodeRefusesMalformedText) {
    // Decoding is strict: whitespace, the URL-safe alphabet, misplaced or excess padding, embedded
    // NUL and non-zero leftover bits in the final group are all rejected.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"length not a multiple of four", "Zm9"},
        {"unpadded", "Zg"},
        {"character outside alphabet", "Zm9v!A=="},
        {"url-safe alphabet", "-_-_"},
        {"line break", "Zm9v\nYmFy"},
        {"space", "Zm9v YmF"},
        {"padding in the middle", "Zg==Zm9v"},
        {"three padding characters", "Z==="},
        {"four padding characters", "===="},
        {"data after padding", "Zm=v"},
        {"non-zero bits under one pad", "Zm9="},
        {"non-zero bits under two pads", "Zh=="},
        {"nul byte", std::string("Zm9\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64Decode(c.text), std::nullopt);
    }
}

}  // namespace
