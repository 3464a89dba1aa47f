/*
 * Runs one HTTP request on the calling thread's run loop and records what the stream's client saw.
 * The read stream's client logs every event and appends up to readSlice bytes per
 * HasBytesAvailable. A negative read, ErrorOccurred or EndEncountered sets done and stops the
 * loop. With a streamed body, a bound stream pair feeds the request: the write end's client writes
 * up to writeSlice bytes per CanAcceptBytes and closes after the last byte. The loop runs until
 * done or the deadline, then the response header and final URL are copied and every stream is
 * unscheduled and closed.
 */
#include "tests/platform/cfnetwork/StreamExchange.h"

#include <algorithm>

#include "platform/cfnetwork/BoundStreamPair.h"
#include "platform/foundation/RunLoop.h"

namespace cfnetworktest {

using namespace platform::cfnetwork;
using platform::RunLoop;

// Linear search over the events in arrival order; true if the event arrived at least once.
bool ExchangeResult::sawEvent(unsigned event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
}

ExchangeResult runExchange(std::shared_ptr<HttpMessage> request, const ExchangeOptions& options,
                           const std::function<void(HttpReadStream&)>& configure) {
    ExchangeResult result;
    RunLoop& loop = RunLoop::current();
    // Every schedule, unschedule and runInMode call below uses this one mode.
    const std::string mode = RunLoop::kDefaultMode;

    BoundStreamPair pair;
    std::shared_ptr<HttpReadStream> stream;
    if (options.streamedBody) {
        // The header is set before the stream is built from the message; for example, a 5-byte
        // body gives "5". With declareLength false the header is left unset.
        if (options.declareLength) {
            request->setHeaderFieldValue("Content-Length", std::to_string(options.streamedBody->size()));
        }
        pair = BoundStreamPair::create(options.pairBuffer);
        // The request body is read from the pair's read end, and the pair's buffer holds
        // pairBuffer bytes.
        stream = HttpReadStream::createForStreamedHTTPRequest(request, pair.readStream);
    } else {
        stream = HttpReadStream::createForHTTPRequest(request);
    }
    // If creation fails, every result field keeps its default: no error, not ended and not timed
    // out.
    if (!stream) return result;
    stream->setShouldAutoredirect(options.autoredirect);
    // configure runs before scheduling and open, so properties it sets are in place when the
    // stream starts.
    if (configure) configure(*stream);

    bool done = false;
    // The slice is sized once, so no read is larger than readSlice and largestRead never exceeds
    // it.
    std::vector<uint8_t> slice(options.readSlice);
    stream->setClient(kStreamEventOpenCompleted | kStreamEventHasBytesAvailable | kStreamEventErrorOccurred |
                          kStreamEventEndEncountered,
                      [&](ReadStream& s, StreamEvent event) {
                          // The callback captures locals by reference; the stream is unscheduled
                          // and closed before the function returns.
                          result.events.push_back(event);
                          if (event == kStreamEventHasBytesAvailable) {
                              // A read of zero appends nothing and leaves done unset, so the
                              // exchange waits for the next event.
                              long n = s.read(slice.data(), slice.size());
                              if (n > 0) {
                                  result.body.append(reinterpret_cast<char*>(slice.data()), static_cast<size_t>(n));
                                  result.largestRead = std::max(result.largestRead, static_cast<size_t>(n));
                              } else if (n < 0) {
                                  // A negative read is handled like ErrorOccurred: the error is
                                  // kept and the loop stops.
                                  result.error = s.copyError();
                                  done = true;
                                  loop.stop();
                              }
                          } else if (event == kStreamEventErrorOccurred) {
                              result.error = s.copyError();
                              done = true;
                              loop.stop();
                          } else if (event == kStreamEventEndEncountered) {
                              result.ended = true;
                              done = true;
                              loop.stop();
                          }
                      });
    stream->scheduleWithRunLoop(loop, mode);

    if (options.streamedBody) {
        const std::string& body = *options.streamedBody;
        auto writer = pair.writeStream;
        writer->setClient(kStreamEventCanAcceptBytes | kStreamEventErrorOccurred, [&](WriteStream& w,
                                                                                      StreamEvent event) {
            // ErrorOccurred is subscribed for the writer but ignored here.
            if (event != kStreamEventCanAcceptBytes) return;
            // Closing waits for the CanAcceptBytes that follows the last accepted byte.
            if (result.uploaded == body.size()) {
                w.unscheduleFromRunLoop(loop, mode);
                w.close();
                return;
            }
            // For a 70000-byte body with writeSlice 32768, full writes give 32768, 32768 and then
            // 4464.
            size_t n = std::min(options.writeSlice, body.size() - result.uploaded);
            long written = w.write(reinterpret_cast<const uint8_t*>(body.data()) + result.uploaded, n);
            // Only the accepted count advances uploaded, so a partial write resends its remainder
            // on the next event.
            if (written > 0) result.uploaded += static_cast<size_t>(written);
        });
        writer->scheduleWithRunLoop(loop, mode);
        // Both ends of the pair are opened before the HTTP stream opens.
        writer->open();
        pair.readStream->open();
    }

    // If open fails synchronously, the stream's error is returned at once and no response or final
    // URL is copied.
    if (!stream->open()) {
        result.error = stream->copyError();
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    while (!done) {
        // Each run is capped at the time left. For example, with a limit of 10000 ms and 9400 ms
        // used, the next run gets 600 ms, and done is checked again after each return.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            result.timedOut = true;
            break;
        }
        loop.runInMode(mode, std::chrono::duration_cast<RunLoop::Duration>(left));
    }
    // The header and final URL are copied after a timeout as well, so partial exchanges can still
    // be inspected.
    result.response = stream->copyResponseHeader();
    result.finalUrl = stream->copyFinalURL();
    stream->unscheduleFromRunLoop(loop, mode);
    stream->close();
    // writeStream is set only in streamed-body mode.
    if (pair.writeStream) {
        pair.writeStream->unscheduleFromRunLoop(loop, mode);
        pair.writeStream->close();
        pair.readStream->close();
    }
    return result;
}

}  // namespace cfnetworktest
