/*
 * Appends each written block to one growing string that getData copies out whole; null or empty
 * writes add nothing.
 */
#include "vesk/xplat/StringStreamSink.h"

namespace vesk {

void StringStreamSink::putData(const void* data, uint64_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    stream_.append(static_cast<const char*>(data), length);
}

void StringStreamSink::getData(std::string& body) const { body = stream_; }

}  // namespace vesk
