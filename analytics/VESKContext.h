#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vesk/xplat/api/vesk_callbacks.h"

namespace analytics {

// The per-request state the analytics engine callbacks work on: what to send (headers, parameters,
// the body) and what came back (status, headers, body, error). The engine receives a raw pointer
// to it as the request's context; ownership stays with the pending-request map (see VESKClient).
class VESKContext {
public:
    virtual ~VESKContext() = default;

    // --- Engine callbacks, one per kind (the engine handle first) ---

    virtual void handleResponseBody(vesk_engine_handle engine, uint64_t offset, const void* data, uint64_t length) = 0;
    virtual void handleResponseHeader(vesk_engine_handle engine, vesk_const_char_pair* headers, uint32_t count) = 0;
    // Writes at most `maximum` bytes of the body from `offset` into `buffer`; `length` receives the
    // number written (0 at or past the end).
    virtual void handleRequestBody(vesk_engine_handle engine, uint64_t offset, void* buffer, uint64_t& length,
                                   uint64_t maximum) = 0;
    virtual void handleRequestBodyContentLength(vesk_engine_handle engine, uint64_t& length) = 0;
    virtual void handleError(vesk_engine_handle engine, vesk_error error, const char* message) = 0;
    virtual void handleProgress(vesk_engine_handle engine, uint64_t bytesSoFar, uint64_t expectedLength) = 0;
    virtual void handleMonitor(vesk_engine_handle engine, vesk_monitor_callback_selector selector, const void* data,
                               uint64_t length) = 0;
    virtual void handleContentLength(vesk_engine_handle engine, uint64_t length) = 0;
    virtual void handleCompletion(vesk_engine_handle engine) = 0;
    virtual void handleStatusLine(vesk_engine_handle engine, const char* httpVersion, vesk_http_status status,
                                  const char* reason) = 0;
    virtual void handleCancellation(vesk_engine_handle engine) = 0;
    virtual void handlePaused(vesk_engine_handle engine) = 0;
    virtual void handleAddHeader(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t& count) = 0;
    virtual void handleAddChunkHeader(vesk_engine_handle engine, vesk_chunk_type type, const char* url,
                                      uint32_t chunkNumber, vesk_pair* pairs, uint32_t capacity, uint32_t& count) = 0;
    virtual void handleAddParameters(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity,
                                     uint32_t& count) = 0;
    virtual void handleAuth(vesk_engine_handle engine, vesk_pair& credentials) = 0;
    virtual void handleSslCertificatePolicy(vesk_engine_handle engine, const char* url, int& policy) = 0;
    virtual void handleSetTimeout(vesk_engine_handle engine, uint32_t& seconds) = 0;
    // Non-zero: send the failed chunk again.
    virtual int handleChunkErrorRetry(vesk_engine_handle engine, vesk_chunk_type type, uint32_t chunkNumber,
                                      vesk_error error, vesk_http_status status, const char* message) = 0;

    // --- Filled in by the sender before the request starts ---

    virtual void addHeader(const std::string& name, const std::string& value) = 0;
    virtual void addChunkHeader(vesk_chunk_type type, const std::string& name, const std::string& value) = 0;
    virtual void addParameter(const std::string& name, const std::string& value) = 0;
    virtual void clearResponse() = 0;
    virtual void clearMemoryBuffer() = 0;
    virtual void setMemoryBuffer(std::string body) = 0;
    virtual void setToken(unsigned long token) = 0;
    virtual void setResponseStatus(vesk_http_status status) = 0;

    // Waits (at most 360 s) until the request completed or failed; true when it did.
    virtual bool waitforcompletion() = 0;

    // --- What the request holds ---

    virtual std::map<std::string, std::string> getHeaders() const = 0;
    virtual std::map<std::string, std::string> getResponseHeaders() const = 0;
    virtual vesk_http_status getStatus() const = 0;
    virtual vesk_error getError() const = 0;
    virtual std::string getErrorDescp() const = 0;
    virtual std::string getResponse() const = 0;
    virtual std::string getRequestBody() const = 0;
    virtual bool wasCancelled() const = 0;
    virtual uint32_t getRetryCount() const = 0;
    virtual unsigned long getToken() const = 0;
    virtual bool isResponseCompleted() const = 0;

    // Forgets this request in its client's pending-request map. The last thing a final callback
    // does: it may free this object.
    virtual void clearContext() = 0;
};

}  // namespace analytics
