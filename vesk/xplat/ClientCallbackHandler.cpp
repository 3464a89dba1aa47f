/*
 * Stands between a request and the client's registered C callbacks. Each invoke method looks up
 * its client function under mutex_ from the weakly held registry, then calls it outside the lock
 * inside a ClientCallScope, and logs and swallows anything it throws. The ask callbacks
 * (parameters, headers, time-outs, server type, certificate policy) are answered once and cached.
 * Data callbacks are looked up again on every call. Error, completion and cancellation share
 * finished_, so only the first of them reaches the client, and progress reports are throttled by
 * clock_ and monitorInterval_.
 */
#include "vesk/xplat/ClientCallbackHandler.h"

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "vesk/xplat/CallbackRegistry.h"
#include "vesk/xplat/VESKUtils.h"
#include "vesk/xplat/VeskAssert.h"
#include "vesk/xplat/VeskEngine.h"
#include "vesk/xplat/VeskError.h"
#include "vesk/xplat/vesk_configuration.h"
#include "vesk/xplat/vesk_log.h"

// Catches what a client function threw, logs it with the operation's own name and lets the
// operation go on with its default. Used inside the member functions so that __func__ names them.
#define VESK_CATCH_CLIENT(stdFormat, otherFormat)                                                     \
    catch (const std::exception& e) {                                                                 \
        VESK_LOG_ERROR(stdFormat, e.what(), static_cast<void*>(engine_), context_);                  \
    }                                                                                                 \
    catch (...) {                                                                                     \
        VESK_LOG_ERROR(otherFormat, static_cast<void*>(engine_), context_);                          \
    }

// For the kinds that log one text whatever was thrown.
#define VESK_CATCH_CLIENT_ANY(format)                                                                 \
    catch (...) {                                                                                     \
        VESK_LOG_ERROR(format, static_cast<void*>(engine_), context_);                               \
    }

namespace vesk {

namespace {

// A zeroed array for the client to fill. Large (64 pairs are 576 KiB), so never on a worker stack.
// Marks the client functions running on this thread, innermost last, so that an engine can
// refuse what must not be done from inside one of its own callbacks (waiting for its own workers).
class ClientCallScope {
public:
    // Pushes this scope onto the thread's chain by remembering the previous innermost one; the
    // destructor pops it, so scopes must end in reverse order of creation, which holds here
    // because each is a local inside a try block.
    explicit ClientCallScope(const VeskEngine* engine) : engine_(engine), outer_(innermost_) { innermost_ = this; }
    ~ClientCallScope() { innermost_ = outer_; }
    // Copying is refused because the chain is linked through each object's address and its saved
    // outer_ pointer.
    ClientCallScope(const ClientCallScope&) = delete;
    ClientCallScope& operator=(const ClientCallScope&) = delete;

    // Walks from the innermost scope outwards, so a client function of this engine that calls into
    // another engine is still found; only the calling thread's chain is searched.
    static bool isInside(const VeskEngine* engine) {
        for (const ClientCallScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
            if (scope->engine_ == engine) {
                return true;
            }
        }
        return false;
    }

private:
    const VeskEngine* const engine_;
    ClientCallScope* const outer_;
    // One chain per thread, so a client function running on another thread never counts as inside.
    static thread_local ClientCallScope* innermost_;
};

thread_local ClientCallScope* ClientCallScope::innermost_ = nullptr;

// make_unique of an array value-initialises every element, so the client starts from zeroed keys
// and values, and the array lives on the heap.
std::unique_ptr<vesk_pair[]> makePairs(uint32_t capacity) {
    return std::make_unique<vesk_pair[]>(capacity);
}

// The first `count` pairs the client wrote. The count is clamped to the capacity and every text is
// read only within its field, so a client that forgets a terminating NUL cannot make us read past
// the array.
ClientCallbackHandler::PairList readPairs(const vesk_pair* pairs, uint32_t capacity, uint32_t count) {
    ClientCallbackHandler::PairList result;
    // E.g. capacity 64 and a client count of 100 gives 64 pairs; a count of 0 gives an empty list.
    const uint32_t n = count < capacity ? count : capacity;
    result.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // strnlen stops at the field size, so a key that fills its field without a NUL becomes a
        // string of exactly sizeof(key) bytes.
        result.emplace_back(std::string(pairs[i].key, strnlen(pairs[i].key, sizeof(pairs[i].key))),
                            std::string(pairs[i].value, strnlen(pairs[i].value, sizeof(pairs[i].value))));
    }
    return result;
}

void append(ClientCallbackHandler::PairList& target, const ClientCallbackHandler::PairList& source) {
    target.insert(target.end(), source.begin(), source.end());
}

}  // namespace

