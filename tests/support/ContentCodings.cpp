#include "tests/support/ContentCodings.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace testsupport {

namespace {

// Writes bits from the least significant end of each byte, as brotli reads them.
class BrotliBitWriter {
public:
    void put(uint32_t value, int count) {
        bits_ |= static_cast<uint64_t>(value) << count_;
        count_ += count;
        while (count_ >= 8) {
            out_.push_back(static_cast<char>(bits_ & 0xff));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    // Pads with zero bits to the next byte.
    void align() {
        if (count_ > 0) put(0, 8 - count_);
    }
    void bytes(const char* data, size_t length) { out_.append(data, length); }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    uint64_t bits_ = 0;
    int count_ = 0;
};

}  // namespace

std::string gzipCoded(const std::string& data) {
    z_stream stream{};
    // 15 bits of window, and 16 more for the gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

std::string deflateCoded(const std::string& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    out.resize(length);
    return out;
}

std::string brotliCoded(const std::string& data) {
    // A stored meta-block names its length (minus one) in four nibbles.
    constexpr size_t kBlock = 32768;
    BrotliBitWriter writer;
    writer.put(0, 1);  // a window of 16 bits
    for (size_t at = 0; at < data.size(); at += kBlock) {
        const size_t length = std::min(kBlock, data.size() - at);
        writer.put(0, 1);  // not the last meta-block
        writer.put(0, 2);  // four nibbles of length
        writer.put(static_cast<uint32_t>(length - 1), 16);
        writer.put(1, 1);  // stored
        writer.align();
        writer.bytes(data.data() + at, length);
    }
    writer.put(1, 1);  // the last meta-block,
    writer.put(1, 1);  // and empty
    writer.align();
    return writer.take();
}

}  // namespace testsupport
