/*
 * Runs the engine: it builds its parts from a private copy of the configuration and the injected
 * parts, checks each transfer request, has the transfer factory make it and hands it to the
 * scheduler. Requests to cancel, pause or resume look up transfers by token, and callback
 * registrations go into a registry that the engine shares with callback handlers. The engine mutex
 * guards the scheduler, session and registry pointers. Every call that uses the scheduler counts
 * itself in schedulerUses_, so that tearDown, which runs once for any number of shutDown callers,
 * first detaches those pointers, waits for the count to reach zero and only then destroys the
 * scheduler, session, configuration copy and log.
 */
#include "vesk/xplat/engine/VeskEngineImpl.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/DeferredDiagnostics.h"
#include "vesk/xplat/core/ProxyConfig.h"
#include "vesk/xplat/core/TeardownWait.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/engine/BaseDirConfig.h"
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"
#include "vesk/xplat/scheduling/VESKStrategyFactory.h"
#include "vesk/xplat/scheduling/WorkProvider.h"
#include "vesk/xplat/scheduling/WorkSchedulerImpl.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/EngineSession.h"
#include "vesk/xplat/seams/EngineSharedConnection.h"
#include "vesk/xplat/seams/EngineTransferFactory.h"

namespace vesk {

namespace {

// The starting value; setMultipartUploadThreshold replaces it, and this file only stores and
// returns it.
constexpr uint64_t kDefaultMultipartUploadThreshold = 5242880;  // 5 MiB

// A null pointer and "" both count as missing, for URLs, file paths and the proxy user alike.
bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The aggregator counts in units of 1024 bytes per second; a non-zero rate stays non-zero.
uint64_t toKibibytesPerSecond(uint64_t bytesPerSecond) {
    // Rounds up, for example 0 gives 0, 1 gives 1, 1024 gives 1, 1025 gives 2 and 2048 gives 2.
    return bytesPerSecond / 1024 + (bytesPerSecond % 1024 != 0 ? 1 : 0);
}

}  // namespace

// A scoped use of the scheduler. Its pointer stays valid for the use's lifetime because tearDown
// destroys the scheduler only after schedulerUses_ has fallen to zero.
class VeskEngineImpl::SchedulerUse {
public:
    // The pointer is read and the count raised under the engine mutex, the same mutex tearDown
    // holds while it moves the scheduler out, so a use either sees null or is counted before the
    // detach.
    explicit SchedulerUse(VeskEngineImpl& engine) : engine_(engine) {
        MutexGuard guard(engine_.mutex);
        scheduler_ = engine_.scheduler.get();
        if (scheduler_ != nullptr) {
            // Counted in the section that found the scheduler: deinit detaches it in a later
            // section of the same mutex, so its wait sees this use.
            engine_.schedulerUses_.fetch_add(1);
        }
    }
    ~SchedulerUse() {
        // Only the last use, and only once deinit has begun, may have a wait to end. Both are read
        // sequentially consistent, as deinit sets its flag before it reads the count: either this
        // thread sees the flag, or deinit sees the count this thread lowered.
        if (scheduler_ != nullptr && engine_.schedulerUses_.fetch_sub(1) == 1 && engine_.deinitialised.load()) {
            // Woken under the wait's mutex, so the wake cannot fall between its check and its sleep.
            std::lock_guard<std::mutex> lock(engine_.schedulerUseMutex_);
            engine_.schedulerUnused_.notify_all();
        }
    }
    // Not copyable: a copy would lower the count a second time for one raise.
    SchedulerUse(const SchedulerUse&) = delete;
    SchedulerUse& operator=(const SchedulerUse&) = delete;