// Passes an empty Clock, which the other constructor replaces with VESKUtils::getTime.
ClientCallbackHandler::ClientCallbackHandler(VeskEngine* engine, std::weak_ptr<CallbackRegistry> registry,
                                             void* context)
    : ClientCallbackHandler(engine, std::move(registry), context, Clock()) {}

// An empty clock falls back to VESKUtils::getTime read as int64_t; invokeProgressCallback compares
// its readings with nextProgressTime_ and adds monitorInterval_ to them, so both must use the same
// unit.
ClientCallbackHandler::ClientCallbackHandler(VeskEngine* engine, std::weak_ptr<CallbackRegistry> registry,
                                             void* context, Clock clock)
    : engine_(engine),
      registry_(std::move(registry)),
      context_(context),
      clock_(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(VESKUtils::getTime()); })) {
    // The assertion reports a null engine, but construction goes on. The time-outs and monitor
    // interval are then not read from an engine, and every client call fails in engineHandle and
    // is logged.
    invokeVeskAssert(engine != nullptr, "_engine");
    if (engine_ != nullptr) {
        timeout_ = engine_->getDefaultTimeout();
        // Without a configuration, monitorInterval_ and defaultTimeoutResource_ keep their class
        // initial values. A zero monitorInterval_ turns progress reports off.
        if (const vesk_configuration* configuration = engine_->getConfiguration()) {
            monitorInterval_ = configuration->monitorInterval;
            defaultTimeoutResource_ = configuration->defaultTimeoutResource;
        }
    }
}

ClientCallbackHandler::~ClientCallbackHandler() = default;

// Static: it consults only the calling thread's scope chain. It answers true while this thread
// runs a client function that any handler invoked for that engine.
bool ClientCallbackHandler::isInsideClientCallbackOf(const VeskEngine* engine) {
    return engine != nullptr && ClientCallScope::isInside(engine);
}

// shared_from_this also throws bad_weak_ptr (since C++17) when no shared_ptr owns the engine.
// Either way the calling invoke method logs the exception and skips the client function.
vesk_engine_handle ClientCallbackHandler::engineHandle() const {
    if (engine_ == nullptr) {
        throw std::bad_weak_ptr();
    }
    return engine_->shared_from_this();
}

// Null once the registry is gone, in which case each invoke method finds no client function.
std::shared_ptr<CallbackRegistry> ClientCallbackHandler::lockRegistry() const {
    return registry_.lock();
}

template <typename Fn>
Fn ClientCallbackHandler::takeAskLocked(AskState& state, Fn (CallbackRegistry::*get)() const) {
    if (!mayDeliverLocked() || state == AskState::Answered) {
        return nullptr;
    }
    std::shared_ptr<CallbackRegistry> registry = lockRegistry();
    Fn function = registry ? ((*registry).*get)() : nullptr;
    state = function != nullptr ? AskState::BeingAsked : AskState::Answered;
    return function;
}

template <typename Fn>
Fn ClientCallbackHandler::takeDataLocked(Fn (CallbackRegistry::*get)() const) {
    if (!mayDeliverLocked()) {
        return nullptr;
    }
    std::shared_ptr<CallbackRegistry> registry = lockRegistry();
    return registry ? ((*registry).*get)() : nullptr;
}

// Returns true when the caller should go on to notify. That happens on the first cancellation, or
// on a later unsuppressed one after a suppressed one, which lifts the suppression. E.g.
// setCancelled(true) returns true, setCancelled(false) then returns true, and any third call
// returns false.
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

