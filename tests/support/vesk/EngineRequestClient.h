#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/vesk/RecordingVeskClient.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesktest {

// One engine, made through the flat interface on the stream stack, that sends single requests
// with the headers and body a test gives and records the answer: for tests that talk to peers
// through the engine's own request layer. Header-only so that only test binaries that link the
// engine use it.
//
// Threads: send() blocks its caller until the transfer ends (30 seconds at most); the engine's
// callbacks run on its workers and fill the exchange that is the transfer's context.
class EngineRequestClient {
public:
    // What a request sent and what came back.
    struct Exchange : RecordingVeskClient {
        std::vector<std::pair<std::string, std::string>> requestHeaders;
        std::string requestBody;
    };

    // An engine with the default configuration, on the session stack when asked.
    explicit EngineRequestClient(bool sessionStack = false) : engine_(create(sessionStack)) {
        RecordingVeskClient::registerCallbacks(engine_);
        veskRegisterAddHeaderCallback(engine_, &EngineRequestClient::addHeaders);
        veskRegisterRequestBodyCallback(engine_, &EngineRequestClient::body, &EngineRequestClient::bodyLength);
    }
    ~EngineRequestClient() { veskDestroy(&engine_); }
    static vesk_engine_handle create(bool sessionStack) {
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        configuration.useNSURLSession = sessionStack ? 1 : 0;
        return veskCreate(&configuration);
    }
    EngineRequestClient(const EngineRequestClient&) = delete;
    EngineRequestClient& operator=(const EngineRequestClient&) = delete;

    // Sends `verb` to `url` as a send request with the headers and the body (a verb that carries
    // a body reads it through the request-body callbacks); waits for its end. A request that could
    // not be started ends with the error it was refused with.
    std::unique_ptr<Exchange> send(vesk_http_verb verb, const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::string requestBody = std::string()) {
        auto exchange = std::make_unique<Exchange>();
        exchange->requestHeaders = std::move(headers);
        exchange->requestBody = std::move(requestBody);
        unsigned long token = 0;
        const vesk_error started = veskSendRequest(engine_, verb, url.c_str(), 2, 0, exchange.get(), &token);
        if (started != VESK_ERROR_NONE) {
            exchange->error = started;
            exchange->note("refused", true);
        } else if (!exchange->waitForEnd()) {
            exchange->note("timed out", true);
        }
        return exchange;
    }

    vesk_engine_handle& engine() { return engine_; }

private:
    static Exchange& of(void* context) { return *static_cast<Exchange*>(context); }
    static void addHeaders(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
        const auto& headers = of(context).requestHeaders;
        *count = 0;
        for (const auto& [name, value] : headers) {
            if (*count == capacity || name.size() >= sizeof pairs[0].key || value.size() >= sizeof pairs[0].value)
                break;
            std::memcpy(pairs[*count].key, name.c_str(), name.size() + 1);
            std::memcpy(pairs[*count].value, value.c_str(), value.size() + 1);
            ++*count;
        }
    }
    static void bodyLength(vesk_engine_handle, uint64_t* length, void* context) {
        *length = of(context).requestBody.size();
    }
    static void body(vesk_engine_handle, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum,
                     void* context) {
        const std::string& text = of(context).requestBody;
        const uint64_t available = offset < text.size() ? text.size() - offset : 0;
        *length = std::min(available, maximum);
        if (*length > 0) std::memcpy(buffer, text.data() + offset, *length);
    }

    vesk_engine_handle engine_;
};

}  // namespace vesktest
