#pragma once

// Value types and client callback types of the transfer engine's flat interface. C++ only (the
// engine handle is a std::shared_ptr).
//
// Clients include vesk/xplat/api/vesk.h, which includes this header; the engine's own classes include
// this one directly, so that nothing inside the library depends on the flat interface itself.
//
// Threads and locks
//   Callbacks run on the engine's worker threads (vesk.h says which others). Most run with no lock
//   of the engine held. These run while the engine holds the transfer's lock and the lock under
//   which its workers take and end requests, so no other worker of the engine takes or ends a
//   request until they return:
//     - the completion (5), error (2), cancellation (7) and paused (8) callbacks, and the progress
//       report (9) that completes the total just before a completion;
//     - the monitor callback (13), called as a request is handed to a worker;
//     - the request-body content-length callback (4) of a request with a body, asked once when the
//       request is made (the length is the progress total from the start).
//   They may call back into the engine like any callback, but must not wait for anything that
//   another callback of the same engine does. The logging and assert callbacks never run under an
//   engine lock.

#include <cstdint>
#include <memory>

#include "vesk_error.h"
#include "vesk_http.h"
#include "vesk_monitor.h"

namespace vesk {
class VeskEngine;
}

// How a transfer is cut into requests. The downloads answer VESK_ERROR_INVALID_PARAMETERS (4) for
// a value above 2; any other value (below 0 for a download, any value for an upload) is treated as
// serial.
enum vesk_transfer_type : int32_t {
    VESK_TRANSFER_TYPE_DEFAULT = 0,  // chunked as the configuration's chunkedUpload / chunkedDownload say
    VESK_TRANSFER_TYPE_SERIAL = 1,   // one request
    VESK_TRANSFER_TYPE_CHUNKED = 2,  // always chunked
};

// Which request of a transfer an add-chunk-header or chunk-error-retry callback is about.
enum vesk_chunk_type : int32_t {
    VESK_CHUNK_TYPE_INITIALISE = 0,
    VESK_CHUNK_TYPE_CHUNK = 1,
    VESK_CHUNK_TYPE_FINALISE = 2,
    VESK_CHUNK_TYPE_SERIAL = 3,
};

// The service a chunked upload talks to, as the set-server-type callback answers it.
enum vesk_server_type : int32_t {
    VESK_SERVER_TYPE_DEFAULT = 0,
    VESK_SERVER_TYPE_SYNC_SERVICE = 2,
    VESK_SERVER_TYPE_STORAGE_SERVICE = 3,
};

// Order in which queued transfers are served: larger values first, equal values in the order they
// were started. Any value is accepted.
typedef int32_t vesk_priority;

// One header or parameter that a client hands to the engine. The client writes NUL-terminated
// texts; a text that fills its whole field without a NUL is read up to the end of the field.
struct vesk_pair {
    char key[1024];
    char value[8192];
};

// A response header handed to the client; both texts are borrowed and valid only during the call.
struct vesk_const_char_pair {
    const char* key;
    const char* value;
};

// The engine handle: every callback receives the engine of the transfer first and the context the
// client gave when it started the transfer last.
typedef std::shared_ptr<vesk::VeskEngine> vesk_engine_handle;

// 1. A block of the response body: `length` bytes at byte `offset` of the body.
typedef void (*vesk_response_body_callback)(vesk_engine_handle engine, uint64_t offset, const void* data,
                                            uint64_t length, void* context);
// 2. The transfer failed: the error code and a text describing it. A text that carries a server's
//    error body shows it with the values of credentials a store echoes (security tokens,
//    Authorization lines, signatures, a SAS "sig=") replaced by "[hidden]"; so does the body
//    handed to callback 18.
typedef void (*vesk_error_callback)(vesk_engine_handle engine, vesk_error error, const char* message, void* context);
// 3. The engine asks for request-body bytes from byte `offset`: write at most `maximum` bytes into
//    `buffer` and set `*length` to the number written.
typedef void (*vesk_request_body_callback)(vesk_engine_handle engine, uint64_t offset, void* buffer, uint64_t* length,
                                           uint64_t maximum, void* context);