// Read by each later progress report and by invokeProgressRemainingBytesCallback.
void ClientCallbackHandler::setExpectedProgressLength(uint64_t length) {
    MutexGuard guard(mutex_);
    expectedLength_ = length;
}

// Asks the client once for extra request parameters and returns the accumulated list. Every later
// call gets requestParameters_ as it stands. A client that throws adds nothing, but the ask still
// counts as answered.
ClientCallbackHandler::PairList ClientCallbackHandler::invokeAddParametersCallback() {
    vesk_add_parameters_callback function;
    {
        MutexGuard guard(mutex_);
        // The lock is released before the client runs, so a client function that calls back into
        // this handler does not deadlock on mutex_.
        function = takeAskLocked(parametersAsk_, &CallbackRegistry::getAddParametersCallback);
        if (function == nullptr) {
            return requestParameters_;
        }
    }
    PairList answer;
    try {
        // The scope opens just before the client function and closes when the try block ends, even
        // on a throw, so isInsideClientCallbackOf is true only around the call.
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        std::unique_ptr<vesk_pair[]> pairs = makePairs(kParameterPairCapacity);
        uint32_t count = 0;
        function(handle, pairs.get(), kParameterPairCapacity, &count, context_);
        // Read only after the client returns, so a throw leaves answer empty.
        answer = readPairs(pairs.get(), kParameterPairCapacity, count);
    }
    VESK_CATCH_CLIENT("addParametersCallback returned with std::exception %s for instance %p context %p",
                      "addParametersCallback returned with unknown exception for instance %p context %p")
    MutexGuard guard(mutex_);
    // Two threads may ask at once; only the first answer is kept, so no parameter is sent twice.
    if (parametersAsk_ != AskState::Answered) {
        append(requestParameters_, answer);
        parametersAsk_ = AskState::Answered;
    }
    return requestParameters_;
}

// Same pattern as the parameters: one ask, and later callers get requestHeaders_ unchanged.
ClientCallbackHandler::PairList ClientCallbackHandler::invokeRequestHeadersCallback() {
    vesk_add_header_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(headersAsk_, &CallbackRegistry::getAddHeaderCallback);
        if (function == nullptr) {
            return requestHeaders_;
        }
    }
    PairList answer;
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        std::unique_ptr<vesk_pair[]> pairs = makePairs(kHeaderPairCapacity);
        uint32_t count = 0;
        function(handle, pairs.get(), kHeaderPairCapacity, &count, context_);
        answer = readPairs(pairs.get(), kHeaderPairCapacity, count);
    }
    VESK_CATCH_CLIENT("requestHeaderCallback returned with std::exception %s for instance %p context %p",
                      "requestHeaderCallback returned with unknown exception for instance %p context %p")
    MutexGuard guard(mutex_);
    // Two threads may ask at once; only the first answer is kept, so no header is sent twice.
    if (headersAsk_ != AskState::Answered) {
        append(requestHeaders_, answer);
        headersAsk_ = AskState::Answered;
    }
    return requestHeaders_;
}

// A zero or failed answer keeps timeout_ as taken from the engine's default in the constructor.
// E.g. if the client writes 30, this call and every later one return 30; if it writes 0, they
// return the default.
uint32_t ClientCallbackHandler::invokeSetTimeoutCallback() {
    vesk_set_timeout_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(timeoutAsk_, &CallbackRegistry::getSetTimeoutCallback);
        if (function == nullptr) {
            return timeout_;
        }
    }
    // Starts at 0, so a client that writes nothing is treated like one that answers zero.
    uint32_t seconds = 0;
    bool answered = false;
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, &seconds, context_);
        answered = true;
    }
    VESK_CATCH_CLIENT_ANY("setTimeoutCallback returned with unknown error for instance %p context %p")
    MutexGuard guard(mutex_);
    if (answered && seconds != 0) {
        timeout_ = seconds;
    }
    timeoutAsk_ = AskState::Answered;
    return timeout_;
}

