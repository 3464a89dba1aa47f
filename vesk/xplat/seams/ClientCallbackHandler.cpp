/*
 * Relays a transfer's engine events to the client's registered C callbacks and keeps the
 * per-transfer answers and flags they produce. Each call looks up the client function through a
 * weak registry under mutex_, releases the lock, and runs the function through callClient, which
 * marks the thread with OwnThreadMark and turns any exception into a log line. Answers are then
 * written back under the lock. One-time questions (parameters, headers, time-outs, server type,
 * certificate policy) move through AskState to Answered and are served from the cache afterwards.
 * Status line, response headers and the single terminal notification are guarded by sent flags,
 * and completion, error and cancellation share finished_.
 */
#include "vesk/xplat/seams/ClientCallbackHandler.h"

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/OwnThreadMark.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace vesk {

namespace {

// A zeroed array for the client to fill. Large (64 pairs are 576 KiB), so never on a worker stack.
std::unique_ptr<vesk_pair[]> makePairs(uint32_t capacity) { return std::make_unique<vesk_pair[]>(capacity); }

// The first `count` pairs the client wrote. The count is clamped to the capacity and every text is
// read only within its field, so a client that forgets a terminating NUL cannot make us read past
// the array.
ClientCallbackHandler::PairList readPairs(const vesk_pair* pairs, uint32_t capacity, uint32_t count) {
    ClientCallbackHandler::PairList result;
    // Example: a client that reports count 70 into a capacity of 64 yields 64 pairs.
    const uint32_t n = count < capacity ? count : capacity;
    result.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // strnlen is bounded by the field size, so a field with no NUL becomes a string of the
        // full field length.
        result.emplace_back(std::string(pairs[i].key, strnlen(pairs[i].key, sizeof(pairs[i].key))),
                            std::string(pairs[i].value, strnlen(pairs[i].value, sizeof(pairs[i].value))));
    }
    return result;
}

// Copies source onto the end of target and leaves any entries already in target in place.
void append(ClientCallbackHandler::PairList& target, const ClientCallbackHandler::PairList& source) {
    target.insert(target.end(), source.begin(), source.end());
}

}  // namespace

// The empty Clock passed here is replaced by the delegated constructor with one reading
// VESKUtils::getTime.
ClientCallbackHandler::ClientCallbackHandler(VeskEngine* engine, std::weak_ptr<CallbackRegistry> registry,
                                             void* context)
    : ClientCallbackHandler(engine, std::move(registry), context, Clock()) {}

ClientCallbackHandler::ClientCallbackHandler(VeskEngine* engine, std::weak_ptr<CallbackRegistry> registry,
                                             void* context, Clock clock)
    : engine_(engine),
      registry_(std::move(registry)),
      context_(context),
      clock_(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(VESKUtils::getTime()); })) {
    // The null check below still guards engine_. With a null engine, timeout_, monitorInterval_
    // and defaultTimeoutResource_ keep their declared initial values.
    invokeVeskAssert(engine != nullptr, "_engine");
    if (engine_ != nullptr) {
        timeout_ = engine_->getDefaultTimeout();
        // With no configuration, only the engine's default timeout is taken.
        if (const vesk_configuration* configuration = engine_->getConfiguration()) {
            monitorInterval_ = configuration->monitorInterval;
            defaultTimeoutResource_ = configuration->defaultTimeoutResource;
        }
    }
}

ClientCallbackHandler::~ClientCallbackHandler() = default;

// Throws std::bad_weak_ptr, the same exception shared_from_this raises when the engine is not
// owned by a shared_ptr. Inside callClient either case is caught and logged as a client failure
// before the client function runs.
vesk_engine_handle ClientCallbackHandler::engineHandle() const {
    if (engine_ == nullptr) {
        throw std::bad_weak_ptr();
    }
    return engine_->shared_from_this();
}

// Empty once the registry is destroyed; every lookup goes through here, so callbacks stop being
// found from then on.
std::shared_ptr<CallbackRegistry> ClientCallbackHandler::lockRegistry() const { return registry_.lock(); }

