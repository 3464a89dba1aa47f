#include "vesk/xplat/ZipStreamInflater.h"

namespace vesk {

namespace {

// 15 bits of window; adding 32 makes zlib detect a gzip or a zlib header from the data.
constexpr int kWindowBits = 15;
constexpr int kDetectHeader = 32;

}  // namespace

ZipStreamInflater::ZipStreamInflater(size_t bufferSize, bool gzip) : ZipStreamHandler(bufferSize) {
    gzip_ = gzip;
    open();
}

ZipStreamInflater::~ZipStreamInflater() {
    // close() only logs on failure; nothing here throws.
    close();
}

int ZipStreamInflater::doWrite() { return inflate(&stream_, Z_SYNC_FLUSH); }

int ZipStreamInflater::doClose() { return inflateEnd(&stream_); }

int ZipStreamInflater::doOpen() { return inflateInit2(&stream_, kWindowBits + kDetectHeader * (gzip_ ? 1 : 0)); }

int ZipStreamInflater::doReset() { return inflateReset(&stream_); }

}  // namespace vesk