    // Null once the engine is shut down.
    WorkScheduler* get() const { return scheduler_; }

private:
    // Declared first, so that it ends last: the lines and assertions raised during the use reach
    // the client once the use is no longer counted, so that a logging or assert callback on the
    // client's thread may shut the engine down without waiting for its own call.
    DeferredDiagnostics heldBack_;
    VeskEngineImpl& engine_;
    // Non-null only when the constructor raised the count, which is the only case in which the
    // destructor lowers it.
    WorkScheduler* scheduler_ = nullptr;
};

// The parameter `configuration` shadows the member of that name. Inside the body the member copy
// made by configInit is reached as this->configuration, and the bare name is the caller's pointer,
// which may be null.
VeskEngineImpl::VeskEngineImpl(const vesk_configuration* configuration, VeskEngineParts parts)
    : parts_(std::move(parts)),
      configuration(VESKUtils::configInit(configuration)),
      statsAggregator(std::make_unique<VESKStatsAggregatorImpl>()),
      proxyConfig(std::make_unique<ProxyConfig>()),
      multipartUploadThreshold(kDefaultMultipartUploadThreshold),
      useNSURL(false),
      deinitialised(false),
      callbackRegistry(std::make_shared<CallbackRegistry>()) {
    const bool persistent = this->configuration.usePersistentConnections != 0;
    // A missing factory part, or one that returns null, falls back to the plain
    // EngineSharedConnection, so getSharedConnection can always dereference it.
    sharedConnection = parts_.makeSharedConnection ? parts_.makeSharedConnection(persistent) : nullptr;
    if (sharedConnection == nullptr) {
        sharedConnection = std::make_unique<EngineSharedConnection>(persistent);
    }
    // The strategy reads the copied configuration and feeds the stats aggregator that
    // setTargetDataRates later throttles.
    strategy = VESKStrategyFactory::createStrategy(this->configuration, *statsAggregator);
    useNSURL = this->configuration.useNSURLSession != 0;
    // Every step from here may throw after configInit has allocated the copy, so the catch below
    // undoes it.
    try {
        // A null configured folder is passed as "", which chooseBaseDir treats as none configured
        // and so falls back to its default folder.
        const BaseDirConfig::Choice base = BaseDirConfig::chooseBaseDir(this->configuration.baseDirectory != nullptr
                                                                            ? this->configuration.baseDirectory
                                                                            : "");
        baseDirectory = base.path;
        // With no folder chosen, no log is initialised here and no resume cache is made below.
        if (!baseDirectory.empty()) {
            const bool disable = this->configuration.disableLogs != 0;
            // WARN is the level given to the log at start; the log also learns whether the client
            // disabled logging.
            veskInitLog(baseDirectory.c_str(), "vesk", VESK_LOG_LEVEL_WARN, 3, disable);
            // An initialisation that disables the logs counts nothing: neither is it closed.
            logCounted_ = !disable;
        }
        // Only now: the log file they could reach lies in the folder chosen, not in one passed over.
        for (const std::string& warning : base.warnings) {
            // The warning goes through "%s" so that a '%' in a path is printed, not read as a
            // format directive.
            VESK_LOG_WARN("%s", warning.c_str());
        }
        // The caller's own flag decides, not the copy's.
        resumeCache = initResumeCache(configuration != nullptr && configuration->resumableTransfers != 0);
        // The scheduler shares the strategy and the callback registry, and keeps the engine's
        // identity, which TeardownWait is also given.
        scheduler = std::make_unique<WorkSchedulerImpl>(strategy, this->configuration, callbackRegistry, identity());
        // Made last, after the scheduler. A session factory that fails leaves the scheduler to be
        // destroyed by the unwinding of this constructor.
        createNSURLSession();
    } catch (...) {
        // A constructor that throws runs no destructor: what deinit would undo is undone here.
        if (logCounted_) {
            veskCloseLog();
        }
        // Frees what configInit allocated in the copy before the exception leaves the constructor.
        VESKUtils::configClean(&this->configuration);
        throw;
    }

    const vesk_configuration& copy = this->configuration;
    // clientName comes from the caller's struct, printed as "" when absent. queuePolicy 0 prints
    // as POLICY_USER and every other value as POLICY_BULK.
    VESK_LOG(VESK_LOG_LEVEL_INFO,
             "%s policy %s limit (%d,%d,%d) chunk %llu, chunking (UL %d DL %d), resXfer %d, adapt %d, tryCache %d, "
             "NSURL %d, timeout %d ",
             configuration != nullptr && configuration->clientName != nullptr ? configuration->clientName : "",
             copy.queuePolicy == 0 ? "POLICY_USER" : "POLICY_BULK", static_cast<int>(copy.activeTransferLimit),
             static_cast<int>(copy.maximumThreadCount), static_cast<int>(copy.minimumThreadCount),
             static_cast<unsigned long long>(copy.chunkSize), static_cast<int>(copy.chunkedUpload),
             static_cast<int>(copy.chunkedDownload), static_cast<int>(copy.resumableTransfers),
             static_cast<int>(copy.adaptiveStrategy), static_cast<int>(copy.tryToCache),
             static_cast<int>(copy.useNSURLSession), static_cast<int>(copy.defaultTimeoutResource));
    // Only the value 1 draws the warning; other non-zero values pass silently.
    if (copy.tryToCache == 1) {
        VESK_LOG_WARN("vesk_config::tryToCache property is no more honoured, and will be removed soon.");
    }
}

// deinit calls shutDown(false), so teardown from the destructor may not be refused and either runs
// here or waits for the thread running it.
VeskEngineImpl::~VeskEngineImpl() { deinit(); }

// Null when no folder was chosen, when no factory part is set, or when the database did not open.
// Every caller of getResumeCache must therefore cope with working without resume data.
std::shared_ptr<EngineResumeCache> VeskEngineImpl::initResumeCache(bool resumableTransfers) {
    if (baseDirectory.empty()) {
        VESK_LOG_INFO("Initialize resume cache pointer failure");
        return nullptr;
    }
    std::shared_ptr<EngineResumeCache> cache =
        parts_.makeResumeCache ? parts_.makeResumeCache(baseDirectory, resumableTransfers) : nullptr;
    if (cache == nullptr || cache->getDatabaseCouldNotOpen()) {
        return nullptr;
    }
    VESK_LOG_INFO("Initialize upload cache pointer success");
    return cache;
}

void VeskEngineImpl::setMultipartUploadThreshold(uint64_t bytes) { multipartUploadThreshold = bytes; }

uint64_t VeskEngineImpl::getMultipartUploadThreshold() { return multipartUploadThreshold; }

// The session is made outside the mutex and stored only if teardown has not begun. Otherwise
// `made` is released when this returns, so no session is stored after tearDown took the old one.
void VeskEngineImpl::createNSURLSession() {
    std::shared_ptr<EngineSession> made = parts_.makeSession ? parts_.makeSession(configuration, identity()) : nullptr;
    MutexGuard guard(mutex);
    if (!deinitialised) {
        session = std::move(made);
    }
}

// Lazily makes the session on first use. After teardown it returns null, and it may also return
// null when the factory part is missing or teardown began during creation.
std::shared_ptr<EngineSession> VeskEngineImpl::getSession() {
    {
        MutexGuard guard(mutex);
        if (session != nullptr || deinitialised) {
            return session;
        }
    }
    createNSURLSession();
    MutexGuard guard(mutex);
    return session;
}

std::shared_ptr<CallbackRegistry> VeskEngineImpl::registry() {
    MutexGuard guard(mutex);
    return callbackRegistry;
}

bool VeskEngineImpl::checkRequiredAsyncCallbacks(vesk_error& error) {
    // Asked in the look-up's section rather than through a counted copy of the registry: the
    // getters only load the stored functions, and the registry's shared count is the one that
    // every callback handler on the workers and network threads raises and drops.
    MutexGuard guard(mutex);
    const CallbackRegistry* callbacks = callbackRegistry.get();
    // Null once tearDown has moved the registry out. Checks run in a fixed order and report only
    // the first missing callback.
    if (callbacks == nullptr) {
        error = VESK_ERROR_INSTANCE_RELEASED;
    } else if (callbacks->getCompletionCallback() == nullptr) {
        error = VESK_ERROR_NO_COMPLETION_CALLBACK;
    } else if (callbacks->getStatusLineCallback() == nullptr) {
        error = VESK_ERROR_NO_STATUS_LINE_CALLBACK;
    } else if (callbacks->getErrorCallback() == nullptr) {
        error = VESK_ERROR_NO_ERROR_CALLBACK;
    } else if (callbacks->getCancellationCallback() == nullptr) {
        error = VESK_ERROR_NO_CANCELLATION_CALLBACK;
    } else {
        error = VESK_ERROR_NONE;
        return true;
    }
    return false;
}

// The URL is checked before the type, so a request lacking both reports the missing URL. Any type
// value above VESK_TRANSFER_TYPE_CHUNKED is refused.
bool VeskEngineImpl::checkDownload(const char* url, vesk_transfer_type type, vesk_error& error) {
    if (isEmpty(url)) {
        error = VESK_ERROR_NO_URL_FOR_REQUEST;
        return false;
    }
    if (static_cast<int32_t>(type) > VESK_TRANSFER_TYPE_CHUNKED) {
        error = VESK_ERROR_INVALID_PARAMETERS;
        return false;
    }
    return checkRequiredAsyncCallbacks(error);
}

// Verb first, then URL, then the four callbacks every asynchronous transfer needs.
bool VeskEngineImpl::checkUpload(vesk_http_verb verb, const char* url, vesk_error& error) {
    if (!VeskHttpUtils::isHttpMethodValidForUpload(verb)) {
        error = VESK_ERROR_INVALID_HTTP_VERB;
        return false;
    }
    if (isEmpty(url)) {
        error = VESK_ERROR_NO_URL_FOR_REQUEST;
        return false;
    }
    return checkRequiredAsyncCallbacks(error);
}

// The caller's error must start as NONE. The registry is fetched again after checkDownload, as
// teardown may have dropped it in between, which then reports INSTANCE_RELEASED.
bool VeskEngineImpl::canDownloadToMemory(const char* url, vesk_transfer_type type, vesk_error& error) {
    invokeVeskAssert(error == VESK_ERROR_NONE, "veskError == VESK_ERROR_NONE");
    if (!checkDownload(url, type, error)) {
        return false;
    }
    std::shared_ptr<CallbackRegistry> callbacks = registry();
    if (callbacks == nullptr || callbacks->getResponseBodyCallback() == nullptr) {
        error = callbacks == nullptr ? VESK_ERROR_INSTANCE_RELEASED : VESK_ERROR_NO_RESPONSE_BODY_CALLBACK;
        return false;
    }
    return true;
}

// The output path is checked only after the callbacks, so a missing callback is reported ahead of
// a missing path.
bool VeskEngineImpl::canDownloadToFile(const char* url, const char* path, vesk_transfer_type type, vesk_error& error) {
    invokeVeskAssert(error == VESK_ERROR_NONE, "veskError == VESK_ERROR_NONE");
    if (!checkDownload(url, type, error)) {
        return false;
    }
    if (isEmpty(path)) {
        error = VESK_ERROR_INVALID_OUTPUT_FILE;
        return false;
    }
    return true;
}

bool VeskEngineImpl::canUploadFromFile(vesk_http_verb verb, const char* url, const char* path, vesk_error& error) {
    invokeVeskAssert(error == VESK_ERROR_NONE, "veskError == VESK_ERROR_NONE");
    if (!checkUpload(verb, url, error)) {
        return false;
    }
    if (isEmpty(path)) {
        error = VESK_ERROR_INVALID_INPUT_FILE;
        return false;
    }
    return true;
}

// Both body callbacks are required: the body callback alone gives
// VESK_ERROR_NO_CONTENT_LENGTH_CALLBACK.
bool VeskEngineImpl::canUploadFromMemory(vesk_http_verb verb, const char* url, vesk_error& error) {
    invokeVeskAssert(error == VESK_ERROR_NONE, "veskError == VESK_ERROR_NONE");
    if (!checkUpload(verb, url, error)) {
        return false;
    }
    std::shared_ptr<CallbackRegistry> callbacks = registry();
    if (callbacks == nullptr) {
        error = VESK_ERROR_INSTANCE_RELEASED;
        return false;
    }
    if (callbacks->getRequestBodyCallback() == nullptr) {
        error = VESK_ERROR_NO_REQUEST_BODY_CALLBACK;
        return false;
    }
    if (callbacks->getRequestBodyContentLengthCallback() == nullptr) {
        error = VESK_ERROR_NO_CONTENT_LENGTH_CALLBACK;
        return false;
    }
    return true;
}

// The token is written only on success. A scheduler answer of NOTHING_ASYNC_TOKEN becomes
// TRANSFER_NOT_ACCEPTED and leaves *asyncToken untouched, and a shut-down engine gives
// INSTANCE_RELEASED.
vesk_error VeskEngineImpl::submit(const std::shared_ptr<WorkProvider>& transfer, unsigned long* asyncToken) {
    invokeVeskAssert(transfer != nullptr, "transfer.get()");
    if (transfer == nullptr) {
        return VESK_ERROR_UNKNOWN;
    }
    SchedulerUse use(*this);
    if (use.get() == nullptr) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    const unsigned long token = use.get()->addWorkProvider(transfer);
    if (token == NOTHING_ASYNC_TOKEN) {
        return VESK_ERROR_TRANSFER_NOT_ACCEPTED;
    }
    *asyncToken = token;
    return VESK_ERROR_NONE;
}

// Check, make, submit: the first failing check returns its error without building a transfer. A
// missing transfer factory gives NOT_IMPLEMENTED, just as a factory that returns null does.
template <typename Check, typename Make>
vesk_error VeskEngineImpl::startTransfer(unsigned long* asyncToken, Check&& check, Make&& make) {
    invokeVeskAssert(*asyncToken == NOTHING_ASYNC_TOKEN, "*asyncToken == NOTHING_ASYNC_TOKEN");
    vesk_error error = VESK_ERROR_NONE;
    if (!check(error)) {
        return error;
    }
    std::shared_ptr<WorkProvider> transfer = parts_.transferFactory ? make(*parts_.transferFactory) : nullptr;
    if (transfer == nullptr) {
        // A kind of transfer this build does not make: an answer, not a broken invariant.
        return VESK_ERROR_NOT_IMPLEMENTED;
    }
    return submit(transfer, asyncToken);
}

vesk_error VeskEngineImpl::downloadToMemory(const char* url, vesk_transfer_type type, vesk_priority priority,
                                            void* context, unsigned long* asyncToken) {
    return startTransfer(
        asyncToken, [&](vesk_error& error) { return canDownloadToMemory(url, type, error); },
        [&](EngineTransferFactory& factory) {
            return factory.createDownloadToMemoryTransfer(*this, url, type, priority, context);
        });
}

vesk_error VeskEngineImpl::downloadRangeToMemory(const char* url, uint64_t start, uint64_t length,
                                                 vesk_transfer_type type, vesk_priority priority, void* context,
                                                 unsigned long* asyncToken) {
    // Only start is bounded. For example start 9223372036854775807 passes and 9223372036854775808
    // fails, while length goes to the factory unchecked.
    return startTransfer(
        asyncToken,
        [&](vesk_error& error) {
            if (!canDownloadToMemory(url, type, error)) {
                return false;
            }
            // A start beyond the largest signed 64-bit offset cannot be asked for faithfully: the
            // request would name another range than the client's.
            if (start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                error = VESK_ERROR_INVALID_PARAMETERS;
                return false;
            }
            return true;
        },
        [&](EngineTransferFactory& factory) {
            return factory.createDownloadRangeToMemoryTransfer(*this, url, start, length, type, priority, context);
        });
}

vesk_error VeskEngineImpl::download(const char* url, const char* path, vesk_transfer_type type, vesk_priority priority,
                                    void* context, unsigned long* asyncToken) {
    // Passes -1 as the size, the value used whenever the client gives none.
    return downloadWithSize(url, path, type, priority, -1, context, asyncToken);
}

vesk_error VeskEngineImpl::downloadWithSize(const char* url, const char* path, vesk_transfer_type type,
                                            vesk_priority priority, long long size, void* context,
                                            unsigned long* asyncToken) {
    return startTransfer(
        asyncToken, [&](vesk_error& error) { return canDownloadToFile(url, path, type, error); },
        [&](EngineTransferFactory& factory) {
            return factory.createDownloadTransfer(*this, url, path, type, priority, size, context);
        });
}

vesk_error VeskEngineImpl::upload(vesk_http_verb verb, const char* url, const char* path, vesk_transfer_type type,
                                  vesk_priority priority, void* context, unsigned long* asyncToken) {
    return startTransfer(
        asyncToken, [&](vesk_error& error) { return canUploadFromFile(verb, url, path, error); },
        [&](EngineTransferFactory& factory) {
            return factory.createUploadTransfer(*this, verb, url, path, type, priority, context);
        });
}

vesk_error VeskEngineImpl::uploadFromMemory(vesk_http_verb verb, const char* url, vesk_priority priority, void* context,
                                            unsigned long* asyncToken) {
    return startTransfer(
        asyncToken, [&](vesk_error& error) { return canUploadFromMemory(verb, url, error); },
        [&](EngineTransferFactory& factory) {
            return factory.createUploadFromMemoryTransfer(*this, verb, url, priority, context);
        });
}

// Has its own check rather than checkUpload, as any known verb is allowed here, not only those
// valid for an upload.
vesk_error VeskEngineImpl::sendRequest(vesk_http_verb verb, const char* url, vesk_priority priority,
                                       bool requestCompression, void* context, unsigned long* asyncToken) {
    return startTransfer(
        asyncToken,
        [&](vesk_error& error) {
            // An unknown verb would otherwise go out as a GET the client never asked for.
            if (!VeskHttpUtils::isKnownHttpVerb(verb)) {
                error = VESK_ERROR_INVALID_HTTP_VERB;
                return false;
            }
            if (isEmpty(url)) {
                error = VESK_ERROR_NO_URL_FOR_REQUEST;
                return false;
            }
            return checkRequiredAsyncCallbacks(error);
        },
        [&](EngineTransferFactory& factory) {
            return factory.createSendRequestTransfer(*this, verb, url, priority, requestCompression, context);
        });
}

// Looks up the transfer by token under the engine mutex, then runs `act` outside it but still
// within the counted use. The not-found code differs per caller: INVALID_PARAMETERS for cancel and
// pause, RESUME_FAILED for resume.
template <typename Act>
vesk_error VeskEngineImpl::withTransfer(unsigned long asyncToken, TokenScope scope, vesk_error notFound, Act&& act) {
    SchedulerUse use(*this);
    if (use.get() == nullptr) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    std::shared_ptr<WorkProvider> provider;
    {
        // Held for the look-up only: the scheduler and the transfer take their own locks, and a
        // client callback holding one of those may itself call into the engine.
        MutexGuard guard(mutex);
        // Resume searches only paused transfers; cancel and pause search every transfer the
        // scheduler knows.
        provider = scope == TokenScope::Paused ? use.get()->pausedWorkProviderForAsyncToken(asyncToken)
                                               : use.get()->anyWorkProviderForAsyncToken(asyncToken);
    }
    if (provider == nullptr) {
        return notFound;
    }
    return act(*use.get(), provider);
}

vesk_error VeskEngineImpl::cancel(unsigned long asyncToken) {
    return withTransfer(asyncToken, TokenScope::Any, VESK_ERROR_INVALID_PARAMETERS,
                        [](WorkScheduler& scheduler, const std::shared_ptr<WorkProvider>& provider) {
                            return scheduler.cancel(provider);
                        });
}

vesk_error VeskEngineImpl::pause(unsigned long asyncToken, bool autoResume) {
    return withTransfer(asyncToken, TokenScope::Any, VESK_ERROR_INVALID_PARAMETERS,
                        [autoResume](WorkScheduler& scheduler, const std::shared_ptr<WorkProvider>& provider) {
                            return scheduler.pause(provider, autoResume);
                        });
}

vesk_error VeskEngineImpl::resume(unsigned long asyncToken, unsigned long* returnAsyncToken) {
    // The new token is written only when the scheduler returns one, so the caller's
    // NOTHING_ASYNC_TOKEN survives a failed resume.
    invokeVeskAssert(*returnAsyncToken == NOTHING_ASYNC_TOKEN, "*returnAsyncToken == NOTHING_ASYNC_TOKEN");
    return withTransfer(asyncToken, TokenScope::Paused, VESK_ERROR_RESUME_FAILED,
                        [returnAsyncToken](WorkScheduler& scheduler, const std::shared_ptr<WorkProvider>& provider) {
                            const unsigned long token = scheduler.resume(provider);
                            if (token == NOTHING_ASYNC_TOKEN) {
                                return VESK_ERROR_RESUME_FAILED;
                            }
                            *returnAsyncToken = token;
                            return VESK_ERROR_NONE;
                        });
}

// Reads the private copy without the mutex; after teardown that copy has been cleaned.
uint32_t VeskEngineImpl::getDefaultTimeout() { return configuration.defaultTimeout; }

// The shared pointer keeps the registry alive for the registration even if tearDown drops the
// engine's own reference meanwhile.
template <typename Register>
vesk_error VeskEngineImpl::registerWith(Register&& doRegister) {
    std::shared_ptr<CallbackRegistry> callbacks = registry();
    if (callbacks == nullptr) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    return doRegister(*callbacks);
}

vesk_error VeskEngineImpl::registerResponseBodyCallback(vesk_response_body_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerResponseBodyCallback(callback); });
}
vesk_error VeskEngineImpl::registerErrorCallback(vesk_error_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerErrorCallback(callback); });
}
vesk_error VeskEngineImpl::registerRequestBodyCallback(vesk_request_body_callback body,
                                                       vesk_request_body_content_length_callback contentLength) {
    // The body and content-length callbacks are registered in one call, matching the two that
    // canUploadFromMemory requires.
    return registerWith([&](CallbackRegistry& r) { return r.registerRequestBodyCallback(body, contentLength); });
}
vesk_error VeskEngineImpl::registerCompletionCallback(vesk_completion_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerCompletionCallback(callback); });
}
vesk_error VeskEngineImpl::registerStatusLineCallback(vesk_status_line_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerStatusLineCallback(callback); });
}
vesk_error VeskEngineImpl::registerCancellationCallback(vesk_cancellation_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerCancellationCallback(callback); });
}
vesk_error VeskEngineImpl::registerPausedCallback(vesk_paused_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerPausedCallback(callback); });
}
vesk_error VeskEngineImpl::registerProgressCallback(vesk_progress_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerProgressCallback(callback); });
}
vesk_error VeskEngineImpl::registerAddHeaderCallback(vesk_add_header_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerAddHeaderCallback(callback); });
}
vesk_error VeskEngineImpl::registerAddParametersCallback(vesk_add_parameters_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerAddParametersCallback(callback); });
}
vesk_error VeskEngineImpl::registerResponseHeaderCallback(vesk_response_header_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerResponseHeaderCallback(callback); });
}
vesk_error VeskEngineImpl::registerMonitorCallback(vesk_monitor_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerMonitorCallback(callback); });
}
vesk_error VeskEngineImpl::registerSSLCertificatePolicyCallback(vesk_ssl_certificate_policy_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerSSLCertificatePolicyCallback(callback); });
}
vesk_error VeskEngineImpl::registerSetTimeoutCallback(vesk_set_timeout_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerSetTimeoutCallback(callback); });
}
vesk_error VeskEngineImpl::registerSetTimeoutResourceCallback(vesk_set_timeout_resource_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerSetTimeoutResourceCallback(callback); });
}
vesk_error VeskEngineImpl::registerAddChunkHeaderCallback(vesk_add_chunk_header_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerAddChunkHeaderCallback(callback); });
}
vesk_error VeskEngineImpl::registerChunkErrorRetryCallback(vesk_chunk_error_retry_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerChunkErrorRetryCallback(callback); });
}
vesk_error VeskEngineImpl::registerSetServerTypeCallback(vesk_set_server_type_callback callback) {
    return registerWith([&](CallbackRegistry& r) { return r.registerSetServerTypeCallback(callback); });
}