template <typename Fn>
Fn ClientCallbackHandler::registered(Fn (CallbackRegistry::*get)() const) const {
    std::shared_ptr<CallbackRegistry> registry = lockRegistry();
    return registry ? ((*registry).*get)() : nullptr;
}

template <typename Fn>
Fn ClientCallbackHandler::takeAskLocked(AskState& state, Fn (CallbackRegistry::*get)() const) {
    mutex_.assertHeld();
    // Returning nullptr sends the caller to its cached value, both when delivery is not allowed
    // and when the question was settled.
    if (!mayDeliverLocked() || state == AskState::Answered) {
        return nullptr;
    }
    Fn function = registered(get);
    state = function != nullptr ? AskState::BeingAsked : AskState::Answered;
    return function;
}

template <typename Fn>
Fn ClientCallbackHandler::takeData(Fn (CallbackRegistry::*get)() const) {
    MutexGuard guard(mutex_);
    return mayDeliverLocked() ? registered(get) : nullptr;
}

template <typename Fn>
Fn ClientCallbackHandler::takeOnceLocked(bool& sent, Fn (CallbackRegistry::*get)() const) {
    mutex_.assertHeld();
    if (sent) {
        return nullptr;
    }
    sent = true;
    return registered(get);
}

void ClientCallbackHandler::logClientFailure(const char* function, const char* kind, FailureText text,
                                             const char* what) const {
    // Skips all formatting when error logging is off.
    if (!veskIsLogLevelEnabled(VESK_LOG_LEVEL_ERROR)) {
        return;
    }
    void* const engine = static_cast<void*>(engine_);
    // Logged under the operation's name rather than this function's, as if it had logged itself.
    if (text == FailureText::SameForAll) {
        veskLog(function, __FILE__, __LINE__, VESK_LOG_LEVEL_ERROR,
                "%s returned with unknown error for instance %p context %p", kind, engine, context_);
    } else if (what != nullptr) {
        veskLog(function, __FILE__, __LINE__, VESK_LOG_LEVEL_ERROR,
                "%s returned with std::exception %s for instance %p context %p", kind, what, engine, context_);
    } else if (text == FailureText::NamesExceptionUnspaced) {
        veskLog(function, __FILE__, __LINE__, VESK_LOG_LEVEL_ERROR,
                "%s returned with unknown exceptionfor instance %p context %p", kind, engine, context_);
    } else {
        veskLog(function, __FILE__, __LINE__, VESK_LOG_LEVEL_ERROR,
                "%s returned with unknown exception for instance %p context %p", kind, engine, context_);
    }
}

template <typename Call>
bool ClientCallbackHandler::callClient(const char* function, const char* kind, FailureText text, Call&& call) {
    try {
        // A client function runs on a thread the engine's teardown waits for.
        const OwnThreadMark scope(static_cast<const VeskEngine*>(engine_));
        // The handle is handed on, not copied: every copy is a count on the engine that each
        // network thread and worker touches, several times a request.
        call(engineHandle());
        return true;
    } catch (const std::exception& e) {
        logClientFailure(function, kind, text, e.what());
    } catch (...) {
        logClientFailure(function, kind, text, nullptr);
    }
    return false;
}

// Returns true when this call should lead to a cancellation notice. Example: setCancelled(true)
// gives true and suppresses; a following setCancelled(false) gives true and lifts the suppression;
// any later call gives false. A suppressing call after an unsuppressed one never re-adds the
// suppression.
bool ClientCallbackHandler::setCancelled(bool suppressNotification) {
    MutexGuard guard(mutex_);
    if (!cancelled_) {
        cancelled_ = true;
        cancellationNotificationSuppressed_ = suppressNotification;
        return true;
    }
    if (cancellationNotificationSuppressed_ && !suppressNotification) {
        cancellationNotificationSuppressed_ = false;
        return true;
    }
    return false;
}

// Read by the progress methods as the total reported to the client and as the target of the final
// top-up.
void ClientCallbackHandler::setExpectedProgressLength(uint64_t length) {
    MutexGuard guard(mutex_);
    expectedLength_ = length;
}

