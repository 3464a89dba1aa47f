#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/core/Mutex.h"

namespace vesk {

class CallbackRegistry;
class VeskEngine;
class VeskError;

// The only way from a transfer, its sources, sinks and requests to the client's functions. One per
// transfer. It decides whether a callback may still run, asks some questions once per transfer and
// keeps the answer, paces progress reports, converts between the engine's containers and the flat
// interface's records, and catches every exception a client function throws.
//
// Threads: called from workers and the session's delegate queue, often for the same transfer at
//   once.
// Locks: `mutex_` guards the fields below it and nothing else; it is a leaf.
// Callbacks: no lock of the handler is held while a client function runs, so a client function
//   may call back into the flat interface (cancel its own transfer, start another one). Its thread
//   carries the engine's mark (OwnThreadMark) meanwhile, as a thread the engine's teardown waits for.
// Lifetime: shared by the transfer and its sources and sinks. `engine_` is a plain pointer: the
//   engine outlives its transfers. The registry is held weakly and disappears when the engine is
//   shut down, after which no client function starts.
class ClientCallbackHandler {
public:
    // (name, value) pairs of headers or parameters, in the order the client gave them.
    typedef std::vector<std::pair<std::string, std::string>> PairList;
    // Milliseconds since 1970; replaced in tests to pace progress reports by hand.
    typedef std::function<int64_t()> Clock;

    // Bytes of a failure's text the failure's WARN line carries; the client's error callback gets
    // the whole text, which may hold a kept error body.
    static constexpr size_t kMaxLoggedErrorText = 4096;

    // Capacities of the pair arrays handed to the client.
    static constexpr uint32_t kHeaderPairCapacity = 64;
    static constexpr uint32_t kParameterPairCapacity = 32;

    ClientCallbackHandler(VeskEngine* engine, std::weak_ptr<CallbackRegistry> registry, void* context);
    ClientCallbackHandler(VeskEngine* engine, std::weak_ptr<CallbackRegistry> registry, void* context, Clock clock);
    ClientCallbackHandler(const ClientCallbackHandler&) = delete;
    ClientCallbackHandler& operator=(const ClientCallbackHandler&) = delete;
    virtual ~ClientCallbackHandler();

    // Marks the transfer cancelled. A first call records whether the cancellation callback is
    // suppressed; a later call without suppression lifts an earlier suppression. True when the
    // call changed anything.
    virtual bool setCancelled(bool suppressNotification);
    virtual void setExpectedProgressLength(uint64_t length);

    // Asked once per transfer; later calls return the stored answer without asking.
    virtual PairList invokeAddParametersCallback();
    // Seconds.
    virtual uint32_t invokeSetTimeoutCallback();
    // Seconds; the configuration's defaultTimeoutResource unless the client answered otherwise.
    virtual uint32_t invokeSetTimeoutResourceCallback();
    virtual PairList invokeRequestHeadersCallback();
    virtual vesk_server_type invokeSetServerTypeCallback();
    virtual bool invokeShouldValidateCertificateChain(const std::string& url);

    virtual void invokeResponseBodyCallback(uint64_t offset, const void* data, uint64_t length);
    virtual void invokeStatusLineCallback(const char* httpVersion, vesk_http_status status, const char* reasonPhrase);
    // Asked at every call; appends the client's pairs to `headers`.
    virtual void invokeChunkHeadersCallback(vesk_chunk_type type, const char* url, int chunkNumber, PairList& headers);
    virtual bool invokeChunkErrorRetryCallback(vesk_chunk_type type, int chunkNumber, std::shared_ptr<VeskError> error,
                                               const std::string& message, vesk_http_status status);
    // `*length` receives the client's answer, 0 when the client's function throws.
    virtual void invokeRequestBodyContentLengthCallback(uint64_t* length);
    virtual void invokeRequestBodyCallback(uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum);
    // Counts `bytes`; reports at once the first time, then at most once per monitor interval, and
    // always when `force` is set.
    virtual void invokeProgressCallback(uint64_t bytes, bool force);
    virtual void invokePausedCallback();
    // The first of error, completion and cancellation is the only one that reaches the client.
    virtual void invokeErrorCallback(std::shared_ptr<VeskError> error);
    virtual void invokeMonitorCallback(vesk_monitor_callback_selector selector, const void* data, uint64_t length);
    virtual void invokeCompletionCallback();
    virtual void invokeCancellationCallback();
    // `errorResponse`: the request that received the headers has already failed.
    virtual void invokeResponseHeaderCallback(const PairList& headers, bool errorResponse);
    virtual bool isCancellationNotificationSuppressed();

