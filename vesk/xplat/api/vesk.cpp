// The flat interface: checks the handle, runs one engine operation inside an exception-catching
// wrapper and passes its result on. No logic of its own lives here.

#include "vesk/xplat/api/vesk.h"

#include <functional>
#include <string>

#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace vesk {

std::shared_ptr<VeskEngine> exceptionSafeWrapperVeskInstance(std::shared_ptr<VeskEngine> fallback,
                                                             const std::function<std::shared_ptr<VeskEngine>()>& work) {
    return VESKUtils::exceptionSafeWrapperVeskInstance(std::move(fallback), work);
}

vesk_error exceptionSafeWrapperVeskErrror(vesk_error fallback, const std::function<vesk_error()>& work) {
    return VESKUtils::exceptionSafeWrapperVeskErrror(fallback, work);
}

const char* exceptionSafeWrapperVeskString(const char* fallback, const std::function<const char*()>& work) {
    return VESKUtils::exceptionSafeWrapperVeskString(fallback, work);
}

void exceptionSafeWrapperVoid(const std::function<void()>& work) { VESKUtils::exceptionSafeWrapperVoid(work); }

}  // namespace vesk

namespace {

using vesk::VeskEngine;

// The version text, made once when the program starts.
const std::string kVersion = "1.3.0.000";

constexpr unsigned long kNothingAsyncToken = 0;

// An engine operation run through the wrapper. `engine` must be a handle that nothing else resets
// during the call, so that the engine stays alive for it even if another thread destroys the
// client's handle meanwhile: the flat functions' own parameter (they take the handle by value), or
// a copy the caller keeps. The work refers to the handle and the operation rather than copying
// them, which keeps it small enough for the wrapper's function to hold without a block of its own.
template <typename Operation>
vesk_error wrapped(const vesk_engine_handle& engine, const Operation& operation) {
    return vesk::exceptionSafeWrapperVeskErrror(VESK_ERROR_UNKNOWN, [&engine, &operation]() -> vesk_error {
        if (engine == nullptr) {
            return VESK_ERROR_INSTANCE_NOT_INITIALISED;
        }
        return operation(*engine);
    });
}

// The operations that act on an engine: VESK_ERROR_INVALID_PARAMETERS for an empty handle, else
// the wrapped operation.
template <typename Operation>
vesk_error onEngine(const vesk_engine_handle& engine, const Operation& operation) {
    if (engine == nullptr) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    return wrapped(engine, operation);
}

// Registering client functions: the engine method that stores them, run as every engine operation.
template <typename... Functions>
vesk_error registerOn(const vesk_engine_handle& engine, vesk_error (VeskEngine::*store)(Functions...),
                      Functions... functions) {
    return onEngine(engine, [store, functions...](VeskEngine& e) { return (e.*store)(functions...); });
}

// The operations that start a transfer: the token is 0 unless the start succeeded, and exactly
// one of the result and the token is non-zero, which the assertion hook is told every time.
template <typename Operation>
vesk_error startTransfer(const vesk_engine_handle& engine, unsigned long* asyncToken, const char* invariantText,
                         const Operation& operation) {
    if (asyncToken == nullptr) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    *asyncToken = kNothingAsyncToken;
    if (engine == nullptr) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    const vesk_error veskError =
        wrapped(engine, [&operation, asyncToken](VeskEngine& e) { return operation(e, asyncToken); });
    invokeVeskAssert(!((veskError == VESK_ERROR_NONE && *asyncToken == kNothingAsyncToken) ||
                       (veskError != VESK_ERROR_NONE && *asyncToken != kNothingAsyncToken)),
                     invariantText);
    return veskError;
}

const char* const kTokenInvariant =
    "!((veskError == VESK_ERROR_NONE && *asyncToken == NOTHING_ASYNC_TOKEN) || (veskError != VESK_ERROR_NONE && "
    "*asyncToken != NOTHING_ASYNC_TOKEN))";
const char* const kResumeTokenInvariant =
    "!((veskError == VESK_ERROR_NONE && *returnAsyncToken == NOTHING_ASYNC_TOKEN) || (veskError != "
    "VESK_ERROR_NONE && *returnAsyncToken != NOTHING_ASYNC_TOKEN))";

}  // namespace

vesk_engine_handle veskCreate(const vesk_configuration* configuration) {
    return vesk::exceptionSafeWrapperVeskInstance(nullptr, [configuration]() {
        return vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngine(configuration));
    });
}