template <typename Fn>
ClientCallbackHandler::PairList ClientCallbackHandler::askPairs(const char* function, const char* kind, AskState& state,
                                                                PairList& stored, Fn (CallbackRegistry::*get)() const,
                                                                uint32_t capacity) {
    Fn clientFunction;
    {
        MutexGuard guard(mutex_);
        clientFunction = takeAskLocked(state, get);
        if (clientFunction == nullptr) {
            // stored may still be empty when no function is registered or delivery is not allowed.
            return stored;
        }
    }
    // Stays empty when the client throws; the state below still becomes Answered, so a throwing
    // client is not asked again and adds nothing.
    PairList answer;
    callClient(function, kind, FailureText::NamesException, [&](vesk_engine_handle handle) {
        // A fresh zeroed array per call, so a pair the client leaves untouched reads as empty
        // strings.
        std::unique_ptr<vesk_pair[]> pairs = makePairs(capacity);
        uint32_t count = 0;
        clientFunction(std::move(handle), pairs.get(), capacity, &count, context_);
        answer = readPairs(pairs.get(), capacity, count);
    });
    MutexGuard guard(mutex_);
    // Two threads may ask at once; only the first answer is kept, so no pair is sent twice.
    if (state != AskState::Answered) {
        append(stored, answer);
        state = AskState::Answered;
    }
    return stored;
}

ClientCallbackHandler::PairList ClientCallbackHandler::invokeAddParametersCallback() {
    // The kind string only names the callback in failure logs.
    return askPairs(__func__, "addParametersCallback", parametersAsk_, requestParameters_,
                    &CallbackRegistry::getAddParametersCallback, kParameterPairCapacity);
}

ClientCallbackHandler::PairList ClientCallbackHandler::invokeRequestHeadersCallback() {
    return askPairs(__func__, "requestHeaderCallback", headersAsk_, requestHeaders_,
                    &CallbackRegistry::getAddHeaderCallback, kHeaderPairCapacity);
}

// Asked once; a client that throws or leaves 0 keeps timeout_, which the constructor took from the
// engine. Example: an answer of 30 makes every later call return 30.
uint32_t ClientCallbackHandler::invokeSetTimeoutCallback() {
    vesk_set_timeout_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(timeoutAsk_, &CallbackRegistry::getSetTimeoutCallback);
        if (function == nullptr) {
            return timeout_;
        }
    }
    uint32_t seconds = 0;
    const bool answered =
        callClient(__func__, "setTimeoutCallback", FailureText::SameForAll,
                   [&](vesk_engine_handle handle) { function(std::move(handle), &seconds, context_); });
    MutexGuard guard(mutex_);
    if (answered && seconds != 0) {
        timeout_ = seconds;
    }
    timeoutAsk_ = AskState::Answered;
    return timeout_;
}

// 0 means no client value. Example: timeoutResource_ 0 with a configured default of 600 gives 600.
uint32_t ClientCallbackHandler::resourceTimeoutLocked() const {
    mutex_.assertHeld();
    return timeoutResource_ != 0 ? timeoutResource_ : defaultTimeoutResource_;
}

// A client answer of 0 stores the configured default. A throw leaves timeoutResource_ as it was.
uint32_t ClientCallbackHandler::invokeSetTimeoutResourceCallback() {
    vesk_set_timeout_resource_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(timeoutResourceAsk_, &CallbackRegistry::getSetTimeoutResourceCallback);
        if (function == nullptr) {
            return resourceTimeoutLocked();
        }
    }
    uint32_t seconds = 0;
    const bool answered =
        callClient(__func__, "setTimeoutResourceCallback", FailureText::SameForAll,
                   [&](vesk_engine_handle handle) { function(std::move(handle), &seconds, context_); });
    MutexGuard guard(mutex_);
    if (answered) {
        timeoutResource_ = seconds != 0 ? seconds : defaultTimeoutResource_;
    }
    timeoutResourceAsk_ = AskState::Answered;
    // A client that threw gets the configured default, as every later request of the transfer
    // does, rather than a time-out of 0 (no limit) for this one request.
    return resourceTimeoutLocked();
}