ProxyConfig& VeskEngineImpl::getProxyConfig() const { return *proxyConfig; }

// The proxy is marked secure before the arguments are checked, so that flag is set even when
// INVALID_PARAMETERS is returned. The user must be non-empty, while an empty, non-null password is
// accepted.
vesk_error VeskEngineImpl::setSystemProxyCredentials(const char* user, const char* password) {
    if (deinitialised) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    proxyConfig->setIsSecure(true);
    if (isEmpty(user) || password == nullptr) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    proxyConfig->setCredentials(user, password);
    return VESK_ERROR_NONE;
}

std::shared_ptr<EngineResumeCache> VeskEngineImpl::getResumeCache() { return resumeCache; }

vesk_error VeskEngineImpl::setTargetDataRates(uint64_t uploadBytesPerSecond, uint64_t downloadBytesPerSecond) {
    if (deinitialised) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    if (statsAggregator == nullptr) {
        VESK_LOG_WARN("Unable to set data throttles: Stats Aggregator missing");
        return VESK_ERROR_NONE;
    }
    // For example 1500 bytes per second upload and 0 download become 2 and 0.
    statsAggregator->setTargetSpeeds(toKibibytesPerSecond(uploadBytesPerSecond),
                                     toKibibytesPerSecond(downloadBytesPerSecond));
    return VESK_ERROR_NONE;
}

