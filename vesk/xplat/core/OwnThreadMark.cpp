/*
 * Keeps each thread's marks as a chain, innermost first: a mark pushes itself when made, and its
 * destructor restores the one it replaced, so marks must end in the reverse order of their making.
 * startThread opens a mark on the new thread around its work, and the queries walk the chain.
 */
#include "vesk/xplat/core/OwnThreadMark.h"

#include <utility>

namespace vesk {

namespace {
// Null on a thread that runs inside no mark.
thread_local const OwnThreadMark* innermostOwnThreadMark = nullptr;
}  // namespace

OwnThreadMark::OwnThreadMark(const void* owner) : owner_(owner), outer_(innermostOwnThreadMark) {
    innermostOwnThreadMark = this;
}

OwnThreadMark::~OwnThreadMark() { innermostOwnThreadMark = outer_; }

std::thread OwnThreadMark::startThread(const void* owner, std::function<void()> run) {
    return std::thread([owner, run = std::move(run)] {
        // Made on the new thread itself, so the chain it joins is that thread's own and covers all
        // of run.
        const OwnThreadMark mark(owner);
        run();
    });
}

OwnThreadMark::StartThread OwnThreadMark::starterFor(const void* owner) {
    return [owner](std::function<void()> run) { return startThread(owner, std::move(run)); };
}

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

std::vector<const void*> OwnThreadMark::ownersOfThisThread() {
    std::vector<const void*> owners;
    for (const OwnThreadMark* mark = innermostOwnThreadMark; mark != nullptr; mark = mark->outer_) {
        if (mark->owner_ != nullptr) {
            owners.push_back(mark->owner_);
        }
    }
    return owners;
}

}  // namespace vesk