// Asked once; a throw keeps the previous serverType_, and an out-of-range answer is logged and
// replaced by VESK_SERVER_TYPE_DEFAULT before it is stored.
vesk_server_type ClientCallbackHandler::invokeSetServerTypeCallback() {
    vesk_set_server_type_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(serverTypeAsk_, &CallbackRegistry::getSetServerTypeCallback);
        if (function == nullptr) {
            return serverType_;
        }
    }
    // Starting at the default means a client that writes nothing selects the default.
    vesk_server_type type = VESK_SERVER_TYPE_DEFAULT;
    const bool answered = callClient(__func__, "setServerTypeCallback", FailureText::SameForAll,
                                     [&](vesk_engine_handle handle) { function(std::move(handle), &type, context_); });
    // Checked before the lock is taken again, so the warning is logged without holding mutex_.
    if (answered && !(type == VESK_SERVER_TYPE_DEFAULT || type == VESK_SERVER_TYPE_SYNC_SERVICE ||
                      type == VESK_SERVER_TYPE_STORAGE_SERVICE)) {
        VESK_LOG_WARN(
            "setServerTypeCallback called for instance %p context %p. ServerType %d invalid. ServerType "
            "set to default value VESK_SERVER_TYPE_DEFAULT",
            static_cast<void*>(engine_), context_, static_cast<int>(type));
        type = VESK_SERVER_TYPE_DEFAULT;
    }
    MutexGuard guard(mutex_);
    if (answered) {
        serverType_ = type;
    }
    serverTypeAsk_ = AskState::Answered;
    return serverType_;
}

// Only the first URL reaches the client; later calls return the cached decision whatever their
// URL.
bool ClientCallbackHandler::invokeShouldValidateCertificateChain(const std::string& url) {
    vesk_ssl_certificate_policy_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(certificatePolicyAsk_, &CallbackRegistry::getSSLCertificatePolicyCallback);
        if (function == nullptr) {
            return validateCertificateChain_;
        }
    }
    // validate is set only after the client returns, so a throw leaves it true. The cached
    // decision is stored whether or not callClient succeeded.
    bool validate = true;
    callClient(__func__, "sslCertificatePolicyCallback", FailureText::NamesExceptionUnspaced,
               [&](vesk_engine_handle handle) {
                   // Starts at 1 so a client that writes nothing keeps validation on; any nonzero
                   // policy means validate.
                   int policy = 1;
                   function(std::move(handle), url.c_str(), &policy, context_);
                   validate = policy != 0;
               });
    MutexGuard guard(mutex_);
    validateCertificateChain_ = validate;
    certificatePolicyAsk_ = AskState::Answered;
    return validateCertificateChain_;
}

void ClientCallbackHandler::invokeResponseBodyCallback(uint64_t offset, const void* data, uint64_t length) {
    // Called for every piece of body data, not once; data is handed to the client as given.
    if (vesk_response_body_callback function = takeData(&CallbackRegistry::getResponseBodyCallback)) {
        callClient(__func__, "responseBodyCallback", FailureText::NamesException,
                   [&](vesk_engine_handle handle) { function(std::move(handle), offset, data, length, context_); });
    }
}

void ClientCallbackHandler::invokeStatusLineCallback(const char* httpVersion, vesk_http_status status,
                                                     const char* reasonPhrase) {
    vesk_status_line_callback function;
    {
        MutexGuard guard(mutex_);
        // The status line is offered at most once per handler, even if no callback was registered
        // the first time.
        function = takeOnceLocked(statusLineSent_, &CallbackRegistry::getStatusLineCallback);
    }
    if (function != nullptr) {
        callClient(__func__, "StatusLineCallback", FailureText::NamesException, [&](vesk_engine_handle handle) {
            function(std::move(handle), httpVersion, status, reasonPhrase, context_);
        });
    }
}

