#include "vesk/xplat/core/OwnThreadMark.h"

namespace vesk {

namespace {
thread_local const OwnThreadMark* innermostOwnThreadMark = nullptr;
}  // namespace

OwnThreadMark::OwnThreadMark(const void* owner) : owner_(owner), outer_(innermostOwnThreadMark) {
    innermostOwnThreadMark = this;
}

OwnThreadMark::~OwnThreadMark() { innermostOwnThreadMark = outer_; }

bool OwnThreadMark::isMarkedFor(const void* owner) {
    if (owner == nullptr) {
        return false;
    }
    for (const OwnThreadMark* mark = innermostOwnThreadMark; mark != nullptr; mark = mark->outer_) {
        if (mark->owner_ == owner) {
            return true;
        }
    }
    return false;
}

}  // namespace vesk