vesk_error VeskEngineImpl::setWorkerPoolUpperLimit(unsigned limit) {
    if (deinitialised) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    // For example with a minimum of 4, a limit of 2 is refused and the strategy keeps its old
    // maximum.
    if (configuration.minimumThreadCount > limit) {
        VESK_LOG_WARN("Cannot set worker pool upper limit to %u. Worker pool lower limit is %u", limit,
                      static_cast<unsigned>(configuration.minimumThreadCount));
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    if (limit > VESKUtils::kMaximumThreadCount) {
        // Every worker is a thread with a network thread of its own: an unbounded limit lets a
        // client (or a burst of slow requests) exhaust the process.
        VESK_LOG_WARN("Worker pool upper limit %u is above the most an engine runs; using %u", limit,
                      static_cast<unsigned>(VESKUtils::kMaximumThreadCount));
        // A limit above the engine's ceiling is clamped and accepted, not refused.
        limit = VESKUtils::kMaximumThreadCount;
    }
    strategy->setMaxThreadCount(limit);
    return VESK_ERROR_NONE;
}

std::weak_ptr<CallbackRegistry> VeskEngineImpl::getCallbackRegistry() { return registry(); }

EngineSharedConnection& VeskEngineImpl::getSharedConnection() { return *sharedConnection; }

const vesk_configuration* VeskEngineImpl::getConfiguration() { return &configuration; }

VESKStatsAggregator& VeskEngineImpl::getStatsAggregator() { return *statsAggregator; }

std::weak_ptr<VESKStrategy> VeskEngineImpl::getStrategy() { return strategy; }

void VeskEngineImpl::setMacNetworkStack(bool useNSURLSession) { useNSURL = useNSURLSession; }

bool VeskEngineImpl::shouldUseNSURL() { return useNSURL; }

// A clock part injected by tests replaces the real time.
int64_t VeskEngineImpl::currentTimeMilliseconds() { return parts_.clock ? parts_.clock() : VESKUtils::getTime(); }

void VeskEngineImpl::deinit() { shutDown(false); }

vesk_error VeskEngineImpl::shutDown() { return shutDown(true); }

// TeardownWait, given the deinitialised flag, decides this thread's role. Runs goes to one thread,
// Waits blocks until that run ends, and Refused is possible only with mayRefuse, which share()
// answers by tearing down on a detached thread.
vesk_error VeskEngineImpl::shutDown(bool mayRefuse) {
    const TeardownWait wait(identity(), deinitialised, mayRefuse);
    switch (wait.role()) {
        case TeardownWait::Role::Refused:
            return VESK_ERROR_OPERATION_ERROR;
        case TeardownWait::Role::Waits: {
            // Another thread runs it, and it waits for nothing that waits for this one.
            std::unique_lock<std::mutex> lock(teardownMutex_);
            teardownEnded_.wait(lock, [this] { return tornDown_; });
            return VESK_ERROR_NONE;
        }
        case TeardownWait::Role::Runs:
            break;
    }
    // Sets tornDown_ in a destructor, so waiters are woken even if tearDown throws.
    struct Ended {
        VeskEngineImpl& engine;
        ~Ended() {
            {
                std::lock_guard<std::mutex> lock(engine.teardownMutex_);
                engine.tornDown_ = true;
            }
            engine.teardownEnded_.notify_all();
        }
    } ended{*this};
    tearDown();
    return VESK_ERROR_NONE;
}

// The aggregator is told first. The three pointers are then detached in one section of the mutex,
// so a later SchedulerUse or getSession sees null.
void VeskEngineImpl::tearDown() {
    statsAggregator->onDestroy();
    std::unique_ptr<WorkScheduler> stopping;
    std::shared_ptr<EngineSession> closing;
    std::shared_ptr<CallbackRegistry> dropped;
    {
        MutexGuard guard(mutex);
        // From here no client callback starts: handlers hold the registry weakly.
        dropped = std::move(callbackRegistry);
        stopping = std::move(scheduler);
        closing = std::move(session);
    }
    // Drops the engine's reference now; the registry ends once the last handler that holds it for
    // a call lets it go.
    dropped.reset();
    {
        // Operations that took the scheduler before it was detached finish first; none waits for
        // a worker, nor calls the client while it holds the scheduler, so this ends.
        std::unique_lock<std::mutex> lock(schedulerUseMutex_);
        schedulerUnused_.wait(lock, [this] { return schedulerUses_.load() == 0; });
    }
    // Cancels every queued and paused transfer without notification and waits for the workers.
    stopping.reset();
    // Invalidated only after the scheduler and its workers are gone, so no transfer still uses the
    // session.
    if (closing != nullptr) {
        closing->invalidate();
        closing.reset();
    }
    // Cleaned after the scheduler and session, both of which were made over this copy.
    VESKUtils::configClean(&configuration);
    // Closed last, so lines written during teardown still reach the log. It is closed only if this
    // engine's initialisation counted it.
    if (logCounted_) {
        veskCloseLog();
    }
}

// Silent when the registry is gone or no error callback is registered. The text is the error's
// name, a newline, then the message.
void VeskEngineImpl::notifyErrorCallback(vesk_error code, const std::string& message, void* context) {
    std::shared_ptr<CallbackRegistry> callbacks = registry();
    vesk_error_callback callback = callbacks != nullptr ? callbacks->getErrorCallback() : nullptr;
    if (callback == nullptr) {
        return;
    }
    const std::string text = std::string(vesk_errorAsString(code)) + "\n" + message;
    // shared_from_this requires the engine to be owned by a shared pointer, as share() arranges.
    callback(shared_from_this(), code, text.c_str(), context);
}

}  // namespace vesk