void ClientCallbackHandler::invokeChunkHeadersCallback(vesk_chunk_type type, const char* url, int chunkNumber,
                                                       PairList& headers) {
    // Pairs are appended only after the client returns, so a throw leaves headers unchanged.
    if (vesk_add_chunk_header_callback function = takeData(&CallbackRegistry::getAddChunkHeaderCallback)) {
        callClient(__func__, "addChunkHeaderCallback", FailureText::NamesException, [&](vesk_engine_handle handle) {
            std::unique_ptr<vesk_pair[]> pairs = makePairs(kHeaderPairCapacity);
            uint32_t count = 0;
            function(std::move(handle), type, url, static_cast<uint32_t>(chunkNumber), pairs.get(), kHeaderPairCapacity,
                     &count, context_);
            append(headers, readPairs(pairs.get(), kHeaderPairCapacity, count));
        });
    }
}

bool ClientCallbackHandler::invokeChunkErrorRetryCallback(vesk_chunk_type type, int chunkNumber,
                                                          std::shared_ptr<VeskError> error, const std::string& message,
                                                          vesk_http_status status) {
    // Returns true only when the client asks for a retry by returning nonzero. A missing function,
    // a null error or a throw gives false.
    vesk_chunk_error_retry_callback function = takeData(&CallbackRegistry::getChunkErrorRetryCallback);
    if (function == nullptr) {
        return false;
    }
    invokeVeskAssert(error != nullptr, "error && \"Passed a null error!\"");
    if (error == nullptr) {
        return false;
    }
    // Read before the try so both catch blocks can log the code.
    const vesk_error code = error->getCode();
    // Its texts also name the chunk and the error, so it does not go through callClient.
    try {
        // A client function runs on a thread the engine's teardown waits for.
        const OwnThreadMark scope(static_cast<const VeskEngine*>(engine_));
        vesk_engine_handle handle = engineHandle();
        return function(std::move(handle), type, static_cast<uint32_t>(chunkNumber), code, status, message.c_str(),
                        context_) != 0;
    } catch (const std::exception& e) {
        VESK_LOG_ERROR(
            "chunkerrorRetryCallback returned with std::exception %s for instance %p context %p chunk %d "
            "error %d",
            e.what(), static_cast<void*>(engine_), context_, chunkNumber, static_cast<int>(code));
    } catch (...) {
        VESK_LOG_ERROR(
            "chunkErrorRetryCallbackCallback returned with unknown exception for instance %p context %p "
            "chunk %d error %d",
            static_cast<void*>(engine_), context_, chunkNumber, static_cast<int>(code));
    }
    return false;
}

// The client fills *length. On a throw it is reset to 0 whatever was written before, unless length
// is null.
void ClientCallbackHandler::invokeRequestBodyContentLengthCallback(uint64_t* length) {
    vesk_request_body_content_length_callback function =
        takeData(&CallbackRegistry::getRequestBodyContentLengthCallback);
    if (function == nullptr) {
        return;
    }
    if (!callClient(__func__, "requestBodyContentLengthCallback", FailureText::NamesException,
                    [&](vesk_engine_handle handle) { function(std::move(handle), length, context_); }) &&
        length != nullptr) {
        *length = 0;
    }
}

// Same contract as the content-length call: on a throw *length becomes 0, so no partly reported
// amount is used.
void ClientCallbackHandler::invokeRequestBodyCallback(uint64_t offset, void* buffer, uint64_t* length,
                                                      uint64_t maximum) {
    vesk_request_body_callback function = takeData(&CallbackRegistry::getRequestBodyCallback);
    if (function == nullptr) {
        return;
    }
    if (!callClient(__func__, "requestBodyCallback", FailureText::NamesException,
                    [&](vesk_engine_handle handle) {
                        function(std::move(handle), offset, buffer, length, maximum, context_);
                    }) &&
        length != nullptr) {
        *length = 0;
    }
}

