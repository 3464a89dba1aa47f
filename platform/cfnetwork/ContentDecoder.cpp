/*
 * Decides from a Content-Encoding value whether a body needs decoding, builds a zlib or brotli
 * decoder for the codings it knows, and decodes one piece per call. decode routes each call to the
 * zlib or brotli step for the decoder's kind. Each step consumes from the front of the caller's
 * view, writes at most kOutputBlock bytes, and records in more_ whether the block filled and in
 * ended_ whether the coded data finished. The caller keeps calling while input remains or
 * hasMore() is true.
 */
#include "platform/cfnetwork/ContentDecoder.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace platform::cfnetwork {

namespace {

// 15 bits of window; adding 32 lets zlib find a gzip or a zlib header in the data.
constexpr int kWindowBitsWithHeaderDetection = 15 + 32;
// The first byte of every gzip member.
constexpr unsigned char kGzipMagic = 0x1f;

// Only spaces and tabs at the ends are cut, and letters are lowered through unsigned char, so "
// GZip\t" becomes "gzip"; a list such as "gzip, br" keeps its comma and is not one known coding.
std::string lowerTrimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string lowered(value);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

}  // namespace

ContentDecoder::Verdict ContentDecoder::judge(std::string_view contentEncoding) {
    const std::string coding = lowerTrimmed(contentEncoding);
    if (coding.empty() || coding == "identity") return Verdict::Identity;
    if (coding == "gzip" || coding == "x-gzip" || coding == "deflate" || coding == "br") return Verdict::Known;
    return Verdict::Unknown;
}

std::unique_ptr<ContentDecoder> ContentDecoder::forCoding(std::string_view contentEncoding) {
    // The value is trimmed and lowered again here because judge returns only a verdict, not the
    // normalised coding.
    if (judge(contentEncoding) != Verdict::Known) return nullptr;
    return std::unique_ptr<ContentDecoder>(new ContentDecoder(lowerTrimmed(contentEncoding) == "br" ? Kind::Brotli
                                                                                                    : Kind::Zlib));
}

void ContentDecoder::ZlibEnd::operator()(z_stream* stream) const {
    inflateEnd(stream);
    delete stream;
}

ContentDecoder::ContentDecoder(Kind kind) : kind_(kind) {
    if (kind_ == Kind::Zlib) {
        auto* stream = new z_stream{};
        // On failure zlib_ stays empty, so every later decodeZlib call returns false.
        if (inflateInit2(stream, kWindowBitsWithHeaderDetection) != Z_OK) {
            delete stream;
            return;
        }
        zlib_.reset(stream);
    } else {
        // A null instance leaves brotli_ empty, and decodeBrotli then fails on each call.
        brotli_.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    }
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::decode(std::string_view& input, std::string& output) {
    output.clear();
    // Nothing to consume and nothing held back: an empty piece that does not count as the start of
    // coded data.
    if (input.empty() && !more_) return true;
    started_ = true;
    more_ = false;
    return kind_ == Kind::Zlib ? decodeZlib(input, output) : decodeBrotli(input, output);
}

bool ContentDecoder::decodeZlib(std::string_view& input, std::string& output) {
    if (!zlib_) return false;
    if (ended_) {
        if (input.empty()) return true;
        // Only another gzip member may follow the end of one.
        if (static_cast<unsigned char>(input.front()) != kGzipMagic || inflateReset(zlib_.get()) != Z_OK) return false;
        ended_ = false;
    }
    output.resize(kOutputBlock);
    z_stream& stream = *zlib_;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    // More than UINT32_MAX bytes are offered over several calls, since only what inflate consumed
    // is removed below.
    stream.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT32_MAX));
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const uInt offered = stream.avail_in;
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    input.remove_prefix(offered - stream.avail_in);
    more_ = stream.avail_out == 0;
    output.resize(output.size() - stream.avail_out);
    if (result == Z_STREAM_END) {
        more_ = false;
        ended_ = true;
        return true;
    }
    // Z_BUF_ERROR only means no progress was possible; it is accepted when all input was consumed,
    // and an error while bytes are still unread.
    return result == Z_OK || (result == Z_BUF_ERROR && input.empty());
}

bool ContentDecoder::decodeBrotli(std::string_view& input, std::string& output) {
    if (!brotli_ || ended_) return false;
    output.resize(kOutputBlock);
    size_t availableIn = input.size();
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(input.data());
    size_t availableOut = output.size();
    uint8_t* nextOut = reinterpret_cast<uint8_t*>(output.data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(brotli_.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    input.remove_prefix(input.size() - availableIn);
    output.resize(output.size() - availableOut);
    // NEEDS_MORE_OUTPUT means the block filled while decoded bytes remain inside the decoder.
    more_ = result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Once ended_ is set, every later call fails at the check at the top, even with empty
            // input.
            ended_ = true;
            // Nothing may follow the end of the stream.
            return input.empty();
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return true;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return false;
    }
}

}  // namespace platform::cfnetwork
