#include "vesk/xplat/scheduling/RecycledBlocks.h"

namespace vesk {

RecycledBlocks::RecycledBlocks() {
    // Room for every block it may keep, so that giving one back never allocates.
    kept_.reserve(kKept);
}

RecycledBlocks::~RecycledBlocks() {
    for (void* block : kept_) {
        ::operator delete(block);
    }
}

void* RecycledBlocks::take(std::size_t bytes) {
    if (blockBytes_ == 0) {
        blockBytes_ = bytes;
    }
    if (bytes == blockBytes_ && !kept_.empty()) {
        void* block = kept_.back();
        kept_.pop_back();
        return block;
    }
    return ::operator new(bytes);
}

void RecycledBlocks::give(void* block, std::size_t bytes) noexcept {
    if (bytes == blockBytes_ && kept_.size() < kKept) {
        kept_.push_back(block);
        return;
    }
    ::operator delete(block);
}

}  // namespace vesk