vesk_error veskDestroy(vesk_engine_handle* engine) {
    if (engine == nullptr) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    if (*engine == nullptr) {
        return VESK_ERROR_INSTANCE_RELEASED;
    }
    // The operation resets the client's handle: the engine lives on in this copy until the call is over.
    const vesk_engine_handle keep = *engine;
    return wrapped(keep, [engine](VeskEngine& e) {
        // Refused where the shutdown would wait for this very thread (the engine's own, a callback
        // of it, one that another shutdown it would wait for waits for): the engine stays as it was.
        const vesk_error answer = e.shutDown();
        if (answer == VESK_ERROR_NONE) {
            engine->reset();
        }
        return answer;
    });
}

// The flat functions that register one client function each differ only in their names, so they
// are written once; every flat name still stands here in full, to be found by a search.
#define VESK_FLAT_REGISTER(flatName, Function, engineMethod)            \
    vesk_error flatName(vesk_engine_handle engine, Function callback) { \
        return registerOn(engine, &VeskEngine::engineMethod, callback); \
    }

VESK_FLAT_REGISTER(veskRegisterResponseBodyCallback, vesk_response_body_callback, registerResponseBodyCallback)
VESK_FLAT_REGISTER(veskRegisterErrorCallback, vesk_error_callback, registerErrorCallback)
VESK_FLAT_REGISTER(veskRegisterCompletionCallback, vesk_completion_callback, registerCompletionCallback)
VESK_FLAT_REGISTER(veskRegisterStatusLineCallback, vesk_status_line_callback, registerStatusLineCallback)
VESK_FLAT_REGISTER(veskRegisterCancellationCallback, vesk_cancellation_callback, registerCancellationCallback)
VESK_FLAT_REGISTER(veskRegisterPausedCallback, vesk_paused_callback, registerPausedCallback)
VESK_FLAT_REGISTER(veskRegisterProgressCallback, vesk_progress_callback, registerProgressCallback)
VESK_FLAT_REGISTER(veskRegisterMonitorCallback, vesk_monitor_callback, registerMonitorCallback)
VESK_FLAT_REGISTER(veskRegisterAddHeaderCallback, vesk_add_header_callback, registerAddHeaderCallback)
VESK_FLAT_REGISTER(veskRegisterAddParametersCallback, vesk_add_parameters_callback, registerAddParametersCallback)
VESK_FLAT_REGISTER(veskRegisterResponseHeaderCallback, vesk_response_header_callback, registerResponseHeaderCallback)
VESK_FLAT_REGISTER(veskRegisterSSLCertificatePolicyCallback, vesk_ssl_certificate_policy_callback,
                   registerSSLCertificatePolicyCallback)
VESK_FLAT_REGISTER(veskRegisterSetTimeoutCallback, vesk_set_timeout_callback, registerSetTimeoutCallback)
VESK_FLAT_REGISTER(veskRegisterSetTimeoutResourceCallback, vesk_set_timeout_resource_callback,
                   registerSetTimeoutResourceCallback)
VESK_FLAT_REGISTER(veskRegisterAddChunkHeaderCallback, vesk_add_chunk_header_callback, registerAddChunkHeaderCallback)
VESK_FLAT_REGISTER(veskRegisterChunkErrorRetryCallback, vesk_chunk_error_retry_callback,
                   registerChunkErrorRetryCallback)
VESK_FLAT_REGISTER(veskRegisterSetServerTypeCallback, vesk_set_server_type_callback, registerSetServerTypeCallback)

#undef VESK_FLAT_REGISTER

vesk_error veskRegisterRequestBodyCallback(vesk_engine_handle engine, vesk_request_body_callback body,
                                           vesk_request_body_content_length_callback contentLength) {
    return registerOn(engine, &VeskEngine::registerRequestBodyCallback, body, contentLength);
}

vesk_error veskRegisterAssertCallback(vesk_assert_callback callback) {
    veskSetAssertCallback(callback);
    return VESK_ERROR_NONE;
}

vesk_error veskRegisterLoggingCallback(vesk_logging_callback callback, void* userData) {
    veskSetLoggingCallback(callback, userData);
    return VESK_ERROR_NONE;
}

void veskSetLogLevel(vesk_log_level level) { veskSetLoggingLevel(level); }

vesk_error veskSetSystemProxyCredentials(vesk_engine_handle engine, const char* user, const char* password) {
    return onEngine(engine, [user, password](VeskEngine& e) { return e.setSystemProxyCredentials(user, password); });
}

