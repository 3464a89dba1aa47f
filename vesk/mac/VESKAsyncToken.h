#pragma once

#include <atomic>
#include <cstdint>

#include "vesk/xplat/scheduling/WorkProvider.h"

// The async token a platform request object carries. Nothing in the engine reads or sets the
// token of a request; it stays NOTHING_ASYNC_TOKEN.
//
// Threads: any; the token is atomic.
class VESKAsyncToken {
public:
    VESKAsyncToken() = default;
    virtual ~VESKAsyncToken() = default;
    VESKAsyncToken(const VESKAsyncToken&) = delete;
    VESKAsyncToken& operator=(const VESKAsyncToken&) = delete;

    std::atomic<uint64_t> token{vesk::NOTHING_ASYNC_TOKEN};
};