// Reports at most once per monitorInterval_ in clock_ units, unless force is set. Bytes are added
// on every call that gets past the first check, so quiet calls still count. Example: interval 5,
// report at 100 sets the next time to 105; a call at 103 only adds its bytes.
void ClientCallbackHandler::invokeProgressCallback(uint64_t bytes, bool force) {
    vesk_progress_callback function = takeData(&CallbackRegistry::getProgressCallback);
    // Returning here skips the byte count too, so bytesSoFar_ stays unchanged while progress
    // reporting is off.
    if (function == nullptr || monitorInterval_ == 0) {
        return;
    }
    // Read before the lock so the clock is never called while mutex_ is held.
    const int64_t now = clock_();
    uint64_t soFar;
    uint64_t expected;
    {
        MutexGuard guard(mutex_);
        bytesSoFar_ += bytes;
        if (!force && now < nextProgressTime_) {
            return;
        }
        nextProgressTime_ = now + static_cast<int64_t>(monitorInterval_);
        // Snapshots are taken under the lock and reported after it is released.
        soFar = bytesSoFar_;
        expected = expectedLength_;
    }
    callClient(__func__, "progressCallback", FailureText::NamesException,
               [&](vesk_engine_handle handle) { function(std::move(handle), soFar, expected, context_); });
}

// Sends a forced report that brings the total to the expected length. Example: expected 1000, 800
// so far gives 200 more and a report of 1000 of 1000.
void ClientCallbackHandler::invokeProgressRemainingBytesCallback() {
    uint64_t remaining;
    {
        MutexGuard guard(mutex_);
        // Nothing is sent when the totals already match, which includes both being 0.
        if (expectedLength_ == bytesSoFar_) {
            return;
        }
        // Modulo 2^64, so a total above the expected length still lands on the expected length.
        remaining = expectedLength_ - bytesSoFar_;
    }
    invokeProgressCallback(remaining, true);
}

void ClientCallbackHandler::invokePausedCallback() {
    // Delivered on every call while delivery is allowed; there is no once flag.
    if (vesk_paused_callback function = takeData(&CallbackRegistry::getPausedCallback)) {
        callClient(__func__, "PausedCallback", FailureText::NamesException,
                   [&](vesk_engine_handle handle) { function(std::move(handle), context_); });
    }
}

// Logs the failure on every call, but the client sees the error only if no other terminal notice
// has consumed finished_.
void ClientCallbackHandler::invokeErrorCallback(std::shared_ptr<VeskError> error) {
    invokeVeskAssert(error != nullptr, "error != NULL");
    if (error == nullptr) {
        return;
    }
    vesk_error_callback function;
    {
        MutexGuard guard(mutex_);
        // Shares finished_ with completion and cancellation, so at most one of the three reaches
        // the client.
        function = takeOnceLocked(finished_, &CallbackRegistry::getErrorCallback);
    }
    const std::string text = error->getShortFormattedString();
    // Example: if the cut index falls on the second byte of a two-byte character, end steps back
    // to its lead byte and the whole character is left out.
    if (text.size() <= kMaxLoggedErrorText) {
        VESK_LOG_WARN("Request Failed. ErrorCode: %d errorMessage: %s", static_cast<int>(error->getCode()),
                      text.c_str());
    } else {
        // Cut where no UTF-8 sequence is split.
        size_t end = kMaxLoggedErrorText;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        VESK_LOG_WARN("Request Failed. ErrorCode: %d errorMessage: %s... (cut; %zu bytes in all)",
                      static_cast<int>(error->getCode()), text.substr(0, end).c_str(), text.size());
    }
    if (function != nullptr) {
        callClient(__func__, "errorCallback", FailureText::NamesException, [&](vesk_engine_handle handle) {
            // The client gets the full text, not the cut one used for the log.
            function(std::move(handle), error->getCode(), text.c_str(), context_);
        });
    }
}

void ClientCallbackHandler::invokeMonitorCallback(vesk_monitor_callback_selector selector, const void* data,
                                                  uint64_t length) {
    // Sent on every call while delivery is allowed, with the data passed through unchanged.
    if (vesk_monitor_callback function = takeData(&CallbackRegistry::getMonitorCallback)) {
        callClient(__func__, "monitorCallback", FailureText::SameForAll,
                   [&](vesk_engine_handle handle) { function(std::move(handle), selector, data, length, context_); });
    }
}