// Caller holds mutex_. Falls back to the configured default while no nonzero value is stored; e.g.
// timeoutResource_ 0 with a default of 60 gives 60.
uint32_t ClientCallbackHandler::resourceTimeoutLocked() const {
    return timeoutResource_ != 0 ? timeoutResource_ : defaultTimeoutResource_;
}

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
    bool answered = false;
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, &seconds, context_);
        answered = true;
    }
    VESK_CATCH_CLIENT_ANY("setTimeoutResourceCallback returned with unknown error for instance %p context %p")
    MutexGuard guard(mutex_);
    // A zero answer stores the configured default, so later calls return the same value without
    // asking the client.
    if (answered) {
        timeoutResource_ = seconds != 0 ? seconds : defaultTimeoutResource_;
    }
    timeoutResourceAsk_ = AskState::Answered;
    // A client that threw gets the configured default, as every later request of the transfer
    // does, rather than a time-out of 0 (no limit) for this one request.
    return resourceTimeoutLocked();
}

// Only the three known server types are accepted. Anything else the client writes is logged and
// replaced by VESK_SERVER_TYPE_DEFAULT before it is cached, and that check runs outside the lock.
vesk_server_type ClientCallbackHandler::invokeSetServerTypeCallback() {
    vesk_set_server_type_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(serverTypeAsk_, &CallbackRegistry::getSetServerTypeCallback);
        if (function == nullptr) {
            return serverType_;
        }
    }
    // Starts at the default, so a client that leaves the value untouched answers with it.
    vesk_server_type type = VESK_SERVER_TYPE_DEFAULT;
    bool answered = false;
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, &type, context_);
        answered = true;
    }
    VESK_CATCH_CLIENT_ANY("setServerTypeCallback returned with unknown error for instance %p context %p")
    if (answered && !(type == VESK_SERVER_TYPE_DEFAULT || type == VESK_SERVER_TYPE_SYNC_SERVICE ||
                      type == VESK_SERVER_TYPE_STORAGE_SERVICE)) {
        VESK_LOG_WARN("setServerTypeCallback called for instance %p context %p. ServerType %d invalid. ServerType "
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

// Policy starts at 1, so the client must write 0 to turn validation off, and a client that throws
// leaves validation on. The answer is cached per handler, so the url of the first asking call
// decides for all later ones.
bool ClientCallbackHandler::invokeShouldValidateCertificateChain(const std::string& url) {
    vesk_ssl_certificate_policy_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeAskLocked(certificatePolicyAsk_, &CallbackRegistry::getSSLCertificatePolicyCallback);
        if (function == nullptr) {
            return validateCertificateChain_;
        }
    }
    bool validate = true;
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        int policy = 1;
        function(handle, url.c_str(), &policy, context_);
        validate = policy != 0;
    }
    VESK_CATCH_CLIENT("sslCertificatePolicyCallback returned with std::exception %s for instance %p context %p",
                      "sslCertificatePolicyCallback returned with unknown exceptionfor instance %p context %p")
    MutexGuard guard(mutex_);
    validateCertificateChain_ = validate;
    certificatePolicyAsk_ = AskState::Answered;
    return validateCertificateChain_;
}

// Each piece goes straight through with its offset. Nothing is kept, and a client that throws does
// not stop later pieces.
void ClientCallbackHandler::invokeResponseBodyCallback(uint64_t offset, const void* data, uint64_t length) {
    vesk_response_body_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getResponseBodyCallback);
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, offset, data, length, context_);
    }
    VESK_CATCH_CLIENT("responseBodyCallback returned with std::exception %s for instance %p context %p",
                      "responseBodyCallback returned with unknown exception for instance %p context %p")
}

// statusLineSent_ is set before the registry is consulted, so a status line is offered at most
// once per handler. That holds even when no callback is registered, and any later status line is
// dropped.
void ClientCallbackHandler::invokeStatusLineCallback(const char* httpVersion, vesk_http_status status,
                                                     const char* reasonPhrase) {
    vesk_status_line_callback function = nullptr;
    {
        MutexGuard guard(mutex_);
        if (statusLineSent_) {
            return;
        }
        statusLineSent_ = true;
        if (std::shared_ptr<CallbackRegistry> registry = lockRegistry()) {
            function = registry->getStatusLineCallback();
        }
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, httpVersion, status, reasonPhrase, context_);
    }
    VESK_CATCH_CLIENT("StatusLineCallback returned with std::exception %s for instance %p context %p",
                      "StatusLineCallback returned with unknown exception for instance %p context %p")
}

