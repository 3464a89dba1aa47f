#pragma once

#include <zlib.h>

#include <brotli/decode.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::cfnetwork {

// Decodes a response body from the content coding its head names (gzip or x-gzip, deflate in
// the zlib format, br), a piece at a time and never more than kOutputBlock bytes a call, so that
// its caller can stop between two pieces and hold no more than one of them. A gzip body may hold
// several members one after another.
//
// Threads: one at a time. Lifetime: the caller's; the zlib and brotli states it owns end with it.
class ContentDecoder {
public:
    static constexpr size_t kOutputBlock = 64 * 1024;

    // What a Content-Encoding value asks for.
    enum class Verdict {
        Identity,  // no coding (absent, empty or "identity"): nothing to decode
        Known,     // one coding this decoder knows
        Unknown,   // another coding, or several
    };
    static Verdict judge(std::string_view contentEncoding);
    // The decoder for a value judged Known; nullptr for any other.
    static std::unique_ptr<ContentDecoder> forCoding(std::string_view contentEncoding);

    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Decodes from the front of `input` into `output` (replaced, at most kOutputBlock bytes) and
    // removes from `input` what it used. Call again while input remains or hasMore(): a full piece
    // may leave decoded bytes inside. False when the data is not in the coding, or goes on after
    // the coded data ended.
    bool decode(std::string_view& input, std::string& output);
    // The last piece filled its block: more decoded bytes may wait without more input.
    bool hasMore() const { return more_; }
    // Some coded data came.
    bool started() const { return started_; }
    // The coded data ended where its coding says it ends.
    bool complete() const { return ended_; }

private:
    enum class Kind { Zlib, Brotli };
    struct ZlibEnd {
        void operator()(z_stream* stream) const;
    };
    struct BrotliEnd {
        void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
    };

    explicit ContentDecoder(Kind kind);
    bool decodeZlib(std::string_view& input, std::string& output);
    bool decodeBrotli(std::string_view& input, std::string& output);

    const Kind kind_;
    std::unique_ptr<z_stream, ZlibEnd> zlib_;
    std::unique_ptr<BrotliDecoderState, BrotliEnd> brotli_;
    bool started_ = false;
    bool ended_ = false;
    bool more_ = false;
};

}  // namespace platform::cfnetwork