    bool isCompleteOrCancelled();
    bool hasSentResponseHeaders(bool errorResponse);
    bool hasSentStatusLine();
    // Reports the bytes still missing to the expected length, so that the last progress report
    // shows the whole length.
    void invokeProgressRemainingBytesCallback();

private:
    enum class AskState { NotAsked, BeingAsked, Answered };

    // The engine handle handed to the client; throws when the engine is no longer owned.
    vesk_engine_handle engineHandle() const;
    std::shared_ptr<CallbackRegistry> lockRegistry() const;
    // Admission of the data kinds: not cancelled and not finished.
    bool mayDeliverLocked() const {
        mutex_.assertHeld();
        return !cancelled_ && !finished_;
    }
    // How a kind logs what its client function threw. Most name a standard exception's text; the
    // time-out, server-type and monitor kinds log one text whatever was thrown; the certificate
    // policy kind's text for other exceptions runs two words together, and log readers match it as
    // it stands.
    enum class FailureText { NamesException, SameForAll, NamesExceptionUnspaced };

    // The function `get` returns, or null once the registry is gone.
    template <typename Fn>
    Fn registered(Fn (CallbackRegistry::*get)() const) const;
    // Admission of an ask kind: takes the function through `get` and moves `state` on.
    template <typename Fn>
    Fn takeAskLocked(AskState& state, Fn (CallbackRegistry::*get)() const);
    // Admission of a data kind: the function through `get`, or null. Takes the lock itself.
    template <typename Fn>
    Fn takeData(Fn (CallbackRegistry::*get)() const);
    // Admission of the kinds sent at most once (status line, error, completion): the first call
    // sets `sent` and takes the function through `get`; later calls get null.
    template <typename Fn>
    Fn takeOnceLocked(bool& sent, Fn (CallbackRegistry::*get)() const);
    // Runs `call` with the engine's handle, marked as inside a client function of the engine. A
    // throw is logged at ERROR as `kind` `text`, under `function` (the operation that asked), and
    // answered with false so that the operation goes on with its default.
    template <typename Call>
    bool callClient(const char* function, const char* kind, FailureText text, Call&& call);
    void logClientFailure(const char* function, const char* kind, FailureText text, const char* what) const;
    // The ask kinds that answer with pairs (request headers, parameters): asked once, the first
    // answer kept.
    template <typename Fn>
    PairList askPairs(const char* function, const char* kind, AskState& state, PairList& stored,
                      Fn (CallbackRegistry::*get)() const, uint32_t capacity);
    uint32_t resourceTimeoutLocked() const;

    VeskEngine* const engine_;
    const std::weak_ptr<CallbackRegistry> registry_;
    void* const context_;
    const Clock clock_;
    // Copied from the engine's configuration, which does not change after creation.
    uint32_t monitorInterval_ = 0;
    uint32_t defaultTimeoutResource_ = 0;

    Mutex mutex_;
    // Guarded by mutex_:
    bool cancelled_ = false;
    bool cancellationNotificationSuppressed_ = false;
    bool finished_ = false;
    bool responseHeadersSent_ = false;
    bool errorResponseHeadersSent_ = false;
    bool statusLineSent_ = false;
    AskState headersAsk_ = AskState::NotAsked;
    AskState parametersAsk_ = AskState::NotAsked;
    AskState certificatePolicyAsk_ = AskState::NotAsked;
    AskState timeoutAsk_ = AskState::NotAsked;
    AskState timeoutResourceAsk_ = AskState::NotAsked;
    AskState serverTypeAsk_ = AskState::NotAsked;
    uint64_t bytesSoFar_ = 0;
    uint64_t expectedLength_ = 0;
    int64_t nextProgressTime_ = 0;
    PairList requestHeaders_;
    PairList requestParameters_;
    vesk_server_type serverType_ = VESK_SERVER_TYPE_DEFAULT;
    uint32_t timeout_ = 0;
    uint32_t timeoutResource_ = 0;
    bool validateCertificateChain_ = true;
};

}  // namespace vesk