// The client's pairs are appended to the caller's list, which may already hold entries. On a throw
// nothing is appended, because readPairs runs only after the client returns.
void ClientCallbackHandler::invokeChunkHeadersCallback(vesk_chunk_type type, const char* url, int chunkNumber,
                                                       PairList& headers) {
    vesk_add_chunk_header_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getAddChunkHeaderCallback);
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        std::unique_ptr<vesk_pair[]> pairs = makePairs(kHeaderPairCapacity);
        uint32_t count = 0;
        function(handle, type, url, static_cast<uint32_t>(chunkNumber), pairs.get(), kHeaderPairCapacity, &count,
                 context_);
        append(headers, readPairs(pairs.get(), kHeaderPairCapacity, count));
    }
    VESK_CATCH_CLIENT("addChunkHeaderCallback returned with std::exception %s for instance %p context %p",
                      "addChunkHeaderCallback returned with unknown exception for instance %p context %p")
}

// Returns true only when a client function is registered and answers nonzero. A missing function,
// a null error or a throw all mean no retry.
bool ClientCallbackHandler::invokeChunkErrorRetryCallback(vesk_chunk_type type, int chunkNumber,
                                                          std::shared_ptr<VeskError> error,
                                                          const std::string& message, vesk_http_status status) {
    vesk_chunk_error_retry_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getChunkErrorRetryCallback);
    }
    if (function == nullptr) {
        return false;
    }
    invokeVeskAssert(error != nullptr, "error && \"Passed a null error!\"");
    if (error == nullptr) {
        return false;
    }
    // Read before the try so that both catch blocks can log the code.
    const vesk_error code = error->getCode();
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        return function(handle, type, static_cast<uint32_t>(chunkNumber), code, status, message.c_str(),
                        context_) != 0;
    } catch (const std::exception& e) {
        VESK_LOG_ERROR("chunkerrorRetryCallback returned with std::exception %s for instance %p context %p chunk %d "
                       "error %d",
                       e.what(), static_cast<void*>(engine_), context_, chunkNumber, static_cast<int>(code));
    } catch (...) {
        VESK_LOG_ERROR("chunkErrorRetryCallbackCallback returned with unknown exception for instance %p context %p "
                       "chunk %d error %d",
                       static_cast<void*>(engine_), context_, chunkNumber, static_cast<int>(code));
    }
    return false;
}

// With no function registered, *length is left as the caller set it.
void ClientCallbackHandler::invokeRequestBodyContentLengthCallback(uint64_t* length) {
    vesk_request_body_content_length_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getRequestBodyContentLengthCallback);
    }
    if (function == nullptr) {
        return;
    }
    // Success returns from inside the try. Only after a throw does execution fall through to zero
    // *length, so the caller never uses a value the client may have half written.
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, length, context_);
        return;
    }
    VESK_CATCH_CLIENT(
        "requestBodyContentLengthCallback returned with std::exception %s for instance %p context %p",
        "requestBodyContentLengthCallback returned with unknown exception for instance %p context %p")
    if (length != nullptr) {
        *length = 0;
    }
}

// After a throw *length becomes 0, reporting no bytes written into buffer. With no function
// registered, *length is left as the caller set it.
void ClientCallbackHandler::invokeRequestBodyCallback(uint64_t offset, void* buffer, uint64_t* length,
                                                      uint64_t maximum) {
    vesk_request_body_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getRequestBodyCallback);
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, offset, buffer, length, maximum, context_);
        return;
    }
    VESK_CATCH_CLIENT("requestBodyCallback returned with std::exception %s for instance %p context %p",
                      "requestBodyCallback returned with unknown exception for instance %p context %p")
    if (length != nullptr) {
        *length = 0;
    }
}

