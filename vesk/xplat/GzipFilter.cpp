#include "vesk/xplat/GzipFilter.h"

#include <utility>

namespace vesk {

GzipFilter::GzipFilter(std::unique_ptr<ZipStreamHandler> streamHandler) : streamHandler_(std::move(streamHandler)) {}

bool GzipFilter::write(const_buffer& input, FilteredDataHandler& handler) {
    if (input.empty()) {
        return true;
    }
    // The stream handler makes progress on every accepted call (it consumes input, produces
    // output or ends a member), so this loop ends.
    for (;;) {
        const_buffer output;
        if (!streamHandler_->write(input, output)) {
            return false;
        }
        if (!output.empty()) {
            handler(output);
        }
        if (input.empty()) {
            return true;
        }
    }
}

bool GzipFilter::flush(FilteredDataHandler& handler) {
    const_buffer output;
    bool result = streamHandler_->flush(output);
    while (!output.empty()) {
        handler(output);
        result = streamHandler_->flush(output);
    }
    return result;
}

bool GzipFilter::isComplete() const { return streamHandler_->isOpen() && streamHandler_->isAtEndOfMember(); }

}  // namespace vesk
