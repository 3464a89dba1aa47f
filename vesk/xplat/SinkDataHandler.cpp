/*
 * Forwards each non-empty filtered piece to the referenced sink's putData.
 */
#include "vesk/xplat/SinkDataHandler.h"

#include "vesk/xplat/DataSink.h"

namespace vesk {

void SinkDataHandler::operator()(const const_buffer& buffer) {
    if (buffer.size == 0) {
        return;
    }
    sink_.putData(buffer.data, buffer.size);
}

}  // namespace vesk