// Bytes are counted only when a progress function exists and monitorInterval_ is nonzero, so the
// total misses what arrived before either held. The client is told only when force is set or the
// interval has passed since the last report. E.g. with interval 1 and a report at time 10, further
// calls at 10 only add up, and the first call at 11 reports the whole total.
void ClientCallbackHandler::invokeProgressCallback(uint64_t bytes, bool force) {
    vesk_progress_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getProgressCallback);
    }
    if (function == nullptr || monitorInterval_ == 0) {
        return;
    }
    // The clock is read outside the lock, so a slow clock function does not hold mutex_.
    const int64_t now = clock_();
    uint64_t soFar;
    uint64_t expected;
    {
        MutexGuard guard(mutex_);
        bytesSoFar_ += bytes;
        if (!force && now < nextProgressTime_) {
            return;
        }
        // The next report time is set under the lock before reporting, so concurrent callers in
        // the same interval only add their bytes.
        nextProgressTime_ = now + static_cast<int64_t>(monitorInterval_);
        soFar = bytesSoFar_;
        expected = expectedLength_;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, soFar, expected, context_);
    }
    VESK_CATCH_CLIENT("progressCallback returned with std::exception %s for instance %p context %p",
                      "progressCallback returned with unknown exception for instance %p context %p")
}

// Tops the total up to the expected length through a forced report. E.g. with 100 expected and 70
// counted, it adds 30 and reports 100; when the two already match, nothing is reported.
void ClientCallbackHandler::invokeProgressRemainingBytesCallback() {
    uint64_t remaining;
    {
        MutexGuard guard(mutex_);
        if (expectedLength_ == bytesSoFar_) {
            return;
        }
        // Modulo 2^64, so a total above the expected length still lands on the expected length.
        remaining = expectedLength_ - bytesSoFar_;
    }
    invokeProgressCallback(remaining, true);
}

// No caching and no once-only guard: each call reaches the client if a function is registered.
void ClientCallbackHandler::invokePausedCallback() {
    vesk_paused_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getPausedCallback);
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, context_);
    }
    VESK_CATCH_CLIENT("PausedCallback returned with std::exception %s for instance %p context %p",
                      "PausedCallback returned with unknown exception for instance %p context %p")
}

// finished_ is shared with completion and cancellation, so only the first of the three reaches the
// client. The failure is still logged as a warning on every call, whether or not the client is
// told.
void ClientCallbackHandler::invokeErrorCallback(std::shared_ptr<VeskError> error) {
    invokeVeskAssert(error != nullptr, "error != NULL");
    if (error == nullptr) {
        return;
    }
    vesk_error_callback function = nullptr;
    {
        MutexGuard guard(mutex_);
        if (!finished_) {
            finished_ = true;
            if (std::shared_ptr<CallbackRegistry> registry = lockRegistry()) {
                function = registry->getErrorCallback();
            }
        }
    }
    // Built once before the client call, so the pointer passed to the client stays valid
    // throughout.
    const std::string text = error->getShortFormattedString();
    VESK_LOG_WARN("Request Failed. ErrorCode: %d errorMessage: %s", static_cast<int>(error->getCode()),
                  text.c_str());
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, error->getCode(), text.c_str(), context_);
    }
    VESK_CATCH_CLIENT("errorCallback returned with std::exception %s for instance %p context %p",
                      "errorCallback returned with unknown exception for instance %p context %p")
}

// Forwards selector and bytes unchanged, with no caching and no throttling.
void ClientCallbackHandler::invokeMonitorCallback(vesk_monitor_callback_selector selector, const void* data,
                                                  uint64_t length) {
    vesk_monitor_callback function;
    {
        MutexGuard guard(mutex_);
        function = takeDataLocked(&CallbackRegistry::getMonitorCallback);
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, selector, data, length, context_);
    }
    VESK_CATCH_CLIENT_ANY("monitorCallback returned with unknown error for instance %p context %p")
}