// 4. The engine asks for the request body's total length in bytes.
typedef void (*vesk_request_body_content_length_callback)(vesk_engine_handle engine, uint64_t* length, void* context);
// 5. The transfer completed.
typedef void (*vesk_completion_callback)(vesk_engine_handle engine, void* context);
// 6. The status line of the response ("HTTP/1.1", 200, "OK").
typedef void (*vesk_status_line_callback)(vesk_engine_handle engine, const char* httpVersion, vesk_http_status status,
                                          const char* reasonPhrase, void* context);
// 7. The transfer was cancelled.
typedef void (*vesk_cancellation_callback)(vesk_engine_handle engine, void* context);
// 8. The transfer is paused: its running requests have ended.
typedef void (*vesk_paused_callback)(vesk_engine_handle engine, void* context);
// 9. Progress in bytes: the total so far and the expected total.
typedef void (*vesk_progress_callback)(vesk_engine_handle engine, uint64_t bytesSoFar, uint64_t expectedLength,
                                       void* context);
// 10. Extra request headers: write up to `capacity` pairs from pairs[0] on and set `*count`. An
//     Authorization or Cookie among them goes only to the request's origin, not to a redirect
//     target of another scheme, host or port (see vesk.h, Redirects).
typedef void (*vesk_add_header_callback)(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity,
                                         uint32_t* count, void* context);
// 11. The response headers, `count` of them, in the order received.
typedef void (*vesk_response_header_callback)(vesk_engine_handle engine, vesk_const_char_pair* headers, uint32_t count,
                                              void* context);
// 12. Extra query parameters: write up to `capacity` pairs from pairs[0] on and set `*count`.
typedef void (*vesk_add_parameters_callback)(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity,
                                             uint32_t* count, void* context);
// 13. A thread-count monitor record of `length` bytes: a vesk_monitor_adaptive_strategy (selector 1,
//     56 bytes) or a vesk_monitor_fixed_threads_strategy (selector 2, 48 bytes).
typedef void (*vesk_monitor_callback)(vesk_engine_handle engine, vesk_monitor_callback_selector selector,
                                      const void* data, uint64_t length, void* context);
// 14. Certificate policy for `url`: `*policy` starts at 1 (validate); set it to 0 to not validate.
typedef void (*vesk_ssl_certificate_policy_callback)(vesk_engine_handle engine, const char* url, int* policy,
                                                     void* context);
// 15. Inactivity time-out in seconds: `*seconds` starts at 0; a non-zero answer replaces the default.
typedef void (*vesk_set_timeout_callback)(vesk_engine_handle engine, uint32_t* seconds, void* context);
// 16. Whole-request time-out in seconds: `*seconds` starts at 0, which keeps the configured default.
typedef void (*vesk_set_timeout_resource_callback)(vesk_engine_handle engine, uint32_t* seconds, void* context);
// 17. Extra headers for one request of a chunked transfer, as for callback 10 (redirects too).
typedef void (*vesk_add_chunk_header_callback)(vesk_engine_handle engine, vesk_chunk_type type, const char* url,
                                               uint32_t chunkNumber, vesk_pair* pairs, uint32_t capacity,
                                               uint32_t* count, void* context);
// 18. A chunk request failed: answer non-zero to have it sent again.
typedef int (*vesk_chunk_error_retry_callback)(vesk_engine_handle engine, vesk_chunk_type type, uint32_t chunkNumber,
                                               vesk_error error, vesk_http_status status, const char* message,
                                               void* context);
// 19. The service behind the upload URL: `*type` starts at 0; 0, 2 and 3 are accepted.
typedef void (*vesk_set_server_type_callback)(vesk_engine_handle engine, vesk_server_type* type, void* context);