void ClientCallbackHandler::invokeCompletionCallback() {
    // Runs first, so the last progress report reaches the expected length before completion is
    // announced.
    invokeProgressRemainingBytesCallback();
    vesk_completion_callback function;
    {
        MutexGuard guard(mutex_);
        // If an error or cancellation already took finished_, completion is not delivered.
        function = takeOnceLocked(finished_, &CallbackRegistry::getCompletionCallback);
    }
    if (function != nullptr) {
        callClient(__func__, "completionCallback", FailureText::NamesException,
                   [&](vesk_engine_handle handle) { function(std::move(handle), context_); });
    }
}

// Consumes finished_ even when the notice is suppressed, so a later completion or error is never
// delivered. The check is done inline because suppression is tested only after the flag is taken.
void ClientCallbackHandler::invokeCancellationCallback() {
    vesk_cancellation_callback function;
    {
        MutexGuard guard(mutex_);
        // Depends only on finished_; cancelled_ is not consulted here.
        if (finished_) {
            return;
        }
        finished_ = true;
        if (cancellationNotificationSuppressed_) {
            return;
        }
        function = registered(&CallbackRegistry::getCancellationCallback);
    }
    if (function != nullptr) {
        callClient(__func__, "cancellationCallback", FailureText::NamesException,
                   [&](vesk_engine_handle handle) { function(std::move(handle), context_); });
    }
}

// Normal headers go out once. Error-response headers may follow them once, but after
// error-response headers nothing more is sent. Example: normal then error are both delivered;
// error then normal delivers only the first.
void ClientCallbackHandler::invokeResponseHeaderCallback(const PairList& headers, bool errorResponse) {
    invokeVeskAssert(!headers.empty(), "!headers.empty() && \"invokeResponseHeaderCallback called with zero headers\"");
    vesk_response_header_callback function;
    {
        MutexGuard guard(mutex_);
        const bool alreadySent = errorResponse ? errorResponseHeadersSent_ : responseHeadersSent_;
        if (!mayDeliverLocked() || alreadySent) {
            return;
        }
        responseHeadersSent_ = true;
        // Both flags are set together, so error headers sent first also block any later normal
        // headers.
        errorResponseHeadersSent_ = errorResponse;
        function = registered(&CallbackRegistry::getResponseHeaderCallback);
    }
    if (function == nullptr) {
        return;
    }
    callClient(__func__, "responseHeaderCallback", FailureText::NamesException, [&](vesk_engine_handle handle) {
        // Thrown inside callClient, so it is logged as a failure rather than escaping to the
        // engine.
        if (headers.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::length_error("too many response headers");
        }
        // The pairs point into the caller's strings and stay valid only for the duration of the
        // client call.
        std::vector<vesk_const_char_pair> pairs;
        pairs.reserve(headers.size());
        for (const auto& header : headers) {
            pairs.push_back(vesk_const_char_pair{header.first.c_str(), header.second.c_str()});
        }
        function(std::move(handle), pairs.data(), static_cast<uint32_t>(pairs.size()), context_);
    });
}

bool ClientCallbackHandler::isCancellationNotificationSuppressed() {
    MutexGuard guard(mutex_);
    return cancellationNotificationSuppressed_;
}

// True after a cancel request or after any terminal notice has taken finished_, whether or not it
// reached the client.
bool ClientCallbackHandler::isCompleteOrCancelled() {
    MutexGuard guard(mutex_);
    return cancelled_ || finished_;
}

// Reports the flag for the kind asked; sending error-response headers also sets the normal flag.
bool ClientCallbackHandler::hasSentResponseHeaders(bool errorResponse) {
    MutexGuard guard(mutex_);
    return errorResponse ? errorResponseHeadersSent_ : responseHeadersSent_;
}

bool ClientCallbackHandler::hasSentStatusLine() {
    MutexGuard guard(mutex_);
    return statusLineSent_;
}

}  // namespace vesk
