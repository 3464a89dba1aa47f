#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cfnetwork/HttpMessage.h"
#include "platform/cfnetwork/HttpReadStream.h"
#include "platform/foundation/Error.h"

namespace cfnetworktest {

using platform::cfnetwork::HttpMessage;
using platform::cfnetwork::HttpReadStream;

// What one exchange delivered to its client.
struct ExchangeResult {
    std::shared_ptr<const HttpMessage> response;  // the ResponseHeader property at the end
    std::string body;
    std::optional<platform::Error> error;
    std::vector<unsigned> events;  // read-stream events in arrival order
    std::string finalUrl;
    bool ended = false;     // EndEncountered arrived
    bool timedOut = false;  // the limit passed first
    size_t uploaded = 0;    // body bytes the write end took
    size_t largestRead = 0;

    bool sawEvent(unsigned event) const;
};

struct ExchangeOptions {
    std::chrono::milliseconds limit{10000};
    size_t readSlice = 32768;
    // A streamed request body, written through a bound pair of `pairBuffer` bytes in slices of
    // `writeSlice`; `declareLength` adds its Content-Length to the message.
    std::optional<std::string> streamedBody;
    size_t pairBuffer = 32768;
    size_t writeSlice = 32768;
    bool declareLength = true;
    bool autoredirect = true;
};

// Runs one request the way the engine's stream-stack request does: scheduled on the calling
// thread's run loop, reading one slice per HasBytesAvailable event and writing one slice per
// CanAcceptBytes event, until the end, an error or the limit.
// `configure` may set the stream's properties before it opens.
ExchangeResult runExchange(std::shared_ptr<HttpMessage> request, const ExchangeOptions& options = {},
                           const std::function<void(HttpReadStream&)>& configure = {});

}  // namespace cfnetworktest