vesk_error veskDownload(vesk_engine_handle engine, const char* url, const char* path, vesk_transfer_type type,
                        vesk_priority priority, void* context, unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.download(url, path, type, priority, context, token);
    });
}

vesk_error veskDownloadWithSize(vesk_engine_handle engine, const char* url, const char* path, vesk_transfer_type type,
                                vesk_priority priority, long long size, void* context, unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.downloadWithSize(url, path, type, priority, size, context, token);
    });
}

vesk_error veskUpload(vesk_engine_handle engine, vesk_http_verb verb, const char* url, const char* path,
                      vesk_transfer_type type, vesk_priority priority, void* context, unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.upload(verb, url, path, type, priority, context, token);
    });
}

vesk_error veskDownloadToMemory(vesk_engine_handle engine, const char* url, vesk_transfer_type type,
                                vesk_priority priority, void* context, unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.downloadToMemory(url, type, priority, context, token);
    });
}

vesk_error veskDownloadRangeToMemory(vesk_engine_handle engine, const char* url, uint64_t start, uint64_t length,
                                     vesk_transfer_type type, vesk_priority priority, void* context,
                                     unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.downloadRangeToMemory(url, start, length, type, priority, context, token);
    });
}

vesk_error veskUploadFromMemory(vesk_engine_handle engine, vesk_http_verb verb, const char* url, vesk_priority priority,
                                void* context, unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.uploadFromMemory(verb, url, priority, context, token);
    });
}

vesk_error veskSendRequest(vesk_engine_handle engine, vesk_http_verb verb, const char* url, vesk_priority priority,
                           int requestCompression, void* context, unsigned long* asyncToken) {
    return startTransfer(engine, asyncToken, kTokenInvariant, [=](VeskEngine& e, unsigned long* token) {
        return e.sendRequest(verb, url, priority, requestCompression != 0, context, token);
    });
}

vesk_error veskCancel(vesk_engine_handle engine, unsigned long asyncToken) {
    return onEngine(engine, [asyncToken](VeskEngine& e) { return e.cancel(asyncToken); });
}

vesk_error veskPause(vesk_engine_handle engine, unsigned long asyncToken) {
    return onEngine(engine, [asyncToken](VeskEngine& e) { return e.pause(asyncToken, false); });
}

vesk_error veskResume(vesk_engine_handle engine, unsigned long asyncToken, void* /*context*/,
                      unsigned long* returnAsyncToken) {
    return startTransfer(engine, returnAsyncToken, kResumeTokenInvariant,
                         [asyncToken](VeskEngine& e, unsigned long* token) { return e.resume(asyncToken, token); });
}

const char* veskVersion() {
    return vesk::exceptionSafeWrapperVeskString(nullptr, [] { return kVersion.c_str(); });
}

void veskClearCache(vesk_engine_handle engine) {
    if (engine == nullptr) {
        return;
    }
    vesk::exceptionSafeWrapperVoid([] {});
}

vesk_error veskSetTargetDataRates(vesk_engine_handle engine, uint64_t uploadBytesPerSecond,
                                  uint64_t downloadBytesPerSecond) {
    return onEngine(engine, [uploadBytesPerSecond, downloadBytesPerSecond](VeskEngine& e) {
        return e.setTargetDataRates(uploadBytesPerSecond, downloadBytesPerSecond);
    });
}

vesk_error veskSetWorkerPoolUpperLimit(vesk_engine_handle engine, unsigned limit) {
    return onEngine(engine, [limit](VeskEngine& e) { return e.setWorkerPoolUpperLimit(limit); });
}

void veskSetMultipartUploadThreshold(vesk_engine_handle engine, uint64_t bytes) {
    if (engine != nullptr) {
        engine->setMultipartUploadThreshold(bytes);
    }
}

void veskSetMacNetworkStack(vesk_engine_handle engine, bool useNSURLSession) {
    if (engine == nullptr) {
        return;
    }
    VESK_LOG_WARN("veskSetMacNetworkStack set network stack for instance: %p to %d", static_cast<void*>(engine.get()),
                  useNSURLSession ? 1 : 0);
    engine->setMacNetworkStack(useNSURLSession);
}

const char* veskErrorString(vesk_error error) { return vesk::vesk_errorAsString(error); }

const char* veskHTTPStatusString(vesk_http_status status) {
    return vesk::VeskHttpUtils::vesk_http_statusAsString(status);
}
