#pragma once

#include <cstdint>

#include "vesk/xplat/api/vesk_callbacks.h"

// The callbacks the analytics client registers on its engine. Each receives the request's
// VESKContextImpl as its context and runs on an engine worker.
namespace analytics {

// Inactivity time-out of every analytics request, in seconds.
constexpr uint32_t kAnalyticsRequestTimeoutSeconds = 60;

void statusLineHandler(vesk_engine_handle engine, const char* httpVersion, vesk_http_status status,
                       const char* reasonPhrase, void* context);
// The final callbacks: each ends by forgetting the request, which may free the context.
void errorHandler(vesk_engine_handle engine, vesk_error error, const char* message, void* context);
void cancellationHandler(vesk_engine_handle engine, void* context);
// Logs the response body (when there is one) and the status class at level 4, by the request id
// the server echoed in "X-Request-Id".
void completionHandler(vesk_engine_handle engine, void* context);
void responseBodyHandler(vesk_engine_handle engine, uint64_t offset, const void* data, uint64_t length, void* context);
void responseHeaderHandler(vesk_engine_handle engine, vesk_const_char_pair* headers, uint32_t count, void* context);
void addParametersHandler(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t* count,
                          void* context);
void requestBodyContentLengthHandler(vesk_engine_handle engine, uint64_t* length, void* context);
void requestBodyHandler(vesk_engine_handle engine, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum,
                        void* context);
void addHeaderHandler(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context);
void setTimeoutHandler(vesk_engine_handle engine, uint32_t* seconds, void* context);

}  // namespace analytics
