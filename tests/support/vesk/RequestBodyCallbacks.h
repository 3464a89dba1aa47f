#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "vesk/xplat/api/vesk.h"

namespace vesktest {

// Registers request-body callbacks on `engine` that serve the `requestBody` string of the
// transfer's client, `Client::of(context)`: its length, and its bytes from any offset.
//
// Threads: the engine calls them on its workers; the client must not change the body meanwhile.
template <typename Client>
void registerRequestBodyCallbacks(const vesk_engine_handle& engine) {
    veskRegisterRequestBodyCallback(
        engine,
        [](vesk_engine_handle, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum, void* context) {
            const std::string& body = Client::of(context).requestBody;
            const uint64_t n = offset >= body.size() ? 0 : std::min<uint64_t>(maximum, body.size() - offset);
            if (n != 0) std::memcpy(buffer, body.data() + offset, n);
            *length = n;
        },
        [](vesk_engine_handle, uint64_t* length, void* context) { *length = Client::of(context).requestBody.size(); });
}

}  // namespace vesktest