// The remaining-bytes report runs before finished_ is checked and regardless of it; whether it
// reaches the client is left to invokeProgressCallback.
void ClientCallbackHandler::invokeCompletionCallback() {
    invokeProgressRemainingBytesCallback();
    vesk_completion_callback function = nullptr;
    {
        MutexGuard guard(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        if (std::shared_ptr<CallbackRegistry> registry = lockRegistry()) {
            function = registry->getCompletionCallback();
        }
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, context_);
    }
    VESK_CATCH_CLIENT("completionCallback returned with std::exception %s for instance %p context %p",
                      "completionCallback returned with unknown exception for instance %p context %p")
}

// A suppressed cancellation still sets finished_, so no later error or completion is delivered
// either, even if setCancelled lifts the suppression afterwards.
void ClientCallbackHandler::invokeCancellationCallback() {
    vesk_cancellation_callback function = nullptr;
    {
        MutexGuard guard(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        if (cancellationNotificationSuppressed_) {
            return;
        }
        if (std::shared_ptr<CallbackRegistry> registry = lockRegistry()) {
            function = registry->getCancellationCallback();
        }
    }
    if (function == nullptr) {
        return;
    }
    try {
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, context_);
    }
    VESK_CATCH_CLIENT("cancellationCallback returned with std::exception %s for instance %p context %p",
                      "cancellationCallback returned with unknown exception for instance %p context %p")
}

// A normal response is delivered once, and an error response once more even after a normal one.
// Any delivery sets responseHeadersSent_, so a normal response after an error response is dropped.
// A second error response is dropped too.
void ClientCallbackHandler::invokeResponseHeaderCallback(const PairList& headers, bool errorResponse) {
    invokeVeskAssert(!headers.empty(), "!headers.empty() && \"invokeResponseHeaderCallback called with zero headers\"");
    vesk_response_header_callback function = nullptr;
    {
        MutexGuard guard(mutex_);
        const bool alreadySent = errorResponse ? errorResponseHeadersSent_ : responseHeadersSent_;
        if (!mayDeliverLocked() || alreadySent) {
            return;
        }
        responseHeadersSent_ = true;
        errorResponseHeadersSent_ = errorResponse;
        if (std::shared_ptr<CallbackRegistry> registry = lockRegistry()) {
            function = registry->getResponseHeaderCallback();
        }
    }
    if (function == nullptr) {
        return;
    }
    try {
        // The count must fit the uint32_t the client receives. The length_error is caught and
        // logged by the std::exception handler below.
        if (headers.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::length_error("too many response headers");
        }
        // The pairs point into the caller's strings, which stay alive for the whole call because
        // headers is held by const reference.
        std::vector<vesk_const_char_pair> pairs;
        pairs.reserve(headers.size());
        for (const auto& header : headers) {
            pairs.push_back(vesk_const_char_pair{header.first.c_str(), header.second.c_str()});
        }
        ClientCallScope scope(engine_);
        vesk_engine_handle handle = engineHandle();
        function(handle, pairs.data(), static_cast<uint32_t>(pairs.size()), context_);
    }
    VESK_CATCH_CLIENT("responseHeaderCallback returned with std::exception %s for instance %p context %p",
                      "responseHeaderCallback returned with unknown exception for instance %p context %p")
}

// A snapshot taken under mutex_; another thread may change it right after.
bool ClientCallbackHandler::isCancellationNotificationSuppressed() {
    MutexGuard guard(mutex_);
    return cancellationNotificationSuppressed_;
}

// True from the first setCancelled, or from the first error, completion or cancellation delivery
// attempt, since each of those sets finished_.
bool ClientCallbackHandler::isCompleteOrCancelled() {
    MutexGuard guard(mutex_);
    return cancelled_ || finished_;
}

// Reports the flag for the kind asked about; after a normal delivery, the error flag stays false.
bool ClientCallbackHandler::hasSentResponseHeaders(bool errorResponse) {
    MutexGuard guard(mutex_);
    return errorResponse ? errorResponseHeadersSent_ : responseHeadersSent_;
}

// True once a status line has been offered, whether or not a client function received it.
bool ClientCallbackHandler::hasSentStatusLine() {
    MutexGuard guard(mutex_);
    return statusLineSent_;
}

}  // namespace vesk
